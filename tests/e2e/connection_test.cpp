// Every reason the collector is not collecting is said, once: a refused port, a refused
// login, with Reconnect on (said once, counted, retried) and off (status 5).
#include <algorithm>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "e2e_process.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

TEST(ConnectionFailures, ARefusedPortIsOneLineWithItsReasonNotALinePerAttempt) {
  CollectorDir dir;
  Settings settings;
  settings.host_port = FreeLoopbackPort();  // nobody listens there
  settings.time_step_ms = 100;
  dir.WriteConfig(settings);
  Child dravik(dir.Options({"--headless"}));
  const std::string err = dir.File("dravik.err");
  std::this_thread::sleep_for(60s);
  ASSERT_TRUE(dravik.Running()) << Slurp(err);
  EXPECT_EQ(dravik.Stop(), 0);
  const std::string target = "127.0.0.1:" + std::to_string(settings.host_port);
  EXPECT_EQ(CountLines(err, "cannot connect to " + target + ": Connection refused"), 1)
      << Slurp(err);
  EXPECT_LE(CountLines(err, kAttemptLine), 1) << Slurp(err);
  EXPECT_EQ(CountLines(err, "status: Not connected"), 1) << "only the one at start:\n"
                                                         << Slurp(err);
  const std::string log = Slurp(err);
  // The start line, the first attempt, its failure, the stop: not one per 100 ms.
  EXPECT_LE(std::count(log.begin(), log.end(), '\n'), 6) << log;
}

TEST(ConnectionFailures, WithoutReconnectARefusedPortEndsWithStatus5) {
  CollectorDir dir;
  Settings settings;
  settings.host_port = FreeLoopbackPort();
  settings.reconnect = false;
  dir.WriteConfig(settings);
  Child dravik(dir.Options({"--headless"}));
  ASSERT_EQ(dravik.Wait(10s), 5) << Slurp(dir.File("dravik.err"));
  const std::string log = Slurp(dir.File("dravik.err"));
  EXPECT_NE(log.find("not collecting, and Reconnect is off: cannot connect to 127.0.0.1:" +
                     std::to_string(settings.host_port) + ": Connection refused"),
            std::string::npos)
      << log;
}

class Login : public ::testing::Test {
 protected:
  void StartSim(std::vector<std::string> args) {
    args.insert(args.begin(), {"--telnet", "--listen", "127.0.0.1:0"});
    sim_.emplace(args, sim_dir_.File("pbxsim.err"));
  }
  std::string Err() const { return dir_.File("dravik.err"); }

  TempDir sim_dir_;
  std::optional<Pbxsim> sim_;
  CollectorDir dir_;
};

TEST_F(Login, AWrongPasswordIsSaidWithinAWaitTimeAndRetriedAtAGrowingWait) {
  StartSim({"--password", "OTHER", "--rate", "1"});
  Settings settings;
  settings.host_port = sim_->Port();
  settings.time_step_ms = 200;
  dir_.WriteConfig(settings);
  const auto start = Clock::now();
  Child dravik(dir_.Options({"--headless", "--verbose"}));
  // Connect at 200 ms, login at 400, password at 600: said by 800 ms and a little.
  ASSERT_TRUE(
      WaitUntil([&] { return CountLines(Err(), "Login failed: Incorrect password") > 0; }, 10s))
      << Slurp(Err());
  EXPECT_LT(Clock::now() - start, 2s) << Slurp(Err());
  std::this_thread::sleep_until(start + 8s);
  const std::string log = Slurp(Err());
  // The notice once, however often it was retried.
  EXPECT_EQ(CountLines(Err(), "notice: Login failed: Incorrect password"), 1) << log;
  // Without a growing wait an attempt takes 4 wait times: 10 in 8 s. Doubling waits of
  // 400, 800, 1600, 3200 ms leave room for 4.
  const int sessions = CountLines(Err(), "status: Connected");
  EXPECT_GE(sessions, 2) << "not retried:\n" << log;
  EXPECT_LE(sessions, 4) << log;
  EXPECT_TRUE(dravik.Running());
  EXPECT_EQ(dravik.Stop(), 0);
}

TEST_F(Login, WithoutReconnectARefusedLoginEndsWithStatus5) {
  StartSim({"--password", "OTHER", "--rate", "1"});
  Settings settings;
  settings.host_port = sim_->Port();
  settings.reconnect = false;
  dir_.WriteConfig(settings);
  Child dravik(dir_.Options({"--headless"}));
  ASSERT_EQ(dravik.Wait(10s), 5) << Slurp(Err());
  EXPECT_EQ(CountLines(Err(),
                       "not collecting, and Reconnect is off: Login failed: Incorrect "
                       "password (127.0.0.1:" +
                           std::to_string(settings.host_port) + ")"),
            1)
      << Slurp(Err());
}

// A PBX that takes the login and then sends nothing for a long while is healthy.
TEST_F(Login, SilenceAfterTheLoginIsSuccess) {
  StartSim({"--rate", "0.01"});
  Settings settings;
  settings.host_port = sim_->Port();
  // Long enough for the simulator's prompt to come in time on a loaded machine.
  settings.time_step_ms = 300;
  dir_.WriteConfig(settings);
  Child dravik(dir_.Options({"--headless", "--verbose"}));
  // Thirty wait times after the password.
  std::this_thread::sleep_for(10s);
  const std::string log = Slurp(Err());
  EXPECT_EQ(log.find("Login failed"), std::string::npos) << log;
  EXPECT_EQ(CountLines(Err(), "status: Connected"), 1) << log;
  EXPECT_EQ(CountLines(Err(), "status: Not connected"), 1) << "only the one at start:\n" << log;
  EXPECT_EQ(dravik.Stop(), 0);
}

// A PBX that ends a session that worked, with Reconnect off: said, and status 5, so that a
// service manager's restart acts as the reconnect.
TEST_F(Login, WithoutReconnectAClosedSessionEndsWithStatus5) {
  // The records come after the login's watch (one wait time), then the PBX closes.
  StartSim({"--rate", "5", "--count", "5"});
  Settings settings;
  settings.host_port = sim_->Port();
  settings.reconnect = false;
  dir_.WriteConfig(settings);
  Child dravik(dir_.Options({"--headless"}));
  ASSERT_EQ(dravik.Wait(15s), 5) << Slurp(Err());
  EXPECT_EQ(CountLines(Err(), "not collecting, and Reconnect is off: the PBX closed the session"),
            1)
      << Slurp(Err());
  const std::string journal = Slurp(dir_.Journal());
  EXPECT_EQ(std::count(journal.begin(), journal.end(), '\n'), 5) << journal;
}

}  // namespace
}  // namespace e2e
