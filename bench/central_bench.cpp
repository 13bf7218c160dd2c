// Central database benchmark, against a PostgreSQL server of its own (as the tests start
// one): pushing a local database of 1,000,000 calls, the time the push adds to each
// received block in the collector (central on against off), and "report --by day" over
// 10,000,000 central calls generated in the server, read from the summaries the push
// keeps and, for comparison, from the calls themselves. Usage: central_bench [pushed calls]
// [central calls] [blocks]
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

#include "app/tessel_form.h"
#include "bench/bench_util.h"
#include "bench/block_latency.h"
#include "calls/central.h"
#include "calls/database.h"
#include "calls/query.h"
#include "tests/common/pg_server.h"
#include "ui/application.h"
#include "ui/dialogs.h"
#include "ui/poll_loop.h"

namespace {

using bench::Clock;
using bench::MsSince;
using bench::Percentile;

// A report into nothing, timed.
double TimeReport(calls::QuerySource& source, calls::ReportKey key, int runs) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    std::FILE* null = std::fopen("/dev/null", "w");
    const auto t0 = Clock::now();
    {
      auto sink = calls::MakeSink(calls::Format::kTable, null);
      calls::Report(source, {}, key, *sink);
    }
    ms.push_back(MsSince(t0));
    std::fclose(null);
  }
  return Percentile(ms, 0.5);
}

// CPU time of a PostgreSQL server in ms: the postmaster, its live children and those that
// have ended, which it has reaped.
double ServerCpuMs(pid_t postmaster) {
  const double tick = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  double total = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::FILE* f = std::fopen((e.path() / "stat").c_str(), "r");
    if (!f) continue;
    char buf[1024];
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    // The fields after the command's closing parenthesis, from the state on.
    const char* p = std::strrchr(buf, ')');
    if (!p) continue;
    long ppid = 0;
    const long pid = std::atol(name.c_str());
    unsigned long utime = 0, stime = 0;
    long cutime = 0, cstime = 0;
    if (std::sscanf(p + 2, "%*c %ld %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu %ld %ld", &ppid,
                    &utime, &stime, &cutime, &cstime) != 5 ||
        (pid != postmaster && ppid != postmaster)) {
      continue;
    }
    total += static_cast<double>(utime + stime) * tick;
    if (pid == postmaster) total += static_cast<double>(cutime + cstime) * tick;
  }
  return total;
}

std::string LoadAverage() {
  double l[3] = {0, 0, 0};
  getloadavg(l, 3);
  char text[64];
  std::snprintf(text, sizeof text, "%.1f %.1f %.1f", l[0], l[1], l[2]);
  return text;
}

// A report as the text it prints.
std::string ReportText(calls::QuerySource& source, calls::ReportKey key) {
  char* buf = nullptr;
  std::size_t size = 0;
  std::FILE* f = open_memstream(&buf, &size);
  {
    auto sink = calls::MakeSink(calls::Format::kCsv, f);
    calls::Report(source, {}, key, *sink);
  }
  std::fclose(f);
  std::string text(buf, size);
  std::free(buf);
  return text;
}

// A local database of `pushed` calls; false (said) when not all of them parse as calls.
bool FillLocalDatabase(const std::string& local, long pushed) {
  calls::Database db(local, calls::Database::Mode::kWrite);
  db.Begin();
  long stored_calls = 0;
  for (const std::string& line : bench::CallRecords(pushed)) {
    const calls::ParsedLine parsed = calls::ParseLine(line, calls::DateOrder::kDMY);
    stored_calls += parsed.kind == calls::LineKind::kCall;
    db.Insert(line, parsed, "");
  }
  db.Commit();
  if (stored_calls != pushed) {
    std::printf("only %ld of %ld records parse as calls\n", stored_calls, pushed);
    return false;
  }
  return true;
}

