// The collector over "ETH port" from the Connect button on: a scripted telnet PBX on a
// loopback port, the login on the virtual clock, records into the RX window and the
// journal, closes, reconnects, a refused port, an unknown host and prompts that miss.
#include "network_fixture.h"

namespace app::testing {
namespace {

// The wait time in ms, put into the form's TimeSpinEdit. The tests expect the connect, each login
// step and each reconnect at multiples of it; for example, the password goes out 3 × 200 = 600 ms
// after the click.
constexpr int kWait = 200;

class EthSessionTest : public NetworkTest {
 protected:
  void SetUp() override {
    // The base SetUp must run first: it creates `form`, which the next line uses.
    NetworkTest::SetUp();
    form->TimeSpinEdit.SetValue(kWait);
  }
  // Virtual time since `t0`, in ms.
  long long Since(ui::Clock::time_point t0) const {
    return std::chrono::duration_cast<ui::Millis>(loop.Now() - t0).count();
  }
  void AcceptSession() {
    // Closes the socket of an earlier session before taking the next pending connection, so each
    // call leaves one live peer.
    if (peer >= 0) ::close(peer);
    peer = listener.Accept();
    ASSERT_GE(peer, 0);
    // RunUntil returning false means the caption never came; ASSERT stops the test there.
    ASSERT_TRUE(loop.RunUntil([&] { return form->StatusLabel.Caption() == "Connected"; }));
  }
  void ConnectAndAccept() {
    form->ConnectButton.Click();
    // The collector connects only one wait time after the click, so the listener has nothing to
    // accept before this advance.
    loop.AdvanceBy(ui::Millis(kWait));
    AcceptSession();
  }
  void WaitNotConnected() {
    ASSERT_TRUE(loop.RunUntil([&] { return form->StatusLabel.Caption() == "Not connected"; }));
  }
  std::string TerminalRow(int row) const {
    const vt::Line& line = form->TelnetTerminal1.GetScreen().GetLine(row);
    std::string s(line.Chars.begin(), line.Chars.begin() + form->TelnetTerminal1.Cols());
    // Trims trailing blanks. A row of only spaces gives npos from find_last_not_of, npos + 1 wraps
    // to 0, and erase(0) leaves "".
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
  }
  bool NothingSent() { return net::ReadSome(peer, 1, 30).empty(); }
  // What the collector answers: `n` bytes read while its loop runs.
  std::string Answer(std::size_t n) {
    std::string out;
    loop.RunUntil([&] {
      // Asks only for the bytes still missing (n − out.size()), so a later message is not read
      // into this answer; the loop keeps running meanwhile so the collector can send.
      out += net::ReadSome(peer, n - out.size(), 0);
      return out.size() >= n;
    });
    return out;
  }
};

TEST_F(EthSessionTest, LogsInOnTheWaitTimeAndCollectsRecords) {
  TesselForm& f = *form;
  f.WriteRecordCheckBox.SetChecked(true);
  // Taken before the click, so Since(t0) counts from Connect itself.
  const ui::Clock::time_point t0 = loop.Now();
  f.ConnectButton.UserClick();
  EXPECT_EQ(f.StatusLabel.Caption(), "Connecting");
  EXPECT_EQ(f.InfoLabel.Caption(), "Connecting");

  loop.AdvanceBy(ui::Millis(kWait));
  EXPECT_TRUE(f.DisconnectButton.Visible());  // shown once the session is requested
  AcceptSession();
  EXPECT_EQ(TerminalRow(0), "Connecting to '127.0.0.1'");
  EXPECT_EQ(TerminalRow(1), "Connected");
  EXPECT_TRUE(f.DisconnectButton.Enabled());

  // WILL ECHO, DO TERMINAL-TYPE, then the prompt without a line end.
  net::WriteAll(peer, "\xff\xfb\x01\xff\xfd\x18-");
  // The collector must agree to both: IAC DO ECHO and IAC WILL TERMINAL-TYPE.
  EXPECT_EQ(Answer(6), "\xff\xfd\x01\xff\xfb\x18");
  ASSERT_TRUE(loop.RunUntil([&] { return f.BuforMemo.Text() == "-"; }));
  EXPECT_EQ(f.EchoLabel.Caption(), "Remote will echo");
  net::WriteAll(peer, "\xff\xfa\x18\x01\xff\xf0");
  // The answer to the terminal-type SEND holds an embedded NUL (IS), so the expected string is
  // built with an explicit length of 11; a plain C string would stop at the NUL.
  EXPECT_EQ(Answer(11), std::string("\xff\xfa\x18\x00VT100\xff\xf0", 11));

  // One ms before the second wait time nothing may have gone out; the login name must appear at
  // exactly 400 ms.
  loop.AdvanceTo(t0 + ui::Millis(2 * kWait - 1));
  EXPECT_TRUE(NothingSent());
  loop.AdvanceBy(ui::Millis(1));
  EXPECT_EQ(Since(t0), 400);
  EXPECT_EQ(net::ReadSome(peer, 6), "SMDR\r\n");
  EXPECT_TRUE(f.ComLed5.Visible());
  loop.AdvanceTo(t0 + ui::Millis(3 * kWait - 1));
  EXPECT_TRUE(NothingSent());
  loop.AdvanceBy(ui::Millis(1));
  EXPECT_EQ(Since(t0), 600);
  EXPECT_EQ(net::ReadSome(peer, 9), "KVTPNRD\r\n");
  // After the password the login timer is off; it has no further step.
  EXPECT_FALSE(f.Timer1.Enabled());

  // Cleared so the line count below counts only the two records.
  f.Memo1.Clear();
  net::WriteAll(peer, "06/11/13 13:35 101 01 0:00'12 rec one\r\n06/11/13 13:36 102 02 rec two\r\n");
  ASSERT_TRUE(loop.RunUntil([&] { return f.Memo1.LineCount() == 2; }));
  EXPECT_EQ(f.Memo1.Line(1), "06/11/13 13:36 102 02 rec two");
  // The journal must hold exactly the window's lines in the journal's byte form.
  EXPECT_EQ(ReadFile(JournalPath()), JournalBytes(f.Memo1.Lines()));
  EXPECT_TRUE(f.ComLed6.Visible());
  EXPECT_EQ(f.StatusLabel.Caption(), "Connected");
  EXPECT_TRUE(dialogs.messages.empty());
}

TEST_F(EthSessionTest, PbxCloseEndsTheSessionAndReconnectKeepsTrying) {
  TesselForm& f = *form;
  ConnectAndAccept();
  net::WriteAll(peer, "\xff\xfb\x01");
  ASSERT_TRUE(loop.RunUntil([&] { return f.EchoLabel.Caption() == "Remote will echo"; }));
  ::close(peer);
  // Marks the socket as closed so the next AcceptSession does not close it a second time.
  peer = -1;
  WaitNotConnected();
  EXPECT_EQ(f.EchoLabel.Caption(), "Echo Status");
  EXPECT_TRUE(f.ConnectButton.Enabled());
  EXPECT_FALSE(f.DisconnectButton.Visible());
  EXPECT_EQ(TerminalRow(3), "*** Server has closed ***");
  // Without Reconnect nothing more happens (the login timer's step 1 finds no prompt).
  loop.AdvanceBy(ui::Millis(5 * kWait));
  // Accept with a timeout gives -1 when no connection arrives within it.
  EXPECT_EQ(listener.Accept(50), -1);

  // With Reconnect: each close brings a new session one wait time later.
  f.ReconnectCheckBox.SetChecked(true);
  ConnectAndAccept();
  for (int round = 0; round < 3; ++round) {
    ::close(peer);
    peer = -1;
    ASSERT_TRUE(loop.RunUntil([&] { return f.StatusLabel.Caption() == "Connecting"; }))
        << "round " << round;
    // One ms short of the wait time no reconnect may have arrived; at the full wait time one must.
    loop.AdvanceBy(ui::Millis(kWait - 1));
    EXPECT_EQ(listener.Accept(30), -1) << "too early, round " << round;
    loop.AdvanceBy(ui::Millis(1));
    AcceptSession();
  }
  EXPECT_TRUE(dialogs.messages.empty());
}

TEST_F(EthSessionTest, RefusedPortShowsTheFailureAndEndsNotConnected) {
  TesselForm& f = *form;
  listener.Stop();
  std::vector<std::string> statuses;
  // Records every caption change, so even a brief "Connected" between the two states would show up
  // in the list.
  f.StatusLabel.AddObserver([&](ui::Control&, ui::Aspect a) {
    if (a == ui::Aspect::kText) statuses.push_back(f.StatusLabel.Caption());
  });
  f.ConnectButton.Click();
  loop.AdvanceBy(ui::Millis(kWait));
  WaitNotConnected();
  // A refused attempt is no connection: the window never claims one.
  EXPECT_EQ(statuses, (std::vector<std::string>{"Connecting", "Not connected"}));
  EXPECT_EQ(TerminalRow(1), "Connection failed: Connection refused");
  EXPECT_EQ(TerminalRow(3), "*** Server has closed ***");
  EXPECT_FALSE(f.DisconnectButton.Enabled());
  EXPECT_TRUE(f.ConnectButton.Enabled());
  EXPECT_TRUE(dialogs.messages.empty());
  // Each refused attempt costs two beeps; the reconnect loop below waits for two more per round.
  EXPECT_EQ(platform.beeps, 2);

  // With Reconnect the next attempt follows one wait time after each failure.
  f.ReconnectCheckBox.SetChecked(true);
  f.ConnectButton.Click();
  for (int round = 0; round < 3; ++round) {
    const int beeps = platform.beeps;
    loop.AdvanceBy(ui::Millis(kWait));
    ASSERT_TRUE(loop.RunUntil([&] { return platform.beeps == beeps + 2; })) << round;
    EXPECT_EQ(f.StatusLabel.Caption(), "Connecting");
    EXPECT_TRUE(f.Timer1.Enabled());
  }
}

TEST_F(EthSessionTest, UnknownHostNameSaysSoAndReturnsToNotConnected) {
  TesselForm& f = *form;
  // The .invalid top-level domain never resolves, so the lookup fails without any name server.
  f.HostNameEdit.SetText("pbx.invalid");
  f.ConnectButton.Click();
  loop.AdvanceBy(ui::Millis(kWait));
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(dialogs.messages[0].text, "PBX IP or Host name invalid!");
  EXPECT_EQ(f.StatusLabel.Caption(), "Not connected");
  EXPECT_FALSE(f.DisconnectButton.Visible());
  EXPECT_TRUE(f.ConnectButton.Enabled());
  EXPECT_TRUE(f.ToolPanel3.Enabled());
  EXPECT_EQ(f.SendEdit.PasswordChar(), '#');
  EXPECT_FALSE(f.SendButton.Enabled());
  EXPECT_FALSE(f.Timer1.Enabled());
  EXPECT_EQ(f.TelnetTerminal1.Tag(), 0);
  loop.AdvanceBy(ui::Millis(5 * kWait));
  // Without Reconnect there is no retry, so five more wait times add no dialog.
  EXPECT_EQ(dialogs.messages.size(), 1u);
}

TEST_F(EthSessionTest, UnknownHostWithReconnectKeepsTryingBehindANotice) {
  TesselForm& f = *form;
  int lookups = 0;
  net::SetHostLookup([&](const std::string& name, in_addr_t& address) {
    // The name server answers from the third attempt on.
    if (name != "pbx.invalid" || ++lookups < 3) return net::kWsaHostNotFound;
    address = htonl(INADDR_LOOPBACK);
    return 0;
  });
  f.HostNameEdit.SetText("pbx.invalid");
  f.ReconnectCheckBox.SetChecked(true);
  f.ConnectButton.Click();
  for (int attempt = 1; attempt <= 2; ++attempt) {
    loop.AdvanceBy(ui::Millis(kWait));
    // One a try, and the first failure said once with its target and reason.
    EXPECT_EQ(dialogs.notice_count, attempt + 1);
    EXPECT_EQ(dialogs.notices["session-request"], "PBX IP or Host name invalid!");
    EXPECT_EQ(dialogs.notices["connection"].rfind("cannot connect to pbx.invalid:", 0), 0u)
        << dialogs.notices["connection"];
    EXPECT_EQ(f.StatusLabel.Caption(), "Connecting");
    EXPECT_TRUE(f.Timer1.Enabled());
  }
  loop.AdvanceBy(ui::Millis(kWait));
  AcceptSession();
  // The successful connection withdraws the notice about the session request.
  EXPECT_EQ(dialogs.notices.count("session-request"), 0u);
  EXPECT_TRUE(dialogs.messages.empty());
}

TEST_F(EthSessionTest, PromptThatIsNotInTheBufferDisconnectsAtTheLoginStep) {
  struct Case {
    const char* name;
    const char* prompt;
    const char* pbx_sends;
  };
  for (const Case& c :
       {Case{"prompt ended by CR LF", "-", "-\r\n"}, Case{"empty prompt", "", "-"}}) {
    TesselForm& f = *form;
    f.RequirementEdit.SetText(c.prompt);
    ConnectAndAccept();
    net::WriteAll(peer, c.pbx_sends);
    ASSERT_TRUE(loop.RunUntil(
        [&] { return f.TelnetTerminal1.GetScreen().Row() == 3 || f.BuforMemo.Text() == "-"; }));
    loop.AdvanceBy(ui::Millis(kWait));
    EXPECT_EQ(f.StatusLabel.Caption(), "Not connected") << c.name;
    EXPECT_FALSE(f.Timer1.Enabled()) << c.name;
    // The PBX sees its session closed without a login.
    EXPECT_EQ(net::ReadSome(peer, 1), "") << c.name;
    // Lets the closed session's timers run out before the next case reuses the same form.
    loop.AdvanceBy(ui::Millis(3 * kWait));
  }
  EXPECT_TRUE(dialogs.messages.empty());
}

TEST_F(EthSessionTest, SessionClosedBeforeThePasswordIsReportedOnceAndTheSequenceEnds) {
  TesselForm& f = *form;
  ConnectAndAccept();
  net::WriteAll(peer, "-");
  ASSERT_TRUE(loop.RunUntil([&] { return f.BuforMemo.Text() == "-"; }));
  loop.AdvanceBy(ui::Millis(kWait));
  // The login name has gone out, so the close comes between the login name and the password.
  EXPECT_EQ(net::ReadSome(peer, 6), "SMDR\r\n");
  ::close(peer);
  peer = -1;
  WaitNotConnected();
  // Ten more wait times show that the failure is reported once and the login sequence does not
  // resume.
  loop.AdvanceBy(ui::Millis(10 * kWait));
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_NE(dialogs.messages[0].text.find("Socket is not connected"), std::string::npos)
      << dialogs.messages[0].text;
  EXPECT_FALSE(f.Timer1.Enabled());
  // Tag 0 and an empty SendEdit mean the login state was reset along with the stopped timer.
  EXPECT_EQ(f.Timer1.Tag(), 0);
  EXPECT_EQ(f.SendEdit.Text(), "");
}

}  // namespace
}  // namespace app::testing
