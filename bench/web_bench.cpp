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

double PeakMb(pid_t pid) { return static_cast<double>(e2e::PeakRssKb(pid)) / 1024; }

// The high-water mark starts again from what is resident now, so the next peak read is
// the next stage's own (what earlier stages left resident counts).
void ResetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

const char* Verdict(bool met) { return met ? "  [target met]" : "  [target MISSED]"; }

// The call database, made the way a user makes one from a journal (the importer), or
// copied from an earlier run's (building one takes long).
void BuildDatabase(const std::string& dir, const std::string& db_path, long calls) {
  const auto t0 = Clock::now();
  if (const char* from = std::getenv("WEB_BENCH_FROM")) {
    std::filesystem::copy_file(from, db_path);
  } else {
    const std::string journal = dir + "/PBXSMDR.TXT";
    WriteJournal(journal, calls);
    calls::Database db(db_path, calls::Database::Mode::kWrite);
    calls::Import(db, journal, {});
    std::filesystem::remove(journal);
  }
  std::printf("database built in %.1f s (%.0f MB)\n", MsSince(t0) / 1000,
              static_cast<double>(std::filesystem::file_size(db_path)) / 1e6);
}

// The port the started server prints (http://127.0.0.1:<port>/), 0 if it did not start.
int WebPort(e2e::Child& web, const std::string& dir) {
  const std::string line = web.ReadLine(10s);
  const std::string host = "127.0.0.1:";
  const std::size_t at = line.find(host);
  const int port = at == std::string::npos ? 0 : std::atoi(line.c_str() + at + host.size());
  if (port <= 0) {
    std::printf("dravik web did not start: %s %s\n", line.c_str(),
                e2e::Slurp(dir + "/web.err").c_str());
  }
  return port;
}

// The server's time for the pages and searches a user asks for; returns the server's
// peak memory after them.
double TimeQueries(httplib::Client& c, pid_t pid) {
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
  const double peak = PeakMb(pid);
  std::printf("after the queries: dravik web peak memory %.1f MB, now %.1f MB\n", peak, RssMb(pid));
  return peak;
}

// Four number reports at once (two as JSON, two as CSV), over about as many distinct
// numbers as there are calls: sent as they are read, the server's memory does not grow
// with them. The CSV's lines count the numbers.
void NumberReports(pid_t pid, int port) {
  ResetPeak(pid);
  const double before = RssMb(pid);
  std::atomic<long> bytes{0}, csv_lines{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> readers;
  const auto t0 = Clock::now();
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&, i] {
      const bool csv = i % 2 == 1;
      httplib::Client rc("127.0.0.1", port);
      rc.set_read_timeout(300, 0);
      long lines = 0;
      auto r = rc.Get(csv ? "/report.csv?by=number" : "/api/report?by=number",
                      [&](const char* data, std::size_t n) {
                        bytes += static_cast<long>(n);
                        lines += std::count(data, data + n, '\n');
                        return true;
                      });
      if (!r || r->status != 200) ++failed;
      if (csv) csv_lines = lines;
    });
  }
  for (std::thread& t : readers) t.join();
  const double peak = PeakMb(pid);
  std::printf(
      "4 number reports at once over %ld numbers: %.0f MB sent in %.1f s (%d failed); dravik "
      "web %.1f MB before, peak memory %.1f MB%s\n",
      csv_lines.load() - 1, static_cast<double>(bytes) / 1e6, MsSince(t0) / 1000, failed.load(),
      before, peak, Verdict(peak < 100 && failed == 0));
}

// What the live views saw: events heard, pages fetched, ms from a call's commit to the event.
struct LiveViews {
  std::atomic<bool> stop{false};
  std::atomic<long> events{0}, pages{0};
  std::atomic<long long> last_commit_ns{0};
  std::mutex mu;
  std::vector<double> delays;

  // A browser's view: listens to the event stream and fetches the first page on every
  // event, as the page does, from an address of its own (the server limits connections
  // per address).
  void View(int port, const std::string& from) {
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
  }
};

