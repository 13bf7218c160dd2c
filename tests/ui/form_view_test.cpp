// The Qt binding: a small form of models rendered offscreen (saved as a PNG under the build
// directory), models and widgets kept in step both ways, exceptions from user actions caught.
#include <gtest/gtest.h>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "qt_test_app.h"
#include "ui/application.h"
#include "ui/controls.h"
#include "ui/error.h"
#include "ui/qt/codepage.h"
#include "ui/qt/form_view.h"
#include "ui/qt/qt_event_loop.h"
#include "ui/qt/qt_platform.h"

namespace {

// A custom control that paints a solid block and a text run.
class Swatch : public ui::CustomControl {
 public:
  using CustomControl::CustomControl;
  void Paint(ui::Canvas& canvas) override {
    canvas.FillRect({0, 0, Width(), Height()}, ui::Rgb(255, 255, 0));
    canvas.SetFont(ui::Font{"", 9, false, true, 0});
    canvas.TextOut(4, 4, "CALL 108 \xE8", ui::Rgb(0, 0, 160), ui::Rgb(255, 255, 0));
  }
  void KeyPress(ui::KeyEvent& k) override { typed += k.ch; }
  std::string typed;
};

struct SmallForm {
  SmallForm() {
    form.SetCaption("Sample");
    form.SetBounds(0, 0, 420, 260);
    panel.SetCaption("Program configuration");
    panel.SetBounds(10, 10, 200, 150);
    check.SetCaption("Reconnect if connection crashed");
    check.SetBounds(10, 20, 180, 20);
    combo.SetItems({"COM port", "ETH port"});
    combo.SetItemIndex(0);
    combo.SetBounds(10, 50, 120, 22);
    edit.SetBounds(10, 80, 120, 22);
    edit.SetPasswordChar('#');
    edit.SetText("secret");
    panel.Add(check);
    panel.Add(combo);
    panel.Add(edit);
    button.SetCaption("Connect");
    button.SetBounds(230, 20, 100, 28);
    memo.SetBounds(230, 60, 180, 100);
    memo.SetLines({"06/11/13 13:36     108", "second line"});
    swatch.SetBounds(10, 170, 400, 80);
    form.Add(panel);
    form.Add(button);
    form.Add(memo);
    form.Add(swatch);
  }
  ui::Form form{"Form"};
  ui::Panel panel{"Panel"};
  ui::CheckBox check{"Check"};
  ui::ComboBox combo{"Combo"};
  ui::Edit edit{"Edit"};
  ui::Button button{"Button"};
  ui::Memo memo{"Memo"};
  Swatch swatch{"Swatch"};
};

struct QtFixture {
  QtFixture() {
    test::QtApp();
    ui::qt::RegisterBuiltinPictures();
  }
  ui::qt::QtEventLoop loop;
  ui::RecordingDialogs dialogs;
  ui::HeadlessPlatform platform;
  ui::Application app{loop, dialogs, platform};
};

TEST(FormView, RendersModelsOffscreenAndSavesAPicture) {
  QtFixture qt;
  SmallForm f;
  ui::qt::FormView view(qt.app, f.form);
  view.show();
  QCoreApplication::processEvents();
  QImage image = view.grab().toImage();
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.width(), 420);
  // The custom control painted its yellow block at its place.
  EXPECT_EQ(QColor(image.pixel(300, 240)), QColor(255, 255, 0));
  QDir().mkpath(DRAVIK_BUILD_DIR "/screenshots");
  EXPECT_TRUE(image.save(DRAVIK_BUILD_DIR "/screenshots/ui_small_form.png"));
  // The password character is the model's, not the platform's.
  auto* line = qobject_cast<QLineEdit*>(view.WidgetFor(f.edit));
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->echoMode(), QLineEdit::Password);
}

