// The RX window's view through the real widgets, offscreen: selection by character and
// copy, deleting exactly the selected text, following new lines after a resize, focus on a
// click but not by Tab, and the find bar searching a million lines without stopping the
// loop. Places are reached by mouse and keys at the cells of the fixed-pitch grid.
#include <gtest/gtest.h>
#include <QAbstractScrollArea>
#include <QElapsedTimer>
#include <QFontMetricsF>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <cmath>
#include <cstdio>
#include <memory>

#include "qt_test_app.h"
#include "ui/application.h"
#include "ui/controls.h"
#include "ui/qt/form_view.h"
#include "ui/qt/memo_view.h"
#include "ui/qt/qt_event_loop.h"

namespace {

const ui::Font kFixed{"Courier New", 8, false, true, ui::colors::kBlack};

struct RxForm {
  explicit RxForm(std::vector<std::string> lines) {
    test::QtApp();
    form.SetBounds(0, 0, 640, 400);
    first.SetCaption("First");
    first.SetBounds(10, 10, 90, 28);
    memo.SetBounds(10, 50, 600, 250);
    memo.SetFont(kFixed);
    memo.SetTabStop(false);
    memo.SetLines(std::move(lines));
    second.SetCaption("Second");
    second.SetBounds(10, 320, 90, 28);
    form.Add(first);
    form.Add(memo);
    form.Add(second);
    view = std::make_unique<ui::qt::FormView>(app, form);
    view->show();
    QCoreApplication::processEvents();
    area = qobject_cast<QAbstractScrollArea*>(view->WidgetFor(memo));
  }

