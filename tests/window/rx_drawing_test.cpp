// What the RX window shows on the screen while records arrive, wherever the focus is and
// in both views: the pixels the window system has (the backing store), not a fresh
// rendering of the widgets, which would hide a view that failed to repaint.
#include <QScreen>
#include <QTest>
#include <QWindow>

#include "window_fixture.h"

namespace window_test {
namespace {

// The window as the screen has it.
QImage OnScreen(QWidget* window) {
  Pump();
  return window->screen()->grabWindow(window->winId()).toImage();
}

TEST_F(WindowTest, NewRecordsAreDrawnAtOnceWhateverHasTheFocus) {
  struct Case {
    const char* name;
    bool advanced;
    const ui::Control* focus;
  };
  const Case cases[] = {
      {"normal, Exit", false, &form->CloseButton},
      {"normal, RX window", false, &form->Memo1},
      {"advanced, terminal", true, &form->TelnetTerminal1},
      {"advanced, Tx line", true, &form->SendEdit},
      {"advanced, RX window", true, &form->Memo1},
  };
  int record = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.advanced && !form->AdvancedOptions()) Unlock();
    ASSERT_EQ(form->AdvancedOptions(), c.advanced);
    QWidget* focus = W(*c.focus);
    focus->setFocus();
    ASSERT_TRUE(PumpUntil([&] { return focus->hasFocus(); }, 2000));
    // Records come one block at a time, as the PBX sends them, each in its own turn of
    // the event loop, more than the window shows.
    for (int i = 0; i < 40; ++i) {
      std::string block;
      for (int j = 0; j < 1 + i % 3; ++j) {
        block += "01/12/26 09:" + std::to_string(10 + record % 50) + " 201 01 06012345" +
                 std::to_string(1000 + record) + " 00:00'12 00:02'31 \r\n";
        ++record;
      }
      form->AppendReceived(block);
      QCoreApplication::processEvents();
    }
    QWidget* rx = W(form->Memo1);
    const QRect area(rx->mapTo(view.get(), QPoint(0, 0)), rx->size());
    const QImage shown = OnScreen(view.get()).copy(area);
    const QImage expected = rx->grab().toImage().convertToFormat(shown.format());
    ASSERT_EQ(shown.size(), expected.size());
    int differing_rows = 0;
    for (int y = 0; y < shown.height(); ++y) {
      for (int x = 0; x < shown.width(); ++x) {
        if (shown.pixel(x, y) != expected.pixel(x, y)) {
          ++differing_rows;
          break;
        }
      }
    }
    if (differing_rows != 0) {
      shown.save(QString::fromStdString(std::string(DRAVIK_BUILD_DIR) + "/rx_shown.png"));
      expected.save(QString::fromStdString(std::string(DRAVIK_BUILD_DIR) + "/rx_expected.png"));
    }
    EXPECT_EQ(differing_rows, 0) << "rows of the RX window the screen shows stale";
  }
}

}  // namespace
}  // namespace window_test
