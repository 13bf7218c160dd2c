// window_bench: what a received record costs the window program (offscreen Qt) with an
// empty journal, with a journal of a million records (about 122 MB) and with a journal of
// one 30 MB line (a PBX that never sends CR LF), all loaded at start.
//
// For each journal the bench starts the real program in a directory of its own (Config.ini
// pointing at 127.0.0.1, connect at start, write after every block) and plays the PBX
// itself on a loopback port: the "-" prompt, then it waits for the login name and the
// password. Printed per journal: the start-up (from the start of the program to its
// connection, which comes after the journal is loaded and the window built), the peak
// resident memory against the journal's size, the record-to-disk latency (one record sent
// at a time, until the journal file has grown by it: median and 90th percentile over
// --latency records), the program's CPU time while records arrive at 20 a second for
// --seconds, as a share of one core, and the peak memory again once the program is idle
// (the call database's catch-up of the journal done). Every record sent must be in the journal at
// the end.
//
// Usage: window_bench [--program PATH] [--records N] [--latency N] [--seconds S]
//                     [--only empty|big|line]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e_process.h"

#include "bench/bench_util.h"

namespace {

using bench::Percentile;
using bench::Record;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using e2e::HarnessError;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

long long FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

void WriteJournal(const std::string& path, long records, std::size_t long_line) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw HarnessError("cannot write " + path);
  std::string chunk;
  for (long i = 0; i < records; ++i) {
    chunk += Record(i) + "\r\n";
    if (chunk.size() > (1u << 20) || i + 1 == records) {
      std::fwrite(chunk.data(), 1, chunk.size(), f);
      chunk.clear();
    }
  }
  if (long_line > 0) {
    std::string block(1u << 20, 'x');
    for (std::size_t left = long_line; left > 0;) {
      const std::size_t n = std::min(left, block.size());
      std::fwrite(block.data(), 1, n, f);
      left -= n;
    }
  }
  std::fclose(f);
}

// The PBX end of the loopback telnet session.
class FakePbx {
 public:
  FakePbx() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw HarnessError(std::string("listen: ") + std::strerror(errno));
    }
    port_ = ntohs(a.sin_port);
  }
  ~FakePbx() {
    if (peer_ >= 0) close(peer_);
    close(listener_);
  }
  int Port() const { return port_; }

  bool Accept(std::chrono::milliseconds timeout) {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    peer_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return peer_ >= 0;
  }
  void Send(const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = send(peer_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) throw HarnessError("the collector closed the session");
      done += static_cast<std::size_t>(n);
    }
  }
  // Reads (and keeps) what the collector sends until `text` has come.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (received_.find(text) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{peer_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
      char buf[4096];
      const ssize_t n = recv(peer_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      received_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int listener_ = -1, peer_ = -1, port_ = 0;
  std::string received_;
};

// Waits until the file has stayed at one size for `quiet`.
long long SettledSize(const std::string& path, std::chrono::milliseconds quiet) {
  long long size = FileSize(path);
  auto since = Clock::now();
  const auto deadline = Clock::now() + 60s;
  while (Clock::now() - since < quiet && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    const long long now = FileSize(path);
    if (now != size) {
      size = now;
      since = Clock::now();
    }
  }
  return size;
}

struct Options {
  std::string program = DRAVIK_PATH;
  long records = 1'000'000;
  int latency = 200;
  int seconds = 10;
  std::string only;
};

