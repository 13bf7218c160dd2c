// The run-time: synchronized calls from a worker, the exception wall, timers and the
// semantics of the control models that the collector's handlers rely on.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "ui/application.h"
#include "ui/controls.h"
#include "ui/error.h"
#include "ui/poll_loop.h"
#include "ui/timer.h"

namespace {

using ui::Millis;

struct Fixture {
  ui::PollLoop loop{ui::PollLoop::ClockMode::kVirtual};
  ui::RecordingDialogs dialogs;
  ui::HeadlessPlatform platform;
  ui::Application app{loop, dialogs, platform};
};

TEST(Synchronize, WorkerIsServedWhileTheGuiThreadWaitsForItToEnd) {
  Fixture f;
  std::atomic<bool> finished{false};
  std::thread::id ran_on;
  std::thread worker([&] {
    for (int i = 0; i < 3; ++i) f.app.Synchronize([&] { ran_on = std::this_thread::get_id(); });
    finished = true;
    f.app.NotifyWaiters();
  });
  // The GUI thread does not run its loop: it waits for the worker, serving its calls.
  f.app.WaitServing([&] { return finished.load(); });
  worker.join();
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(Synchronize, ExceptionIsReportedOnTheGuiThreadAndNotRethrownInTheWorker) {
  Fixture f;
  f.app.SetTitle("Dravik");
  bool worker_saw_exception = false;
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    try {
      f.app.Synchronize([] { throw ui::Error("port failed"); });
    } catch (...) {
      worker_saw_exception = true;
    }
    finished = true;
    f.app.NotifyWaiters();
  });
  f.app.WaitServing([&] { return finished.load(); });
  worker.join();
  EXPECT_FALSE(worker_saw_exception);
  ASSERT_EQ(f.dialogs.messages.size(), 1u);
  EXPECT_EQ(f.dialogs.messages[0].text, "port failed");
  EXPECT_EQ(f.dialogs.messages[0].caption, "Dravik");
}

TEST(Synchronize, ServedByTheRunningLoop) {
  Fixture f;
  int value = 0;
  std::thread worker([&] { f.app.Synchronize([&] { value = 42; }); });
  EXPECT_TRUE(f.loop.RunUntil([&] { return value == 42; }, Millis(2000)));
  worker.join();
}

TEST(ExceptionWall, HandlerFailureBecomesAMessageBoxAndTheProgramGoesOn) {
  Fixture f;
  ui::Timer timer(f.loop, 100);
  int ticks = 0;
  timer.OnTimer = [&] {
    ++ticks;
    throw std::runtime_error("Cannot create file PBXSMDR.TXT");
  };
  timer.SetEnabled(true);
  f.loop.AdvanceBy(Millis(250));
  EXPECT_EQ(ticks, 2);
  ASSERT_EQ(f.dialogs.messages.size(), 2u);
  EXPECT_EQ(f.dialogs.messages[0].text, "Cannot create file PBXSMDR.TXT");
}

TEST(Timer, EnablingARunningTimerKeepsItsPeriodAndIntervalChangeRestarts) {
  Fixture f;
  ui::Timer timer(f.loop, 200);
  std::vector<long long> at;
  auto start = f.loop.Now();
  timer.OnTimer = [&] {
    at.push_back(std::chrono::duration_cast<Millis>(f.loop.Now() - start).count());
  };
  timer.SetEnabled(true);
  f.loop.AdvanceBy(Millis(150));
  timer.SetEnabled(true);         // already running: no restart
  f.loop.AdvanceBy(Millis(100));  // t = 250
  EXPECT_EQ(at, (std::vector<long long>{200}));
  timer.SetInterval(300);         // restarts at 250: next at 550
  f.loop.AdvanceBy(Millis(350));  // t = 600
  EXPECT_EQ(at, (std::vector<long long>{200, 550}));
}

TEST(Timer, ZeroNeverFiresAndNegativeIsRefused) {
  Fixture f;
  ui::Timer timer(f.loop, 0);
  int ticks = 0;
  timer.OnTimer = [&] { ++ticks; };
  timer.SetEnabled(true);
  f.loop.AdvanceBy(Millis(1000));
  EXPECT_EQ(ticks, 0);
  EXPECT_TRUE(timer.Enabled());
  EXPECT_THROW(timer.SetInterval(-1), ui::Error);
  EXPECT_EQ(timer.Interval(), 0);
}

