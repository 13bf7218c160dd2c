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
#include "calls/import.h"
#include "calls/query.h"
#include "ui/application.h"
#include "ui/dialogs.h"
#include "ui/poll_loop.h"

#include "bench/bench_util.h"
#include "bench/block_latency.h"

namespace {

using bench::Clock;
using bench::MsSince;
using bench::Percentile;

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
    const double cpu0 = bench::CpuMs();
    {
      // As the command does: open, query, print the table.
      calls::Database db(db_path, calls::Database::Mode::kRead);
      auto sink = calls::MakeSink(calls::Format::kTable, null);
      query(db, *sink);
    }
    runs.push_back(MsSince(t0));
    cpus.push_back(bench::CpuMs() - cpu0);
    std::fclose(null);
  }
  *cpu = Percentile(cpus, 0.5);
  return Percentile(runs, 0.5);
}

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 1'000'000;
  const int blocks = argc > 2 ? std::atoi(argv[2]) : 2000;
  const std::string dir = bench::MakeTempDir("calls-bench");
  if (dir.empty()) return 1;
  const std::string journal = dir + "/PBXSMDR.TXT", db_path = dir + "/PBXCALLS.db";

  auto t0 = Clock::now();
  const std::vector<std::string> records = bench::CallRecords(n);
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
    double cpu0 = bench::CpuMs();
    const calls::ImportCounts c = calls::Import(db, journal, {});
    std::printf(
        "import of %ld records into a new database: %.2f s (CPU %.2f s; %llu calls; target < "
        "10 s)\n",
        n, MsSince(t0) / 1000, (bench::CpuMs() - cpu0) / 1000,
        static_cast<unsigned long long>(c.calls));
    t0 = Clock::now();
    cpu0 = bench::CpuMs();
    const calls::ImportCounts again = calls::Import(db, journal, {});
    std::printf("import of the same journal again: %.2f s (CPU %.2f s; %llu added)\n",
                MsSince(t0) / 1000, (bench::CpuMs() - cpu0) / 1000,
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
  long stored = 0;
  std::filesystem::remove_all(dir + "/on");
  std::filesystem::remove_all(dir + "/off");
  std::filesystem::create_directory(dir + "/on");
  std::filesystem::create_directory(dir + "/off");
  const double off = bench::BlockLatency(dir + "/off", "Database=0\r\n", blocks);
  const double on =
      bench::BlockLatency(dir + "/on", "Database=1\r\n", blocks, [&](app::TesselForm& form, auto&) {
        stored = static_cast<long>(form.GetCallFeed().GetWriter()->Stored());
      });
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
