// e2e_throughput: how fast the headless collector takes a PBX that sends as fast as it can,
// against a plain copy of the same records.
//
// Both runs use the simulator with --rate 0 and the same seed and count. The baseline is
// `pbxsim --raw` copied by socat into a file; the collector gets the telnet session on
// loopback and writes its journal after every received block. Each rate is the received
// record bytes over the time from the first to the last of them (the collector's login is
// not counted): for socat from its start to its end, for the collector from the journal's
// first record to its last, watched by the size of the file. The journal is then checked
// against socat's copy, byte for byte, so a fast but lossy run cannot pass. Printed: both
// rates, their ratio, the collector's peak resident memory (VmHWM) and CPU time.
//
// Usage: e2e_throughput [records]   (default 500000)
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "e2e_process.h"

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

}  // namespace

int main(int argc, char** argv) {
  const std::string count = argc > 1 ? argv[1] : "500000";
  if (std::atol(count.c_str()) <= 0) {
    std::fprintf(stderr, "usage: e2e_throughput [records]\n");
    return 2;
  }
  try {
    e2e::TempDir dir;
    const Copy socat = SocatCopy(count, dir);
    const double mb = static_cast<double>(socat.data.size()) / 1e6;

    e2e::CollectorDir collector;
    e2e::Pbxsim sim({"--telnet", "--listen", "127.0.0.1:0", "--rate", "0", "--count", count},
                    dir.File("telnet.err"));
    e2e::Settings settings;
    settings.host_port = sim.Port();
    settings.time_step_ms = 50;
    settings.reconnect = false;
    collector.WriteConfig(settings);
    e2e::Child dravik(collector.Options({"--headless"}));

    const std::string journal = collector.Journal();
    const long long design = static_cast<long long>(e2e::DesignTimeJournal().size());
    const long long full = design + static_cast<long long>(socat.data.size());
    if (!e2e::WaitUntil([&] { return FileSize(journal) > design; }, 30s, 1ms)) {
      throw e2e::HarnessError("no record arrived: " + e2e::Slurp(collector.File("dravik.err")));
    }
    const auto first = Clock::now();
    // Generous: the point is a figure, and a slow collector must still give one.
    if (!e2e::WaitUntil([&] { return FileSize(journal) >= full; }, 600s, 1ms)) {
      throw e2e::HarnessError("the journal stopped at " + std::to_string(FileSize(journal)) +
                              " of " + std::to_string(full) + " bytes");
    }
    const double dravik_seconds = Seconds(Clock::now() - first);
    const long peak_kb = e2e::PeakRssKb(dravik.pid());
    const double cpu = e2e::CpuSeconds(dravik.pid());
    dravik.Signal(SIGTERM);
    const int status = dravik.Wait(5s);
    sim.process().Stop();

    const std::string difference = e2e::CompareJournal(e2e::Slurp(journal), socat.data);
    const double socat_rate = mb / socat.seconds;
    const double dravik_rate = mb / dravik_seconds;
    std::printf("records                 %s (%.1f MB of record lines)\n", count.c_str(), mb);
    std::printf("socat copy of --raw     %8.2f MB/s  (%.3f s)\n", socat_rate, socat.seconds);
    std::printf("dravik --headless       %8.2f MB/s  (%.3f s, CPU %.2f s)\n", dravik_rate,
                dravik_seconds, cpu);
    std::printf("ratio dravik / socat    %8.2f  (target at least 0.50)\n",
                dravik_rate / socat_rate);
    std::printf("dravik peak RSS (VmHWM) %8.1f MB\n", static_cast<double>(peak_kb) / 1024.0);
    std::printf("dravik exit on SIGTERM  %d\n", status);
    std::printf("journal check           %s\n",
                difference.empty() ? "every record, in order, byte for byte" : difference.c_str());
    return difference.empty() && status == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "e2e_throughput: %s\n", e.what());
    return 1;
  }
}
