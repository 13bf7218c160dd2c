// The main window from the keyboard and how it shows where the keys go, through the real
// widgets (offscreen): the find key and the RX window's own key from anywhere, one focus
// mark and always one, text from an input method, OK buttons without a stand-in icon, and
// the RX text clear of its frame with the column ruler over its columns (also run at a
// 1.5 scale factor).
#include <QAbstractScrollArea>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QProxyStyle>
#include <QPushButton>
#include <QScrollBar>
#include <QStyleFactory>
#include <QTest>
#include <QTimer>
#include <cmath>
#include <vector>

#include "ui/qt/codepage.h"
#include "ui/qt/memo_view.h"
#include "window_fixture.h"

namespace window_test {
namespace {

class KeyboardLook : public WindowTest {
 protected:
  ui::qt::MemoView* Rx() const { return dynamic_cast<ui::qt::MemoView*>(W(form->Memo1)); }
  QLineEdit* FindField() const { return Rx()->findChild<QLineEdit*>(QStringLiteral("findField")); }
  void Press(int key, Qt::KeyboardModifiers mods = {}) {
    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr);
    QTest::keyClick(focus, static_cast<Qt::Key>(key), mods);
    Pump();
  }
};

TEST_F(KeyboardLook, FindKeyAndTheRxWindowsOwnKeyWorkFromAnywhereInTheWindow) {
  ASSERT_NE(Rx(), nullptr);
  ASSERT_NE(FindField(), nullptr);
  // From a button, a text box and a list: Ctrl+F opens the RX window's find bar.
  for (const ui::Control* from : std::initializer_list<const ui::Control*>{
           &form->CloseButton, &form->SendEdit, &form->MediumComboBox}) {
    SCOPED_TRACE(from->Name());
    W(*from)->setFocus(Qt::OtherFocusReason);
    ASSERT_TRUE(W(*from)->hasFocus());
    Press(Qt::Key_F, Qt::ControlModifier);
    EXPECT_TRUE(FindField()->isVisible());
    EXPECT_TRUE(FindField()->hasFocus());
    Press(Qt::Key_Escape);
    EXPECT_FALSE(FindField()->isVisible());
  }

  // Alt+R brings the focus to the RX window, which Tab passes by; its tooltip says so.
  W(form->CloseButton)->setFocus(Qt::OtherFocusReason);
  Press(Qt::Key_R, Qt::AltModifier);
  EXPECT_TRUE(Rx()->hasFocus());
  EXPECT_TRUE(form->Memo1.Focused());
  EXPECT_TRUE(Rx()->toolTip().contains(QStringLiteral("Alt+R"))) << Rx()->toolTip().toStdString();
  EXPECT_TRUE(Rx()->toolTip().startsWith(QStringLiteral("RX window")));
  EXPECT_EQ(Rx()->focusPolicy(), Qt::ClickFocus) << "still no tab stop";

  // The terminal keeps Ctrl+F (a control character for the PBX).
  Unlock();
  QWidget* terminal = W(form->TelnetTerminal1);
  terminal->setFocus(Qt::OtherFocusReason);
  ASSERT_TRUE(terminal->hasFocus());
  Press(Qt::Key_F, Qt::ControlModifier);
  EXPECT_FALSE(FindField()->isVisible());
  EXPECT_TRUE(terminal->hasFocus());
}

TEST_F(KeyboardLook, TheFocusedButtonAloneShowsAFocusMarkHoweverItGotTheFocus) {
  QWidget* write = W(form->WriteButton);
  QWidget* exit = W(form->CloseButton);
  QWidget* line = W(form->SendEdit);
  line->setFocus(Qt::OtherFocusReason);
  const QImage write_plain = Grab(write);
  const QImage exit_plain = Grab(exit);

  // Focused by code, by a click and by Tab: the same mark, different from no focus.
  write->setFocus(Qt::OtherFocusReason);
  const QImage by_code = Grab(write);
  EXPECT_NE(by_code, write_plain) << "Write with the focus looks as without it";
  EXPECT_EQ(Grab(exit), exit_plain) << "Exit shows a mark while Write has the focus";
  line->setFocus(Qt::OtherFocusReason);
  QTest::mousePress(write, Qt::LeftButton, {}, QPoint(4, 4));
  EXPECT_TRUE(write->hasFocus());
  QTest::mouseRelease(write, Qt::LeftButton, {}, QPoint(200, 200));  // let go outside: no click
  EXPECT_EQ(Grab(write), by_code);
  QWidget* before = write->previousInFocusChain();
  while (before->focusPolicy() != Qt::StrongFocus || !before->isVisible())
    before = before->previousInFocusChain();
  before->setFocus(Qt::OtherFocusReason);
  Press(Qt::Key_Tab);
  ASSERT_TRUE(write->hasFocus());
  EXPECT_EQ(Grab(write), by_code) << "one look of focus, however it came";
  EXPECT_EQ(Grab(exit), exit_plain);

  // Exit with the focus shows it; Write then does not.
  exit->setFocus(Qt::OtherFocusReason);
  EXPECT_NE(Grab(exit), exit_plain);
  EXPECT_EQ(Grab(write), write_plain);
}

TEST_F(KeyboardLook, InputMethodTextReachesTheEditableRxWindowOnly) {
  QWidget* rx = Rx();
  rx->setFocus(Qt::OtherFocusReason);
  ASSERT_TRUE(rx->hasFocus());
  EXPECT_TRUE(rx->inputMethodQuery(Qt::ImEnabled).toBool());
  const std::size_t lines = form->Memo1.LineCount();
  const std::string last(form->Memo1.Line(lines - 1));
  auto commit = [&](const QString& text) {
    QInputMethodEvent preedit(QStringLiteral("e"), {});
    QCoreApplication::sendEvent(rx, &preedit);
    QInputMethodEvent done;
    done.setCommitString(text);
    QCoreApplication::sendEvent(rx, &done);
    Pump();
  };
  commit(QString::fromUtf8("\xc3\xa9t\xc3\xa9"));  // "été" from a compose key
  ASSERT_EQ(form->Memo1.LineCount(), lines);
  EXPECT_EQ(form->Memo1.Line(lines - 1),
            last + ui::qt::FromQString(QString::fromUtf8("\xc3\xa9t\xc3\xa9")))
      << "typed at the caret, the end";
  EXPECT_EQ(Rx()->Caret().column, form->Memo1.Line(lines - 1).size());

  // Read-only while connecting: the method is off and its text is dropped.
  form->LookConnectAccepted();
  Pump();
  EXPECT_FALSE(rx->inputMethodQuery(Qt::ImEnabled).toBool());
  const std::string before = form->Memo1.Text();
  commit(QStringLiteral("x"));
  EXPECT_EQ(form->Memo1.Text(), before);
}

// A style like the X desktop's, which gives dialog buttons icons of their own.
class ButtonsWithIcons : public QProxyStyle {
 public:
  using QProxyStyle::QProxyStyle;
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* data) const override {
    if (hint == SH_DialogButtonBox_ButtonsHaveIcons) return 1;
    return QProxyStyle::styleHint(hint, option, widget, data);
  }
};

