// Call database benchmark: builds a journal of 1,000,000 varied records in a temporary
// directory, then measures the parse rate, the import into a new database, "list --ext"
// and "report --by day" over it, the database's size, and the time the database adds to
// each received block in the collector (the RX window with the journal on, the database
// on against off). Usage: calls_bench [records] [blocks]; CALLS_BENCH_KEEP=1 keeps the
// directory (journal and database) for a look with the sqlite3 shell.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/tessel_form.h"
#include "calls/database.h"
#include "calls/query.h"
#include "ui/application.h"
#include "ui/dialogs.h"
#include "ui/poll_loop.h"

#include "bench/bench_util.h"

namespace {

using bench::Clock;
using bench::MsSince;
using bench::Percentile;

// CPU time of this process (all threads) in ms: on a loaded machine the wall time says
// more about the neighbours than about the code.
double CpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1000 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Records in the 120-column layout, a few minutes apart, with every kind of call.
std::vector<std::string> MakeRecords(long n) {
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

void WriteJournal(const std::string& path, const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\r\n";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    std::perror(path.c_str());
    std::exit(1);
  }
  close(fd);
}

// The median wall time of five runs; `cpu` gets the median CPU time.
double TimeQuery(const std::string& db_path,
                 const std::function<void(calls::Database&, calls::RowSink&)>& query, double* cpu) {
  std::vector<double> runs, cpus;
  for (int i = 0; i < 5; ++i) {
    std::FILE* null = std::fopen("/dev/null", "w");
    const auto t0 = Clock::now();
    const double cpu0 = CpuMs();
    {
      // As the command does: open, query, print the table.
      calls::Database db(db_path, calls::Database::Mode::kRead);
      auto sink = calls::MakeSink(calls::Format::kTable, null);
      query(db, *sink);
    }
    runs.push_back(MsSince(t0));
    cpus.push_back(CpuMs() - cpu0);
    std::fclose(null);
  }
  *cpu = Percentile(cpus, 0.5);
  return Percentile(runs, 0.5);
}

// The median time of one received record (cut, RX window, journal append, and the
// database's hand-off when it is on).
double BlockLatency(const std::string& dir, bool database, int blocks, long* stored) {
  std::FILE* ini = std::fopen((dir + "/Config.ini").c_str(), "w");
  std::fprintf(ini, "[Configuration]\r\nWriteRecord=1\r\n[Calls]\r\nDatabase=%d\r\n",
               database ? 1 : 0);
  std::fclose(ini);
  ui::PollLoop loop;
  ui::RecordingDialogs dialogs;
  ui::HeadlessPlatform platform;
  ui::Application application(loop, dialogs, platform);
  app::Environment env;
  env.program_dir = dir;
  env.work_dir = dir;
  app::TesselForm form(application, env);
  form.FormCreate();
  const std::vector<std::string> records = MakeRecords(blocks);
  std::vector<double> per_block;
  for (int i = 0; i < blocks; ++i) {
    const std::string block = records[static_cast<std::size_t>(i)] + "\r\n";
    const auto t0 = Clock::now();
    form.AppendReceived(block);
    per_block.push_back(MsSince(t0));
    if (i % 50 == 0) loop.ProcessMessages();  // the journal's syncs, the database's checks
  }
  if (auto* w = form.GetCallFeed().GetWriter()) {
    w->Drain();
    *stored = static_cast<long>(w->Stored());
  }
  form.GetRecordFile().Flush();
  return Percentile(per_block, 0.5);
}

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 1'000'000;
  const int blocks = argc > 2 ? std::atoi(argv[2]) : 2000;
  const std::string dir = bench::MakeTempDir("calls-bench");
  if (dir.empty()) return 1;
  const std::string journal = dir + "/PBXSMDR.TXT", db_path = dir + "/PBXCALLS.db";

  auto t0 = Clock::now();
  const std::vector<std::string> records = MakeRecords(n);
  WriteJournal(journal, records);
  std::printf("journal: %ld records, %.1f MB, made in %.0f ms\n", n,
              static_cast<double>(std::filesystem::file_size(journal)) / 1e6, MsSince(t0));

  t0 = Clock::now();
  long calls_parsed = 0;
  for (const auto& r : records) {
    calls_parsed += calls::ParseLine(r, calls::DateOrder::kDMY).kind == calls::LineKind::kCall;
  }
  const double parse_ms = MsSince(t0);
  std::printf("parse: %.0f lines/s (%ld of %ld lines are calls)\n", n / (parse_ms / 1000),
              calls_parsed, n);

  {
    calls::Database db(db_path, calls::Database::Mode::kWrite);
    t0 = Clock::now();
    double cpu0 = CpuMs();
    const calls::ImportCounts c = calls::Import(db, journal, {});
    std::printf(
        "import of %ld records into a new database: %.2f s (CPU %.2f s; %llu calls; target < "
        "10 s)\n",
        n, MsSince(t0) / 1000, (CpuMs() - cpu0) / 1000, static_cast<unsigned long long>(c.calls));
    t0 = Clock::now();
    cpu0 = CpuMs();
    const calls::ImportCounts again = calls::Import(db, journal, {});
    std::printf("import of the same journal again: %.2f s (CPU %.2f s; %llu added)\n",
                MsSince(t0) / 1000, (CpuMs() - cpu0) / 1000,
                static_cast<unsigned long long>(again.calls + again.unparsed));
    db.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  const double mb = static_cast<double>(std::filesystem::file_size(db_path)) / 1e6;
  std::printf("database size: %.0f MB, %.0f MB per million calls\n", mb, mb * 1e6 / n);

  calls::Filter ext;
  ext.ext = "150";
  double cpu = 0;
  double wall = TimeQuery(
      db_path, [&](calls::Database& db, calls::RowSink& s) { calls::List(db, ext, s); }, &cpu);
  std::printf("list --ext 150 (table): median %.1f ms (CPU %.1f ms) of 5 runs (target < 100 ms)\n",
              wall, cpu);
  wall = TimeQuery(
      db_path,
      [&](calls::Database& db, calls::RowSink& s) {
        calls::Report(db, {}, calls::ReportKey::kDay, s);
      },
      &cpu);
  std::printf(
      "report --by day (table): median %.0f ms (CPU %.0f ms) of 5 runs (target < 1000 ms)\n", wall,
      cpu);

  // The collector, each time with a journal of its own.
  long stored = 0, unused = 0;
  std::filesystem::remove_all(dir + "/on");
  std::filesystem::remove_all(dir + "/off");
  std::filesystem::create_directory(dir + "/on");
  std::filesystem::create_directory(dir + "/off");
  const double off = BlockLatency(dir + "/off", false, blocks, &unused);
  const double on = BlockLatency(dir + "/on", true, blocks, &stored);
  std::printf(
      "received block (one record, journal on): median %.3f ms with the database, %.3f ms "
      "without: %.3f ms added (target < 1 ms; %ld of %d stored)\n",
      on, off, on - off, stored, blocks);
  if (std::getenv("CALLS_BENCH_KEEP")) {
    std::printf("kept: %s\n", dir.c_str());
  } else {
    std::filesystem::remove_all(dir);
  }
  return 0;
}
