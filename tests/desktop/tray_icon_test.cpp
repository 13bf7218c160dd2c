/*
 * Drives desktop::TrayIcon over HeadlessTrayBackend, which logs every Add, Modify and Delete in
 * `calls`, keeps the last record in `current` together with a `shown` flag, and can simulate the
 * desktop's messages, a tray restart or loss, and a window-manager minimize. The fixture sets the
 * icon up the way the main form does, and the headless platform's window_state string records what
 * happened to the window ("new", "hidden", "shown", "minimized"). The error tests give the icon a
 * name and check that a failing backend call becomes "Name.Operation failed", thrown to the caller
 * or, when it starts from the desktop, reported as an error dialog.
 */
#include "desktop/tray_icon.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "ui/dialogs.h"
#include "ui/poll_loop.h"

namespace {

using desktop::HeadlessTrayBackend;
using desktop::TrayMessage;
using Call = HeadlessTrayBackend::Call;

// The main form's hint: product name, a dashed line with 0x1F padding, two lines of advice.
const std::string kFormHint = "Dravik\r\n" + std::string(27, '\x1F') + std::string(31, '-') +
                              "\r\nplease double click on icon\r\nto restore application\x1F";
// What TipText makes of kFormHint: each CRLF becomes one LF, and the 27 padding bytes and the
// trailing 0x1F disappear. The hint is 8+27+31+29+24+1 = 120 bytes, under the 127 cut, so nothing
// else is lost.
const std::string kFormTip =
    "Dravik\n" + std::string(31, '-') + "\nplease double click on icon\nto restore application";

// The tray icon as the main form sets it up: minimize to tray, its hint, and a double click
// handler that removes the icon.
class TrayIconTest : public ::testing::Test {
 protected:
  TrayIconTest() {
    app.SetTitle("Dravik");
    // With a tray present, minimizing goes to the tray; NoTrayMeansOrdinaryMinimize turns this off
    // again.
    backend.available = true;
    tray.SetMinimizeToTray(true);
    tray.SetHint(kFormHint);
    tray.OnDblClick = [this] { tray.SetVisible(false); };
    tray.OnMinimize = [this] { log += "minimize;"; };
    // Whatever the setup sent to the backend is dropped, so each test counts only the calls it
    // makes itself.
    backend.calls.clear();
  }

