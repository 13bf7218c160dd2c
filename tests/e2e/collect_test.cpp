// The headless collector against the real PBX simulator: whatever the simulator logged as
// sent must be in the journal, in order, exactly once, byte for byte, and nothing else
// (every run starts without a journal, and a new headless journal starts empty). Over telnet with
// lines cut into pieces and telnet commands between them, with sessions dropped every 50 records,
// over a virtual serial port, with the PBX coming up only after the collector, and with the
// collector stopped in the middle of the stream.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "e2e_process.h"

namespace e2e {
namespace {

constexpr std::size_t kRecords = 1000;

// One collector and one simulator, each in directories of their own.
class Collect : public ::testing::Test {
 protected:
  std::string Log() const { return sim_dir_.File("pbxsim.log"); }
  std::string SimErr() const { return sim_dir_.File("pbxsim.err"); }
  std::string DravikErr() const { return dir_.File("dravik.err"); }

  void StartSim(std::vector<std::string> args) {
    args.insert(args.end(), {"--log", Log()});
    sim_.emplace(args, SimErr());
  }
  void StartCollector(const Settings& settings, bool verbose = false) {
    dir_.WriteConfig(settings);
    dravik_.emplace(dir_.Options(verbose ? std::vector<std::string>{"--headless", "--verbose"}
                                         : std::vector<std::string>{"--headless"}));
  }

  // Waits for the simulator to finish its count and the journal to hold all it sent,
  // then stops the collector, which must end cleanly.
  void ExpectEverythingCollected(std::size_t records, std::chrono::milliseconds timeout) {
    ASSERT_EQ(sim_->process().Wait(timeout), 0) << Slurp(SimErr()) << Slurp(DravikErr());
    const std::string sent = Slurp(Log());
    EXPECT_EQ(static_cast<std::size_t>(std::count(sent.begin(), sent.end(), '\n')), records);
    WaitUntil([&] { return CompareJournal(Slurp(dir_.Journal()), sent).empty(); }, 10s);
    EXPECT_TRUE(dravik_->Running()) << "ended by itself:\n" << Slurp(DravikErr());
    dravik_->Signal(SIGTERM);
    EXPECT_EQ(dravik_->Wait(1s), 0) << Slurp(DravikErr());
    EXPECT_EQ(CompareJournal(Slurp(dir_.Journal()), sent), "") << Slurp(DravikErr());
    EXPECT_FALSE(std::filesystem::exists(dir_.Journal() + ".tmp"));
  }

  TempDir sim_dir_;
  CollectorDir dir_;
  std::optional<Pbxsim> sim_;
  std::optional<Child> dravik_;
};

TEST_F(Collect, TelnetSplitLinesAndTelnetNoise) {
  StartSim({"--telnet", "--listen", "127.0.0.1:0", "--rate", "0", "--count",
            std::to_string(kRecords), "--split", "--noise"});
  Settings settings;
  settings.host_port = sim_->Port();
  StartCollector(settings);
  ExpectEverythingCollected(kRecords, 20s);
}

TEST_F(Collect, TelnetSessionDroppedEvery50RecordsWithReconnect) {
  StartSim({"--telnet", "--listen", "127.0.0.1:0", "--rate", "0", "--count",
            std::to_string(kRecords), "--drop-every", "50"});
  Settings settings;
  settings.host_port = sim_->Port();
  settings.time_step_ms = 100;  // three wait times per session: request, login, password
  StartCollector(settings);
  ExpectEverythingCollected(kRecords, 30s);
  EXPECT_GE(CountLines(SimErr(), "client logged in"), 20) << Slurp(SimErr());
}

TEST_F(Collect, VirtualSerialPortSplitLines) {
  // The link is made before the collector starts, so the port is listed when its
  // settings are loaded; its name is unique to this run.
  static std::atomic<int> counter{0};
  const std::string name = "ttyE2E" + std::to_string(getpid()) + "x" + std::to_string(counter++);
  StartSim({"--serial", "--link", "/dev/" + name, "--rate", "0", "--count",
            std::to_string(kRecords), "--split"});
  ASSERT_NE(sim_->Device().find("/dev/"), std::string::npos);
  ASSERT_TRUE(std::filesystem::is_symlink("/dev/" + name)) << Slurp(SimErr());
  Settings settings;
  settings.medium = 0;
  settings.com_port = name;
  StartCollector(settings);
  ExpectEverythingCollected(kRecords, 20s);
  // The simulator removes its own link when it ends.
  EXPECT_FALSE(std::filesystem::is_symlink("/dev/" + name));
}

TEST_F(Collect, PbxComingUpLaterIsCollectedOnceItListens) {
  Settings settings;
  settings.host_port = FreeLoopbackPort();
  StartCollector(settings, /*verbose=*/true);
  ASSERT_TRUE(WaitUntil([&] { return CountLines(DravikErr(), kAttemptLine) >= 3; }, 10s))
      << Slurp(DravikErr());
  ASSERT_TRUE(dravik_->Running());

  StartSim({"--telnet", "--listen", "127.0.0.1:" + std::to_string(settings.host_port), "--rate",
            "0", "--count", "200"});
  ExpectEverythingCollected(200, 20s);
}

TEST_F(Collect, SigtermWhileReceivingKeepsEverythingReceived) {
  StartSim(
      {"--telnet", "--listen", "127.0.0.1:0", "--rate", "200", "--count", "100000", "--split"});
  Settings settings;
  settings.host_port = sim_->Port();
  StartCollector(settings);
  const auto lines = [](const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  };
  // Well into the stream: a few hundred records are in the journal.
  ASSERT_TRUE(WaitUntil([&] { return lines(Slurp(dir_.Journal())) >= 200; }, 20s))
      << Slurp(DravikErr());

  dravik_->Signal(SIGTERM);
  EXPECT_EQ(dravik_->Wait(1s), 0) << Slurp(DravikErr());
  // The simulator logs what it wrote into the socket; what was still in flight when the
  // collector stopped is lost with the connection, and one more line may be written into
  // the closed connection before the simulator notices.
  EXPECT_EQ(sim_->process().Stop(), 0);
  std::size_t kept = 0;
  EXPECT_EQ(CompareJournalPrefix(Slurp(dir_.Journal()), Slurp(Log()), 3, &kept), "");
  EXPECT_GE(kept, 200u);
  EXPECT_FALSE(std::filesystem::exists(dir_.Journal() + ".tmp"));
}

}  // namespace
}  // namespace e2e