// The push of that database whole, timed, and what arrived centrally.
void BenchPush(test_support::PgServer& server, const std::string& local, long pushed) {
  calls::PushOptions o;
  o.database = local;
  o.central = server.Conninfo("push");
  o.site = "bench";
  const double cpu0 = bench::CpuMs(), server0 = ServerCpuMs(server.pid());
  const auto t0 = Clock::now();
  calls::Pusher p(o);
  while (!p.CaughtUp() || p.Pushed() < static_cast<std::uint64_t>(pushed)) {
    if (!p.Error().empty() && MsSince(t0) > 600000) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double ms = MsSince(t0);
  const double cpu = bench::CpuMs() - cpu0, server_cpu = ServerCpuMs(server.pid()) - server0;
  std::printf(
      "push of %ld stored calls: %.1f s (%.0f calls/s, %llu batches); CPU: collector %.1f s, "
      "server %.1f s%s\n",
      pushed, ms / 1000, static_cast<double>(pushed) * 1000 / ms,
      static_cast<unsigned long long>(p.Batches()), cpu / 1000, server_cpu / 1000,
      p.Error().empty() ? "" : (" error: " + p.Error()).c_str());
  calls::CentralConnection c(server.Conninfo("push"));
  PGresult* r = c.Query("SELECT count(*), (SELECT sum(count) FROM call_days) FROM calls", {});
  std::printf("  central: %s calls, %s in the daily summary; load average: %s\n",
              PQgetvalue(r, 0, 0), PQgetvalue(r, 0, 1), LoadAverage().c_str());
  PQclear(r);
}

// What the push adds to each received block.
void BenchBlocks(test_support::PgServer& server, const std::string& dir, int blocks) {
  const double off = bench::BlockLatency(dir + "/off", "Database=1\r\n", blocks);
  const double on = bench::BlockLatency(
      dir + "/on", "Database=1\r\nCentral=" + server.Conninfo("blocks") + "\r\nSite=bench\r\n",
      blocks, [&](app::TesselForm& form, ui::PollLoop& loop) {
        auto* p = form.GetCallFeed().GetPusher();
        const auto t0 = Clock::now();
        while (p->Pushed() < static_cast<std::uint64_t>(blocks) && MsSince(t0) < 30000) {
          loop.ProcessMessages();
        }
        std::printf("  the push delivered %llu rows in %llu batches while collecting\n",
                    static_cast<unsigned long long>(p->Pushed()),
                    static_cast<unsigned long long>(p->Batches()));
      });
  std::printf(
      "received block (one record, journal and local database on): median %.4f ms with the "
      "central push, %.4f ms without (%+.4f ms), %d blocks\n",
      on, off, on - off, blocks);
}

// Reports over `central_calls` calls GENERATED in the server rather than pushed (a
// push of ten million would take most of the run): 20 sites of 100 extensions each,
// over three years, one call in three incoming. They go in through the product's own
// schema and its summary trigger, a million per statement; the indexes of `calls` are
// dropped while they go in and made again after, as one loads a table in bulk.
void GenerateCentralCalls(calls::CentralConnection& c, long central_calls) {
  const auto t0 = Clock::now();
  std::vector<std::string> indexes;
  {
    PGresult* r = c.Query(
        "SELECT indexdef, indexrelid::regclass::text FROM pg_indexes JOIN pg_index ON "
        "indexrelid = (schemaname || '.' || indexname)::regclass WHERE tablename = 'calls' "
        "AND NOT indisprimary",
        {});
    for (int i = 0; i < PQntuples(r); ++i) {
      indexes.push_back(PQgetvalue(r, i, 0));
      c.Exec(std::string("DROP INDEX ") + PQgetvalue(r, i, 1));
    }
    PQclear(r);
  }
  for (long done = 0; done < central_calls; done += 1000000) {
    const long n = std::min(1000000L, central_calls - done);
    c.Exec(
        "INSERT INTO calls(site, start, ext, co, direction, number, caller_id, ddi, ring_s, "
        "duration_s, cost_milli, currency, account, condition, unanswered, line, copy) "
        "SELECT 'site' || (i % 20), to_char(timestamp '2020-01-01' + " +
        std::to_string(1095.0 * 86400 / static_cast<double>(std::max(central_calls, 1L))) +
        " * i * interval '1 second', 'YYYY-MM-DD HH24:MI'), (100 + i / 20 % 100)::text, "
        "'0001', CASE WHEN i % 3 = 0 THEN 'in' ELSE 'out' END, '0612345', '', '', NULL, "
        "i % 600, CASE WHEN i % 3 = 0 THEN NULL ELSE (i % 500) * 10 END, 'EUR', '', '', "
        "(i % 7 = 0)::int, convert_to('generated ' || i, 'UTF8'), 0 FROM generate_series(" +
        std::to_string(done) + ", " + std::to_string(done + n - 1) + ") AS i");
  }
  const double insert_s = MsSince(t0) / 1000;
  for (const std::string& sql : indexes) c.Exec(sql);
  c.Exec("VACUUM ANALYZE");
  PGresult* r = c.Query(
      "SELECT (SELECT count(*) FROM calls), (SELECT count(*) FROM call_days), (SELECT "
      "count(*) FROM site_days)",
      {});
  std::printf(
      "GENERATED in the server: %s central calls (%.1f s, indexes made again: %.1f s); "
      "summaries: %s rows per site, day and extension, %s per site and day\n",
      PQgetvalue(r, 0, 0), insert_s, MsSince(t0) / 1000 - insert_s, PQgetvalue(r, 0, 1),
      PQgetvalue(r, 0, 2));
  PQclear(r);
}

// The reports over the generated calls, from the summaries and from the calls themselves.
void BenchReports(test_support::PgServer& server, long central_calls) {
  calls::CentralConnection c(server.Conninfo("big"));
  c.EnsureSchema(true);
  GenerateCentralCalls(c, central_calls);
  calls::CentralSource source(c);
  const double cpu0 = bench::CpuMs(), server0 = ServerCpuMs(server.pid());
  const double by_day = TimeReport(source, calls::ReportKey::kDay, 5);
  std::printf(
      "report --by day over %ld central calls: %.1f ms (median of 5, through CentralSource; "
      "CPU of the 5 runs: program %.0f ms, server %.0f ms; load average %s)\n",
      central_calls, by_day, bench::CpuMs() - cpu0, ServerCpuMs(server.pid()) - server0,
      LoadAverage().c_str());
  std::printf("report --by month: %.1f ms, --by site: %.1f ms, --by ext: %.1f ms\n",
              TimeReport(source, calls::ReportKey::kMonth, 3),
              TimeReport(source, calls::ReportKey::kSite, 3),
              TimeReport(source, calls::ReportKey::kExt, 3));
  // The same reports from the calls themselves (a source without summaries): the
  // summaries must give the very same rows.
  struct Plain : calls::QuerySource {
    explicit Plain(calls::CentralSource& s) : s_(s) {}
    std::unique_ptr<calls::ResultRows> Run(const std::string& sql,
                                           const std::vector<std::string>& v) override {
      return s_.Run(sql, v);
    }
    bool HasSites() const override { return true; }
    calls::CentralSource& s_;
  } plain(source);
  for (calls::ReportKey key : {calls::ReportKey::kDay, calls::ReportKey::kExt}) {
    const auto t1 = Clock::now();
    const std::string from_calls = ReportText(plain, key);
    const double ms = MsSince(t1);
    std::printf("report --by %s from the calls themselves: %.1f ms (one run); %s\n",
                key == calls::ReportKey::kDay ? "day" : "ext", ms,
                from_calls == ReportText(source, key) ? "the same rows as from the summary"
                                                      : "DIFFERENT ROWS FROM THE SUMMARY'S");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Figures as they come: the run is long.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const long pushed = argc > 1 ? std::atol(argv[1]) : 1000000;
  const long central_calls = argc > 2 ? std::atol(argv[2]) : 10000000;
  const int blocks = argc > 3 ? std::atoi(argv[3]) : 2000;
  const std::string dir = bench::MakeTempDir("central_bench");
  if (dir.empty()) return 1;
  // A server as installed: PostgreSQL's own shared_buffers (128MB) and fsync on, unlike
  // the tests' small one that skips fsync.
  const std::vector<std::string> settings = {"fsync=on", "shared_buffers=128MB"};
  test_support::PgServer server(settings);
  std::printf(
      "server settings over the tests' defaults: fsync=on, shared_buffers=128MB "
      "(synchronous_commit on, its default); load average at start: %s\n",
      LoadAverage().c_str());
  {
    calls::CentralConnection admin(server.Conninfo());
    admin.Exec("CREATE DATABASE push");
    admin.Exec("CREATE DATABASE big");
    admin.Exec("CREATE DATABASE blocks");
  }

  const std::string local = dir + "/PBXCALLS.db";
  if (!FillLocalDatabase(local, pushed)) return 1;
  BenchPush(server, local, pushed);
  BenchBlocks(server, dir, blocks);
  BenchReports(server, central_calls);
  std::filesystem::remove_all(dir);
  return 0;
}
