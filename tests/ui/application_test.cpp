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

// Members are built in declaration order, so the loop, dialogs and platform exist before `app`
// takes them. The virtual clock means timers fire only when a test advances time. The recording
// dialogs keep every message so tests can read it back.
struct Fixture {
  ui::PollLoop loop{ui::PollLoop::ClockMode::kVirtual};
  ui::RecordingDialogs dialogs;
  ui::HeadlessPlatform platform;
  ui::Application app{loop, dialogs, platform};
};

// Every one of the three synchronized calls is expected to run on the GUI thread, which here is
// the test's own thread.
TEST(Synchronize, WorkerIsServedWhileTheGuiThreadWaitsForItToEnd) {
  Fixture f;
  std::atomic<bool> finished{false};
  std::thread::id ran_on;
  std::thread worker([&] {
    for (int i = 0; i < 3; ++i) f.app.Synchronize([&] { ran_on = std::this_thread::get_id(); });
    finished = true;
    // `finished` is set before the notify, so a woken waiter that re-tests its predicate sees true
    // and returns.
    f.app.NotifyWaiters();
  });
  // The GUI thread does not run its loop: it waits for the worker, serving its calls.
  f.app.WaitServing([&] { return finished.load(); });
  // Joining before the check ensures the last write to `ran_on` is finished before it is read.
  worker.join();
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

// A throwing synchronized call must not come back into the worker. It is expected as one message
// box whose caption is the title given by SetTitle.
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

// Here the GUI thread runs its loop instead of waiting. `value` is written by the synchronized
// call on that same thread, so the predicate reads it without a race.
TEST(Synchronize, ServedByTheRunningLoop) {
  Fixture f;
  int value = 0;
  std::thread worker([&] { f.app.Synchronize([&] { value = 42; }); });
  EXPECT_TRUE(f.loop.RunUntil([&] { return value == 42; }, Millis(2000)));
  worker.join();
}

// With a 100 ms period and 250 ms of virtual time, the timer fires at 100 and 200. The second tick
// shows the timer keeps running after the first exception, and each throw yields its own message.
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

// Expected trace: enabled at 0, due at 200. Re-enabling at 150 keeps that due time. Changing the
// interval at 250 restarts the period, so the next tick is due at 550 and the one after at 850,
// beyond 600.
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

// An interval of 0 leaves the timer enabled but silent. A negative interval throws ui::Error and
// leaves the old interval in place.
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

// OnClick also runs for changes made by code. The second SetChecked(true) changes nothing, so true
// then false gives 2 clicks.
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
  // "a", "a", "" has two real changes: the first "a" and the clear.
  edit.SetText("");
  EXPECT_EQ(changes, 2);

  ui::Button button("Button");
  int pressed = 0;
  button.OnClick = [&] { ++pressed; };
  button.SetEnabled(false);
  button.SetVisible(false);
  // The button is both disabled and hidden, yet Click still runs OnClick. Only UserClick is
  // refused, so the count ends at 1.
  button.Click();      // code clicks run whatever the state
  button.UserClick();  // the user cannot click a disabled button
  EXPECT_EQ(pressed, 1);
}

// Setting the text from code only selects a listed item and runs no event. A user pick runs
// OnClick then OnChange, and both already see the new text.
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

  // In the kDropDown style, any text is accepted; text not in the list gives ItemIndex -1.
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
  // The samples mix CR LF, bare LF and a trailing bare CR. Each differs from the one before, which
  // is why five changes are expected.
  for (std::string text : {std::string("a\r\nb"), std::string("x\r\n"), std::string("lf\nonly\r"),
                           std::string("\r\n\r\n"), std::string()}) {
    memo.SetText(text);
    EXPECT_EQ(memo.Text(), text);
  }
  EXPECT_EQ(changes, 5);
  // Revision is a snapshot to compare with. LastRewrite must not pass it after appends, but must
  // pass it after Clear.
  auto rev = memo.Revision();
  memo.Append("one");
  memo.Append("two");
  EXPECT_LE(memo.LastRewrite(), rev) << "appends are not rewrites";
  memo.Clear();
  EXPECT_GT(memo.LastRewrite(), rev);
  EXPECT_EQ(changes, 5) << "Append and Clear run no OnChange";
}

// Disabling the panel leaves the child's own Enabled flag alone. Only EffectiveEnabled and user
// clicks see the panel's state.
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
  // std::raise returns only after the handler has run, so `got` still being 0 proves the callback
  // is deferred to the loop.
  std::raise(SIGTERM);  // the handler only writes to the pipe: the call comes from the loop
  EXPECT_EQ(got, 0);
  EXPECT_TRUE(loop.RunUntil([&] { return got != 0; }, ui::Millis(2000)));
  EXPECT_EQ(got, SIGTERM);
}

}  // namespace

#include <random>