TEST(FormView, ModelAndWidgetsFollowEachOtherOnce) {
  QtFixture qt;
  SmallForm f;
  ui::qt::FormView view(qt.app, f.form);
  view.show();
  int clicks = 0, edits = 0, combo_events = 0;
  f.check.OnClick = [&] { ++clicks; };
  f.edit.OnChange = [&] { ++edits; };
  f.combo.OnChange = [&] { ++combo_events; };

  // Code -> widget, without running the model's events a second time.
  f.check.SetChecked(true);
  auto* box = qobject_cast<QCheckBox*>(view.WidgetFor(f.check));
  EXPECT_TRUE(box->isChecked());
  EXPECT_EQ(clicks, 1);
  f.combo.SetText("ETH port");
  EXPECT_EQ(qobject_cast<QComboBox*>(view.WidgetFor(f.combo))->currentIndex(), 1);
  EXPECT_EQ(combo_events, 0);

  // User -> model, once.
  box->click();
  EXPECT_FALSE(f.check.Checked());
  EXPECT_EQ(clicks, 2);
  auto* line = qobject_cast<QLineEdit*>(view.WidgetFor(f.edit));
  line->setFocus();
  QTest::keyClicks(line, "x");
  EXPECT_EQ(f.edit.Text(), "secretx");
  EXPECT_EQ(edits, 1);

  // Keys typed into a custom control arrive as code-page bytes.
  QWidget* swatch = view.WidgetFor(f.swatch);
  swatch->setFocus();
  QTest::keyClicks(swatch, "a");
  QKeyEvent c_caron(QEvent::KeyPress, 0, Qt::NoModifier, QString::fromUtf8("\xC4\x8D"));
  QCoreApplication::sendEvent(swatch, &c_caron);
  EXPECT_EQ(f.swatch.typed, "a\xE8");

  // Disabling the panel disables its widgets; the child keeps its own Enabled.
  f.panel.SetEnabled(false);
  EXPECT_FALSE(box->isEnabled());
  EXPECT_TRUE(f.check.Enabled());
}

TEST(FormView, ExceptionFromAUserActionIsShownAndTheProgramGoesOn) {
  QtFixture qt;
  SmallForm f;
  ui::qt::FormView view(qt.app, f.form);
  view.show();
  f.button.OnClick = [] { throw ui::Error("Number of COM port not specified"); };
  qobject_cast<QPushButton*>(view.WidgetFor(f.button))->click();
  ASSERT_EQ(qt.dialogs.messages.size(), 1u);
  EXPECT_EQ(qt.dialogs.messages[0].text, "Number of COM port not specified");
}

// Opening a list asks its model first, so a list of devices can be brought up to date
// before it is shown; a button's click is the user's own, one performed by code is not.
TEST(FormView, OpeningAListAsksTheModelFirstAndButtonClicksAreTheUsers) {
  QtFixture qt;
  SmallForm f;
  ui::qt::FormView view(qt.app, f.form);
  view.show();
  f.combo.OnDropDown = [&] { f.combo.SetItems({"COM port", "ETH port", "ttyUSB1"}); };
  auto* combo = qobject_cast<QComboBox*>(view.WidgetFor(f.combo));
  combo->showPopup();
  EXPECT_EQ(combo->count(), 3);
  EXPECT_EQ(combo->itemText(2), "ttyUSB1");
  combo->hidePopup();

  std::vector<bool> by_user;
  f.button.OnClick = [&] { by_user.push_back(f.button.ClickedByUser()); };
  qobject_cast<QPushButton*>(view.WidgetFor(f.button))->click();
  f.button.Click();
  EXPECT_EQ(by_user, (std::vector<bool>{true, false}));
}

TEST(Codepage, BytesRoundTripThroughQtText) {
  std::string all;
  for (int b = 1; b < 256; ++b) {
    // The five bytes the code page leaves unassigned cannot come back from text.
    if (b == 0x81 || b == 0x83 || b == 0x88 || b == 0x90 || b == 0x98) continue;
    all.push_back(static_cast<char>(b));
  }
  EXPECT_EQ(ui::qt::FromQString(ui::qt::ToQString(all)), all);
  EXPECT_EQ(ui::qt::FromQString(QString::fromUtf8("\xE2\x82\xAC\xE4\xB8\xAD")), "\x80?");
}

}  // namespace
