// The login steps against a loopback peer: the prompt check, the login name and the
// password through the Tx line, the echo of both, and a password step after the session
// has gone.
#include "network_fixture.h"

namespace app::testing {
namespace {

using LoginTest = NetworkTest;

// Each case opens a new session, sets the prompt and the received text, and runs one login step at
// tag 1. The prompt must appear in the unfinished-line buffer with the same case. An empty prompt
// or an empty buffer never matches.
TEST_F(LoginTest, PromptCheckIsCaseSensitiveAnywhereInTheBufferAndNeverEmpty) {
  struct Case {
    const char* prompt;
    const char* buffer;
    bool found;
  };
  for (const Case& c : {Case{"-", "-", true}, Case{"-", "Welcome -> ", true},
                        Case{"Login:", "PBX Login: ", true}, Case{"login:", "PBX Login: ", false},
                        Case{"-", "", false}, Case{"", "-", false}, Case{"", "", false}}) {
    OpenSession();
    TesselForm& f = *form;
    f.RequirementEdit.SetText(c.prompt);
    f.LoginEdit.SetText("SMDR");
    f.AppendReceived(c.buffer);
    f.Timer1.SetTag(1);
    f.Timer1.SetEnabled(true);
    f.LoginStep();
    // On a match the login name goes out with CR LF, the buffer and the Tx line are cleared, and
    // the sequence moves to tag 2 for the password step.
    if (c.found) {
      EXPECT_EQ(net::ReadSome(peer, 6), "SMDR\r\n") << c.prompt << " in " << c.buffer;
      EXPECT_EQ(f.BuforMemo.Text(), "");
      EXPECT_EQ(f.SendEdit.Text(), "");
      EXPECT_EQ(f.Timer1.Tag(), 2);
      EXPECT_TRUE(f.Timer1.Enabled());
    } else {
      // On a miss nothing reaches the peer and the sequence ends with tag 0 and Timer1 stopped.
      EXPECT_EQ(net::ReadSome(peer, 1, 50), "") << c.prompt << " in " << c.buffer;
      EXPECT_EQ(f.Timer1.Tag(), 0);
      EXPECT_FALSE(f.Timer1.Enabled());
    }
    // Both ends are closed each round so the next OpenSession accepts a new connection. Setting
    // peer to -1 keeps TearDown from closing it twice.
    f.TelnetTerminal1.Disconnect();
    ::close(peer);
    peer = -1;
  }
}

// Unlock enables the advanced options, Add Tx among them. Both steps send their lines, and each is
// echoed with the stamp. The password is echoed as one '#' per letter, seven here.
TEST_F(LoginTest, BothLinesAreEchoedAndThePasswordMasked) {
  TesselForm& f = *form;
  Unlock();
  f.AddTxCheckBox.SetChecked(true);
  OpenSession();
  stopped_wall_clock = LocalTime(2024, 2, 29, 23, 59, 58);
  loop.AdvanceBy(ui::Millis(1010));  // the clock label's next refresh
  f.Memo1.Clear();
  f.AppendReceived("-");
  f.Timer1.SetTag(1);
  f.Timer1.SetEnabled(true);
  f.LoginStep();
  f.PasswordStep();
  EXPECT_EQ(net::ReadSome(peer, 15), "SMDR\r\nKVTPNRD\r\n");
  const std::string stamp = "29/02/24 23:59:58";
  EXPECT_EQ(f.Memo1.Lines(),
            (std::vector<std::string>{"TX(" + stamp + "): SMDR", "TX(" + stamp + "): #######"}));
  EXPECT_FALSE(f.Timer1.Enabled());
  EXPECT_EQ(f.Timer1.Tag(), 0);
  // A line typed by hand is echoed as it is.
  f.SendEdit.SetText("KVTPNRD");
  f.SendButton.Click();
  EXPECT_EQ(f.Memo1.Lines().back(), "TX(" + stamp + "): KVTPNRD");
}

// The peer's echo of the password is masked in the window, the journal, the screen and the
// terminal log, even when split. A later record with the same letters stays readable.
TEST_F(LoginTest, PbxEchoOfThePasswordIsMaskedEverywhereItIsShownOrKept) {
  TesselForm& f = *form;
  f.WriteRecordCheckBox.SetChecked(true);
  f.TelnetTerminal1.SetLogFileName(work_dir / "TERMINAL.LOG");
  f.TelnetTerminal1.SetLog(true);
  OpenSession();
  f.AppendReceived("-");
  f.Timer1.SetTag(1);
  f.LoginStep();
  ASSERT_EQ(net::ReadSome(peer, 6), "SMDR\r\n");
  net::WriteAll(peer, "SMDR\r\n");  // the login name's echo is no secret
  ASSERT_TRUE(loop.RunUntil([&] { return f.Memo1.Lines().back() == "SMDR"; }));
  f.PasswordStep();
  ASSERT_EQ(net::ReadSome(peer, 9), "KVTPNRD\r\n");
  // The echo split over two blocks, then a record holding the same letters.
  net::WriteAll(peer, "KVTP");
  // Four letters are already hidden in the unfinished-line buffer, so masking works on each block
  // as it arrives.
  ASSERT_TRUE(loop.RunUntil([&] { return f.BuforMemo.Text() == "####"; }));
  net::WriteAll(peer, "NRD\r\n06/11/13 KVTPNRD\r\n");
  ASSERT_TRUE(loop.RunUntil([&] { return f.Memo1.Lines().back() == "06/11/13 KVTPNRD"; }));

  const std::vector<std::string> lines = f.Memo1.Lines();
  const std::vector<std::string> tail(lines.end() - 3, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"SMDR", "#######", "06/11/13 KVTPNRD"}));
  const std::string journal = ReadFile(JournalPath());
  EXPECT_NE(journal.find("SMDR\r\n#######\r\n06/11/13 KVTPNRD\r\n"), std::string::npos);
  std::string screen;
  // Each row is cut to Cols() characters and closed with '|', so a match never runs from one row
  // into the next.
  for (int row = 0; row < f.TelnetTerminal1.Rows(); ++row) {
    const vt::Line& line = f.TelnetTerminal1.GetScreen().GetLine(row);
    screen += std::string(line.Chars.begin(), line.Chars.begin() + f.TelnetTerminal1.Cols()) + "|";
  }
  EXPECT_NE(screen.find("#######"), std::string::npos) << screen;
  // find equal to rfind means the letters occur at most once: the record's copy.
  EXPECT_EQ(screen.find("KVTPNRD"), screen.rfind("KVTPNRD"))
      << "only the record's copy: " << screen;
  f.TelnetTerminal1.SetLog(false);
  const std::string log = ReadFile(work_dir / "TERMINAL.LOG");
  EXPECT_NE(log.find("#######\r\n06/11/13 KVTPNRD"), std::string::npos) << log;
  EXPECT_EQ(log.find("KVTPNRD"), log.rfind("KVTPNRD")) << log;
}

// With the peer gone, the password step throws but still stops Timer1, resets the tag and empties
// the Tx line.
TEST_F(LoginTest, PasswordStepAfterTheSessionClosedEndsTheSequenceAtOnce) {
  TesselForm& f = *form;
  OpenSession();
  ::close(peer);
  peer = -1;
  ASSERT_TRUE(loop.RunUntil([&] { return f.StatusLabel.Caption() == "Not connected"; }));
  f.Timer1.SetTag(2);
  f.Timer1.SetEnabled(true);
  EXPECT_THROW(f.PasswordStep(), net::SocketError);
  EXPECT_FALSE(f.Timer1.Enabled());
  EXPECT_EQ(f.Timer1.Tag(), 0);
  // The password does not stay readable in the Tx line.
  EXPECT_EQ(f.SendEdit.Text(), "");
}

}  // namespace
}  // namespace app::testing
