// The main window's controls as a user meets them: typing and undo in text boxes, the
// look of disabled controls, where Tab takes the focus, the title strip, the column ruler,
// the lamps, the about box and the icons of message boxes.
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <set>

#include "app/about_form.h"
#include "window_fixture.h"

namespace window_test {
namespace {

// --- Text boxes -----------------------------------------------------------------------

TEST_F(WindowTest, TypingInATextBoxKeepsTheCursorWhereTheUserPutItAndUndoWorks) {
  // Each row pairs a text box with the text it starts from, so every box can be checked for text
  // typed in front of its start.
  struct Row {
    ui::Edit* model;
    std::string start;
  };
  const Row rows[] = {{&form->LoginEdit, "SMDR"},
                      {&form->PortEdit, "2300"},
                      {&form->PassEdit, "KVTPNRD"},
                      {&form->RequirementEdit, "-"},
                      {&form->SendEdit, "xy"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.model->Name());
    r.model->SetText(r.start);
    auto* edit = qobject_cast<QLineEdit*>(W(*r.model));
    ASSERT_NE(edit, nullptr);
    edit->setFocus();
    QTest::keyClick(edit, Qt::Key_End);
    // End and then Home prove that the cursor follows the keys rather than staying where SetText
    // left it: "AB" then lands at the start, and the cursor sits at 2.
    QTest::keyClick(edit, Qt::Key_Home);
    QTest::keyClicks(edit, "AB");
    EXPECT_EQ(r.model->Text(), "AB" + r.start);
    EXPECT_EQ(edit->cursorPosition(), 2);
    QTest::keyClick(edit, Qt::Key_Z, Qt::ControlModifier);
    // A masked box keeps no undo history (the toolkit's rule for secrets); either way the
    // control holds what the box shows.
    if (r.model->PasswordChar() == 0) {
      EXPECT_EQ(edit->text().toStdString(), r.start) << "undo takes the typing back";
    }
    // Whether or not undo ran, the model and the widget must agree afterwards.
    EXPECT_EQ(r.model->Text(), edit->text().toStdString());
  }

  // The host field is a combo box, so the typing goes to its inner line edit.
  auto* host = qobject_cast<QComboBox*>(W(form->HostNameEdit));
  ASSERT_NE(host, nullptr);
  form->HostNameEdit.SetText("192.168.0.101");
  host->lineEdit()->setFocus();
  QTest::keyClick(host->lineEdit(), Qt::Key_Home);
  QTest::keyClicks(host->lineEdit(), "AB");
  EXPECT_EQ(form->HostNameEdit.Text(), "AB192.168.0.101");
  EXPECT_EQ(host->lineEdit()->cursorPosition(), 2);

  auto* spin = qobject_cast<QSpinBox*>(W(form->TimeSpinEdit));
  ASSERT_NE(spin, nullptr);
  form->TimeSpinEdit.SetValue(2000);
  auto* spin_edit = spin->findChild<QLineEdit*>();
  ASSERT_NE(spin_edit, nullptr);
  spin->setFocus();
  // Home and then "1" turn the text 2000 into 12000, so the value becomes 12000 and the cursor
  // sits after the typed digit, at 1.
  QTest::keyClick(spin, Qt::Key_Home);
  QTest::keyClicks(spin, "1");
  EXPECT_EQ(form->TimeSpinEdit.Value(), 12000);
  EXPECT_EQ(spin_edit->cursorPosition(), 1);
}

// --- Disabled looks -------------------------------------------------------------------

TEST_F(WindowTest, DisabledControlsLookDisabledInEachColourScheme) {
  // Black text on the window's face, on white boxes, and in group titles: the darkest ink
  // fades when the panels are disabled (Connect accepted), and text boxes lose their white.
  const ui::Control* controls[] = {&form->BankLabel,    &form->RunMinimizedCheckBox,
                                   &form->LoginEdit,    &form->MediumComboBox,
                                   &form->TimeSpinEdit, &form->ComLabel1,
                                   &form->PortLabel,    &form->ToolPanel3};
  // Without text the login box would show no black ink, and the check for dark text would fail for
  // it.
  form->LoginEdit.SetText("SMDR");
  // A group box's own ink is its title: the strip above its first control.
  auto ink = [&](const ui::Control* c) {
    const QImage image = Grab(W(*c));
    return dynamic_cast<const ui::Panel*>(c) ? image.copy(0, 0, image.width(), 16) : image;
  };
  // The enabled images are taken first, because LookConnectAccepted disables these controls.
  std::vector<QImage> enabled;
  for (const ui::Control* c : controls) enabled.push_back(ink(c));
  form->LookConnectAccepted();
  for (std::size_t i = 0; i < std::size(controls); ++i) {
    SCOPED_TRACE(controls[i]->Name());
    const QImage disabled = ink(controls[i]);
    // LumaRange gives the darkest luma first and the brightest second; enabled ink must fall below
    // 40 and disabled ink must not go below 90.
    EXPECT_LT(LumaRange(enabled[i]).first, 40) << "enabled text is black";
    EXPECT_GT(LumaRange(disabled).first, 90) << "disabled text is faded";
  }
  for (const ui::Control* box : {static_cast<const ui::Control*>(&form->LoginEdit),
                                 static_cast<const ui::Control*>(&form->TimeSpinEdit)}) {
    QWidget* w = W(*box);
    const QImage disabled = Grab(w);
    // The point sampled lies 20 px right of the box's centre; it must not be pure white once the
    // box is disabled.
    EXPECT_NE(QColor(disabled.pixel(w->width() / 2 + 20, w->height() / 2)), QColor(Qt::white))
        << box->Name() << ": a disabled text box loses its white";
  }
  // LookDisconnectClicked enables the panels again, so the label's text returns to black.
  form->LookDisconnectClicked();
  EXPECT_LT(LumaRange(Grab(W(form->BankLabel))).first, 40) << "enabled again";

  // White on navy (the column ruler): the brightest ink fades too.
  Unlock();
  QWidget* ruler = W(form->Label4);
  EXPECT_GT(LumaRange(Grab(ruler)).second, 230);
  // Only the ruler label is disabled here, and its brightest pixels must drop from above 230 to
  // below 200.
  form->Label4.SetEnabled(false);
  EXPECT_LT(LumaRange(Grab(ruler)).second, 200);
}

// --- Focus ----------------------------------------------------------------------------

TEST_F(WindowTest, TabFromExitCyclesThroughVisibleControlsOnlyAndNeverEntersTheTerminal) {
  QWidget* exit = W(form->CloseButton);
  ASSERT_TRUE(PumpUntil([&] { return exit->hasFocus(); }, 2000)) << "the window opens on Exit";
  QWidget* terminal = W(form->TelnetTerminal1);
  bool back_at_exit = false;
  std::set<QWidget*> seen;
  // The limit of 80 presses turns a cycle that never comes back to Exit into a failure rather than
  // an endless loop.
  for (int i = 0; i < 80 && !back_at_exit; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QWidget* f = QApplication::focusWidget();
    ASSERT_NE(f, nullptr);
    seen.insert(f);
    EXPECT_NE(f, terminal) << "the terminal under the RX window took the focus";
    EXPECT_TRUE(f->isVisible());
    EXPECT_EQ(qobject_cast<QLabel*>(f), nullptr);
    EXPECT_EQ(qobject_cast<QGroupBox*>(f), nullptr) << "a group title took the focus";
    back_at_exit = f == exit;
  }
  EXPECT_TRUE(back_at_exit) << "Tab came back round to Exit";
  // At least 15 distinct widgets must take the focus on the way round, so a chain that skips most
  // controls fails.
  EXPECT_GE(seen.size(), 15u);
  // MinimizeFlatButton must never take the focus from Tab.
  EXPECT_FALSE(seen.count(W(form->MinimizeFlatButton))) << "the title strip's buttons are flat";
}

TEST_F(WindowTest, FocusedButtonShowsAFocusMark) {
  QWidget* exit = W(form->CloseButton);
  exit->setFocus();
  const QImage focused = Grab(exit);
  W(form->WriteButton)->setFocus();
  // The same button is grabbed again after Write takes the focus; the two images must differ.
  const QImage unfocused = Grab(exit);
  EXPECT_NE(focused, unfocused);
}

TEST_F(WindowTest, VisibleTerminalKeepsTabAndCtrlTabOrShiftTabMovesOn) {
  Unlock();
  QWidget* terminal = W(form->TelnetTerminal1);
  W(form->CloseButton)->setFocus();
  // Tab is pressed until the terminal has the focus, at most 80 times.
  for (int i = 0; i < 80 && QApplication::focusWidget() != terminal; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  }
  ASSERT_EQ(QApplication::focusWidget(), terminal) << "uncovered, Tab reaches it";
  const QColor highlight = terminal->palette().color(QPalette::Highlight);
  // Column 1 at mid-height is where the focus frame is drawn; it must be the palette's highlight
  // colour while the terminal has the focus.
  auto frame = [&] { return QColor(Grab(terminal).pixel(1, terminal->height() / 2)); };
  EXPECT_EQ(frame(), highlight) << "a focus mark around the terminal";
  QTest::keyClick(terminal, Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), terminal) << "Tab is a key of the terminal (ESC Z)";
  // Ctrl+Tab leaves the terminal even though a plain Tab stays in it, and the frame loses its
  // highlight.
  QTest::keyClick(terminal, Qt::Key_Tab, Qt::ControlModifier);
  EXPECT_NE(QApplication::focusWidget(), terminal);
  EXPECT_NE(frame(), highlight);
  terminal->setFocus();
  QTest::keyClick(terminal, Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_NE(QApplication::focusWidget(), terminal) << "map 2 has no Shift+Tab entry";
}

TEST_F(WindowTest, CoveredTerminalDoesNotTakeTheFocusFromCodeEither) {
  W(form->CloseButton)->setFocus();
  // SetFocus through the model must not move the focus while the terminal is covered; after the
  // pump, Exit keeps it.
  form->TelnetTerminal1.SetFocus();
  Pump();
  EXPECT_EQ(QApplication::focusWidget(), W(form->CloseButton));
}

// --- Title strip ----------------------------------------------------------------------

TEST_F(WindowTest, TitleStripButtonsAreVisibleWithHoverAndPressedLooks) {
  for (const ui::Button* b : {&form->MinimizeFlatButton, &form->TerminateFlatButton}) {
    SCOPED_TRACE(b->Name());
    auto* w = qobject_cast<QPushButton*>(W(*b));
    ASSERT_NE(w, nullptr);
    const QImage plain = Grab(w);
    EXPECT_GT(LumaRange(plain).second, 200) << "a light glyph on the navy strip";
    QTest::mouseMove(w, w->rect().center());
    ASSERT_TRUE(PumpUntil([&] { return w->underMouse(); }, 2000));
    const QImage hover = Grab(w);
    EXPECT_NE(hover, plain);
    // setDown gives the pressed look without a click, so no action of the button runs.
    w->setDown(true);
    const QImage pressed = Grab(w);
    EXPECT_NE(pressed, hover);
    EXPECT_NE(pressed, plain);
    w->setDown(false);
    // The mouse moves away, so the next button starts without the hover look.
    QTest::mouseMove(view.get(), QPoint(500, 300));
  }
}

TEST_F(WindowTest, TheWholeTitleStripDragsTheWindowTextsIncluded) {
  for (const ui::Control* c : std::initializer_list<const ui::Control*>{
           &form->Image3, &form->ProductReflectionLabel, &form->MakerReflectionLabel,
           &form->InfoLabel, &form->DateLabel1}) {
    SCOPED_TRACE(c->Name());
    // platform.system_moves counts the window drags handed to the platform; each left press on the
    // strip must add exactly one.
    const int before = platform.system_moves;
    QTest::mousePress(W(*c), Qt::RightButton, {}, QPoint(3, 3));
    QTest::mouseRelease(W(*c), Qt::RightButton, {}, QPoint(3, 3));
    EXPECT_EQ(platform.system_moves, before) << "the right button drags nothing";
    QTest::mousePress(W(*c), Qt::LeftButton, {}, QPoint(3, 3));
    QTest::mouseRelease(W(*c), Qt::LeftButton, {}, QPoint(3, 3));
    EXPECT_EQ(platform.system_moves, before + 1);
  }
  // The web label keeps its own click.
  const int before = platform.system_moves;
  // A click on the web label opens one URL instead of starting a drag.
  QTest::mouseClick(W(form->WwwLabel), Qt::LeftButton, {}, QPoint(3, 3));
  EXPECT_EQ(platform.system_moves, before);
  EXPECT_EQ(platform.opened_urls.size(), 1u);
}

// --- Ruler, lamps, about box -----------------------------------------------------------

TEST_F(WindowTest, ColumnRulerIsReadableAndSerialLampsShowThePanelBehindThem) {
  Unlock();
  for (const ui::Label* ruler : {&form->Label4, &form->Label15}) {
    const QImage image = Grab(W(*ruler));
    const auto [lo, hi] = LumaRange(image);
    EXPECT_GT(hi - lo, 150) << ruler->Name() << ": figures stand out from their band";
    // The pixel near the top right corner must belong to the ruler's dark band, not to a figure.
    EXPECT_LT(Luma(image.pixel(image.width() - 2, 1)), 100) << "a dark band";
  }
  for (const ui::Control* lamp : {&form->ComLed1, &form->ComLed2, &form->ComLed3, &form->ComLed4}) {
    const QImage image = Grab(W(*lamp));
    // The corner pixel of each lamp must be light: the panel shows through, with no black square
    // behind the lamp.
    EXPECT_GT(Luma(image.pixel(0, 0)), 150) << lamp->Name() << ": no black square behind";
  }
}

TEST_F(WindowTest, AboutBoxShowsItsPicture) {
  // The picture must be found before the box is shown, so a blank grab can only mean it failed to
  // draw.
  ASSERT_NE(ui::qt::FindPicture(form->AboutForm1.Image1.Picture()), nullptr);
  ui::qt::FormView about(app, form->AboutForm1);
  about.show();
  const QImage image = Grab(about.WidgetFor(form->AboutForm1.Image1));
  EXPECT_LT(LumaRange(image).first, 100) << "something is drawn";
}

// --- Message boxes --------------------------------------------------------------------

TEST(MessageBoxes, CarryTheIconOfTheirKind) {
  QtApp();
  ui::qt::QtDialogs dialogs;
  auto shown_icon = [&](const std::function<void()>& show) {
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    // The zero-delay timer runs inside the modal loop that show starts; it reads the icon and
    // accepts the box, and only then does show return.
    QTimer::singleShot(0, [&] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        icon = box->icon();
        EXPECT_FALSE(box->iconPixmap().isNull());
        box->accept();
      }
    });
    show();
    return icon;
  };
  const std::pair<ui::MessageIcon, QMessageBox::Icon> kinds[] = {
      {ui::MessageIcon::kInformation, QMessageBox::Information},
      {ui::MessageIcon::kWarning, QMessageBox::Warning},
      {ui::MessageIcon::kError, QMessageBox::Critical},
      {ui::MessageIcon::kQuestion, QMessageBox::Question}};
  for (const auto& [kind, icon] : kinds) {
    EXPECT_EQ(shown_icon([&] { dialogs.ShowMessage("text", "Dravik", kind); }), icon);
  }
  // An Application built on the same dialogs checks the icon chosen for a message given without a
  // kind.
  ui::qt::QtEventLoop loop;
  ui::HeadlessPlatform platform;
  ui::Application app(loop, dialogs, platform);
  EXPECT_EQ(shown_icon([&] { app.ShowMessage("Advanced options set."); }), QMessageBox::Information)
      << "a plain message informs";
}

}  // namespace
}  // namespace window_test
