// A stored serial port whose device appears only after start (a USB adapter plugged in
// later). The headless collector shows every open attempt in its log: it tries the port
// once every wait time, no faster, and opens it at the first attempt after the device has
// appeared. The window program, under a real X server (Xvfb) driven by xdotool, keeps the
// port it was given and says the first attempt failed, collects from the PBX simulator
// once its pseudo-terminal appears under the stored name, and, after the simulator has
// gone again, saves that name at Exit (the window program saves its settings only there;
// the keyboard reaches the Exit button, which has the focus at start).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "e2e_process.h"
#include "x_display.h"

namespace e2e {
namespace {

constexpr const char* kMainCaption = "Tessel Terminal";

using Clock = std::chrono::steady_clock;

// A name under /dev that no device has yet.
std::string LateDeviceName() {
  static std::atomic<int> counter{0};
  return "ttyLATE" + std::to_string(getpid()) + "x" + std::to_string(counter++);
}

// The open attempts of the headless collector's log: each attempt's wait is logged as
// "Connecting" and its end as "Not connected" (the open failed) or "Ready to receive data"
// (it opened); what follows the opening is not counted.
struct Attempts {
  int failed = 0;
  bool opened = false;
};
Attempts AttemptsIn(const std::string& log) {
  Attempts a;
  bool waiting = false;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line) && !a.opened;) {
    if (line.find("status: Connecting") != std::string::npos) {
      waiting = true;
    } else if (waiting && line.find("status: Not connected") != std::string::npos) {
      ++a.failed;
      waiting = false;
    } else if (line.find("status: Ready to receive data") != std::string::npos) {
      a.opened = true;
    }
  }
  return a;
}

TEST(LateSerialPortHeadless, IsTriedEveryWaitTimeAndOpenedAtTheFirstTryAfterItAppears) {
  const std::string name = LateDeviceName();
  const std::string link = "/dev/" + name;
  ASSERT_FALSE(std::filesystem::exists(link));
  CollectorDir dir;
  Settings settings;
  settings.medium = 0;
  settings.com_port = name;
  settings.time_step_ms = 250;
  const auto wait_time = std::chrono::milliseconds(settings.time_step_ms);
  dir.WriteConfig(settings);
  const std::string err = dir.File("dravik.err");

  const auto start = Clock::now();
  // Each attempt logged: they are counted from the log.
  Child dravik(dir.Options({"--headless", "--verbose"}));
  // Several attempts, each after a full wait time: never more than the time allows.
  ASSERT_TRUE(WaitUntil([&] { return AttemptsIn(Slurp(err)).failed >= 8; }, 30s)) << Slurp(err);
  const Attempts before = AttemptsIn(Slurp(err));
  const auto elapsed = Clock::now() - start;
  EXPECT_LE(before.failed, elapsed / wait_time) << Slurp(err);
  EXPECT_FALSE(before.opened);
  EXPECT_EQ(CountLines(err, "notice: Unable to open com port"), 1) << "one notice for them all";
  EXPECT_EQ(CountLines(err, "cannot connect to " + name + ": Unable to open com port"), 1)
      << "one failure line for them all";

  TempDir sim_dir;
  const std::string sent_log = sim_dir.File("pbxsim.log");
  Pbxsim sim({"--serial", "--link", link, "--rate", "0", "--count", "200", "--log", sent_log},
             sim_dir.File("pbxsim.err"));
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::is_symlink(link); }, 10s));
  // Every attempt that starts from now on finds the device; one may have been under way.
  const int failed_before = AttemptsIn(Slurp(err)).failed;
  ASSERT_TRUE(WaitUntil([&] { return AttemptsIn(Slurp(err)).opened; }, 20s)) << Slurp(err);
  EXPECT_LE(AttemptsIn(Slurp(err)).failed - failed_before, 1) << Slurp(err);
  ASSERT_EQ(sim.process().Wait(20s), 0) << Slurp(sim_dir.File("pbxsim.err"));
  const std::string sent = Slurp(sent_log);
  EXPECT_TRUE(WaitUntil([&] { return CompareJournal(Slurp(dir.Journal()), sent).empty(); }, 10s));
  EXPECT_EQ(CompareJournal(Slurp(dir.Journal()), sent), "") << Slurp(err);
  dravik.Signal(SIGTERM);
  EXPECT_EQ(dravik.Wait(5s), 0) << Slurp(err);
}

