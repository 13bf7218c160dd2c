// e2e_throughput: how fast the headless collector takes a PBX that sends as fast as it can,
// against a plain copy of the same records.
//
// Both runs use the simulator with --rate 0 and the same seed and count. The baseline is
// `pbxsim --raw` copied by socat into a file; the collector gets the telnet session on
// loopback and writes its journal after every received block. Each rate is the received
// record bytes over the time from the first to the last of them (the collector's login is
// not counted): for socat from its start to its end, for the collector from the journal's
// first record to its last, watched by the size of the file. The journal is then checked
// against socat's copy, byte for byte, so a fast but lossy run cannot pass. The collector
// runs twice, with the call database on and off. Printed for each: the rate, its ratio to
// socat's, the collector's peak resident memory (VmHWM) and CPU time (user and system, of
// all its threads), read once the collector is idle, so that what the call database
// stores after the last record was journaled counts too. With a second number the journal
// already holds that many records at start (a collector that has run for a year): the
// database's catch-up of them is counted in.
//
// Usage: e2e_throughput [records [records already in the journal]]   (default 500000 0)
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "e2e_process.h"

#include "bench/bench_util.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

long long FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

struct Copy {
  std::string data;
  double seconds = 0;
};

// The baseline: socat copies pbxsim's plain stream into a file.
Copy SocatCopy(const std::string& count, const e2e::TempDir& dir) {
  e2e::Pbxsim sim({"--raw", "--listen", "127.0.0.1:0", "--rate", "0", "--count", count},
                  dir.File("raw.err"));
  const int port = sim.Port();
  e2e::ChildOptions o;
  o.argv = {"/usr/bin/socat", "-u", "TCP:127.0.0.1:" + std::to_string(port),
            "CREATE:" + dir.File("socat.out")};
  o.stderr_file = dir.File("socat.err");
  o.stdout_file = dir.File("socat.stdout");
  const auto start = Clock::now();
  e2e::Child socat(o);
  if (socat.Wait(600s) != 0) throw e2e::HarnessError("socat failed: " + e2e::Slurp(o.stderr_file));
  Copy copy;
  copy.seconds = Seconds(Clock::now() - start);
  if (sim.process().Wait(10s) != 0) throw e2e::HarnessError("pbxsim --raw did not finish");
  copy.data = e2e::Slurp(dir.File("socat.out"));
  return copy;
}

struct Run {
  double seconds = 0, cpu = 0;
  long peak_kb = 0;
  int status = 0;
  std::string difference;
};

