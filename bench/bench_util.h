// Small pieces the benchmark programs share: timing, percentiles, a sample record.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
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

// CPU time of this process (all threads) in ms: on a loaded machine the wall time says
// more about the neighbours than about the code.
inline double CpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1000 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Records in the 120-column layout, a few minutes apart, with every kind of call.
inline std::vector<std::string> CallRecords(long n) {
  std::mt19937_64 rng(7);
  auto between = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  long minutes = 0;
  for (long i = 0; i < n; ++i) {
    minutes += between(0, 2);
    const long day = 15000 + minutes / 1440;  // days since 1970: from 2011-01-26 on
    const int hh = static_cast<int>(minutes % 1440 / 60), mm = static_cast<int>(minutes % 60);
    // Civil date of `day` (days since 1970-01-01).
    long z = day + 719468, era = z / 146097, doe = z - era * 146097;
    long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
    int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    int y = static_cast<int>(yoe + era * 400 + (m <= 2));
    char number[64];
    const int kind = between(0, 9);
    const bool incoming = kind < 4;
    if (kind < 2) {
      std::snprintf(number, sizeof number, "<D>58%05d<I>6%08d", between(0, 99999),
                    between(0, 99999999));
    } else if (kind < 4) {
      std::snprintf(number, sizeof number, "<I>6%08d", between(0, 99999999));
    } else {
      std::snprintf(number, sizeof number, "00%011d", between(0, 999999999));
    }
    const int seconds = incoming && between(0, 4) == 0 ? 0 : between(1, 3600);
    char line[200];
    std::snprintf(line, sizeof line,
                  "%02d/%02d/%02d %02d:%02d     %3d %04d %-51s%s %02d:%02d'%02d EUR%05d.%02d "
                  "           %s  ",
                  d, m, y % 100, hh, mm, between(101, 199), between(1, 24), number,
                  incoming ? "0'05" : "    ", seconds / 3600, seconds / 60 % 60, seconds % 60,
                  incoming ? 0 : seconds / 100, incoming ? 0 : seconds % 100,
                  incoming ? (seconds == 0 ? "NA" : "AN") : "  ");
    out.emplace_back(line);
  }
  return out;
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