class LateSerialPort : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = XDisplay::MissingProgram();
    ASSERT_EQ(missing, "") << "not installed (scripts/setup.sh)";
    x_.emplace();
    // Its Close (Alt+F4) is how the test ends the program: while the port is retried the
    // focus rests on the RX window, where no key ends anything.
    ASSERT_TRUE(x_->StartWindowManager()) << "openbox did not come up";
  }

  // Runs xdotool with `args` against the display; its output as words.
  std::vector<std::string> Xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/xdotool");
    return x_->Tool(std::move(args));
  }

  TempDir sim_dir_;
  CollectorDir dir_;
  std::optional<XDisplay> x_;
};

TEST_F(LateSerialPort, PortAppearingAfterStartIsCollectedFromAndItsNameSurvivesExit) {
  const std::string name = LateDeviceName();
  const std::string link = "/dev/" + name;
  ASSERT_FALSE(std::filesystem::exists(link));
  Settings settings;
  settings.medium = 0;
  settings.com_port = name;
  dir_.WriteConfig(settings);
  Child dravik(dir_.Options({}, "dravik.err", x_->env()));
  std::string window;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto ids = Xdotool({"search", "--all", "--onlyvisible", "--pid",
                                  std::to_string(dravik.pid()), "--name", kMainCaption});
        if (!ids.empty()) window = ids.front();
        return !ids.empty() || !dravik.Running();
      },
      15s, 100ms));
  ASSERT_FALSE(window.empty()) << Slurp(dir_.File("dravik.err"));

  // The first attempt has failed: its notice is up, and the program runs on.
  EXPECT_NE(x_->WaitForWindow(dravik.pid(), "^Dravik$"), 0u) << Slurp(dir_.File("dravik.err"));
  ASSERT_TRUE(dravik.Running()) << Slurp(dir_.File("dravik.err"));
  EXPECT_FALSE(std::filesystem::exists(dir_.Journal()));

  const std::string log = sim_dir_.File("pbxsim.log");
  std::optional<Pbxsim> sim;
  sim.emplace(std::vector<std::string>{"--serial", "--link", link, "--rate", "0", "--count", "200",
                                       "--split", "--log", log},
              sim_dir_.File("pbxsim.err"));
  ASSERT_EQ(sim->process().Wait(20s), 0) << Slurp(sim_dir_.File("pbxsim.err"));
  const std::string sent = Slurp(log);
  // The window program's new journal starts with the RX window's design-time text.
  const auto compare = [&] {
    const std::string journal = Slurp(dir_.Journal()), design = DesignTimeJournal();
    if (journal.compare(0, design.size(), design) != 0) return std::string("no design text");
    return CompareJournal(journal.substr(design.size()), sent);
  };
  EXPECT_TRUE(WaitUntil([&] { return compare().empty(); }, 10s));
  EXPECT_EQ(compare(), "");
  EXPECT_FALSE(std::filesystem::exists(link));  // the simulator took its device away

  // The port has closed with its device; Exit is allowed while the program retries. The
  // window manager's Close runs the same exit; a refused one would leave it running.
  const int status = [&] {
    for (int attempt = 0; attempt < 10; ++attempt) {
      Xdotool({"windowactivate", "--sync", window});
      Xdotool({"key", "alt+F4"});
      if (int s = dravik.Wait(1s); s != -1) return s;
    }
    return -1;
  }();
  ASSERT_EQ(status, 0) << Slurp(dir_.File("dravik.err"));
  const std::string ini = Slurp(dir_.File("Config.ini"));
  EXPECT_NE(ini.find("ComPort=" + name + "\r\n"), std::string::npos) << ini;
}

}  // namespace
}  // namespace e2e