TEST(OkButtons, CarryTheThemesOkIconOrNone) {
  QtApp();
  const QString style_name = QApplication::style()->name();
  QApplication::setStyle(new ButtonsWithIcons(QStyleFactory::create(style_name)));
  ui::qt::QtDialogs dialogs;
  std::vector<QIcon> icons;
  auto ok_icon_of = [&](const std::function<void()>& show) {
    QTimer::singleShot(0, [&] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        icons.push_back(box->button(QMessageBox::Ok)->icon());
        box->accept();
      }
    });
    show();
  };
  ok_icon_of([&] { dialogs.ShowMessage("text", "Dravik", ui::MessageIcon::kInformation); });
  dialogs.ShowNotice("tray", "No tray");
  QCoreApplication::processEvents();
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible())
      icons.push_back(box->button(QMessageBox::Ok)->icon());
  }
  dialogs.ClearNotice("tray");
  QApplication::setStyle(QStyleFactory::create(style_name));
  ASSERT_EQ(icons.size(), 2u);
  for (const QIcon& icon : icons) {
    EXPECT_TRUE(icon.isNull() || icon.name() == QStringLiteral("dialog-ok"))
        << "an OK button carries the style's stand-in icon";
  }
}

// --- RX text margin and ruler --------------------------------------------------------

// For each x of `row` (window coordinates, device pixels) whether a pixel of it differs
// from the row's background at its right end, counted over the height.
std::vector<int> InkProfile(const QImage& image, const QRect& row) {
  const QRgb background = image.pixel(row.right() - 1, row.center().y());
  std::vector<int> profile(static_cast<std::size_t>(row.width()), 0);
  for (int x = row.left(); x <= row.right(); ++x) {
    for (int y = row.top(); y <= row.bottom(); ++y) {
      const QRgb p = image.pixel(x, y);
      profile[static_cast<std::size_t>(x - row.left())] +=
          std::abs(Luma(p) - Luma(background)) > 60;
    }
  }
  return profile;
}

