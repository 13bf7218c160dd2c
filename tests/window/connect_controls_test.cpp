// The control panel around Connect, through the real widgets: what stays usable while a
// connection is being made or is up, the port number check at the click, and where the
// keyboard focus goes when Connect locks itself.
#include <QPushButton>
#include <QTest>

#include "tests/net/loopback.h"
#include "window_fixture.h"

namespace window_test {
namespace {

// Each test starts with the medium set to ETH, the host at the loopback address and the port of a
// listener this class owns, so a Connect click aims at a socket inside the test process.
class ConnectControlsTest : public WindowTest {
 protected:
  ConnectControlsTest() {
    form->MediumComboBox.SetText("ETH port");
    form->HostNameEdit.SetText("127.0.0.1");
    form->PortEdit.SetText(listener.PortText());
    // 50 here, against the 60000 that the other tests set so that no attempt reaches its first
    // tick, lets this session's attempt go ahead while the test pumps events.
    form->TimeSpinEdit.SetValue(50);
  }
  // A peer of -1 means nothing was accepted, so there is nothing to close.
  ~ConnectControlsTest() override {
    if (peer >= 0) ::close(peer);
  }
  void Click(const ui::Control& c) { QTest::mouseClick(W(c), Qt::LeftButton); }

  net::Listener listener;
  int peer = -1;
};

TEST_F(ConnectControlsTest, TypicalConfigIsLockedWhileAConnectionIsMadeOrUp) {
  QWidget* typical = W(form->TypicalConfigBitBtn);
  ASSERT_TRUE(typical->isEnabled());
  const std::string port = form->PortEdit.Text();
  Click(form->ConnectButton);
  ASSERT_EQ(form->StatusLabel.Caption(), "Connecting");
  EXPECT_FALSE(typical->isEnabled()) << "while connecting";
  // The short-circuit keeps the first accepted descriptor, so Accept is not called again once a
  // peer exists; events are pumped meanwhile so that the window's attempt can progress.
  ASSERT_TRUE(PumpUntil([&] { return peer >= 0 || (peer = listener.Accept(0)) >= 0; }));
  ASSERT_TRUE(PumpUntil([&] { return form->StatusLabel.Caption() == "Connected"; }));
  EXPECT_FALSE(typical->isEnabled()) << "while connected";
  // A click on a disabled widget does nothing, so the host and port must still hold the live
  // session's values.
  Click(form->TypicalConfigBitBtn);
  EXPECT_EQ(form->PortEdit.Text(), port) << "the live session's settings were rewritten";
  EXPECT_EQ(form->HostNameEdit.Text(), "127.0.0.1");

  Click(form->DisconnectButton);
  ASSERT_EQ(form->StatusLabel.Caption(), "Not connected");
  EXPECT_TRUE(typical->isEnabled()) << "after Disconnect";
  Click(form->TypicalConfigBitBtn);
  // Once it is enabled again, Typical config does rewrite the settings, and the port becomes 2300.
  EXPECT_EQ(form->PortEdit.Text(), "2300");
}

TEST_F(ConnectControlsTest, NumericPortOutsideTheRangeIsRefusedAtTheClick) {
  struct Case {
    const char* port;
    bool accepted;
  } cases[] = {{"99999", false}, {"65536", false}, {"0", false},    {"1000000000000", false},
               {"65535", true},  {"1", true},      {"telnet", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    // Messages from the previous case are cleared, so the count of one below belongs to this click
    // alone.
    dialogs.messages.clear();
    form->PortEdit.SetText(c.port);
    form->TimeSpinEdit.SetValue(60000);  // no attempt is to reach its first tick here
    Click(form->ConnectButton);
    if (c.accepted) {
      EXPECT_TRUE(dialogs.messages.empty());
      EXPECT_EQ(form->StatusLabel.Caption(), "Connecting");
      // The model's own Click ends the attempt, so each case starts from "Not connected".
      form->DisconnectButton.Click();
    } else {
      ASSERT_EQ(dialogs.messages.size(), 1u);
      EXPECT_EQ(dialogs.messages[0].text, "PBX IP or Host name invalid!");
      EXPECT_EQ(form->StatusLabel.Caption(), "Not connected") << "no attempt";
      EXPECT_FALSE(form->Timer1.Enabled());
      EXPECT_TRUE(W(form->ConnectButton)->isEnabled());
    }
  }
}

TEST_F(ConnectControlsTest, AfterConnectTheFocusRestsWhereEnterPressesNothing) {
  struct Case {
    const char* name;
    bool advanced;
    bool by_keyboard;
  } cases[] = {{"normal view, mouse", false, false},
               {"normal view, keyboard", false, true},
               {"advanced view, mouse", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Unlock brings up the advanced view, in which the terminal is shown.
    if (c.advanced) Unlock();
    form->TimeSpinEdit.SetValue(60000);
    QWidget* connect = W(form->ConnectButton);
    if (c.by_keyboard) {
      connect->setFocus();
      // Space must reach a Connect that already holds the focus, so the focus change is waited for
      // first.
      ASSERT_TRUE(PumpUntil([&] { return connect->hasFocus(); }, 2000));
      QTest::keyClick(connect, Qt::Key_Space);
    } else {
      Click(form->ConnectButton);
    }
    ASSERT_EQ(form->StatusLabel.Caption(), "Connecting");
    Pump();
    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr);
    // When Connect locks itself, the focus goes to the terminal in the advanced view and to Memo1
    // otherwise.
    EXPECT_EQ(focus,
              W(c.advanced ? static_cast<const ui::Control&>(form->TelnetTerminal1) : form->Memo1));
    QTest::keyClick(focus, Qt::Key_Return);
    Pump();
    EXPECT_FALSE(app.Terminated()) << "a stray Enter ended the program";
    EXPECT_EQ(form->StatusLabel.Caption(), "Connecting");
    // Disconnect before the next case, which clicks Connect again.
    form->DisconnectButton.Click();
  }
}

}  // namespace
}  // namespace window_test
