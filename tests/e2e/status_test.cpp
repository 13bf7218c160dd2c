// `dravik status` as a monitoring system runs it beside a headless collector, and the
// quiet alarm.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "e2e_process.h"

namespace e2e {
namespace {

struct StatusRun {
  int status;
  std::string out;
};

StatusRun Status(CollectorDir& dir, std::vector<std::string> args = {}) {
  args.insert(args.begin(), {"status", "--dir", dir.path()});
  TempDir elsewhere;  // the option, not the current directory, names the journal
  ChildOptions o = dir.Options(args, "status.err");
  o.cwd = elsewhere.path();
  o.stdout_file = dir.File("status.out");
  Child status(o);
  const int code = status.Wait(5s);
  return {code, Slurp(dir.File("status.out"))};
}

// The status once the collector has written its state (within a second of a change).
StatusRun StatusWhen(CollectorDir& dir, int want, std::vector<std::string> args = {}) {
  StatusRun run{};
  WaitUntil(
      [&] {
        run = Status(dir, args);
        return run.status == want;
      },
      10s, 200ms);
  return run;
}

TEST(Status, ExitStatusFollowsTheCollectorsState) {
  TempDir sim_dir;
  {
    // OK: collecting.
    Pbxsim sim({"--telnet", "--listen", "127.0.0.1:0", "--rate", "5"}, sim_dir.File("ok.err"));
    CollectorDir dir;
    Settings settings;
    settings.host_port = sim.Port();
    dir.WriteConfig(settings);
    Child dravik(dir.Options({"--headless"}));
    const StatusRun run = StatusWhen(dir, 0);
    EXPECT_EQ(run.status, 0) << run.out << Slurp(dir.File("dravik.err"));
    EXPECT_EQ(run.out.rfind("OK\n", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("connected: 1"), std::string::npos) << run.out;
    WaitUntil([&] { return Status(dir).out.find("records_today: ") != std::string::npos; }, 5s);
    EXPECT_NE(Status(dir).out.find("records_today: "), std::string::npos) << Status(dir).out;
    // UNKNOWN once no collector holds the journal, whatever the file says.
    dravik.Stop();
    ASSERT_TRUE(std::filesystem::exists(dir.Journal() + ".state"));
    EXPECT_EQ(Status(dir).status, 3);
  }
  {
    // CRITICAL: the login is refused.
    Pbxsim sim({"--telnet", "--listen", "127.0.0.1:0", "--password", "OTHER"},
               sim_dir.File("login.err"));
    CollectorDir dir;
    Settings settings;
    settings.host_port = sim.Port();
    dir.WriteConfig(settings);
    Child dravik(dir.Options({"--headless"}));
    const StatusRun run = StatusWhen(dir, 2);
    EXPECT_EQ(run.status, 2) << run.out;
    EXPECT_NE(run.out.find("CRITICAL: the PBX refused the login"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("last_error: Login failed: Incorrect password"), std::string::npos)
        << run.out;
  }
  {
    // Not connected: CRITICAL only after --critical minutes.
    CollectorDir dir;
    Settings settings;
    settings.host_port = FreeLoopbackPort();
    dir.WriteConfig(settings);
    Child dravik(dir.Options({"--headless"}));
    EXPECT_EQ(StatusWhen(dir, 0).status, 0);
    std::this_thread::sleep_for(1500ms);
    const StatusRun run = StatusWhen(dir, 2, {"--critical", "0"});
    EXPECT_EQ(run.status, 2) << run.out;
    EXPECT_NE(run.out.find("not connected for"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Connection refused"), std::string::npos) << run.out;
  }
  CollectorDir none;
  EXPECT_EQ(Status(none, {"--bogus"}).status, 3);
}

// No record for [Calls] QuietAlarm minutes while connected: said once, WARNING, and cleared
// by the next record.
TEST(Status, QuietAlarmIsRaisedAndClearedByTheNextRecord) {
  TempDir sim_dir;
  // One record at once (sent at the login), the next 80 s later.
  Pbxsim sim(
      {"--telnet", "--listen", "127.0.0.1:0", "--rate", "0.0125", "--log", sim_dir.File("sent.log")},
      sim_dir.File("pbxsim.err"));
  CollectorDir dir;
  Settings settings;
  settings.host_port = sim.Port();
  dir.WriteConfig(settings);
  std::ofstream(dir.File("Config.ini"), std::ios::app) << "[Calls]\r\nQuietAlarm=1\r\n";
  Child dravik(dir.Options({"--headless"}));
  const std::string err = dir.File("dravik.err");
  ASSERT_TRUE(WaitUntil([&] { return CountLines(err, "no record for 1 min") == 1; }, 64s))
      << Slurp(err);
  const StatusRun warning = StatusWhen(dir, 1);
  EXPECT_EQ(warning.status, 1) << warning.out;
  EXPECT_NE(warning.out.find("quiet_alarm: 1"), std::string::npos) << warning.out;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string sent = Slurp(sim_dir.File("sent.log"));
        return std::count(sent.begin(), sent.end(), '\n') >= 2;
      },
      25s));
  const StatusRun ok = StatusWhen(dir, 0);
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_EQ(CountLines(err, "no record for 1 min"), 1) << Slurp(err);
  EXPECT_EQ(CountLines(err, "notice cleared"), 1) << Slurp(err);
}

}  // namespace
}  // namespace e2e