// The centres of the plus signs' vertical strokes: the columns with much more ink than a
// minus sign leaves.
std::vector<double> PlusCentres(const std::vector<int>& profile) {
  const int peak = *std::max_element(profile.begin(), profile.end());
  std::vector<double> centres;
  for (std::size_t x = 0; x < profile.size();) {
    if (profile[x] * 2 <= peak + 1) {
      ++x;
      continue;
    }
    std::size_t end = x;
    while (end < profile.size() && profile[end] * 2 > peak + 1) ++end;
    centres.push_back((static_cast<double>(x) + static_cast<double>(end - 1)) / 2);
    x = end;
  }
  return centres;
}

TEST_F(KeyboardLook, RxTextKeepsClearOfItsFrameAndTheRulerMarksItsColumns) {
  // Normal view: the RX window's frame looks the same over the terminal it covers as
  // further down; nothing of what lies under it shows through its edge.
  {
    const QImage image = Grab(view.get());
    const double dpr = image.devicePixelRatio();
    QWidget* rx = Rx();
    const QPoint origin = rx->mapTo(view.get(), QPoint(0, 0));
    for (int dx = 0; dx < static_cast<int>(std::ceil(3 * dpr)); ++dx) {
      const int x = static_cast<int>(origin.x() * dpr) + dx;
      const QColor over_terminal(image.pixel(x, static_cast<int>(80 * dpr)));
      const QColor below(image.pixel(x, static_cast<int>(300 * dpr)));
      EXPECT_EQ(over_terminal, below) << "device column " << dx << " of the frame";
    }
  }

  Unlock();  // the ruler in view
  // The RX window's first line: the ruler's own row of ticks; then a line whose first
  // glyph fills its cell.
  form->Memo1.SetLines({form->Label15.Caption(), "MMMM"});
  ui::qt::MemoView* rx = Rx();
  rx->verticalScrollBar()->setValue(0);
  const QImage image = Grab(view.get());
  const double dpr = image.devicePixelRatio();
  auto device = [&](const QRect& r) {
    return QRect(static_cast<int>(std::ceil(r.left() * dpr)),
                 static_cast<int>(std::ceil(r.top() * dpr)),
                 static_cast<int>(std::floor(r.width() * dpr)) - 1,
                 static_cast<int>(std::floor(r.height() * dpr)) - 1);
  };
  QWidget* ticks = W(form->Label15);
  const QRect ruler_row = device(QRect(ticks->mapTo(view.get(), QPoint(0, 0)), ticks->size()));
  QWidget* vp = rx->viewport();
  const int line_height = static_cast<int>(std::ceil(QFontMetricsF(rx->font()).height()));
  const QRect text_row =
      device(QRect(vp->mapTo(view.get(), QPoint(0, 0)), QSize(vp->width(), line_height)));
  // The same x range for both rows.
  const int left = std::max(ruler_row.left(), text_row.left());
  const int right = std::min(ruler_row.right(), text_row.right());
  const auto ruler_plus = PlusCentres(
      InkProfile(image, QRect(left, ruler_row.top(), right - left, ruler_row.height())));
  const auto text_plus =
      PlusCentres(InkProfile(image, QRect(left, text_row.top(), right - left, text_row.height())));
  ASSERT_GE(ruler_plus.size(), 20u);
  ASSERT_EQ(text_plus.size(), ruler_plus.size());
  for (std::size_t i = 0; i < ruler_plus.size(); ++i) {
    EXPECT_LE(std::abs(ruler_plus[i] - text_plus[i]), 1.0 * dpr)
        << "plus sign " << i + 1 << ": ruler at " << ruler_plus[i] / dpr << ", text at "
        << text_plus[i] / dpr << " (px from the left)";
  }

  // The first column's ink starts clear of the frame: at least 2 px of white inside it.
  const std::vector<int> row =
      InkProfile(image, text_row.translated(0, static_cast<int>(std::ceil(line_height * dpr))));
  const auto first_ink = std::find_if(row.begin(), row.end(), [](int n) { return n > 0; });
  ASSERT_NE(first_ink, row.end());
  EXPECT_GE(static_cast<double>(first_ink - row.begin()), 2 * dpr);
}

}  // namespace
}  // namespace window_test
