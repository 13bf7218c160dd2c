// The program's options and its headless service mode, as a service manager sees them:
// the output of --version and --help, the refusal to run without settings, the connection
// made at start whatever the settings say, and an unreachable PBX retried for as long as
// it takes, until SIGTERM ends the run at once.
#include <signal.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "e2e_process.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

TEST(Options, VersionAndHelp) {
  CollectorDir dir;
  {
    Child version(dir.Options({"--version"}));
    ASSERT_EQ(version.Wait(5s), 0);
  }
  EXPECT_EQ(Slurp(dir.File("dravik.out")), "2.0.0.297\n");

  {
    Child help(dir.Options({"--help"}));
    ASSERT_EQ(help.Wait(5s), 0);
  }
  const std::string help = Slurp(dir.File("dravik.out"));
  EXPECT_EQ(help.rfind("Usage: dravik", 0), 0u) << help;
  EXPECT_NE(help.find("--headless"), std::string::npos) << help;

  {
    Child unknown(dir.Options({"--bogus"}));
    EXPECT_EQ(unknown.Wait(5s), 2);
  }
  EXPECT_NE(Slurp(dir.File("dravik.err")).find("--bogus"), std::string::npos);
}

// Over ssh without a display the window program cannot start: it says how to collect
// without one, instead of the toolkit's abort.
TEST(Options, WithoutADisplayTheWindowProgramSaysHowToCollect) {
  CollectorDir dir;
  Child dravik(dir.Options({}, "dravik.err", {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="}));
  ASSERT_EQ(dravik.Wait(5s), 2);
  EXPECT_EQ(Slurp(dir.File("dravik.err")),
            "dravik: no display: run `dravik --headless` to collect without a window\n");
  EXPECT_FALSE(std::filesystem::exists(dir.Journal()));
}

TEST(Headless, WithoutSettingsSaysWhereAndExits2) {
  CollectorDir dir;
  Child dravik(dir.Options({"--headless"}));
  ASSERT_EQ(dravik.Wait(5s), 2);
  const std::string err = Slurp(dir.File("dravik.err"));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("Config.ini"), std::string::npos) << err;
  EXPECT_NE(err.find(dir.path()), std::string::npos) << "names the program's directory: " << err;
  // Nothing was started: no journal, no settings written.
  EXPECT_FALSE(std::filesystem::exists(dir.Journal()));
  EXPECT_FALSE(std::filesystem::exists(dir.File("Config.ini")));
}

// A service exists to collect: it connects at start even with "Connect on start
// application" off (nobody could click Connect), and its start line says so.
TEST(Headless, ConnectsAtStartWhateverConnectOnStartSays) {
  TempDir sim_dir;
  const std::string sent_log = sim_dir.File("pbxsim.log");
  Pbxsim sim(
      {"--telnet", "--listen", "127.0.0.1:0", "--rate", "0", "--count", "20", "--log", sent_log},
      sim_dir.File("pbxsim.err"));
  CollectorDir dir;
  Settings settings;
  settings.connect_on_start = false;
  settings.host_port = sim.Port();
  dir.WriteConfig(settings);

  Child dravik(dir.Options({"--headless"}));
  const std::string err = dir.File("dravik.err");
  ASSERT_EQ(sim.process().Wait(20s), 0) << Slurp(sim_dir.File("pbxsim.err")) << Slurp(err);
  const std::string sent = Slurp(sent_log);
  WaitUntil([&] { return CompareJournal(Slurp(dir.Journal()), sent).empty(); }, 10s);
  EXPECT_EQ(CompareJournal(Slurp(dir.Journal()), sent), "") << Slurp(err);
  const std::string log = Slurp(err);
  const std::string start_line = log.substr(0, log.find('\n'));
  EXPECT_NE(start_line.find("headless, connects at start whatever \"Connect on start "
                            "application\" says"),
            std::string::npos)
      << log;
  dravik.Signal(SIGTERM);
  EXPECT_EQ(dravik.Wait(2s), 0) << Slurp(err);
}

TEST(Headless, UnreachableHostIsRetriedUntilSigterm) {
  CollectorDir dir;
  Settings settings;
  settings.host_port = FreeLoopbackPort();  // nobody listens there
  settings.time_step_ms = 200;
  dir.WriteConfig(settings);
  const std::string config_before = Slurp(dir.File("Config.ini"));

  const auto start = Clock::now();
  Child dravik(dir.Options({"--headless", "--verbose"}));
  const std::string err = dir.File("dravik.err");
  ASSERT_TRUE(WaitUntil([&] { return CountLines(err, kAttemptLine) >= 6; }, 10s)) << Slurp(err);
  // Each attempt waits its full wait time: no attempt storm, and one line for each.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  EXPECT_GE(elapsed, 5 * 200ms) << Slurp(err);
  EXPECT_LE(CountLines(err, kAttemptLine), elapsed / 200ms + 1) << Slurp(err);
  EXPECT_TRUE(dravik.Running()) << "ended by itself:\n" << Slurp(err);

  const auto stop = Clock::now();
  dravik.Signal(SIGTERM);
  EXPECT_EQ(dravik.Wait(1s), 0);
  EXPECT_LT(Clock::now() - stop, 1s);
  EXPECT_NE(Slurp(err).find("stopping on SIGTERM"), std::string::npos) << Slurp(err);
  // Service endings never save the settings.
  EXPECT_EQ(Slurp(dir.File("Config.ini")), config_before);
}

}  // namespace
}  // namespace e2e
