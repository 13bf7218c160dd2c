// Small pieces the benchmark programs share: timing, percentiles, a sample record.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double MsSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The value below which the share `p` (0..1) of `v` lies.
inline double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Record number `n` in the 120-column layout: a DDI number unique to it.
inline std::string Record(long n) {
  char head[64];
  std::snprintf(head, sizeof head, "06/11/13 13:%02ld     %3ld 0003 <D>58%07ld", n % 60,
                100 + n % 900, n);
  std::string r = head;
  r.resize(120, ' ');
  return r;
}

// A new directory under the system's temporary directory, named from `prefix`; empty (and
// the reason printed) when it cannot be made.
inline std::string MakeTempDir(const std::string& prefix) {
  std::string dir = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    return {};
  }
  return dir;
}

}  // namespace bench
