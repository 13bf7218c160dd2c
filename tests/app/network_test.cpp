// The main window over the network medium: the session's reports, received blocks, the
// lamps, the Tx line with its echo and access codes, and the remote echo state, against a
// loopback peer on the virtual clock.
#include <sys/socket.h>

#include <algorithm>
#include <thread>

#include "network_fixture.h"

namespace app::testing {
namespace {

TEST_F(NetworkTest, TheSessionOnTheFormIsSetUpAsDesigned) {
  TesselForm& f = *form;
  const net::TelnetTerminal& t = f.TelnetTerminal1;
  EXPECT_EQ((std::vector<int>{t.Left(), t.Top(), t.Width(), t.Height()}),
            (std::vector<int>{8, 44, 1000, 74}));
  EXPECT_EQ(t.Rows(), 5);
  EXPECT_EQ(t.Cols(), 125);
  EXPECT_EQ(t.BackColor(), vt::BackColors::vtsYellow);
  EXPECT_EQ(t.BackRows(), 0);
  EXPECT_TRUE(t.Xlat());
  EXPECT_TRUE(t.GetFont().fixed_pitch);
  EXPECT_FALSE(t.LocalEcho());
  EXPECT_FALSE(t.AutoLF());
  EXPECT_FALSE(t.AutoCR());
  EXPECT_EQ(t.HostName(), "localhost");
  EXPECT_EQ(t.Port(), "2300");
  EXPECT_EQ(t.Location(), "DRAVIK");
  EXPECT_EQ(t.IniFilename(), "TesselEthConfig.INI");
  EXPECT_EQ(t.Hint(), "ethernet terminal window - not editable");
  EXPECT_TRUE(t.GetScreen().AutoWrap());  // ESC [?7h at start-up
  EXPECT_TRUE(t.ShowHint());
  EXPECT_FALSE(MakeForm().TelnetTerminal1.GetScreen().AutoWrap());  // before start-up
}

TEST_F(NetworkTest, ConnectedAndClosedReportsDriveTheWindow) {
  TesselForm& f = *form;
  Unlock();
  f.TelnetTerminal1.SetCols(80);
  OpenSession();
  EXPECT_EQ(f.TelnetTerminal1.Cols(), 125);
  EXPECT_EQ(f.TelnetTerminal1.HostName(), "127.0.0.1");
  EXPECT_EQ(f.TelnetTerminal1.Port(), listener.PortText());
  EXPECT_TRUE(f.DisconnectButton.Enabled());
  EXPECT_TRUE(f.DisconnectButton.Visible());
  EXPECT_TRUE(f.SendButton.Enabled());
  EXPECT_EQ(f.SendEdit.PasswordChar(), 0);
  EXPECT_EQ(f.InfoLabel.Caption(), "Connected");
  // Nothing said about echo yet: the remote is taken to echo.
  EXPECT_EQ(f.EchoLabel.Caption(), "Remote will echo");
  EXPECT_TRUE(f.LocalEchoCheckBox.Checked());
  EXPECT_TRUE(f.TelnetTerminal1.LocalEcho());

  net::WriteAll(peer, "\xff\xfc\x01");  // WONT ECHO
  ASSERT_TRUE(loop.RunUntil([&] { return f.EchoLabel.Caption() == "Remote will not echo"; }));
  EXPECT_FALSE(f.LocalEchoCheckBox.Checked());
  EXPECT_FALSE(f.TelnetTerminal1.LocalEcho());

  // The PBX closes; SendButton was enabled, so the panels and the RX window come back.
  f.ToolPanel1.SetEnabled(false);
  f.Memo1.SetReadOnly(true);
  ::close(peer);
  peer = -1;
  ASSERT_TRUE(loop.RunUntil([&] { return f.StatusLabel.Caption() == "Not connected"; }));
  EXPECT_EQ(f.EchoLabel.Caption(), "Echo Status");
  EXPECT_FALSE(f.DisconnectButton.Enabled());
  EXPECT_FALSE(f.DisconnectButton.Visible());
  EXPECT_TRUE(f.ConnectButton.Enabled());
  EXPECT_TRUE(f.ToolPanel1.Enabled());
  EXPECT_FALSE(f.Memo1.ReadOnly());
}

TEST_F(NetworkTest, PbxThatAsksAndNeverReadsIsCutOffWithANoticeAndReconnect) {
  TesselForm& f = *form;
  f.ReconnectCheckBox.SetChecked(true);
  // Small kernel buffers, so the answers soon wait in the socket itself.
  const int small = 4096;
  ASSERT_EQ(::setsockopt(listener.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  OpenSession();
  auto* socket = dynamic_cast<net::AsyncSocket*>(f.TelnetTerminal1.Connection()->Socket());
  ASSERT_NE(socket, nullptr);
  ASSERT_EQ(::setsockopt(socket->Handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  const int host = peer;
  std::thread pbx([host] {
    std::string requests;
    for (int i = 0; i < 20000; ++i) requests += "\xff\xfd\x05";  // DO option 5
    for (int sent = 0; sent < 64 << 20; sent += static_cast<int>(requests.size())) {
      if (::send(host, requests.data(), requests.size(), MSG_NOSIGNAL) <= 0) break;
    }
  });
  const bool cut =
      loop.RunUntil([&] { return f.StatusLabel.Caption() != "Connected"; }, ui::Millis(30000));
  ::shutdown(host, SHUT_RDWR);
  pbx.join();
  ASSERT_TRUE(cut);
  ASSERT_EQ(dialogs.notices.count("session-overflow"), 1u);
  EXPECT_EQ(dialogs.notices["session-overflow"],
            "Connection ended: the host reads nothing of what is sent (4 MiB waiting)");
  EXPECT_TRUE(dialogs.messages.empty());
  // Reconnect follows, as for any close.
  EXPECT_EQ(f.StatusLabel.Caption(), "Connecting");
  EXPECT_TRUE(f.Timer1.Enabled());
}

TEST_F(NetworkTest, ClosedWhileSendButtonDisabledKeepsPanelsAndRxWindowLocked) {
  TesselForm& f = *form;
  OpenSession();  // no advanced options: SendButton stays disabled
  EXPECT_FALSE(f.SendButton.Enabled());
  f.LookConnectAccepted();  // panels off, RX window read-only
  ::close(peer);
  peer = -1;
  ASSERT_TRUE(loop.RunUntil([&] { return f.StatusLabel.Caption() == "Not connected"; }));
  EXPECT_FALSE(f.ToolPanel1.Enabled());
  EXPECT_FALSE(f.ToolPanel3.Enabled());
  EXPECT_TRUE(f.Memo1.ReadOnly());
  EXPECT_EQ(f.Memo1.GetColor(), kReadOnlyColor);
  EXPECT_TRUE(f.ConnectButton.Enabled());
}

TEST_F(NetworkTest, ReceivedBlocksKeepEverythingButNulBytes) {
  TesselForm& f = *form;
  OpenSession();
  f.Memo1.Clear();
  // A NUL in the middle of a block loses nothing after it.
  net::WriteAll(peer, std::string("rec 1\r\nre\0c 2\r\nrec 3\r\npart", 27));
  ASSERT_TRUE(loop.RunUntil([&] { return f.BuforMemo.Text() == "part"; }));
  EXPECT_EQ(f.Memo1.Lines(), (std::vector<std::string>{"rec 1", "rec 2", "rec 3"}));
}

TEST_F(NetworkTest, ReceiveLampStaysLitAcrossBlocksAndGoesOutAfterTheLast) {
  TesselForm& f = *form;
  OpenSession();
  EXPECT_FALSE(f.ComLed6.Visible());
  net::WriteAll(peer, "a");
  ASSERT_TRUE(loop.RunUntil([&] { return f.ComLed6.Visible(); }));
  loop.AdvanceBy(ui::Millis(100));
  net::WriteAll(peer, "b");
  ASSERT_TRUE(loop.RunUntil([&] { return f.BuforMemo.Text() == "ab"; }));
  // The second block came at 100 ms; the lamp is lit without a gap and goes out between
  // 200 and 400 ms after it.
  const std::vector<int> lit = LitTimes(f.ComLed6, 600);
  ASSERT_FALSE(lit.empty());
  EXPECT_EQ(lit.front(), 0);
  EXPECT_EQ(static_cast<int>(lit.size()), lit.back() / 50 + 1);  // no gap
  const int out_after_second = lit.back() + 50;
  EXPECT_GE(out_after_second, 200);
  EXPECT_LE(out_after_second, 400);
  EXPECT_FALSE(f.Timer2.Enabled());
}

TEST_F(NetworkTest, SendsGoOutWithCrLfLightTheLampAndEchoWithATimeStamp) {
  TesselForm& f = *form;
  Unlock();
  OpenSession();
  f.AddTxCheckBox.SetChecked(true);
  // A day above 12, so that a day/month swap shows; the clock label shows the time from
  // its next refresh, within a second.
  stopped_wall_clock = LocalTime(2013, 11, 6, 13, 35, 7);
  loop.AdvanceBy(ui::Millis(1010));
  f.Memo1.Clear();
  f.SendEdit.SetText("ABC");
  f.SendButton.UserClick();
  EXPECT_EQ(net::ReadSome(peer, 5), "ABC\r\n");
  EXPECT_EQ(f.SendEdit.Text(), "");
  ASSERT_EQ(f.Memo1.LineCount(), 1u);
  const std::string stamp = "06/11/13 13:35:07";
  EXPECT_EQ(f.Memo1.Line(0), "TX(" + stamp + "): ABC");
  // An empty Tx line sends CR LF alone.
  f.SendButton.Click();
  EXPECT_EQ(net::ReadSome(peer, 2), "\r\n");
  EXPECT_EQ(f.Memo1.Line(1), "TX(" + stamp + "): ");

  // Two sends 100 ms apart: the transmit lamp is lit without a gap and goes out 200 to
  // 400 ms after the second.
  loop.AdvanceBy(ui::Millis(1000));
  ASSERT_FALSE(f.ComLed5.Visible());
  f.SendButton.Click();
  EXPECT_TRUE(f.ComLed5.Visible());
  loop.AdvanceBy(ui::Millis(100));
  f.SendButton.Click();
  const std::vector<int> lit = LitTimes(f.ComLed5, 600);
  ASSERT_FALSE(lit.empty());
  EXPECT_EQ(lit.front(), 0);
  EXPECT_EQ(static_cast<int>(lit.size()), lit.back() / 50 + 1);
  EXPECT_GE(lit.back() + 50, 200);
  EXPECT_LE(lit.back() + 50, 400);
}

TEST_F(NetworkTest, SendWithoutAConnectionFailsAndKeepsTheTxLine) {
  TesselForm& f = *form;
  f.AddTxCheckBox.SetChecked(true);
  const std::size_t lines = f.Memo1.LineCount();
  f.SendEdit.SetText("XYZ");
  EXPECT_THROW(f.SendButton.Click(), net::SocketError);
  EXPECT_EQ(f.SendEdit.Text(), "XYZ");
  EXPECT_FALSE(f.ComLed5.Visible());
  // Over the serial medium the closed port's write error, and no network lamp.
  f.MediumComboBox.SetText("COM port");
  EXPECT_THROW(f.SendButton.Click(), serial::SerialPortError);
  EXPECT_EQ(f.SendEdit.Text(), "XYZ");
  EXPECT_FALSE(f.ComLed5.Visible());
  EXPECT_EQ(f.Memo1.LineCount(), lines);
}

TEST_F(NetworkTest, SendWhileConnectingSendsNothingAndLeavesTheAttemptAlone) {
  TesselForm& f = *form;
  Unlock();
  f.AddTxCheckBox.SetChecked(true);
  f.Memo1.Clear();
  f.PrepareSession();
  f.RequestSession();
  // With advanced options the request enables the Tx line and Send before the outcome.
  ASSERT_TRUE(f.SendButton.Enabled());
  f.SendEdit.SetText("ABC");
  application.Guarded([&] { f.SendButton.UserClick(); });
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(dialogs.messages[0].text, "Not connected yet: the line was not sent.");
  EXPECT_EQ(f.SendEdit.Text(), "ABC");
  EXPECT_EQ(f.Memo1.LineCount(), 0u);
  EXPECT_FALSE(f.ComLed5.Visible());

  // The attempt goes on, and the kept line goes out once it is up.
  peer = listener.Accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(loop.RunUntil([&] { return f.StatusLabel.Caption() == "Connected"; }));
  f.SendButton.UserClick();
  EXPECT_EQ(net::ReadSome(peer, 5), "ABC\r\n");
  EXPECT_EQ(f.SendEdit.Text(), "");
  EXPECT_EQ(dialogs.messages.size(), 1u);
}

TEST_F(NetworkTest, AccessCodesUnlockTheAdvancedOptions) {
  TesselForm& f = *form;
  const std::size_t hosts = f.HostNameEdit.Items().size();
  auto type = [&](const std::string& code) {
    for (std::size_t i = 1; i <= code.size(); ++i) f.SendEdit.UserSetText(code.substr(0, i));
  };
  auto host_items = [&] {
    return std::count(f.HostNameEdit.Items().begin(), f.HostNameEdit.Items().end(), "192.0.2.10");
  };
  // Near misses do nothing (pasted whole: typed, the trailing blank would come after the
  // code itself).
  for (const std::string miss : {"50731", "507318 ", "4QMVETRONPLIDAS", " 4qmvetronplidas"}) {
    f.SendEdit.UserSetText(miss);
    EXPECT_EQ(f.SendEdit.Text(), miss);
    EXPECT_FALSE(f.AdvancedOptions()) << miss;
  }
  EXPECT_TRUE(dialogs.messages.empty());
  f.SendEdit.SetText("");

  // The second code: everything but the host item.
  type("4qmvetronplidas");
  EXPECT_TRUE(f.AdvancedOptions());
  EXPECT_EQ(f.Memo1.Height(), 209);
  EXPECT_EQ(f.SendEdit.Text(), "");
  EXPECT_EQ(f.PassEdit.Width(), 97);
  EXPECT_TRUE(f.PassBitBtn.Visible());
  EXPECT_TRUE(f.AddTxCheckBox.Enabled());
  EXPECT_EQ(host_items(), 0);
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(dialogs.messages[0].text, "Advanced options set.");
  EXPECT_EQ(dialogs.messages[0].caption, "Dravik");

  // The first code adds the host item each time it is typed.
  type("507318");
  type("507318");
  EXPECT_EQ(host_items(), 2);
  EXPECT_EQ(f.HostNameEdit.Items().size(), hosts + 2);
  EXPECT_EQ(dialogs.messages.size(), 3u);
}

TEST_F(NetworkTest, AccessCodesComeFromTheSettingsAndAnEmptyOneNeverMatches) {
  TesselForm& f = *form;
  f.AdvancedCode1 = "";
  f.AdvancedCode2 = "Open Sesame";
  for (const std::string text : {"507318", "4qmvetronplidas", "open sesame"}) {
    f.SendEdit.SetText(text);
    f.SendEdit.SetText("");  // what every send leaves behind
  }
  EXPECT_FALSE(f.AdvancedOptions());
  EXPECT_TRUE(dialogs.messages.empty());
  f.SendEdit.SetText("Open Sesame");
  EXPECT_TRUE(f.AdvancedOptions());
}

TEST_F(NetworkTest, PasswordButtonTogglesTheMask) {
  TesselForm& f = *form;
  EXPECT_EQ(f.PassEdit.PasswordChar(), '#');
  f.PassBitBtn.Click();
  EXPECT_EQ(f.PassEdit.PasswordChar(), 0);
  f.PassBitBtn.Click();
  EXPECT_EQ(f.PassEdit.PasswordChar(), '#');
}

TEST_F(NetworkTest, LocalEchoCheckBoxSetsTheSessionsOption) {
  TesselForm& f = *form;
  f.LocalEchoCheckBox.SetChecked(true);
  EXPECT_TRUE(f.TelnetTerminal1.LocalEcho());
  f.LocalEchoCheckBox.SetChecked(false);
  EXPECT_FALSE(f.TelnetTerminal1.LocalEcho());
}

}  // namespace
}  // namespace app::testing