// The collector over telnet against the simulator, with the call database on or off,
// starting on a journal that already holds `old_records` records (0: no journal).
Run CollectorRun(const std::string& count, bool database, long old_records, const std::string& sent,
                 const e2e::TempDir& dir) {
  e2e::CollectorDir collector;
  e2e::Pbxsim sim({"--telnet", "--listen", "127.0.0.1:0", "--rate", "0", "--count", count},
                  dir.File(database ? "telnet-db.err" : "telnet.err"));
  e2e::Settings settings;
  settings.host_port = sim.Port();
  settings.time_step_ms = 50;
  settings.reconnect = true;  // without it, the end of the stream would end the collector
  collector.WriteConfig(settings);
  if (!database) {
    std::FILE* ini = std::fopen(collector.File("Config.ini").c_str(), "ab");
    if (ini == nullptr) throw e2e::HarnessError("cannot append to Config.ini");
    std::fputs("[Calls]\r\nDatabase=0\r\n", ini);
    std::fclose(ini);
  }
  const std::string journal = collector.Journal();
  // A journal of earlier headless runs: the old records and nothing else, as a headless
  // collector's new journal starts empty.
  if (old_records > 0) {
    std::FILE* f = std::fopen(journal.c_str(), "wb");
    if (f == nullptr) throw e2e::HarnessError("cannot write " + journal);
    std::string chunk;
    for (long i = 0; i < old_records; ++i) {
      chunk += bench::Record(i) + "\r\n";
      if (chunk.size() > (1u << 20) || i + 1 == old_records) {
        std::fwrite(chunk.data(), 1, chunk.size(), f);
        chunk.clear();
      }
    }
    std::fclose(f);
  }
  const long long start_size = old_records > 0 ? FileSize(journal) : 0;
  e2e::Child dravik(collector.Options({"--headless"}));

  const long long full = start_size + static_cast<long long>(sent.size());
  if (!e2e::WaitUntil([&] { return FileSize(journal) > start_size; }, 60s, 1ms)) {
    throw e2e::HarnessError("no record arrived: " + e2e::Slurp(collector.File("dravik.err")));
  }
  const auto first = Clock::now();
  // Generous: the point is a figure, and a slow collector must still give one.
  if (!e2e::WaitUntil([&] { return FileSize(journal) >= full; }, 600s, 1ms)) {
    throw e2e::HarnessError("the journal stopped at " + std::to_string(FileSize(journal)) + " of " +
                            std::to_string(full) + " bytes");
  }
  Run run;
  run.seconds = Seconds(Clock::now() - first);
  {
    // Work left when the journal is whole belongs to the figure: the call database's
    // thread may still be storing the queued lines (or catching up the old records). Wait
    // until the collector is idle (its CPU time stands still) before reading it.
    // On a loaded machine a busy thread may get little more than a tenth of a core.
    double cpu = e2e::CpuSeconds(dravik.pid());
    for (int i = 0; i < 600; ++i) {
      std::this_thread::sleep_for(2s);
      const double now = e2e::CpuSeconds(dravik.pid());
      if (now - cpu < 0.01) break;
      cpu = now;
    }
  }
  run.peak_kb = e2e::PeakRssKb(dravik.pid());
  run.cpu = e2e::CpuSeconds(dravik.pid());
  dravik.Signal(SIGTERM);
  run.status = dravik.Wait(30s);
  sim.process().Stop();

  std::string text = e2e::Slurp(journal);
  if (old_records > 0) {
    std::string prefix;
    for (long i = 0; i < old_records; ++i) prefix += bench::Record(i) + "\r\n";
    if (text.compare(0, prefix.size(), prefix) != 0) {
      run.difference = "the journal's old records changed";
      return run;
    }
    text.erase(0, prefix.size());
  }
  run.difference = e2e::CompareJournal(text, sent);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string count = argc > 1 ? argv[1] : "500000";
  const long old_records = argc > 2 ? std::atol(argv[2]) : 0;
  if (std::atol(count.c_str()) <= 0 || old_records < 0) {
    std::fprintf(stderr, "usage: e2e_throughput [records [records already in the journal]]\n");
    return 2;
  }
  try {
    e2e::TempDir dir;
    const Copy socat = SocatCopy(count, dir);
    const double mb = static_cast<double>(socat.data.size()) / 1e6;
    const double per_million = 1e6 / static_cast<double>(std::atol(count.c_str()));
    const double socat_rate = mb / socat.seconds;
    std::printf(
        "records                 %s (%.1f MB of record lines), %ld already in the journal\n",
        count.c_str(), mb, old_records);
    std::printf("socat copy of --raw     %8.2f MB/s  (%.3f s)\n", socat_rate, socat.seconds);
    bool ok = true;
    for (const bool database : {true, false}) {
      const Run run = CollectorRun(count, database, old_records, socat.data, dir);
      const double dravik_rate = mb / run.seconds;
      std::printf("dravik --headless, call database %s\n", database ? "on" : "off");
      std::printf(
          "  rate                  %8.2f MB/s  (%.3f s, ratio to socat %.2f, target at least "
          "0.50)\n",
          dravik_rate, run.seconds, dravik_rate / socat_rate);
      std::printf("  CPU                   %8.2f s  (%.2f s per million records%s)\n", run.cpu,
                  run.cpu * per_million, old_records > 0 ? ", with the start-up's catch-up" : "");
      std::printf("  peak RSS (VmHWM)      %8.1f MB\n", static_cast<double>(run.peak_kb) / 1024.0);
      std::printf("  exit on SIGTERM       %d\n", run.status);
      std::printf("  journal check         %s\n", run.difference.empty()
                                                      ? "every record, in order, byte for byte"
                                                      : run.difference.c_str());
      ok = ok && run.difference.empty() && run.status == 0;
    }
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "e2e_throughput: %s\n", e.what());
    return 1;
  }
}
