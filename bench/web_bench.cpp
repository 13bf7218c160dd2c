// Web view benchmark: builds a call database of 1,000,000 varied calls (a busy office's
// year) in a temporary directory and starts the real `dravik web` on it. Prints the
// server's own time (its Server-Timing header) for the first Calls page, number searches
// of 3+ and of 1-2 digits, a report by day; then 50 live views (each listening to the
// event stream and fetching the first page on every event, as the page does) while a
// writer stores 20 calls a second: CPU of the dravik web process in % of one core, its
// peak memory after the queries and in the live phase, and how soon the views heard of a
// new call; its peak memory while four number reports over every distinct number are read
// at once; last, a normal client's latency while 130 slow clients, each from its own
// address, send their request heads a line every 2 s (and start again when cut off).
// Usage: web_bench [calls] [live seconds]; WEB_BENCH_KEEP=1 keeps the directory,
// WEB_BENCH_FROM=FILE starts from a copy of a kept database instead of building one.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "calls/database.h"
#include "calls/import.h"
#include "e2e_process.h"

namespace {

using bench::Clock;
using bench::MsSince;
using bench::Percentile;
using namespace std::chrono_literals;

// SMDR lines a minute or less apart, every kind of call, extensions 101-199.
void WriteJournal(const std::string& path, long n) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 rng(11);
  auto between = [&](long lo, long hi) { return std::uniform_int_distribution<long>(lo, hi)(rng); };
  long minute = 0;
  char line[200];
  for (long i = 0; i < n; ++i) {
    minute += between(0, 1);
    const long day = minute / 1440;  // from 2024-01-01, months of 28 days keep it simple
    const int d = static_cast<int>(day % 28 + 1), m = static_cast<int>(day / 28 % 12 + 1);
    const int y = static_cast<int>(24 + day / 336);
    const int hh = static_cast<int>(minute % 1440 / 60), mm = static_cast<int>(minute % 60);
    const long kind = between(0, 9);
    char number[64];
    if (kind < 4) {
      std::snprintf(number, sizeof number, "<I>%09ld", between(100000000, 999999999));
    } else {
      std::snprintf(number, sizeof number, "00%010ld", between(0, 9999999999));
    }
    const long seconds = kind < 4 && between(0, 4) == 0 ? 0 : between(1, 3600);
    std::snprintf(
        line, sizeof line,
        "%02d/%02d/%02d %02d:%02d     %3ld %04ld %-40s %s %02ld:%02ld'%02ld EUR%05ld.%02ld\r\n", d,
        m, y, hh, mm, between(101, 199), between(1, 24), number, kind < 4 ? "0'05" : "    ",
        seconds / 3600, seconds / 60 % 60, seconds % 60, kind < 4 ? 0 : between(0, 20),
        between(0, 99));
    out << line;
  }
}

// The server's own figure from its Server-Timing header: "db" (wall) or "cpu".
double ServerMs(const httplib::Result& r, const std::string& which = "db") {
  if (!r || r->status != 200) return -1;
  const std::string t = r->get_header_value("Server-Timing");
  const auto at = t.find(which + ";dur=");
  return at == std::string::npos ? -1 : std::stod(t.substr(at + which.size() + 5));
}

// A call record as the collector stores it, number `n` of the live part.
std::string LiveRecord(long n) {
  char line[160];
  std::snprintf(line, sizeof line,
                "01/01/30 %02ld:%02ld     %3ld 0001 00%010ld                               "
                "00:01'%02ld EUR00000.%02ld",
                n / 60 % 24, n % 60, 101 + n % 99, n, n % 60, n % 100);
  return line;
}

// A process's resident memory now, in MB.
double RssMb(pid_t pid) {
  std::istringstream in(e2e::Slurp("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0)
      return static_cast<double>(std::atol(line.c_str() + 6)) / 1024;
  }
  return -1;
}

void Time(httplib::Client& c, const std::string& what, const std::string& path, double target) {
  std::vector<double> server, cpu, total;
  std::size_t rows = 0;
  ServerMs(c.Get(path.c_str()));  // warm the cache
  for (int i = 0; i < 15; ++i) {
    const auto t0 = Clock::now();
    auto r = c.Get(path.c_str());
    total.push_back(MsSince(t0));
    server.push_back(ServerMs(r));
    cpu.push_back(ServerMs(r, "cpu"));
    if (r) rows = static_cast<std::size_t>(std::count(r->body.begin(), r->body.end(), '['));
  }
  std::printf(
      "%-34s server %7.1f ms median, %7.1f ms p90, CPU %7.1f ms; request %7.1f ms%s  (%s)\n",
      what.c_str(), Percentile(server, 0.5), Percentile(server, 0.9), Percentile(cpu, 0.5),
      Percentile(total, 0.5),
      target > 0 ? (Percentile(server, 0.5) < target ? "  [target met]" : "  [target MISSED]") : "",
      rows > 1 ? "rows" : "no rows");
}

}  // namespace

