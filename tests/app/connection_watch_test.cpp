// What the collector says about failing connections and refused logins, on the event
// loop's virtual clock.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/failure_report.h"
#include "app/login_watch.h"
#include "ui/poll_loop.h"

namespace app {
namespace {

using namespace std::chrono_literals;

TEST(FailureReport, SaysAFailureOnceCountsRepeatsAndSumsThemUpEveryTenMinutes) {
  ui::PollLoop loop(ui::PollLoop::ClockMode::kVirtual);
  std::vector<std::string> said;
  const auto wall_start = std::chrono::system_clock::from_time_t(0) + 10h + 2min;
  const auto virtual_start = loop.Now();
  FailureReport report(
      loop, [&] { return wall_start + (loop.Now() - virtual_start); },
      [&](const std::string& text) { said.push_back(text); });

  // An attempt every 2 s for 25 minutes: one line, then one every 10 minutes.
  for (int i = 0; i < 750; ++i) {
    report.Failed("127.0.0.1:2300", "Connection refused");
    loop.AdvanceBy(2s);
  }
  ASSERT_EQ(said.size(), 3u);
  EXPECT_EQ(said[0], "cannot connect to 127.0.0.1:2300: Connection refused");
  std::tm tm{};
  const std::time_t t = std::chrono::system_clock::to_time_t(wall_start);
  localtime_r(&t, &tm);
  char since[8];
  std::strftime(since, sizeof since, "%H:%M", &tm);
  EXPECT_EQ(said[1],
            "still failing: 300 attempts since " + std::string(since) + ": Connection refused");
  EXPECT_EQ(said[2],
            "still failing: 600 attempts since " + std::string(since) + ": Connection refused");
  EXPECT_EQ(report.LastError(), "127.0.0.1:2300: Connection refused");
  EXPECT_TRUE(report.Failing());

  // Another reason is said at once; nothing new, no summary.
  report.Failed("127.0.0.1:2300", "Connection timed out");
  EXPECT_EQ(said.back(), "cannot connect to 127.0.0.1:2300: Connection timed out");
  loop.AdvanceBy(10min);
  loop.AdvanceBy(10min);
  EXPECT_EQ(said.size(), 4u) << said.back();

  report.Connected("127.0.0.1:2300");
  EXPECT_EQ(said.back(),
            "connected to 127.0.0.1:2300 after 751 failed attempts since " + std::string(since));
  EXPECT_FALSE(report.Failing());
  const std::size_t before = said.size();
  loop.AdvanceBy(30min);
  report.Connected("127.0.0.1:2300");
  EXPECT_EQ(said.size(), before) << "a working connection says nothing more";
}

TEST(LoginWatch, TheAnswerToThePasswordTellsAFailedLogin) {
  const struct {
    const char* received;
    bool closed;
    const char* said;  // "" for success
  } cases[] = {
      {"", false, ""},  // silence: a PBX may send nothing for hours
      {"06/11/13 08:00     167 0012 0053007042      00:29'16\r\n", false, ""},
      {"----------------------------------------\r\n", false, ""},  // a rule line, ended
      {"06/11/13 08:00     167 00", false, ""},                     // a record's first part
      {"\r\nIncorrect password\r\n-", false, "Incorrect password"},
      {"\r\nAccess denied\r\nEnter Password:", false, "Access denied"},
      {"\r\nlogin: ", false, "the PBX asked for the login again"},
      {"Bye\r\n", true, "Bye"},
      // Records, then the close: a working session that ended.
      {"06/11/13 08:00     167 0012 0053007042      00:29'16\r\n", true, ""},
      {"", true, "the PBX closed the session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.received);
    EXPECT_EQ(LoginWatch::FailureIn(c.received, "-", c.closed), c.said);
  }
}

TEST(LoginWatch, DecidesOneWaitTimeAfterThePasswordAndWaitsLongerAfterFailures) {
  ui::PollLoop loop(ui::PollLoop::ClockMode::kVirtual);
  LoginWatch watch(loop);
  std::vector<std::string> failed;
  int succeeded = 0;
  watch.OnFailed = [&](const std::string& said) { failed.push_back(said); };
  watch.OnSucceeded = [&] { ++succeeded; };

  std::vector<int> waits;
  for (int i = 0; i < 9; ++i) {
    watch.Start(2000, "-");
    watch.Received("\r\nIncorrect ");
    watch.Received("password\r\n-");
    loop.AdvanceBy(1999ms);
    EXPECT_EQ(failed.size(), static_cast<std::size_t>(i)) << "before the wait time";
    loop.AdvanceBy(1ms);
    ASSERT_EQ(failed.size(), static_cast<std::size_t>(i + 1));
    EXPECT_EQ(failed.back(), "Incorrect password");
    waits.push_back(watch.NextWait(2000));
  }
  EXPECT_EQ(waits,
            (std::vector<int>{4000, 8000, 16000, 32000, 64000, 128000, 256000, 300000, 300000}));
  // A login that works: the waits are the wait time again.
  watch.Start(2000, "-");
  loop.AdvanceBy(1h);
  EXPECT_EQ(succeeded, 1);
  EXPECT_EQ(watch.NextWait(2000), 2000);
  // A close within the watch is a refused login; after it, or after Cancel, nothing.
  watch.Start(2000, "-");
  watch.Closed();
  EXPECT_EQ(failed.back(), "the PBX closed the session");
  watch.Start(2000, "-");
  watch.Cancel();
  watch.Closed();
  loop.AdvanceBy(1h);
  EXPECT_EQ(failed.size(), 10u);
  EXPECT_EQ(succeeded, 1);
}

}  // namespace
}  // namespace app