// 50 live views while a writer stores 20 calls a second: the server's CPU and peak memory,
// and how soon the views heard of a new call.
void LivePhase(pid_t pid, int port, const std::string& db_path, int seconds, double query_peak) {
  constexpr int kViews = 50;
  ResetPeak(pid);
  LiveViews live;
  std::vector<std::thread> views;
  for (int i = 0; i < kViews; ++i) {
    views.emplace_back([&, i] { live.View(port, "127.0.1." + std::to_string(i + 1)); });
  }
  std::this_thread::sleep_for(1s);
  const double cpu0 = e2e::CpuSeconds(pid);
  const auto live0 = Clock::now();
  {
    calls::Database writer(db_path, calls::Database::Mode::kWrite);
    long n = 0;
    auto next = Clock::now();
    while (Clock::now() - live0 < std::chrono::seconds(seconds)) {
      writer.Add({{LiveRecord(n++), "2030-01-01 00:00:00"}}, calls::DateOrder::kDMY);
      live.last_commit_ns = Clock::now().time_since_epoch().count();
      next += 50ms;
      std::this_thread::sleep_until(next);
    }
  }
  const double wall = MsSince(live0) / 1000;
  const double cpu = e2e::CpuSeconds(pid) - cpu0;
  live.stop = true;
  calls::Database(db_path, calls::Database::Mode::kWrite)
      .Add({{LiveRecord(999999), ""}}, calls::DateOrder::kDMY);  // wakes every view to end
  for (auto& t : views) t.join();
  const double live_peak = PeakMb(pid);
  const double peak = std::max(query_peak, live_peak);
  std::printf(
      "%d live views, 20 calls/s for %.0f s: dravik web CPU %.1f %% of a core%s, peak memory "
      "%.1f MB in the live phase, %.1f MB over the queries and this phase%s\n",
      kViews, wall, 100 * cpu / wall, Verdict(100 * cpu / wall < 10), live_peak, peak,
      Verdict(peak < 100));
  std::printf("  %ld events, %ld pages fetched; commit to event %.0f ms median, %.0f ms p99\n",
              live.events.load(), live.pages.load(),
              live.delays.empty() ? -1 : Percentile(live.delays, 0.5),
              live.delays.empty() ? -1 : Percentile(live.delays, 0.99));
}

// A normal client from 127.0.0.1 asks for the first Calls page every 100 ms for 25 s
// while 130 slow clients, from 127.0.0.2-131, hold connections.
void SlowClients(httplib::Client& c, int port) {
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
      "130 slow clients: a normal client's first Calls page %.0f ms median, %.0f ms p99, "
      "%.0f ms slowest over %zu requests (%d failed)%s\n",
      Percentile(latencies, 0.5), p99, Percentile(latencies, 1), latencies.size(), failed,
      Verdict(p99 < 1000 && failed == 0));
}

}  // namespace

int main(int argc, char** argv) {
  const long calls = argc > 1 ? std::atol(argv[1]) : 1000000;
  const int live_seconds = argc > 2 ? std::atoi(argv[2]) : 30;
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string dir = bench::MakeTempDir("web_bench");
  if (dir.empty()) return 1;
  const std::string db_path = dir + "/PBXCALLS.db";
  std::printf("web_bench: %ld calls, %u cores, load %s", calls, std::thread::hardware_concurrency(),
              e2e::Slurp("/proc/loadavg").c_str());
  BuildDatabase(dir, db_path, calls);

  e2e::ChildOptions o;
  o.argv = {DRAVIK_PATH, "web", "--db", db_path, "--listen", "127.0.0.1:0"};
  o.cwd = dir;
  o.stderr_file = dir + "/web.err";
  e2e::Child web(o);
  const int port = WebPort(web, dir);
  if (port <= 0) return 1;
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(60, 0);
  const double query_peak = TimeQueries(c, web.pid());
  NumberReports(web.pid(), port);
  LivePhase(web.pid(), port, db_path, live_seconds, query_peak);
  SlowClients(c, port);
  web.Stop();
  std::printf("load at the end %s", e2e::Slurp("/proc/loadavg").c_str());
  if (std::getenv("WEB_BENCH_KEEP")) {
    std::printf("kept: %s\n", dir.c_str());
  } else {
    std::filesystem::remove_all(dir);
  }
  return 0;
}
