// The main window's own terminal, driven through its Qt widget over a loopback session:
// the keys of map 2 reach the PBX as the map says, and the terminal uncovered by the
// access code starts clean.
#include <QKeyEvent>
#include <QTest>

#include "net/async_socket.h"
#include "tests/net/loopback.h"
#include "ui/qt/qt_canvas.h"
#include "window_fixture.h"

namespace window_test {
namespace {

class FormTerminalTest : public WindowTest {
 protected:
  FormTerminalTest() {
    form->MediumComboBox.SetText("ETH port");
    form->HostNameEdit.SetText("127.0.0.1");
    form->PortEdit.SetText(listener.PortText());
  }
  ~FormTerminalTest() override {
    if (peer >= 0) ::close(peer);
  }
  void OpenSession() {
    form->PrepareSession();
    form->RequestSession();
    peer = listener.Accept();
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(PumpUntil([&] { return form->StatusLabel.Caption() == "Connected"; }));
    // Whatever the session says first (option negotiation) is not a key.
    PumpUntil([] { return false; }, 200);
    net::ReadSome(peer, 4096, 100);
  }
  // What the PBX receives for one key typed into the terminal's widget.
  std::string Sent(Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QTest::keyClick(W(form->TelnetTerminal1), key, mods);
    return net::ReadSome(peer, 16, 300);
  }
  std::string Row(int r) const {
    const vt::Line& line = form->TelnetTerminal1.GetScreen().GetLine(r);
    std::string s(line.Chars.begin(), line.Chars.begin() + form->TelnetTerminal1.Cols());
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
  }

  net::Listener listener;
  int peer = -1;
};

TEST_F(FormTerminalTest, KeysOfMapTwoReachThePbx) {
  Unlock();
  OpenSession();
  QWidget* terminal = W(form->TelnetTerminal1);
  terminal->setFocus();
  ASSERT_TRUE(PumpUntil([&] { return terminal->hasFocus(); }, 2000));
  EXPECT_EQ(Sent(Qt::Key_PageUp), "\x1b-");
  EXPECT_EQ(Sent(Qt::Key_PageDown), "\x1b+");
  EXPECT_EQ(Sent(Qt::Key_Tab), "\x1bZ");
  EXPECT_EQ(Sent(Qt::Key_Home), "\x1bH");
  EXPECT_EQ(Sent(Qt::Key_Delete, Qt::ControlModifier),
            "\x1b"
            "D");
  EXPECT_EQ(Sent(Qt::Key_F9), "\x1bOP");

  // F10 is consumed: nothing is sent and the key goes no further.
  QKeyEvent f10(QEvent::KeyPress, Qt::Key_F10, Qt::NoModifier);
  QApplication::sendEvent(terminal, &f10);
  EXPECT_TRUE(f10.isAccepted());
  EXPECT_EQ(net::ReadSome(peer, 16, 300), "");
  EXPECT_EQ(QApplication::focusWidget(), terminal);
}

TEST_F(FormTerminalTest, CellsAreEightByThirteenAndHoldTheirCharacters) {
  EXPECT_EQ(form->TelnetTerminal1.LineHeight(), 13);
  EXPECT_EQ(form->TelnetTerminal1.CharWidth(), 8);
  Unlock();
  Grab(W(form->TelnetTerminal1));  // measures the font
  const QFontMetrics fm(ui::qt::ToQFont(form->TelnetTerminal1.GetFont()));
  EXPECT_LE(fm.horizontalAdvance(QLatin1Char('M')), form->TelnetTerminal1.CharWidth());
  EXPECT_LE(fm.height(), form->TelnetTerminal1.LineHeight() + 1);
}

TEST_F(FormTerminalTest, AccessCodeShowsACleanTerminalAfterASessionTheCollectorClosed) {
  OpenSession();
  form->DisconnectButton.Click();
  PumpUntil([&] { return form->StatusLabel.Caption() == "Not connected"; });
  Unlock();
  for (int r = 0; r < form->TelnetTerminal1.Rows(); ++r) EXPECT_EQ(Row(r), "") << "row " << r;
}

}  // namespace
}  // namespace window_test