// A client that sends its request head a line every 2 s from its own loopback address and
// never finishes it; cut off (the server's deadline for a head), it starts again.
class SlowClient {
 public:
  SlowClient(std::string from, int port) : from_(std::move(from)), port_(port) {}
  ~SlowClient() {
    if (fd_ >= 0) close(fd_);
  }
  void Drip() {
    if (fd_ >= 0 && Send("X-Slow: 1\r\n")) return;
    if (fd_ >= 0) close(fd_);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{}, server{};
    local.sin_family = server.sin_family = AF_INET;
    inet_pton(AF_INET, from_.c_str(), &local.sin_addr);
    server.sin_port = htons(static_cast<std::uint16_t>(port_));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 ||
        !Send("GET /api/calls HTTP/1.1\r\nHost: 127.0.0.1\r\n")) {
      close(fd_);
      fd_ = -1;
    }
  }

 private:
  bool Send(const std::string& text) {
    return send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  std::string from_;
  int port_;
  int fd_ = -1;
};

int main(int argc, char** argv) {
  const long calls = argc > 1 ? std::atol(argv[1]) : 1000000;
  const int live_seconds = argc > 2 ? std::atoi(argv[2]) : 30;
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string dir = bench::MakeTempDir("web_bench");
  if (dir.empty()) return 1;
  const std::string journal = dir + "/PBXSMDR.TXT", db_path = dir + "/PBXCALLS.db";
  std::printf("web_bench: %ld calls, %u cores, load %s", calls, std::thread::hardware_concurrency(),
              e2e::Slurp("/proc/loadavg").c_str());
  auto t0 = Clock::now();
  if (const char* from = std::getenv("WEB_BENCH_FROM")) {
    // A database kept from an earlier run, copied: building one takes long.
    std::filesystem::copy_file(from, db_path);
  } else {
    WriteJournal(journal, calls);
    calls::Database db(db_path, calls::Database::Mode::kWrite);
    calls::Import(db, journal, {});
  }
  std::printf("database built in %.1f s (%.0f MB)\n", MsSince(t0) / 1000,
              static_cast<double>(std::filesystem::file_size(db_path)) / 1e6);

  e2e::ChildOptions o;
  o.argv = {DRAVIK_PATH, "web", "--db", db_path, "--listen", "127.0.0.1:0"};
  o.cwd = dir;
  o.stderr_file = dir + "/web.err";
  e2e::Child web(o);
  const std::string line = web.ReadLine(10s);
  // The address it prints: http://127.0.0.1:<port>/
  const std::string host = "127.0.0.1:";
  const std::size_t at = line.find(host);
  const int port = at == std::string::npos ? 0 : std::atoi(line.c_str() + at + host.size());
  if (port <= 0) {
    std::printf("dravik web did not start: %s %s\n", line.c_str(),
                e2e::Slurp(dir + "/web.err").c_str());
    return 1;
  }
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(60, 0);
  Time(c, "first Calls page", "/api/calls", 50);
  Time(c, "Calls page 100", "/api/calls?page=100", 0);
  Time(c, "extension 150", "/api/calls?ext=150", 0);
  Time(c, "number contains 4711 (4 digits)", "/api/calls?number=4711", 100);
  Time(c, "number contains 123 (3 digits)", "/api/calls?number=123", 100);
  Time(c, "number contains 98765 (5 digits)", "/api/calls?number=98765", 100);
  Time(c, "number contains 47 (2 digits)", "/api/calls?number=47", 0);
  Time(c, "number contains 7 (1 digit)", "/api/calls?number=7", 0);
  Time(c, "report by day", "/api/report?by=day", 300);
  Time(c, "report by extension", "/api/report?by=ext", 0);
  const double query_peak = static_cast<double>(e2e::PeakRssKb(web.pid())) / 1024;
  std::printf("after the queries: dravik web peak memory %.1f MB, now %.1f MB\n", query_peak,
              RssMb(web.pid()));
  {
    // Four number reports at once (two as JSON, two as CSV), over about as many distinct
    // numbers as there are calls: sent as they are read, the server's memory does not
    // grow with them. The high-water mark starts again from what is resident now.
    std::ofstream("/proc/" + std::to_string(web.pid()) + "/clear_refs") << "5";
    std::atomic<long> bytes{0};
    std::vector<std::thread> readers;
    const auto t1 = Clock::now();
    for (int i = 0; i < 4; ++i) {
      readers.emplace_back([&, i] {
        httplib::Client rc("127.0.0.1", port);
        rc.set_read_timeout(300, 0);
        rc.Get(i % 2 ? "/report.csv?by=number" : "/api/report?by=number",
               [&](const char*, std::size_t n) {
                 bytes += static_cast<long>(n);
                 return true;
               });
      });
    }
    for (std::thread& t : readers) t.join();
    const double peak = static_cast<double>(e2e::PeakRssKb(web.pid())) / 1024;
    std::printf(
        "4 number reports at once: %.0f MB sent in %.1f s; dravik web peak memory %.1f MB%s\n",
        static_cast<double>(bytes) / 1e6, MsSince(t1) / 1000, peak,
        peak < 100 ? "  [target under 100 MB met]" : "  [target under 100 MB MISSED]");
  }
  // The live phase's own peak: the high-water mark starts again from what is resident now
  // (what the queries left behind counts).
  {
    std::ofstream clear("/proc/" + std::to_string(web.pid()) + "/clear_refs");
    clear << "5";
  }

  // 50 live views while calls arrive at 20/s.
  constexpr int kViews = 50;
  std::atomic<bool> stop{false};
  std::atomic<long> events{0}, pages{0};
  std::mutex mu;
  std::vector<double> delays;  // ms from a call's commit to a view's event
  std::atomic<long long> last_commit_ns{0};
  std::vector<std::thread> views;
  for (int i = 0; i < kViews; ++i) {
    views.emplace_back([&, i] {
      // A browser each, from an address of its own (the server limits connections per
      // address).
      const std::string from = "127.0.1." + std::to_string(i + 1);
      httplib::Client events_client("127.0.0.1", port);
      httplib::Client pages_client("127.0.0.1", port);
      events_client.set_interface(from);
      pages_client.set_interface(from);
      events_client.set_read_timeout(30, 0);
      std::string pending;
      events_client.Get("/events", [&](const char* data, std::size_t n) {
        pending.append(data, n);
        std::size_t at;
        while ((at = pending.find("\n\n")) != std::string::npos) {
          const bool status = pending.compare(0, 13, "event: status") == 0;
          pending.erase(0, at + 2);
          if (!status) continue;
          const long long committed = last_commit_ns.load();
          if (committed > 0) {
            const double ms =
                static_cast<double>(Clock::now().time_since_epoch().count() - committed) / 1e6;
            std::lock_guard lock(mu);
            delays.push_back(ms);
          }
          ++events;
          if (pages_client.Get("/api/calls")) ++pages;
        }
        return !stop.load();
      });
    });
  }
  std::this_thread::sleep_for(1s);
  const double cpu0 = e2e::CpuSeconds(web.pid());
  const auto live0 = Clock::now();
  {
    calls::Database writer(db_path, calls::Database::Mode::kWrite);
    long n = 0;
    auto next = Clock::now();
    while (Clock::now() - live0 < std::chrono::seconds(live_seconds)) {
      writer.Add({{LiveRecord(n++), "2030-01-01 00:00:00"}}, calls::DateOrder::kDMY);
      last_commit_ns = Clock::now().time_since_epoch().count();
      next += 50ms;
      std::this_thread::sleep_until(next);
    }
  }
  const double wall = MsSince(live0) / 1000;
  const double cpu = e2e::CpuSeconds(web.pid()) - cpu0;
  stop = true;
  calls::Database(db_path, calls::Database::Mode::kWrite)
      .Add({{LiveRecord(999999), ""}}, calls::DateOrder::kDMY);  // wakes every view to end
  for (auto& t : views) t.join();
  const double live_peak = static_cast<double>(e2e::PeakRssKb(web.pid())) / 1024;
  const double peak = std::max(query_peak, live_peak);
  std::printf(
      "%d live views, 20 calls/s for %.0f s: dravik web CPU %.1f %% of a core%s, peak memory "
      "%.1f MB in the live phase, %.1f MB over the whole run%s\n",
      kViews, wall, 100 * cpu / wall, 100 * cpu / wall < 10 ? " [target met]" : " [target MISSED]",
      live_peak, peak, peak < 100 ? " [target met]" : " [target MISSED]");
  std::printf("  %ld events, %ld pages fetched; commit to event %.0f ms median, %.0f ms p99\n",
              events.load(), pages.load(), delays.empty() ? -1 : Percentile(delays, 0.5),
              delays.empty() ? -1 : Percentile(delays, 0.99));

  // A normal client while 130 slow clients hold connections.
  {
    std::vector<std::unique_ptr<SlowClient>> slow;
    for (int i = 0; i < 130; ++i) {
      slow.push_back(std::make_unique<SlowClient>("127.0.0." + std::to_string(i + 2), port));
    }
    std::atomic<bool> done{false};
    std::thread dripper([&] {
      while (!done) {
        for (auto& s : slow) s->Drip();
        for (int i = 0; i < 20 && !done; ++i) std::this_thread::sleep_for(100ms);
      }
    });
    std::this_thread::sleep_for(1s);
    std::vector<double> latencies;
    int failed = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < 25s) {
      const auto t = Clock::now();
      auto r = c.Get("/api/calls");
      if (!r || r->status != 200) ++failed;
      latencies.push_back(MsSince(t));
      std::this_thread::sleep_for(100ms);
    }
    done = true;
    dripper.join();
    const double p99 = Percentile(latencies, 0.99);
    std::printf(
        "130 slow clients: a normal client's first Calls page %.0f ms median, %.0f ms p99 over "
        "%zu requests (%d failed)%s\n",
        Percentile(latencies, 0.5), p99, latencies.size(), failed,
        p99 < 1000 && failed == 0 ? " [target met]" : " [target MISSED]");
  }
  web.Stop();
  if (std::getenv("WEB_BENCH_KEEP")) {
    std::printf("kept: %s\n", dir.c_str());
  } else {
    std::filesystem::remove_all(dir);
  }
  return 0;
}