void Run(const Options& o, const std::string& name, long records, std::size_t long_line) {
  e2e::CollectorDir dir;
  std::error_code ec;
  std::filesystem::remove(dir.Program(), ec);
  std::filesystem::create_hard_link(o.program, dir.Program(), ec);
  if (ec) std::filesystem::copy_file(o.program, dir.Program(), ec);
  if (ec) throw HarnessError("cannot place " + o.program + ": " + ec.message());

  const std::string journal = dir.Journal();
  if (records > 0 || long_line > 0) WriteJournal(journal, records, long_line);
  const long long journal_bytes = std::max(0LL, FileSize(journal));

  FakePbx pbx;
  e2e::Settings settings;
  settings.host_port = pbx.Port();
  settings.time_step_ms = 100;
  settings.reconnect = false;
  dir.WriteConfig(settings);
  const auto start = Clock::now();
  e2e::Child dravik(dir.Options({}, "dravik.err", {"QT_QPA_PLATFORM=offscreen"}));
  if (!pbx.Accept(120s)) throw HarnessError(name + ": the window program never connected");
  const double startup_ms = Ms(Clock::now() - start);
  pbx.Send("-");
  if (!pbx.WaitFor(settings.host_login_data + "\r\n", 300s) ||
      !pbx.WaitFor(settings.host_pass_data + "\r\n", 300s)) {
    throw HarnessError(name + ": no login from the collector");
  }
  long long size = SettledSize(journal, 500ms);
  const long peak_kb = e2e::PeakRssKb(dravik.pid());
  std::printf("%-22s journal %7.1f MB  start-up %8.0f ms  peak RSS %7.1f MB (%.2fx journal)\n",
              name.c_str(), static_cast<double>(journal_bytes) / 1e6, startup_ms,
              static_cast<double>(peak_kb) * 1024.0 / 1e6,
              journal_bytes > 0
                  ? static_cast<double>(peak_kb) * 1024.0 / static_cast<double>(journal_bytes)
                  : 0.0);
  std::fflush(stdout);

  // One record at a time, each until it is on disk.
  long sent = 0;
  std::vector<double> latency;
  for (int i = 0; i < o.latency; ++i, ++sent) {
    const std::string line = Record(2'000'000 + sent) + "\r\n";
    const long long want = size + static_cast<long long>(line.size());
    const auto t0 = Clock::now();
    pbx.Send(line);
    while (FileSize(journal) < want) {
      if (Clock::now() - t0 > 30s) {
        std::printf("%-22s record %d: not on disk after 30 s; this journal's run ends here\n", "",
                    i + 1);
        return;
      }
      std::this_thread::sleep_for(50us);
    }
    latency.push_back(Ms(Clock::now() - t0));
    size = want;
    std::this_thread::sleep_for(20ms);
  }

  // 20 records a second: the program's CPU time over the wall time.
  const double cpu0 = e2e::CpuSeconds(dravik.pid());
  const auto w0 = Clock::now();
  const int count = 20 * o.seconds;
  for (int i = 0; i < count; ++i, ++sent) {
    std::this_thread::sleep_until(w0 + i * 50ms);
    pbx.Send(Record(2'000'000 + sent) + "\r\n");
  }
  std::this_thread::sleep_until(w0 + count * 50ms);
  const double cpu = e2e::CpuSeconds(dravik.pid()) - cpu0;
  const double wall = Ms(Clock::now() - w0) / 1000.0;
  const long long want = size + static_cast<long long>(count) * 122;
  const bool all = e2e::WaitUntil([&] { return FileSize(journal) >= want; }, 60s, 5ms);
  // The call database's catch-up of the journal runs beside all this: the peak counts
  // only once the program is idle (its CPU time stands still for two seconds).
  double idle_cpu = e2e::CpuSeconds(dravik.pid());
  for (int i = 0; i < 600; ++i) {
    std::this_thread::sleep_for(2s);
    const double now = e2e::CpuSeconds(dravik.pid());
    if (now - idle_cpu < 0.01) break;
    idle_cpu = now;
  }
  const long final_peak_kb = e2e::PeakRssKb(dravik.pid());
  dravik.Stop(5s);

  std::printf("%-22s record-to-disk median %7.2f ms  p90 %7.2f ms  (%d records)\n", "",
              Percentile(latency, 0.5), Percentile(latency, 0.9), o.latency);
  std::printf("%-22s at 20 records/s: CPU %5.2f %% of a core over %.1f s; all on disk: %s\n", "",
              100.0 * cpu / wall, wall, all ? "yes" : "NO");
  std::printf("%-22s peak RSS once idle (call database caught up) %7.1f MB (%.2fx journal)\n", "",
              static_cast<double>(final_peak_kb) * 1024.0 / 1e6,
              journal_bytes > 0
                  ? static_cast<double>(final_peak_kb) * 1024.0 / static_cast<double>(journal_bytes)
                  : 0.0);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--program") {
      o.program = value;
    } else if (key == "--records") {
      o.records = std::atol(value.c_str());
    } else if (key == "--latency") {
      o.latency = std::max(1, std::atoi(value.c_str()));
    } else if (key == "--seconds") {
      o.seconds = std::max(1, std::atoi(value.c_str()));
    } else if (key == "--only") {
      o.only = value;
    } else {
      std::fprintf(stderr,
                   "usage: window_bench [--program PATH] [--records N] [--latency N] "
                   "[--seconds S] [--only empty|big|line]\n");
      return 2;
    }
  }
  try {
    std::printf("program %s\n", o.program.c_str());
    if (o.only.empty() || o.only == "empty") Run(o, "empty journal", 0, 0);
    if (o.only.empty() || o.only == "big") {
      Run(o, std::to_string(o.records) + " records", o.records, 0);
    }
    if (o.only.empty() || o.only == "line") Run(o, "one 30 MB line", 0, 30u << 20);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "window_bench: %s\n", e.what());
    return 1;
  }
}
