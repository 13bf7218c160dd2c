/*
 * Exercises the main window, TesselForm, through the AppTest fixture. Each test makes a form with
 * MakeForm and swaps chosen button handlers or hooks for lambdas that record when and how often
 * they run. It then drives FormCreate, OnShow, user clicks or the poll loop's clock, and checks
 * the controls, the platform record and the dialogs record. Timed behaviour is checked by
 * advancing the loop by exact millisecond counts, so each firing moment is pinned to one
 * millisecond. A Looks snapshot built by LooksOf compares all the state-driven controls at once,
 * while the ScreenSnap and ClockFormat tests call SnapToWorkArea and FormatDateTime directly,
 * without a form.
 */
#include <ostream>

#include "app/clock_label.h"
#include "app/receive_pipeline.h"
#include "app/screen_snap.h"
#include "app_fixture.h"

namespace app::testing {
namespace {

TEST_F(AppTest, StartUpPlacesTheWindowAndLoadsSettingsThenJournal) {
  platform.work_area = {60, 0, 1920, 1040};  // a task bar on the left
  WriteFile(JournalPath(), "j1\r\nj2\r\nj3\r\n");
  TesselForm& f = MakeForm();
  std::vector<std::string> order;
  // The settings handler runs inside FormCreate, so logging the memo's line count at that moment
  // shows which of the two loads comes first.
  f.LoadConfigBitBtn.OnClick = [&] {
    order.push_back("load settings, journal has " + std::to_string(f.Memo1.LineCount()));
  };
  f.FormCreate();
  // Seeing 20 lines rather than the journal's 3 means settings load before the journal replaces
  // Memo1's contents.
  EXPECT_EQ(order, std::vector<std::string>{"load settings, journal has 20"});
  EXPECT_EQ(f.Memo1.Lines(), (std::vector<std::string>{"j1", "j2", "j3"}));
  // The window keeps its 1017×580 size and goes against the work area's right and top edges, so
  // left is 1920 - 1017 = 903 and top is 0; the 60 px task bar on the left does not move it.
  EXPECT_EQ((std::vector<int>{f.Left(), f.Top(), f.Width(), f.Height()}),
            (std::vector<int>{1920 - 1017, 0, 1017, 580}));
  // Top 43 and height 342 belong to the layout without advanced options, as the AdvancedOptions()
  // check below agrees.
  EXPECT_EQ(f.Memo1.Top(), 43);
  EXPECT_EQ(f.Memo1.Height(), 342);
  EXPECT_FALSE(f.AdvancedOptions());
  EXPECT_EQ(f.InfoLabel.Caption(), "Not connected");
  EXPECT_EQ(f.StatusLabel.Caption(), "Not connected");
  // Only the length is checked, since the text follows the current time.
  EXPECT_EQ(f.DateLabel2.Caption().size(), 17u);
  EXPECT_TRUE(dialogs.messages.empty());

  // A work area narrower than the window (a large scale factor): its left edge instead.
  platform.work_area = {60, 20, 60 + 853, 20 + 682};
  // 853 px is narrower than the 1017 px window, so placing it against the right edge would push
  // its left edge past the work area's; the form goes to the work area's left and top edges
  // instead.
  TesselForm& narrow = MakeForm();
  narrow.FormCreate();
  EXPECT_EQ((std::vector<int>{narrow.Left(), narrow.Top()}), (std::vector<int>{60, 20}));
}

TEST_F(AppTest, StartUpFailureInSettingsLoadStillLoadsTheJournal) {
  // Left unloaded, the journal would be replaced by the window's text at the next write.
  WriteFile(JournalPath(), "j1\r\n");
  TesselForm& f = MakeForm();
  f.LoadConfigBitBtn.OnClick = [] { throw ui::Error("store exploded"); };
  // Throwing from the settings load must neither stop the journal load nor raise a message dialog.
  f.FormCreate();
  EXPECT_EQ(f.Memo1.Lines(), std::vector<std::string>{"j1"});
  EXPECT_TRUE(dialogs.messages.empty());
}

TEST_F(AppTest, StartUpConnectsAtOnceAndGoesToTheTrayAfterOneSecond) {
  TesselForm& f = MakeForm();
  f.NoTrayBackend.available = true;  // stands for the desktop's tray here
  int connects = 0, tray = 0;
  f.LoadConfigBitBtn.OnClick = [&] {
    f.RunMinimizedCheckBox.SetChecked(true);
    f.ConnectOnStartCheckBox.SetChecked(true);
  };
  // Counting ConnectButton clicks shows that connect-on-start goes through that button's handler,
  // once and inside FormCreate itself.
  f.ConnectButton.OnClick = [&] { ++connects; };
  f.MinimizeToTrayHook = [&] { ++tray; };
  f.FormCreate();
  EXPECT_EQ(connects, 1);
  // 999 ms then 1 ms brackets ApStartTimer's 1000 ms interval, pinning the tray move to exactly
  // one second; the further 5000 ms show it happens once and the timer is off afterwards.
  loop.AdvanceBy(ui::Millis(999));
  EXPECT_EQ(tray, 0);
  loop.AdvanceBy(ui::Millis(1));
  EXPECT_EQ(tray, 1);
  loop.AdvanceBy(ui::Millis(5000));
  EXPECT_EQ(tray, 1);
  EXPECT_FALSE(f.ApStartTimer.Enabled());
}

TEST_F(AppTest, StartMinimizedWithoutATrayKeepsTheWindowShownAndSaysWhyOnce) {
  TesselForm& f = MakeForm();  // the desktop has no tray
  f.LoadConfigBitBtn.OnClick = [&] { f.RunMinimizedCheckBox.SetChecked(true); };
  platform.window_state = "shown";
  f.FormCreate();
  // Five seconds cover the one-second start timer several times over, yet the notice still counts
  // one.
  loop.AdvanceBy(ui::Millis(5000));
  EXPECT_EQ(platform.window_state, "shown");
  EXPECT_EQ(dialogs.notice_count, 1);
  ASSERT_EQ(dialogs.notices.size(), 1u);
  // The notice goes to dialogs.notices, not to message dialogs, so the message record stays empty.
  EXPECT_NE(dialogs.notices.begin()->second.find("no notification area"), std::string::npos);
  EXPECT_TRUE(dialogs.messages.empty());
}

TEST_F(AppTest, MinimizeWithoutTrayMinimizesTheWindow) {
  TesselForm& f = MakeForm();
  f.MinimizeFlatButton.UserClick();
  EXPECT_EQ(platform.window_state, "minimized");
}

TEST_F(AppTest, ExitIsRefusedWhileDisconnectIsEnabled) {
  TesselForm& f = MakeForm();
  int saves = 0;
  f.SaveConfigBitBtn.OnClick = [&] { ++saves; };
  // An enabled DisconnectButton blocks exit whether it is visible or not; the loop below tries
  // both.
  f.DisconnectButton.SetEnabled(true);
  for (bool shown : {true, false}) {
    f.DisconnectButton.SetVisible(shown);
    f.CloseButton.UserClick();
    f.TerminateFlatButton.UserClick();
    EXPECT_FALSE(f.UserCloseRequest());
  }
  // Two visibility settings times three exit paths (CloseButton, TerminateFlatButton,
  // UserCloseRequest) give six refusals, each with this text and caption.
  ASSERT_EQ(dialogs.messages.size(), 6u);
  for (const auto& m : dialogs.messages) {
    EXPECT_EQ(m.text, "Closing application is not possible.\n\rData transmission in progress !");
    EXPECT_EQ(m.caption, "Dravik");
  }
  EXPECT_EQ(saves, 0);
  EXPECT_FALSE(application.Terminated());
}

TEST_F(AppTest, ExitSavesAndEndsOtherwiseEvenWhenTheSaveFails) {
  for (int how = 0; how < 3; ++how) {
    // Each pass builds its own loop, dialogs record and application, so one exit path's
    // termination and message do not carry into the next.
    ui::PollLoop l(ui::PollLoop::ClockMode::kVirtual);
    ui::RecordingDialogs d;
    ui::Application a(l, d, platform);
    TesselForm f(a, Env(work_dir.path()));
    int saves = 0;
    f.SaveConfigBitBtn.OnClick = [&] {
      ++saves;
      // The save fails every time; exit still goes ahead, and the failure text reaches exactly one
      // message dialog.
      throw ui::Error("save failed");
    };
    f.DisconnectButton.SetVisible(true);  // shown but disabled: the connection is down
    if (how == 0) f.CloseButton.UserClick();
    if (how == 1) f.TerminateFlatButton.UserClick();
    if (how == 2) {
      // UserCloseRequest returns true when the close goes ahead and false when it is refused, as
      // the previous test shows.
      EXPECT_TRUE(f.UserCloseRequest());
    }
    EXPECT_EQ(saves, 1);
    EXPECT_TRUE(a.Terminated());
    ASSERT_EQ(d.messages.size(), 1u);
    EXPECT_EQ(d.messages[0].text, "save failed");
  }
}

// The controls the window state model sets.
struct Looks {
  // Caption shared by StatusLabel and InfoLabel; LooksOf checks that the two agree.
  std::string status;
  bool connect_enabled, connect_visible, disconnect_enabled, disconnect_visible;
  // panels_enabled is ToolPanel1's state, which LooksOf holds equal to panels 2 and 3.
  bool panels_enabled, memo_read_only;
  ui::Color memo_color;
  bool send_edit_enabled;
  // SendEdit's password character, 0 for none; operator<< prints 0 as a space.
  char send_edit_mask;
  bool send_button_enabled;
  std::string echo;
  // Defaulted equality compares every field, so one EXPECT_EQ checks a whole look.
  bool operator==(const Looks&) const = default;
};

// Lets gtest print a Looks when a comparison fails. Bools print as 0 or 1 digits and the colour
// prints in hex; std::dec then restores decimal for the fields after it.
std::ostream& operator<<(std::ostream& os, const Looks& l) {
  return os << "{" << l.status << " connect " << l.connect_enabled << l.connect_visible
            << " disconnect " << l.disconnect_enabled << l.disconnect_visible << " panels "
            << l.panels_enabled << " memo ro " << l.memo_read_only << " colour " << std::hex
            << l.memo_color << std::dec << " send edit " << l.send_edit_enabled << " mask '"
            << (l.send_edit_mask ? l.send_edit_mask : ' ') << "' send button "
            << l.send_button_enabled << " echo " << l.echo << "}";
}

// Snapshots the controls a look sets and checks rules every look keeps: InfoLabel and StatusLabel
// show one caption, panels 1 to 3 are enabled together, and ToolPanel4 stays enabled. Only one
// control of each matched pair goes into the result.
Looks LooksOf(const TesselForm& f) {
  EXPECT_EQ(f.InfoLabel.Caption(), f.StatusLabel.Caption());
  EXPECT_EQ(f.ToolPanel1.Enabled(), f.ToolPanel2.Enabled());
  EXPECT_EQ(f.ToolPanel1.Enabled(), f.ToolPanel3.Enabled());
  EXPECT_TRUE(f.ToolPanel4.Enabled());
  return {f.StatusLabel.Caption(),      f.ConnectButton.Enabled(),    f.ConnectButton.Visible(),
          f.DisconnectButton.Enabled(), f.DisconnectButton.Visible(), f.ToolPanel1.Enabled(),
          f.Memo1.ReadOnly(),           f.Memo1.GetColor(),           f.SendEdit.Enabled(),
          f.SendEdit.PasswordChar(),    f.SendButton.Enabled(),       f.EchoLabel.Caption()};
}

TEST_F(AppTest, EachStateRowAppliesItsLook) {
  using F = TesselForm;
  const ui::Color white = ui::colors::kWhite, grey = kReadOnlyColor;
  // Moving Memo1 to kAdvancedMemoTop is all an advanced row does first; each advanced row differs
  // from its plain twin only in SendEdit and SendButton being enabled.
  auto advanced = [](F& f) { f.Memo1.SetTop(kAdvancedMemoTop); };
  struct Row {
    const char* name;
    std::function<void(F&)> before;
    void (F::*look)();  // null: the state the window starts in
    Looks expected;
  };
  const Row rows[] = {
      // What construction and start-up leave, with settings that touch these controls
      // loaded; no code sets this look on purpose.
      {"start-up",
       [](F&) {},
       nullptr,
       {"Not connected", true, true, false, false, true, false, white, true, '#', false,
        "Echo Status"}},
      {"connect accepted",
       [](F& f) { f.BuforMemo.SetText("-"); },
       &F::LookConnectAccepted,
       {"Connecting", false, true, false, false, false, true, grey, false, '#', false,
        "Echo Status"}},
      {"serial port opened",
       [](F& f) { f.LookConnectAccepted(); },
       &F::LookSerialPortOpened,
       {"Ready to receive data", false, true, true, true, false, true, grey, false, 0, false,
        "Echo Status"}},
      {"serial port opened, advanced",
       [&](F& f) {
         advanced(f);
         f.LookConnectAccepted();
       },
       &F::LookSerialPortOpened,
       {"Ready to receive data", false, true, true, true, false, true, grey, true, 0, true,
        "Echo Status"}},
      {"session requested",
       [](F& f) { f.LookConnectAccepted(); },
       &F::LookSessionRequested,
       {"Connecting", false, true, false, true, false, true, grey, false, 0, false, "Echo Status"}},
      {"session requested, advanced",
       [&](F& f) {
         advanced(f);
         f.LookConnectAccepted();
       },
       &F::LookSessionRequested,
       {"Connecting", false, true, false, true, false, true, grey, true, 0, true, "Echo Status"}},
      {"session connected",
       [](F& f) {
         f.LookConnectAccepted();
         f.LookSessionRequested();
       },
       &F::LookSessionConnected,
       {"Connected", false, true, true, true, false, true, grey, false, 0, false, "Echo Status"}},
      {"disconnect clicked",
       [](F& f) {
         f.LookConnectAccepted();
         f.LookSerialPortOpened();
       },
       &F::LookDisconnectClicked,
       {"Not connected", true, true, true, false, true, false, white, true, '#', false,
        "Echo Status"}},
      {"serial port closed",
       [&](F& f) {
         advanced(f);
         f.LookConnectAccepted();
         f.LookSerialPortOpened();
       },
       &F::LookSerialPortClosed,
       {"Not connected", true, true, false, false, true, false, white, true, 0, true,
        "Echo Status"}},
      {"session closed, send button enabled",
       [&](F& f) {
         advanced(f);
         f.LookConnectAccepted();
         f.LookSessionRequested();
         f.LookSessionConnected();
         // The row expects "Echo Status" back, so LookSessionClosed also resets EchoLabel.
         f.EchoLabel.SetCaption("Remote will echo");
       },
       &F::LookSessionClosed,
       {"Not connected", true, true, false, false, true, false, white, true, 0, true,
        "Echo Status"}},
      {"session closed, send button disabled",
       [](F& f) {
         f.LookConnectAccepted();
         f.LookSessionRequested();
         f.LookSessionConnected();
       },
       &F::LookSessionClosed,
       {"Not connected", true, true, false, false, false, true, grey, false, 0, false,
        "Echo Status"}},
      {"connect failed",
       [&](F& f) {
         advanced(f);
         f.LookConnectAccepted();
         f.LookSessionRequested();
       },
       &F::LookConnectFailed,
       {"Not connected", true, true, false, false, true, false, white, true, '#', false,
        "Echo Status"}},
  };
  // Stored settings that reach controls near these: the start must still show the look.
  WriteFile(program_dir / "Config.ini",
            "[Configuration]\r\nMedium=1\r\n[Communication]\r\nEcho=1\r\nHostPass=1\r\n"
            "HostPassData=x\r\n");
  // Every row gets a new form and a full FormCreate, so one row's state never leaks into the next.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TesselForm& f = MakeForm();
    f.FormCreate();
    r.before(f);
    // Calls the look through its member pointer; the start-up row has none and checks what
    // FormCreate left.
    if (r.look) (f.*r.look)();
    EXPECT_EQ(LooksOf(f), r.expected);
    // Only this row filled BuforMemo beforehand, so only it checks the clearing.
    if (r.look == &F::LookConnectAccepted) {
      EXPECT_EQ(f.BuforMemo.Text(), "");
    }
  }
}

TEST_F(AppTest, DesignTimeDefaults) {
  TesselForm& f = MakeForm();
  EXPECT_EQ(f.BankComboBox.Text(), "INI file");
  EXPECT_EQ(f.MediumComboBox.Text(), "COM port");
  EXPECT_EQ(f.ComComboBox2.Text(), "9600");
  EXPECT_EQ(f.ComComboBox6.Text(), "Hardware");
  EXPECT_EQ(f.HostNameEdit.Text(), "192.168.0.101");
  EXPECT_EQ(f.PortEdit.Text(), "2300");
  EXPECT_EQ(f.TimeSpinEdit.Value(), 2000);
  EXPECT_EQ(f.PassEdit.PasswordChar(), '#');
  EXPECT_FALSE(f.AddTxCheckBox.Enabled());
  EXPECT_FALSE(f.DisconnectButton.Visible());
  // Both buttons share one left position.
  EXPECT_EQ(f.DisconnectButton.Left(), f.ConnectButton.Left());
  // Intervals are in milliseconds; ApStartTimer's 1000 matches the one-second tray move tested
  // above.
  EXPECT_EQ((std::vector<int>{f.Timer1.Interval(), f.Timer2.Interval(), f.Timer3.Interval(),
                              f.ApStartTimer.Interval()}),
            (std::vector<int>{2000, 200, 200, 1000}));
  // No timer runs until code starts it.
  EXPECT_FALSE(f.Timer1.Enabled() || f.Timer2.Enabled() || f.Timer3.Enabled() ||
               f.ApStartTimer.Enabled());
  for (auto* b : {&f.SaveConfigBitBtn, &f.LoadConfigBitBtn, &f.ComSetupButton, &f.EchoOnButton,
                  &f.EchoOffButton}) {
    EXPECT_FALSE(b->Visible()) << b->Name();
  }
  // The ruler counts the RX window's 120 columns.
  ASSERT_EQ(f.Label4.Caption().size(), 120u);
  EXPECT_EQ(f.Label4.Caption().substr(0, 10), "   05   10");
  EXPECT_EQ(f.Label4.Caption().substr(115), "  120");
  ASSERT_EQ(f.Label15.Caption().size(), 120u);
  EXPECT_EQ(f.Label15.Caption().substr(0, 10), "----+----+");
}

TEST_F(AppTest, FormShowTakesPanelsOutOfTheTabOrder) {
  TesselForm& f = MakeForm();
  std::vector<std::string> focused;
  // The observer records each control that receives focus, to see where OnShow puts it.
  f.CloseButton.AddObserver([&](ui::Control& c, ui::Aspect a) {
    if (a == ui::Aspect::kFocus) focused.push_back(c.Name());
  });
  f.OnShow();
  EXPECT_FALSE(f.ToolPanel1.TabStop() || f.ToolPanel2.TabStop() || f.ToolPanel3.TabStop());
  EXPECT_EQ(focused, std::vector<std::string>{"CloseButton"});
}

TEST(ScreenSnap, PutsNearEdgesAgainstTheWorkArea) {
  const ui::Rect wa{0, 0, 1920, 1040};
  // Builds a rect from left, top and a size that defaults to the window's 1017×580.
  auto at = [](int l, int t, int w = 1017, int h = 580) { return ui::Rect{l, t, l + w, t + h}; };
  // Edges within 29 px of the work area snap onto it, and edges 30 px away stay: at(29,29) goes to
  // 0,0 while at(30,30) is kept. Right and bottom gaps follow the same bound, so left 1920-1017-29
  // snaps to 903. A window past an edge, such as left -50, is pulled back.
  struct Case {
    ui::Rect window, work, expected;
  } cases[] = {
      {at(10, 10), wa, at(0, 0)},
      {at(29, 29), wa, at(0, 0)},
      {at(30, 30), wa, at(30, 30)},
      {at(-50, 100), wa, at(0, 100)},
      {at(1920 - 1017 - 29, 200), wa, at(1920 - 1017, 200)},
      {at(1920 - 1017 - 30, 200), wa, at(1920 - 1017 - 30, 200)},
      {at(500, 1040 - 580 - 10), wa, at(500, 1040 - 580)},
      {at(120, 60), {100, 50, 1920, 1040}, at(100, 50)},
      // Larger than the work area: against its left and top edges, wherever it was let go.
      {at(5, 5, 2000, 1100), wa, at(0, 0, 2000, 1100)},
      {at(-700, 300, 2000, 580), wa, at(0, 300, 2000, 580)},
      {at(400, 300, 2000, 580), wa, at(0, 300, 2000, 580)},
      {at(400, 300, 1000, 1100), wa, at(400, 0, 1000, 1100)},
      {at(400, 300, 2000, 580), {100, 50, 1920, 1040}, at(100, 300, 2000, 580)},
  };
  // Each dimension is judged on its own. at(400,300,1000,1100) keeps left 400 because 1000 px fits
  // the 1920 px width, while its 1100 px height exceeds 1040 and pins top to 0.
  for (const auto& c : cases) {
    EXPECT_EQ(SnapToWorkArea(c.window, c.work), c.expected) << c.window.left << "," << c.window.top;
  }
}

TEST_F(AppTest, EndOfMoveSnapsAndTitleDragNeedsTheLeftButton) {
  TesselForm& f = MakeForm();
  f.SetBounds(12, 300, 1017, 580);
  // OnMoved snaps the window when a move ends: left 12 is within the bound and goes to 0, while
  // top 300 is far from both edges and stays.
  f.OnMoved();
  EXPECT_EQ(f.Left(), 0);
  EXPECT_EQ(f.Top(), 300);

  ui::MouseEvent e;
  e.button = ui::MouseButton::kRight;
  // Pressing on Image3 starts a system move only with the left button; platform.system_moves
  // counts those moves.
  f.Image3.OnMouseDown(e);
  EXPECT_EQ(platform.system_moves, 0);
  e.button = ui::MouseButton::kLeft;
  f.Image3.OnMouseDown(e);
  EXPECT_EQ(platform.system_moves, 1);
}

TEST_F(AppTest, AboutWindowShowsTheVersionAndWebLabelOpensThePage) {
  TesselForm& f = MakeForm();
  std::string caption;
  // on_modal runs in place of a modal loop: it reads the caption, clicks OK and returns the modal
  // result, which AboutForm1 then keeps.
  platform.on_modal = [&](ui::Form& about) {
    caption = about.Caption();
    static_cast<AboutForm&>(about).OKButton.UserClick();
    return about.GetModalResult();
  };
  f.AboutBitBtn.UserClick();
  EXPECT_EQ(caption, "About Dravik (compilation nr: 2.0.0.297)");
  EXPECT_EQ(f.AboutForm1.GetModalResult(), ui::Form::mrOk);
  f.WwwLabel.UserClick();
  // The web label opens kMakerUrl through the platform, exactly once.
  EXPECT_EQ(platform.opened_urls, std::vector<std::string>{kMakerUrl});
}

TEST(ClockFormat, FormatsOfTheClockLabels) {
  std::tm tm{};
  tm.tm_year = 2013 - 1900;
  // tm_mon counts from 0, so 10 prints as month 11; tm_year 113 prints as 2013 or 13, and tm_wday
  // 3 gives Wed.
  tm.tm_mon = 10;
  tm.tm_mday = 6;
  tm.tm_wday = 3;
  tm.tm_hour = 9;
  tm.tm_min = 5;
  tm.tm_sec = 7;
  // In these three formats, H is the hour unpadded and HH or hh is padded; MM and nn are minutes,
  // mm and m the month, and ddd the short weekday; quoted text is copied as is.
  EXPECT_EQ(FormatDateTime("H:MM:SS,   ddd, d/m/yyyy", tm), "9:05:07,   Wed, 6/11/2013");
  EXPECT_EQ(FormatDateTime("dd'/'mm'/'yy HH:MM:SS", tm), "06/11/13 09:05:07");
  EXPECT_EQ(FormatDateTime("hh:nn 'at' d.m.", tm), "09:05 at 6.11.");
}

TEST_F(AppTest, ClockLabelsRefreshOncePerSecondAtTheBoundary) {
  TesselForm& f = MakeForm();
  Environment env = f.GetEnvironment();
  int reads = 0;
  // Half a second past a whole second at the start.
  auto base = env.wall_clock() + std::chrono::milliseconds(500);
  auto start = loop.Now();
  ClockLabel clock("Clock");
  clock.SetFormat("SS");
  // Each read of the label's clock is counted; the time it returns is base plus the loop time
  // passed since start.
  clock.Start(loop, [&] {
    ++reads;
    return base +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(loop.Now() - start);
  });
  const std::string first = clock.Caption();
  loop.AdvanceBy(ui::Millis(499));
  EXPECT_EQ(clock.Caption(), first);
  // 499 ms leaves the time 0.999 s past a whole second, and the next 10 ms cross it, so the
  // caption must have changed by then.
  loop.AdvanceBy(ui::Millis(10));
  EXPECT_NE(clock.Caption(), first) << "not refreshed at the second boundary";
  reads = 0;
  // Over 10 s the caption changes ten or eleven times. Allowing 18 to 22 reads means about two
  // clock reads per change, so the label wakes near each boundary instead of polling often.
  loop.AdvanceBy(ui::Millis(10'000));
  EXPECT_LE(reads, 2 * 11) << "woken more often than the display changes";
  EXPECT_GE(reads, 2 * 9);
}

}  // namespace
}  // namespace app::testing
