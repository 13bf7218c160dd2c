// The web view end to end in a real browser: pbxsim -> headless collector -> dravik web
// -> headless Chromium, driven by tests/e2e/web_browser.py (Selenium). This side starts
// the simulator and the collector and waits for calls; the script starts dravik web
// itself, as a user would, and checks the page, the live view, the CSV download and the
// login. Screenshots land in build/screenshots/web/.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "e2e_process.h"

namespace e2e {
namespace {

TEST(WebBrowser, CallsLiveCsvEscapingAndLoginInChromium) {
  TempDir sim_dir;
  CollectorDir dir;
  // A steady trickle of calls, as an office makes them.
  Pbxsim sim({"--telnet", "--listen", "127.0.0.1:0", "--rate", "4", "--page", "20"},
             sim_dir.File("pbxsim.err"));
  Settings settings;
  settings.host_port = sim.Port();
  settings.time_step_ms = 100;
  dir.WriteConfig(settings);
  Child collector(dir.Options({"--headless"}));
  const std::string db = dir.File("PBXCALLS.db");
  // "dravik calls list" succeeds once the database holds calls.
  ASSERT_TRUE(WaitUntil(
      [&] {
        ChildOptions o =
            dir.Options({"calls", "report", "--by", "month", "--format", "csv"}, "calls.err");
        o.stdout_file = dir.File("calls.out");
        Child c(o);
        return c.Wait(30s) == 0 && Slurp(dir.File("calls.out")).find(",") != std::string::npos &&
               Slurp(dir.File("calls.out")).size() > 60;
      },
      60s, 200ms))
      << Slurp(dir.File("dravik.err")) << Slurp(dir.File("calls.err"));

  const std::string screenshots = std::string(DRAVIK_BUILD_DIR) + "/screenshots/web";
  std::filesystem::create_directories(screenshots);
  ChildOptions o;
  o.argv = {"/usr/bin/python3",
            std::string(DRAVIK_SOURCE_DIR) + "/tests/e2e/web_browser.py",
            "--dravik",
            dir.Program(),
            "--dir",
            dir.path(),
            "--db",
            db,
            "--screenshots",
            screenshots};
  o.cwd = dir.path();
  o.stdout_file = dir.File("browser.out");
  o.stderr_file = dir.File("browser.err");
  int status;
  {
    Child browser(o);
    status = browser.Wait(240s);
  }
  EXPECT_EQ(status, 0) << Slurp(dir.File("browser.out")) << Slurp(dir.File("browser.err"));
  std::printf("%s", Slurp(dir.File("browser.out")).c_str());
  EXPECT_TRUE(collector.Running()) << Slurp(dir.File("dravik.err"));
  // The password went into the collector's settings beside its own.
  const std::string config = Slurp(dir.File("Config.ini"));
  EXPECT_NE(config.find("[Web]"), std::string::npos) << config;
  EXPECT_NE(config.find("PasswordHash=$argon2id$"), std::string::npos) << config;
  EXPECT_EQ(config.find("Pa55 word"), std::string::npos) << "the password itself is never kept";
  EXPECT_NE(config.find("HostPort="), std::string::npos) << config;
}

}  // namespace
}  // namespace e2e