TEST(Controls, EventsFireOnlyOnRealChanges) {
  int clicks = 0, changes = 0;
  ui::CheckBox check("Check");
  check.OnClick = [&] { ++clicks; };
  check.SetChecked(true);
  check.SetChecked(true);
  check.SetChecked(false);
  EXPECT_EQ(clicks, 2);

  ui::Edit edit("Edit");
  edit.OnChange = [&] { ++changes; };
  edit.SetText("a");
  edit.SetText("a");
  edit.SetText("");
  EXPECT_EQ(changes, 2);

  ui::Button button("Button");
  int pressed = 0;
  button.OnClick = [&] { ++pressed; };
  button.SetEnabled(false);
  button.SetVisible(false);
  button.Click();      // code clicks run whatever the state
  button.UserClick();  // the user cannot click a disabled button
  EXPECT_EQ(pressed, 1);
}

TEST(Controls, ComboBoxCodeSetsNothingUserPickRunsClickThenChange) {
  ui::ComboBox list("List");
  list.SetItems({"COM port", "ETH port"});
  std::vector<std::string> events;
  list.OnClick = [&] { events.push_back("click:" + list.Text()); };
  list.OnChange = [&] { events.push_back("change:" + list.Text()); };
  list.SetText("ETH port");
  EXPECT_EQ(list.ItemIndex(), 1);
  list.SetText("USB port");  // not listed: selection stays
  EXPECT_EQ(list.Text(), "ETH port");
  EXPECT_TRUE(events.empty());
  list.UserSelect(0);
  EXPECT_EQ(events, (std::vector<std::string>{"click:COM port", "change:COM port"}));

  ui::ComboBox editable("Host", ui::ComboBox::Style::kDropDown);
  editable.SetItems({"localhost"});
  editable.SetText("pbx.example");
  EXPECT_EQ(editable.Text(), "pbx.example");
  EXPECT_EQ(editable.ItemIndex(), -1);
}

TEST(Controls, MemoTextReadsBackAnyBytesAndTracksAppends) {
  ui::Memo memo("Buffer");
  int changes = 0;
  memo.OnChange = [&] { ++changes; };
  for (std::string text : {std::string("a\r\nb"), std::string("x\r\n"), std::string("lf\nonly\r"),
                           std::string("\r\n\r\n"), std::string()}) {
    memo.SetText(text);
    EXPECT_EQ(memo.Text(), text);
  }
  EXPECT_EQ(changes, 5);
  auto rev = memo.Revision();
  memo.Append("one");
  memo.Append("two");
  EXPECT_LE(memo.LastRewrite(), rev) << "appends are not rewrites";
  memo.Clear();
  EXPECT_GT(memo.LastRewrite(), rev);
  EXPECT_EQ(changes, 5) << "Append and Clear run no OnChange";
}

TEST(Controls, DisabledPanelDisablesChildrenForTheUserOnly) {
  ui::Panel panel("Panel");
  ui::Button inside("Inside");
  panel.Add(inside);
  int pressed = 0;
  inside.OnClick = [&] { ++pressed; };
  panel.SetEnabled(false);
  EXPECT_TRUE(inside.Enabled());
  EXPECT_FALSE(inside.EffectiveEnabled());
  inside.UserClick();
  EXPECT_EQ(pressed, 0);
  panel.SetEnabled(true);
  inside.UserClick();
  EXPECT_EQ(pressed, 1);
}

}  // namespace

#include <csignal>

#include "ui/termination_signals.h"

namespace {

TEST(TerminationSignals, SigtermBecomesACallOnTheLoop) {
  ui::PollLoop loop;
  int got = 0;
  ui::TerminationSignals signals(loop, [&](int sig) { got = sig; });
  std::raise(SIGTERM);  // the handler only writes to the pipe: the call comes from the loop
  EXPECT_EQ(got, 0);
  EXPECT_TRUE(loop.RunUntil([&] { return got != 0; }, ui::Millis(2000)));
  EXPECT_EQ(got, SIGTERM);
}

}  // namespace

#include <random>

namespace {

TEST(Controls, MemoAppendTextIsSetTextOfTheJoinedText) {
  // Random pieces of a text rich in CR, LF and CR LF, cut at every kind of place
  // (including between the CR and the LF of a line end).
  std::mt19937 rng(7);
  const std::string alphabet = "ab\r\n\r\n\r";
  for (int round = 0; round < 200; ++round) {
    ui::Memo by_append("A"), by_set("B");
    int append_changes = 0, set_changes = 0;
    by_append.OnChange = [&] { ++append_changes; };
    by_set.OnChange = [&] { ++set_changes; };
    for (int piece = 0; piece < 8; ++piece) {
      std::string bytes;
      for (int n = rng() % 6; n > 0; --n) bytes += alphabet[rng() % alphabet.size()];
      by_append.AppendText(bytes);
      by_set.SetText(by_set.Text() + bytes);
      ASSERT_EQ(by_append.Text(), by_set.Text()) << "round " << round;
      ASSERT_EQ(by_append.Lines(), by_set.Lines()) << "round " << round;
    }
    EXPECT_EQ(append_changes, set_changes);
  }
}

}  // namespace