  // The middle of the left edge of a character cell, in the viewport.
  QPoint Cell(std::size_t line, std::size_t column) const {
    QFontMetricsF fm(area->font());
    const qreal w = fm.horizontalAdvance(QLatin1Char('M'));
    const int row = static_cast<int>(line) - area->verticalScrollBar()->value();
    const qreal col = static_cast<qreal>(column) - area->horizontalScrollBar()->value();
    const int left = static_cast<ui::qt::MemoView*>(area)->TextLeft();
    return {static_cast<int>(left + col * w + 1),
            static_cast<int>((row + 0.5) * std::ceil(fm.height()))};
  }
  void Click(std::size_t line, std::size_t column, Qt::KeyboardModifiers mods = {}) {
    QTest::mouseClick(area->viewport(), Qt::LeftButton, mods, Cell(line, column));
  }
  void Drag(std::size_t l0, std::size_t c0, std::size_t l1, std::size_t c1) {
    QTest::mousePress(area->viewport(), Qt::LeftButton, {}, Cell(l0, c0));
    QMouseEvent move(QEvent::MouseMove, Cell(l1, c1), area->viewport()->mapToGlobal(Cell(l1, c1)),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(area->viewport(), &move);
    QTest::mouseRelease(area->viewport(), Qt::LeftButton, {}, Cell(l1, c1));
  }
  void Key(Qt::Key key, Qt::KeyboardModifiers mods = {}) { QTest::keyClick(area, key, mods); }
  std::string Copied() {
    platform.clipboard = "(nothing)";
    Key(Qt::Key_C, Qt::ControlModifier);
    return platform.clipboard;
  }

  ui::qt::QtEventLoop loop;
  ui::RecordingDialogs dialogs;
  ui::HeadlessPlatform platform;
  ui::Application app{loop, dialogs, platform};
  ui::Form form{"Form"};
  ui::Button first{"First"}, second{"Second"};
  ui::Memo memo{"Memo1"};
  std::unique_ptr<ui::qt::FormView> view;
  QAbstractScrollArea* area = nullptr;
};

const std::vector<std::string> kThree = {"alpha one", "bravo two", "charlie three"};

TEST(MemoView, SelectsByCharacterAcrossLinesAndCopiesTheWholeSelection) {
  RxForm f(kThree);
  ASSERT_NE(f.area, nullptr);
  // Mouse drag from inside the first line to inside the third.
  f.Drag(0, 6, 2, 7);
  EXPECT_EQ(f.Copied(), "one\nbravo two\ncharlie");
  // Shift+click extends the same selection.
  f.Click(1, 2, Qt::ShiftModifier);
  EXPECT_EQ(f.Copied(), "one\nbr");

  // Shift+arrows, from a click.
  f.Click(1, 6);
  f.Key(Qt::Key_Down, Qt::ShiftModifier);
  f.Key(Qt::Key_Right, Qt::ShiftModifier);
  EXPECT_EQ(f.Copied(), "two\ncharlie");
  f.Key(Qt::Key_Left, Qt::ShiftModifier);
  f.Key(Qt::Key_Left, Qt::ShiftModifier);
  f.Key(Qt::Key_Up, Qt::ShiftModifier);
  f.Key(Qt::Key_Up, Qt::ShiftModifier);
  EXPECT_EQ(f.Copied(), " one\nbravo ") << "Up keeps the column; the anchor stays";

  // Keyboard movement: Ctrl+Home, End, Shift+Home; Ctrl+End, Shift+PgUp.
  f.Key(Qt::Key_Home, Qt::ControlModifier);
  f.Key(Qt::Key_Down);
  f.Key(Qt::Key_End);
  f.Key(Qt::Key_Home, Qt::ShiftModifier);
  EXPECT_EQ(f.Copied(), "bravo two");
  f.Key(Qt::Key_End, Qt::ControlModifier);
  f.Key(Qt::Key_PageUp, Qt::ShiftModifier);
  EXPECT_EQ(f.Copied(), "\nbravo two\ncharlie three") << "a page up: the first line, same column";

  // Ctrl+A: everything, lines joined by a newline.
  f.Click(1, 1);
  f.Key(Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(f.Copied(), "alpha one\nbravo two\ncharlie three");
}

TEST(MemoView, DeletingASelectionRemovesExactlyTheSelectedText) {
  std::vector<std::string> rows;
  for (int i = 1; i <= 8; ++i) rows.push_back("row " + std::to_string(i) + " text");
  // The rows with rows[first, first + count) replaced by `by`.
  auto with = [&rows](std::size_t first, std::size_t count, std::vector<std::string> by) {
    std::vector<std::string> out(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(first));
    out.insert(out.end(), by.begin(), by.end());
    out.insert(out.end(), rows.begin() + static_cast<std::ptrdiff_t>(first + count), rows.end());
    return out;
  };
  struct Case {
    const char* what;
    std::size_t l0, c0, l1, c1;
    Qt::Key key;
    std::vector<std::string> expected;  // every line after the edit
  };
  const Case cases[] = {
      {"inside one line", 0, 4, 0, 6, Qt::Key_Delete, with(0, 1, {"row text"})},
      {"row 2 to row 7, partly", 1, 4, 6, 6, Qt::Key_Delete, with(1, 6, {"row text"})},
      {"rows 2 and 7 whole, selected upward", 7, 0, 1, 0, Qt::Key_Backspace, with(1, 6, {})},
      {"one line break", 2, 10, 3, 0, Qt::Key_Delete, with(2, 2, {"row 3 textrow 4 text"})},
      {"no selection: the character after", 4, 0, 4, 0, Qt::Key_Delete, with(4, 1, {"ow 5 text"})},
      {"no selection: the line break before", 5, 0, 5, 0, Qt::Key_Backspace,
       with(4, 2, {"row 5 textrow 6 text"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RxForm f(rows);
    int changes = 0;
    f.memo.OnChange = [&] { ++changes; };
    f.Click(c.l0, c.c0);
    f.Click(c.l1, c.c1, Qt::ShiftModifier);
    f.Key(c.key);
    EXPECT_EQ(f.memo.Lines(), c.expected);
    const std::string text = f.memo.Text();
    std::string joined;
    for (const auto& r : rows) joined += r + "\r\n";
    // Exactly: the text is the old one with that range cut out.
    auto offset = [&](std::size_t l, std::size_t col) { return l * (rows[0].size() + 2) + col; };
    std::size_t a = offset(c.l0, c.c0), b = offset(c.l1, c.c1);
    if (b < a) std::swap(a, b);
    if (a == b) {
      if (c.key == Qt::Key_Delete)
        b = a + 1;
      else
        a = a - 2;
    }
    std::string expect = joined.substr(0, joined.size() - 2);
    expect.erase(a, b - a);
    EXPECT_EQ(text, expect);
    EXPECT_EQ(changes, 1);
  }

  // While a connection is up the window is read-only: nothing is deleted or typed.
  RxForm f(rows);
  f.memo.SetReadOnly(true);
  f.Click(1, 0);
  f.Click(6, 3, Qt::ShiftModifier);
  f.Key(Qt::Key_Delete);
  QTest::keyClicks(f.area, "xy");
  EXPECT_EQ(f.memo.Lines(), rows);
  // Editable again: typing replaces the selection.
  f.memo.SetReadOnly(false);
  QTest::keyClicks(f.area, "xy");
  EXPECT_EQ(f.memo.LineCount(), 3u);
  EXPECT_EQ(f.memo.Line(1), "xy 7 text");
}

TEST(MemoView, FollowsNewLinesAtTheEndAlsoAfterAResize) {
  std::vector<std::string> lines;
  for (int i = 0; i < 200; ++i) lines.push_back("record " + std::to_string(i));
  RxForm f(lines);
  QScrollBar* bar = f.area->verticalScrollBar();
  f.memo.ScrollToEnd();
  QCoreApplication::processEvents();
  ASSERT_EQ(bar->value(), bar->maximum());
  // The advanced options make the window shorter (and the normal view taller again).
  for (int height : {120, 250, 90}) {
    f.memo.SetBounds(f.memo.Left(), f.memo.Top(), f.memo.Width(), height);
    QCoreApplication::processEvents();
    f.memo.Append("new at height " + std::to_string(height));
    QCoreApplication::processEvents();
    EXPECT_EQ(bar->value(), bar->maximum()) << "height " << height;
    EXPECT_GT(bar->maximum(), 0);
  }
  // Scrolled up by the user, the view stays where it is.
  f.Key(Qt::Key_PageUp);
  f.Key(Qt::Key_PageUp);
  const int kept = bar->value();
  ASSERT_LT(kept, bar->maximum());
  f.memo.Append("one more");
  QCoreApplication::processEvents();
  EXPECT_EQ(bar->value(), kept);
  // Back at the end, it follows again.
  f.Key(Qt::Key_End, Qt::ControlModifier);
  f.memo.Append("and another");
  QCoreApplication::processEvents();
  EXPECT_EQ(bar->value(), bar->maximum());
}

TEST(MemoView, TakesFocusOnAClickButNotByTabAndThenTheKeysWork) {
  RxForm f(kThree);
  QWidget* first = f.view->WidgetFor(f.first);
  QWidget* second = f.view->WidgetFor(f.second);
  f.view->activateWindow();
  first->setFocus(Qt::OtherFocusReason);
  ASSERT_TRUE(first->hasFocus());
  QTest::keyClick(first, Qt::Key_Tab);
  EXPECT_TRUE(second->hasFocus()) << "Tab skips the RX window";
  EXPECT_FALSE(f.area->hasFocus());
  QTest::keyClick(second, Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_TRUE(first->hasFocus());

  QTest::mouseClick(f.area->viewport(), Qt::LeftButton, {}, f.Cell(1, 3));
  EXPECT_TRUE(f.area->hasFocus()) << "a click gives it the focus";
  EXPECT_TRUE(f.memo.Focused());
  // The keys now go to it.
  QWidget* focus = QApplication::focusWidget();
  ASSERT_NE(focus, nullptr);
  QTest::keyClick(focus, Qt::Key_End, Qt::ShiftModifier);
  f.platform.clipboard.clear();
  QTest::keyClick(focus, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(f.platform.clipboard, "vo two");
}

TEST(MemoView, FindReachesLine900000OfAMillionWhileTheLoopKeepsTurning) {
  std::vector<std::string> lines;
  lines.reserve(1'000'000);
  char buf[80];
  for (int i = 0; i < 1'000'000; ++i) {
    std::snprintf(buf, sizeof buf, "06/11/13 13:36     108 0003 <D>58%07d REC %07d", i, i);
    lines.emplace_back(buf);
  }
  RxForm f(std::move(lines));
  f.Click(0, 0);
  f.Key(Qt::Key_F, Qt::ControlModifier);
  auto* field = f.view->findChild<QLineEdit*>(QStringLiteral("findField"));
  ASSERT_NE(field, nullptr);
  ASSERT_TRUE(field->isVisible());
  ASSERT_TRUE(field->hasFocus());

  QTest::keyClicks(field, "rec 0900000");  // case does not matter
  // The turns of the event loop while the search runs, counted by a timer of 0 ms (one
  // tick a turn): the search must hand the loop back at least once a slice of lines,
  // however fast or loaded the machine is.
  QScrollBar* bar = f.area->verticalScrollBar();
  auto found = [&] { return bar->value() > 899'900 && bar->value() <= 900'000; };
  int turns = 0;
  QTimer turn;
  turn.setInterval(0);
  QObject::connect(&turn, &QTimer::timeout, [&] {
    if (!found()) ++turns;
  });
  turn.start();
  QTest::keyClick(field, Qt::Key_Return);
  // Found once the view shows line 900,000.
  ASSERT_TRUE(QTest::qWaitFor(found, 60'000)) << "view at line " << bar->value();
  turn.stop();
  const int slices = static_cast<int>(900'000 / ui::qt::MemoView::kSearchSliceLines);
  EXPECT_GE(turns, slices - 1) << "the loop stood still while searching";

  // Esc closes the bar and gives the RX window the keys; the match is selected.
  QTest::keyClick(field, Qt::Key_Escape);
  EXPECT_FALSE(field->isVisible());
  EXPECT_TRUE(f.area->hasFocus());
  EXPECT_EQ(f.Copied(), "REC 0900000");
  f.Key(Qt::Key_Home, Qt::ShiftModifier);
  EXPECT_EQ(f.Copied(), "06/11/13 13:36     108 0003 <D>580900000 ");

  // Not found: the bar says so, and the user's selection and the view stay.
  const int top = bar->value();
  f.Key(Qt::Key_F, Qt::ControlModifier);
  field->clear();
  QTest::keyClicks(field, "no such call");
  auto* status = f.view->findChild<QLabel*>(QStringLiteral("findStatus"));
  ASSERT_NE(status, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return status->text() == "Not found"; }, 60'000));
  EXPECT_EQ(bar->value(), top);
  QTest::keyClick(field, Qt::Key_Escape);
  EXPECT_EQ(f.Copied(), "06/11/13 13:36     108 0003 <D>580900000 ");
}

// Typing on past the last match: "Not found", nothing marked or selected as if found, the
// view where it was; opened again, the bar shows nothing of that search.
TEST(MemoView, FindAfterNotFoundMarksNothingKeepsTheViewAndReopensClean) {
  std::vector<std::string> lines;
  for (int i = 0; i < 300; ++i) lines.push_back("call " + std::to_string(1000 + i) + " ext 108");
  lines[150] += " zulu";
  RxForm f(std::move(lines));
  f.Click(0, 0);
  f.Key(Qt::Key_F, Qt::ControlModifier);
  auto* field = f.view->findChild<QLineEdit*>(QStringLiteral("findField"));
  auto* status = f.view->findChild<QLabel*>(QStringLiteral("findStatus"));
  ASSERT_NE(field, nullptr);
  ASSERT_NE(status, nullptr);
  QScrollBar* bar = f.area->verticalScrollBar();
  const QColor highlight = f.area->palette().color(QPalette::Inactive, QPalette::Highlight);
  const QColor mark(255, 226, 110);
  // Pixels of the viewport in the highlight or the match colour.
  auto marked = [&] {
    QCoreApplication::processEvents();
    const QImage image = f.area->viewport()->grab().toImage();
    int n = 0;
    for (int y = 0; y < image.height(); y += 2) {
      for (int x = 0; x < image.width(); x += 2) {
        const QColor c(image.pixel(x, y));
        n += c == highlight || c == mark;
      }
    }
    return n;
  };

  auto* memo_view = dynamic_cast<ui::qt::MemoView*>(f.area);
  ASSERT_NE(memo_view, nullptr);
  QTest::keyClicks(field, "zul");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !memo_view->Searching(); }));
  ASSERT_EQ(memo_view->Anchor().line, 150u);
  EXPECT_GT(marked(), 20) << "the match shows";
  const int top = bar->value();

  QTest::keyClick(field, Qt::Key_X);
  ASSERT_TRUE(QTest::qWaitFor([&] { return status->text() == "Not found"; }));
  EXPECT_FALSE(memo_view->HasSelection()) << "the old match is no longer selected";
  EXPECT_EQ(memo_view->Caret().line, 150u);
  EXPECT_EQ(bar->value(), top) << "the view stays";
  EXPECT_EQ(marked(), 0) << "nothing shows as found";

  // Back to a text that is there: found again, at the same place.
  QTest::keyClick(field, Qt::Key_Backspace);
  ASSERT_TRUE(QTest::qWaitFor([&] { return memo_view->HasSelection(); }));
  EXPECT_EQ(memo_view->Anchor().line, 150u);
  QTest::keyClick(field, Qt::Key_X);
  ASSERT_TRUE(QTest::qWaitFor([&] { return status->text() == "Not found"; }));

  // Closed and opened again: no verdict, no red field, no marks.
  QTest::keyClick(field, Qt::Key_Escape);
  f.Key(Qt::Key_F, Qt::ControlModifier);
  ASSERT_TRUE(field->isVisible());
  EXPECT_EQ(status->text(), "");
  EXPECT_EQ(field->palette().color(QPalette::Base), QApplication::palette().color(QPalette::Base));
  EXPECT_EQ(marked(), 0);
  EXPECT_EQ(field->selectedText(), field->text()) << "typing replaces the old text";
}

}  // namespace
