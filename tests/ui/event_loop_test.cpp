// The contract every event loop keeps, run against the poll loop and the Qt loop, plus the
// poll loop's virtual clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "qt_test_app.h"
#include "ui/poll_loop.h"
#include "ui/qt/qt_event_loop.h"

namespace {

using ui::EventLoop;
using ui::Millis;

enum class Kind { kPoll, kQt };

class EventLoopContract : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (GetParam() == Kind::kQt) {
      test::QtApp();
      loop_ = std::make_unique<ui::qt::QtEventLoop>();
    } else {
      loop_ = std::make_unique<ui::PollLoop>();
    }
  }
  // Runs the loop until a callback quits it, or fails after `limit`.
  void RunAtMost(Millis limit) {
    bool timed_out = false;
    auto guard = loop_->AddTimer(limit, false, [&] {
      timed_out = true;
      loop_->Quit();
    });
    loop_->Run();
    loop_->CancelTimer(guard);
    ASSERT_FALSE(timed_out) << "the loop was not quit by the test's callbacks in time";
  }
  std::unique_ptr<EventLoop> loop_;
};

TEST_P(EventLoopContract, PostedCallsRunInOrderFromAnyThread) {
  std::vector<int> order;
  loop_->Post([&] { order.push_back(1); });
  loop_->Post([&] { order.push_back(2); });
  std::thread worker([&] {
    loop_->Post([&] {
      order.push_back(3);
      loop_->Quit();
    });
  });
  RunAtMost(Millis(2000));
  worker.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_P(EventLoopContract, TimersFireInDueOrderAndCancelWorks) {
  std::vector<std::string> fired;
  int periodic_count = 0;
  EventLoop::TimerId periodic = 0;
  loop_->AddTimer(Millis(60), false, [&] { fired.push_back("60"); });
  loop_->AddTimer(Millis(20), false, [&] { fired.push_back("20"); });
  auto cancelled = loop_->AddTimer(Millis(40), false, [&] { fired.push_back("cancelled"); });
  loop_->CancelTimer(cancelled);
  periodic = loop_->AddTimer(Millis(10), true, [&] {
    // Cancelling a periodic timer inside its own callback stops it.
    if (++periodic_count == 3) loop_->CancelTimer(periodic);
  });
  loop_->AddTimer(Millis(120), false, [&] { loop_->Quit(); });
  RunAtMost(Millis(3000));
  EXPECT_EQ(fired, (std::vector<std::string>{"20", "60"}));
  EXPECT_EQ(periodic_count, 3);
}

TEST_P(EventLoopContract, DescriptorReadinessIsLevelTriggeredUntilUnwatched) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  ASSERT_EQ(write(fds[1], "xy", 2), 2);
  int calls = 0;
  std::string got;
  EventLoop::WatchId id = 0;
  id = loop_->WatchFd(fds[0], ui::kIoRead, [&](unsigned bits) {
    EXPECT_TRUE(bits & ui::kIoRead);
    ++calls;
    char c;
    // Read one byte per call: the remaining byte must make the loop call again.
    if (read(fds[0], &c, 1) == 1) got += c;
    if (got.size() == 2) {
      loop_->Unwatch(id);  // safe inside its own callback
      loop_->Post([&] { loop_->Quit(); });
    }
  });
  RunAtMost(Millis(2000));
  EXPECT_EQ(got, "xy");
  EXPECT_EQ(calls, 2);
  close(fds[0]);
  close(fds[1]);
}

TEST_P(EventLoopContract, WriteReadinessOnlyWhileAsked) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  int write_calls = 0;
  auto id = loop_->WatchFd(fds[1], 0, [&](unsigned) { ++write_calls; });
  loop_->AddTimer(Millis(50), false, [&] {
    EXPECT_EQ(write_calls, 0) << "an unasked readiness was reported";
    loop_->UpdateWatch(id, ui::kIoWrite);
  });
  loop_->AddTimer(Millis(120), false, [&] { loop_->Quit(); });
  RunAtMost(Millis(2000));
  EXPECT_GT(write_calls, 0);
  loop_->Unwatch(id);
  close(fds[0]);
  close(fds[1]);
}

TEST_P(EventLoopContract, ExceptionsReachTheWallAndTheLoopGoesOn) {
  std::vector<std::string> reported;
  loop_->on_exception = [&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      reported.push_back(ex.what());
    }
  };
  loop_->Post([] { throw std::runtime_error("posted"); });
  loop_->AddTimer(Millis(5), false, [] { throw std::runtime_error("timer"); });
  loop_->AddTimer(Millis(30), false, [&] { loop_->Quit(); });
  RunAtMost(Millis(2000));
  EXPECT_EQ(reported, (std::vector<std::string>{"posted", "timer"}));
}

