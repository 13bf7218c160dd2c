// The window program with a stored serial port whose device appears only after start (a
// USB adapter plugged in later), under a real X server (Xvfb) driven by xdotool. The
// program keeps the port it was given, retries it every wait time, collects from the PBX
// simulator once its pseudo-terminal appears under the stored name, and, after the
// simulator has gone again, saves that name at Exit (the window program saves its settings
// only there; the keyboard reaches the Exit button, which has the focus at start).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "e2e_process.h"
#include "x_display.h"

namespace e2e {
namespace {

constexpr const char* kMainCaption = "Tessel Terminal";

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
  static std::atomic<int> counter{0};
  const std::string name = "ttyLATE" + std::to_string(getpid()) + "x" + std::to_string(counter++);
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

  // Three seconds without the device: the program keeps trying (and keeps running).
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(dravik.Running()) << Slurp(dir_.File("dravik.err"));
  EXPECT_FALSE(std::filesystem::exists(dir_.Journal()));

  const std::string log = sim_dir_.File("pbxsim.log");
  std::optional<Pbxsim> sim;
  sim.emplace(std::vector<std::string>{"--serial", "--link", link, "--rate", "0", "--count", "200",
                                       "--split", "--log", log},
              sim_dir_.File("pbxsim.err"));
  ASSERT_EQ(sim->process().Wait(20s), 0) << Slurp(sim_dir_.File("pbxsim.err"));
  const std::string sent = Slurp(log);
  EXPECT_TRUE(WaitUntil([&] { return CompareJournal(Slurp(dir_.Journal()), sent).empty(); }, 10s));
  EXPECT_EQ(CompareJournal(Slurp(dir_.Journal()), sent), "");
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