  ui::PollLoop loop{ui::PollLoop::ClockMode::kVirtual};
  ui::RecordingDialogs dialogs;
  ui::HeadlessPlatform platform;
  ui::Application app{loop, dialogs, platform};
  HeadlessTrayBackend backend;
  // Members are built in declaration order, so app and backend exist before the TrayIcon that
  // takes references to them.
  desktop::TrayIcon tray{app, backend};
  std::string log;
};

TEST_F(TrayIconTest, MinimizeHidesWindowAndShowsIconWithHint) {
  tray.MinimizeApplication();
  EXPECT_EQ(platform.window_state, "hidden");
  EXPECT_TRUE(tray.Visible());
  EXPECT_TRUE(tray.ApplicationHidden());
  EXPECT_EQ(log, "minimize;");
  ASSERT_EQ(backend.calls.size(), 1u);
  EXPECT_EQ(backend.calls[0].kind, Call::kAdd);
  // Showing the icon is a single Add that carries the message, icon and tip fields together.
  EXPECT_EQ(backend.calls[0].data.flags,
            unsigned{desktop::kNifMessage | desktop::kNifIcon | desktop::kNifTip});
  EXPECT_TRUE(backend.shown);
  EXPECT_EQ(backend.current.tip, kFormTip);
}

TEST_F(TrayIconTest, DoubleClickRestoresWindowAndRemovesIcon) {
  tray.MinimizeApplication();
  backend.SimulateMessage(TrayMessage::kLeftDoubleClick);
  EXPECT_EQ(platform.window_state, "shown");
  EXPECT_FALSE(tray.Visible());
  EXPECT_FALSE(tray.ApplicationHidden());
  EXPECT_FALSE(backend.shown);
  ASSERT_EQ(backend.calls.back().kind, Call::kDelete);
  // The Delete that removes the icon does not carry kNifIcon.
  EXPECT_EQ(backend.calls.back().data.flags & desktop::kNifIcon, 0u);

  // The next minimize works the same way again.
  tray.MinimizeApplication();
  EXPECT_EQ(platform.window_state, "hidden");
  EXPECT_TRUE(backend.shown);
}

TEST_F(TrayIconTest, WindowManagerMinimizeGoesToTray) {
  // A window-manager minimize takes the same path as MinimizeApplication: the window is hidden and
  // the icon appears.
  backend.SimulateWindowManagerMinimize();
  EXPECT_EQ(platform.window_state, "hidden");
  EXPECT_TRUE(backend.shown);
}

// Without a notification area the window is minimized to the task bar, never hidden.
TEST_F(TrayIconTest, NoTrayMeansOrdinaryMinimize) {
  backend.available = false;
  tray.MinimizeApplication();
  EXPECT_EQ(platform.window_state, "minimized");
  EXPECT_FALSE(tray.Visible());
  EXPECT_FALSE(tray.ApplicationHidden());
  EXPECT_TRUE(backend.calls.empty());
  // An ordinary minimize does not fire OnMinimize; that handler runs only on the way into the
  // tray.
  EXPECT_EQ(log, "");

  // The window is set back to "shown" first, so any reaction to the next minimize would show up as
  // a change in window_state.
  platform.window_state = "shown";
  backend.SimulateWindowManagerMinimize();
  EXPECT_EQ(platform.window_state, "shown");  // the window manager's own minimize stands
  EXPECT_TRUE(backend.calls.empty());
}

TEST_F(TrayIconTest, WithoutMinimizeToTrayMinimizeIsOrdinary) {
  tray.SetMinimizeToTray(false);
  tray.MinimizeApplication();
  EXPECT_EQ(platform.window_state, "minimized");
  EXPECT_FALSE(backend.shown);
}

TEST_F(TrayIconTest, TrayRestartBringsVisibleIconBack) {
  tray.MinimizeApplication();
  backend.calls.clear();
  backend.SimulateTrayRestart();
  EXPECT_TRUE(backend.shown);
  EXPECT_TRUE(tray.Visible());
  // A restart of a visible icon is a Delete followed by an Add, and the Add carries the same tip
  // again.
  ASSERT_EQ(backend.calls.size(), 2u);
  EXPECT_EQ(backend.calls[0].kind, Call::kDelete);
  EXPECT_EQ(backend.calls[1].kind, Call::kAdd);
  EXPECT_EQ(backend.calls[1].data.tip, kFormTip);
  // With minimize to tray, the hide step brings the window back as well.
  EXPECT_EQ(platform.window_state, "shown");
}

TEST_F(TrayIconTest, TrayRestartLeavesHiddenIconAlone) {
  backend.SimulateTrayRestart();
  // An icon that is not visible is left alone on a restart: no backend call at all.
  EXPECT_TRUE(backend.calls.empty());
  EXPECT_FALSE(backend.shown);
}

TEST_F(TrayIconTest, LosingTheTrayShowsHiddenWindow) {
  tray.MinimizeApplication();
  // Without a tray, a window hidden in it could not be reached, so losing the tray shows the
  // window again.
  backend.SimulateTrayLost();
  EXPECT_EQ(platform.window_state, "shown");
  EXPECT_FALSE(tray.ApplicationHidden());
  // A tray that comes back gets the icon again.
  backend.SimulateTrayRestart();
  EXPECT_TRUE(backend.shown);
}

TEST_F(TrayIconTest, RestoreApplicationLeavesTheTray) {
  tray.MinimizeApplication();
  tray.RestoreApplication();
  EXPECT_EQ(platform.window_state, "shown");
  EXPECT_FALSE(backend.shown);
  EXPECT_FALSE(tray.Visible());
}

// The hint is cut to 127 bytes first, then cleaned. 100 pads + 40 'b' cut to 127 keeps 100 pads +
// 27 'b', leaving 27 'b'. 126 'c' + CR LF 'd' cut to 127 ends in a lone CR, which becomes LF. Tab,
// 0x01, 0x7F and 0x1F vanish, and bytes above 0x7F are kept.
TEST(TipText, CutsAt127AndShowsControlsAsNothing) {
  struct Case {
    std::string hint, tip;
  } cases[] = {
      {"", ""},
      {std::string(127, 'a'), std::string(127, 'a')},
      {std::string(130, 'a'), std::string(127, 'a')},
      // Cut first, then cleaned: the padding counts towards the 127.
      {std::string(100, '\x1F') + std::string(40, 'b'), std::string(27, 'b')},
      {std::string(126, 'c') + "\r\nd", std::string(126, 'c') + "\n"},
      {"a\rb\nc\r\nd", "a\nb\nc\nd"},
      {"x\ty\x01z\x7F\x1F", "xyz"},
      {"\xE8\xE9\xB9", "\xE8\xE9\xB9"},  // code page letters stay
  };
  // The hint is streamed with a failure, so the message shows which case went wrong.
  for (const Case& c : cases) EXPECT_EQ(desktop::TipText(c.hint), c.tip) << c.hint;
}

TEST_F(TrayIconTest, HintAndShowHintModifyTheIcon) {
  // The icon is made visible first, so each of the setters below reaches the backend as a Modify.
  tray.SetVisible(true);
  tray.SetHint(std::string(200, 'h'));
  EXPECT_EQ(backend.calls.back().kind, Call::kModify);
  EXPECT_EQ(backend.current.tip, std::string(127, 'h'));
  // Turning the hint off sends an empty tip while the hint text itself is kept.
  tray.SetShowHint(false);
  EXPECT_EQ(backend.current.tip, "");
  tray.SetIcon("other");
  EXPECT_EQ(backend.current.icon, "other");
  // Changing the icon id re-adds the icon: the call before the final Add still carries id 0, and
  // the Add carries the new id 5.
  tray.SetIconID(5);
  ASSERT_GE(backend.calls.size(), 2u);
  EXPECT_EQ(backend.calls[backend.calls.size() - 2].data.icon_id, 0);
  EXPECT_EQ(backend.calls.back().kind, Call::kAdd);
  EXPECT_EQ(backend.calls.back().data.icon_id, 5);
}

TEST_F(TrayIconTest, VisibleActsOnlyOnChange) {
  // Hiding an icon that is already hidden sends nothing; of the two SetVisible(true) calls only
  // the first sends its Add.
  tray.SetVisible(false);
  EXPECT_TRUE(backend.calls.empty());
  tray.SetVisible(true);
  tray.SetVisible(true);
  EXPECT_EQ(backend.calls.size(), 1u);
}

TEST_F(TrayIconTest, MouseMessagesBecomeEvents) {
  tray.SetMinimizeToTray(false);
  // The cursor position and shift state the backend reports are copied into each mouse-down event,
  // as the expected "17,33 ctrl" shows.
  backend.cursor.x = 17;
  backend.cursor.y = 33;
  backend.cursor.shift = ui::kCtrlKey;
  auto name = [](ui::MouseButton b) {
    return b == ui::MouseButton::kLeft ? "L" : b == ui::MouseButton::kRight ? "R" : "M";
  };
  tray.OnMouseDown = [&](const ui::MouseEvent& e) {
    log += std::string("down ") + name(e.button) + " " + std::to_string(e.x) + "," +
           std::to_string(e.y) + (e.shift == ui::kCtrlKey ? " ctrl;" : ";");
  };
  tray.OnMouseUp = [&](const ui::MouseEvent& e) {
    log += std::string("up ") + name(e.button) + ";";
  };
  tray.OnMouseMove = [&](const ui::MouseEvent& e) { log += "move " + std::to_string(e.x) + ";"; };
  tray.OnClick = [&] { log += "click;"; };
  tray.OnBalloonShow = [&] { log += "bshow;"; };
  tray.OnBalloonTimeout = [&] { log += "btimeout;"; };
  tray.OnBalloonClick = [&] { log += "bclick;"; };

  struct Case {
    std::vector<TrayMessage> messages;
    std::string log;
  } cases[] = {
      {{TrayMessage::kLeftDown, TrayMessage::kLeftUp}, "down L 17,33 ctrl;up L;click;"},
      {{TrayMessage::kLeftUp}, "up L;"},  // a release without a press is no click
      {{TrayMessage::kRightDown, TrayMessage::kRightUp}, "down R 17,33 ctrl;up R;"},
      {{TrayMessage::kMiddleDown, TrayMessage::kMiddleUp}, "down M 17,33 ctrl;up M;"},
      {{TrayMessage::kMouseMove}, "move 17;"},
      {{TrayMessage::kBalloonShow, TrayMessage::kBalloonTimeout, TrayMessage::kBalloonClick},
       "bshow;btimeout;bclick;"},
  };
  for (const Case& c : cases) {
    log.clear();
    for (TrayMessage m : c.messages) backend.SimulateMessage(m);
    EXPECT_EQ(log, c.log);
  }

  log.clear();
  // While disabled, mouse messages raise no events, and the double click neither restores the
  // window nor touches the backend.
  tray.SetEnabled(false);
  for (TrayMessage m : {TrayMessage::kLeftDown, TrayMessage::kLeftUp, TrayMessage::kLeftDoubleClick,
                        TrayMessage::kMouseMove}) {
    backend.SimulateMessage(m);
  }
  EXPECT_EQ(log, "");
  EXPECT_TRUE(backend.calls.empty());
}

TEST_F(TrayIconTest, PopupMenuOnRightButtonAndOnLeftWhenAsked) {
  desktop::PopupMenu menu;
  menu.items.push_back({"Restore", false, true, [&] { log += "item;"; }});
  tray.SetPopupMenu(&menu);
  tray.OnPopupMenu = [&] { log += "popup;"; };
  // The headless backend's menu picks item 0 at once, so the item's action runs and OnPopupMenu
  // fires after it, giving "item;popup;".
  backend.pick = 0;

  backend.SimulateMessage(TrayMessage::kRightUp);
  EXPECT_EQ(log, "item;popup;");

  log.clear();
  backend.SimulateMessage(TrayMessage::kLeftDown);
  backend.SimulateMessage(TrayMessage::kLeftUp);
  EXPECT_EQ(log, "");  // left opens nothing unless PopupByLeft
  tray.SetPopupByLeft(true);
  backend.SimulateMessage(TrayMessage::kLeftDown);
  backend.SimulateMessage(TrayMessage::kLeftUp);
  EXPECT_EQ(log, "item;popup;");

  log.clear();
  menu.auto_popup = false;
  // With auto_popup off, even the right button opens nothing.
  backend.SimulateMessage(TrayMessage::kRightUp);
  EXPECT_EQ(log, "");
}

TEST_F(TrayIconTest, DoubleClickRunsDefaultMenuItemInstead) {
  desktop::PopupMenu menu;
  menu.items.push_back({"Other", false, true, [&] { log += "other;"; }});
  menu.items.push_back({"Open", true, true, [&] { log += "default;"; }});
  tray.SetPopupMenu(&menu);
  tray.OnDblClick = [&] { log += "dbl;"; };
  tray.MinimizeApplication();
  log.clear();
  backend.SimulateMessage(TrayMessage::kLeftDoubleClick);
  // The default item (second field true) runs in place of the window toggle, and OnDblClick still
  // fires after it.
  EXPECT_EQ(log, "default;dbl;");
  EXPECT_EQ(platform.window_state, "hidden");  // no toggling of the window

  // With PopupByLeft the default item is not used: the window toggles.
  log.clear();
  // With PopupByLeft the default item is skipped, and the double click toggles the hidden window
  // back to shown.
  tray.SetPopupByLeft(true);
  backend.SimulateMessage(TrayMessage::kLeftDoubleClick);
  EXPECT_EQ(log, "dbl;");
  EXPECT_EQ(platform.window_state, "shown");
}

TEST_F(TrayIconTest, BalloonCarriesOnlyTheBalloon) {
  tray.SetVisible(true);
  tray.SetInfoText(std::string(300, 't'));
  tray.SetInfoTitle(std::string(80, 'T'));
  tray.SetInfoTimeout(3000);
  tray.SetInfoType(desktop::InfoType::tiiWarning);
  tray.ShowBalloon();
  const desktop::NotifyData& d = backend.calls.back().data;
  EXPECT_EQ(backend.calls.back().kind, Call::kModify);
  // The balloon goes out as a Modify with kNifInfo alone, text cut to 255 bytes and title to 63,
  // so the icon and tip stay as they were.
  EXPECT_EQ(d.flags, unsigned{desktop::kNifInfo});
  EXPECT_EQ(d.info_text, std::string(255, 't'));
  EXPECT_EQ(d.info_title, std::string(63, 'T'));
  EXPECT_EQ(d.info_timeout, 3000);
  EXPECT_EQ(d.info_type, desktop::InfoType::tiiWarning);
  EXPECT_EQ(backend.current.tip, kFormTip);  // the icon itself is unchanged
}

TEST_F(TrayIconTest, MinimizeOnStartMinimizesWhenLoaded) {
  // Loaded leaves a "new" window alone unless MinimizeOnStart is set; with it, Loaded minimizes
  // into the tray.
  tray.Loaded();
  EXPECT_EQ(platform.window_state, "new");
  tray.SetMinimizeOnStart(true);
  tray.Loaded();
  EXPECT_EQ(platform.window_state, "hidden");
  EXPECT_TRUE(backend.shown);
}

// A backend whose shell calls fail.
class FailingBackend : public HeadlessTrayBackend {
 public:
  void Add(const desktop::NotifyData&) override { throw std::runtime_error("no shell"); }
  void Delete(const desktop::NotifyData&) override { throw std::runtime_error("no shell"); }
};

TEST(TrayIconErrors, FailuresNameTheComponent) {
  ui::PollLoop loop{ui::PollLoop::ClockMode::kVirtual};
  ui::RecordingDialogs dialogs;
  ui::HeadlessPlatform platform;
  ui::Application app{loop, dialogs, platform};
  FailingBackend backend;
  backend.available = true;
  // The third constructor argument is the name that prefixes every failure message.
  desktop::TrayIcon tray(app, backend, "TrayIcon1");
  try {
    tray.SetVisible(true);
    FAIL() << "no error";
  } catch (const desktop::TrayIconError& e) {
    EXPECT_EQ(e.Message(), "TrayIcon1.InsertToTray failed");
  }
  // After a failed Add the icon does not count as visible.
  EXPECT_FALSE(tray.Visible());

  // From the desktop (a tray restart), the failure reaches the standard error report.
  struct DeleteFails : HeadlessTrayBackend {
    void Delete(const desktop::NotifyData&) override { throw std::runtime_error("gone"); }
  } deleting;
  desktop::TrayIcon other(app, deleting, "TrayIcon3");
  other.SetVisible(true);
  // A restart deletes the visible icon first; that Delete throws, and the error becomes one error
  // dialog instead of escaping from the simulated message.
  deleting.SimulateTrayRestart();
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(dialogs.messages[0].text, "TrayIcon3.DeleteFromTray failed");
  EXPECT_EQ(dialogs.messages[0].icon, ui::MessageIcon::kError);
}

}  // namespace