namespace {

// A fixed seed makes the 200 rounds repeatable. Pieces are 0 to 5 bytes long and are drawn from an
// alphabet weighted toward CR and LF. Empty pieces occur, so the final counts also check that
// appending nothing reports the same changes as setting an unchanged text.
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

namespace {

// The flat offset of a place in the lines joined by CR LF.
std::size_t Offset(const std::vector<std::string>& lines, ui::Memo::Position p) {
  // Each earlier line adds its length plus 2 for its CR LF. For {"ab","cd"} and place {1,1}, this
  // gives 2+2+1 = 5, the 'd' of "ab\r\ncd".
  std::size_t offset = 0;
  for (std::size_t i = 0; i < p.line; ++i) offset += lines[i].size() + 2;
  return offset + p.column;
}

TEST(Controls, MemoUserReplaceRangeReplacesExactlyThatTextAsARewrite) {
  struct Case {
    std::vector<std::string> lines;
    ui::Memo::Position from, to;
    std::string text;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> rows = {"r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8"};
  // First case traced: from "r|2" to "r|7" removes "2" through "r", leaving "r" + "7" = "r7". The
  // second case passes its ends reversed and must give the same result as if they were in order.
  const Case cases[] = {
      // A selection from inside row 2 to inside row 7 keeps the rest of both rows.
      {rows, {1, 1}, {6, 1}, "", {"r1", "r7", "r8"}},
      // Whole rows 2..7 with their line ends, the other way round.
      {rows, {7, 0}, {1, 0}, "", {"r1", "r8"}},
      // Rows 2 and 7 alone are two separate edits; this is the first of them.
      {rows, {1, 0}, {2, 0}, "", {"r1", "r3", "r4", "r5", "r6", "r7", "r8"}},
      {{"abc"}, {0, 1}, {0, 2}, "XY", {"aXYc"}},
      {{"abc"}, {0, 1}, {0, 1}, "\r\n", {"a", "bc"}},
      {{"ab", "cd"}, {0, 2}, {1, 0}, "", {"abcd"}},
      {{"ab", "cd"}, {0, 0}, {1, 2}, "", {}},
      {{}, {0, 0}, {0, 0}, "x\r\ny", {"x", "y"}},
      // Places past the end are clamped to it.
      {{"ab", "cd"}, {1, 99}, {42, 7}, "!", {"ab", "cd!"}},
  };
  for (const auto& c : cases) {
    ui::Memo memo("RX");
    memo.SetLines(c.lines);
    int changes = 0;
    memo.OnChange = [&] { ++changes; };
    const auto rev = memo.Revision();
    memo.UserReplaceRange(c.from, c.to, c.text);
    EXPECT_EQ(memo.Lines(), c.expected) << c.text;
    EXPECT_EQ(changes, 1);
    // Even a one-line edit must move LastRewrite past the revision taken before it.
    EXPECT_GT(memo.LastRewrite(), rev) << "an edit in place is a rewrite for the journal";
  }
  // Nothing replaced by nothing, or a text by itself, is no change.
  ui::Memo memo("RX");
  memo.SetLines({"ab"});
  int changes = 0;
  memo.OnChange = [&] { ++changes; };
  const auto rev = memo.Revision();
  // Both calls leave the text as it was, so neither an OnChange nor a new revision is allowed.
  memo.UserReplaceRange({0, 1}, {0, 1}, "");
  memo.UserReplaceRange({0, 0}, {0, 1}, "a");
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(memo.Revision(), rev);
}

// Random lines of 0 to 3 copies of one letter give repeated text that catches off-by-one errors.
// Each place stays within its line, so Offset maps it exactly. When the ends are given reversed,
// the offsets are swapped, matching the expected order-free behaviour.
TEST(Controls, MemoUserReplaceRangeMatchesTheSameEditOfTheFlatText) {
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> lines(rng() % 5);
    for (auto& l : lines) l = std::string(rng() % 4, 'a' + static_cast<char>(rng() % 3));
    ui::Memo memo("RX");
    memo.SetLines(lines);
    auto place = [&]() -> ui::Memo::Position {
      if (lines.empty()) return {0, 0};
      std::size_t line = rng() % lines.size();
      return {line, rng() % (lines[line].size() + 1)};
    };
    ui::Memo::Position from = place(), to = place();
    std::string text;
    for (int n = rng() % 4; n > 0; --n) text += (rng() % 3 == 0) ? "\r\n" : "z";
    const std::string before = memo.Text();
    std::string flat = before;
    std::size_t a = Offset(lines, from), b = Offset(lines, to);
    if (b < a) std::swap(a, b);
    flat.replace(a, b - a, text);
    memo.UserReplaceRange(from, to, text);
    ASSERT_EQ(memo.Text(), flat) << "round " << round;
    // When nothing changed, the memo keeps the lines given to SetLines. These need not match what
    // SetText of the same text would build, so only edited memos are compared with the reference.
    if (flat == before) continue;  // no edit: the lines stay as they were set
    ui::Memo reference("Ref");
    reference.SetText(flat);
    ASSERT_EQ(memo.Lines(), reference.Lines()) << "round " << round;
  }
}

}  // namespace