INSTANTIATE_TEST_SUITE_P(Loops, EventLoopContract, ::testing::Values(Kind::kPoll, Kind::kQt),
                         [](const auto& info) {
                           return std::string(info.param == Kind::kPoll ? "Poll" : "Qt");
                         });

TEST(VirtualClock, TimerFiresWhenTimeIsAdvancedNotBefore) {
  ui::PollLoop loop(ui::PollLoop::ClockMode::kVirtual);
  auto start = loop.Now();
  int fired = 0;
  ui::Clock::time_point fired_at;
  loop.AddTimer(Millis(2000), false, [&] {
    ++fired;
    fired_at = loop.Now();
  });
  loop.AdvanceBy(Millis(1999));
  EXPECT_EQ(fired, 0);
  loop.AdvanceBy(Millis(1));
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(fired_at - start, Millis(2000));
}

TEST(VirtualClock, PeriodicTimersInterleaveInOrderAndRealIoSettlesBetween) {
  ui::PollLoop loop(ui::PollLoop::ClockMode::kVirtual);
  // The peer below is a real thread: on a loaded machine it may wait longer than the
  // default quiet period for its turn, which is not what this checks.
  loop.SetSettleTime(Millis(250));
  std::vector<std::string> log;
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  loop.WatchFd(fds[0], ui::kIoRead, [&](unsigned) {
    char c;
    while (read(fds[0], &c, 1) == 1) log.push_back(std::string("io") + c);
  });
  loop.AddTimer(Millis(300), true, [&] { log.push_back("300"); });
  loop.AddTimer(Millis(500), false, [&] {
    log.push_back("500");
    // A peer on another thread answers "soon": the answer must be served before the next
    // virtual tick (at 600), as it would be in real time.
    std::thread([fd = fds[1]] {
      std::this_thread::sleep_for(Millis(2));
      [[maybe_unused]] auto n = write(fd, "a", 1);
    }).detach();
  });
  loop.AdvanceBy(Millis(900));
  // Ticks at 300, 500, 600 and 900; the answer lands between 500 and 600.
  EXPECT_EQ(log, (std::vector<std::string>{"300", "500", "ioa", "300", "300"}));
  close(fds[0]);
  close(fds[1]);
}

TEST(PollLoopIdle, SleepsWithoutWakeUpsWhenNothingIsDue) {
  ui::PollLoop loop;
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  loop.WatchFd(fds[0], ui::kIoRead, [](unsigned) {});
  loop.AddTimer(Millis(300), false, [&] { loop.Quit(); });
  loop.Run();
  // One wait for the timer (plus at most a couple of spurious returns), not a busy loop.
  EXPECT_LE(loop.Wakeups(), 3u);
  close(fds[0]);
  close(fds[1]);
}

TEST(PollLoopPace, AStreamIsServedOncePerPaceAndDataAfterAQuietSpellAtOnce) {
  using Clock = std::chrono::steady_clock;
  using namespace std::chrono_literals;
  ui::PollLoop loop;
  loop.SetPace(Millis(400));
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  std::vector<Clock::time_point> served;
  Clock::time_point timer_fired{}, quiet_write{};
  loop.WatchFd(fds[0], ui::kIoRead, [&](unsigned) {
    char buf[16];
    while (read(fds[0], buf, sizeof buf) > 0) {
    }
    served.push_back(Clock::now());
    if (served.size() == 1) {
      // More data at once, as under a stream, and a timer well inside the pace.
      EXPECT_EQ(write(fds[1], "b", 1), 1);
      loop.AddTimer(Millis(50), false, [&] { timer_fired = Clock::now(); });
    } else if (served.size() == 2) {
      loop.AddTimer(Millis(600), false, [&] {
        quiet_write = Clock::now();
        EXPECT_EQ(write(fds[1], "c", 1), 1);
      });
    } else {
      loop.Quit();
    }
  });
  auto guard = loop.AddTimer(Millis(5000), false, [&] { loop.Quit(); });
  const auto start = Clock::now();
  ASSERT_EQ(write(fds[1], "a", 1), 1);
  loop.Run();
  loop.CancelTimer(guard);
  ASSERT_EQ(served.size(), 3u);
  EXPECT_LT(served[0] - start, 300ms);        // nothing served before it: at once
  EXPECT_GE(served[1] - served[0], 390ms);    // ready at once, but served a pace later
  EXPECT_LT(timer_fired - served[0], 300ms);  // timers are not held back
  EXPECT_LT(served[2] - quiet_write, 300ms);  // after a quiet spell: at once again
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
