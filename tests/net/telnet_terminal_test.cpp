// The telnet terminal session: status lines, events and key handling over a recording
// socket, the mouse selection, and whole sessions against loopback peers.
#include "net/telnet_terminal.h"

#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "tests/net/fake_socket.h"
#include "tests/net/loopback.h"
#include "ui/application.h"
#include "ui/dialogs.h"
#include "ui/poll_loop.h"

namespace net {
namespace {

// Copies the first Cols() characters of the row and strips trailing spaces, so tests compare text
// without padding. An all-blank row gives find_last_not_of = npos, and npos + 1 wraps to 0, so
// erase(0) leaves "".
std::string RowText(const vt::TerminalView& view, int row) {
  const vt::Line& line = view.GetScreen().GetLine(row);
  std::string s(line.Chars.begin(), line.Chars.begin() + view.Cols());
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

// A socket whose Connect fails at once, as an unusable host name makes the real one do.
class UnresolvableSocket : public FakeSocket {
 public:
  // Records the call and then throws before any state change or callback. TelnetTerminal::Connect
  // therefore raises to its caller with neither a connected nor a closed report.
  void Connect() override {
    calls.push_back("connect");
    throw SocketError("Winsock Resolve Host: Cannot convert host address", kWsaHostNotFound);
  }
};

// Builds the terminal over a FakeSocket wrapped in a TelnetConnection. The raw pointer lets tests
// set the socket state and fire its callbacks by hand. Each owner callback is logged into events
// together with the terminal's Error() at that moment.
class TelnetTerminalFakeTest : public ::testing::Test {
 protected:
  // The socket is a parameter so a subclass can inject a different FakeSocket. socket is declared
  // before term, so s.get() is read before s is moved into the connection. Swapping those two
  // fields would leave socket null.
  explicit TelnetTerminalFakeTest(std::unique_ptr<FakeSocket> s = std::make_unique<FakeSocket>())
      : socket(s.get()),
        term(std::make_unique<TelnetConnection>(std::unique_ptr<ClientSocket>(std::move(s))),
             "TelnetTerminal1") {
    // Starts closed, so the terminal sees no open session until a test sets one.
    socket->state = SocketState::wsClosed;
    term.OnSessionConnected = [this](TelnetTerminal* t) {
      events.push_back("connected " + std::to_string(t->Error()));
    };
    term.OnSessionClosed = [this](TelnetTerminal* t) {
      events.push_back("closed " + std::to_string(t->Error()));
    };
    term.OnLocalEcho = [this](TelnetTerminal*) { events.push_back("local echo"); };
  }
  // The socket reports the end of a connect attempt.
  void ReportConnected(std::uint16_t error) {
    // The state is set before the callbacks fire, so handlers that read it see the outcome. A
    // nonzero error also fires a close carrying 0. For a refused attempt this gives "connected
    // 10061" then "closed 0".
    socket->state = error == 0 ? SocketState::wsConnected : SocketState::wsClosed;
    socket->OnSessionConnected(socket, error);
    if (error != 0) socket->OnSessionClosed(socket, 0);
  }
  void Type(char ch) {
    ui::KeyEvent e;
    e.ch = ch;
    term.KeyPress(e);
  }

  ui::PollLoop loop{ui::PollLoop::ClockMode::kVirtual};
  ui::RecordingDialogs dialogs;
  ui::HeadlessPlatform platform;
  ui::Application app{loop, dialogs, platform};
  FakeSocket* socket;
  TelnetTerminal term;
  std::vector<std::string> events;
};

// With no host name, Connect makes no socket calls, fires no events and leaves the startup screen
// as it was. Row 0 is checked to be non-empty first, so "unchanged" really means unchanged.
TEST_F(TelnetTerminalFakeTest, DefaultsAndConnectWithoutHostDoesNothing) {
  EXPECT_EQ(term.Port(), "telnet");
  EXPECT_EQ(term.HostName(), "");
  EXPECT_EQ(term.Location(), "DRAVIK");
  EXPECT_EQ(term.IniFilename(), "TERMINAL.INI");
  EXPECT_EQ(term.SectionName(), "Windows");
  EXPECT_EQ(term.KeyName(), "Terminal");
  EXPECT_EQ(term.SelectRect().top, -1);
  const std::string before = RowText(term, 0);
  ASSERT_FALSE(before.empty());
  term.Connect();
  EXPECT_EQ(RowText(term, 0), before);
  EXPECT_TRUE(socket->calls.empty());
  EXPECT_TRUE(events.empty());
}

// Connect configures the socket in a fixed order (protocol, port, address) before connecting. It
// writes the status on row 0, and the success report adds "Connected" on row 1.
TEST_F(TelnetTerminalFakeTest, ConnectShowsStatusAndReportsOutcome) {
  term.SetHostName("localhost");
  term.SetPort("2300");
  term.SetLocation("HERE");
  term.Connect();
  EXPECT_EQ(socket->calls,
            (std::vector<std::string>{"proto:tcp", "port:2300", "addr:localhost", "connect"}));
  EXPECT_EQ(term.Connection()->Location(), "HERE");
  EXPECT_EQ(RowText(term, 0), "Connecting to 'localhost'");
  EXPECT_EQ(RowText(term, 1), "");
  EXPECT_TRUE(events.empty());
  ReportConnected(0);
  EXPECT_EQ(RowText(term, 1), "Connected");
  EXPECT_EQ(events, std::vector<std::string>{"connected 0"});
  EXPECT_EQ(platform.beeps, 0);

  // The host closes: a status line, a beep and the close report.
  socket->state = SocketState::wsClosed;
  // The host closing puts the close line on row 3, beeps once and reports "closed 0".
  socket->OnSessionClosed(socket, 0);
  EXPECT_EQ(RowText(term, 3), "*** Server has closed ***");
  EXPECT_EQ(platform.beeps, 1);
  EXPECT_EQ(events, (std::vector<std::string>{"connected 0", "closed 0"}));

  // The next Connect starts from a clean screen.
  term.Connect();
  EXPECT_EQ(RowText(term, 0), "Connecting to 'localhost'");
  EXPECT_EQ(RowText(term, 3), "");
}

// A failed attempt shows the reason on row 1 and the close line on row 3, and beeps twice in all.
// Error() ends at 0 because the last report, the close, carried 0.
TEST_F(TelnetTerminalFakeTest, FailedConnectShowsTheErrorThenTheClose) {
  term.SetHostName("127.0.0.1");
  term.Connect();
  ReportConnected(kWsaEConnRefused);
  EXPECT_EQ(RowText(term, 1), "Connection failed: Connection refused");
  EXPECT_EQ(RowText(term, 3), "*** Server has closed ***");
  EXPECT_EQ(platform.beeps, 2);
  EXPECT_EQ(events, (std::vector<std::string>{"connected 10061", "closed 0"}));
  EXPECT_EQ(term.Error(), 0);
}

// Reuses the fake fixture with the socket whose Connect throws.
class TelnetTerminalUnresolvableTest : public TelnetTerminalFakeTest {
 protected:
  TelnetTerminalUnresolvableTest()
      : TelnetTerminalFakeTest(std::make_unique<UnresolvableSocket>()) {}
};

// The SocketError escapes Connect. Row 0 stays empty, because the screen was cleared but no
// "Connecting" line was written.
TEST_F(TelnetTerminalUnresolvableTest, ConnectFailureReachesTheCallerOnACleanScreen) {
  term.SetHostName("pbx.invalid");
  try {
    term.Connect();
    FAIL() << "Connect did not raise";
  } catch (const SocketError& e) {
    EXPECT_EQ(e.Code(), kWsaHostNotFound);
  }
  EXPECT_EQ(RowText(term, 0), "");
  EXPECT_TRUE(events.empty());
}

// OnDataAvailable runs before the block reaches the screen: row 0 is still empty inside the
// handler. The buffer is NUL-terminated at len, and setting len to 0 does not stop the block being
// shown.
TEST_F(TelnetTerminalFakeTest, OwnerSeesEachBlockBeforeTheScreen) {
  socket->state = SocketState::wsConnected;
  std::vector<std::string> seen;
  term.OnDataAvailable = [&](TelnetTerminal*, const char* buffer, std::int32_t& len) {
    seen.push_back(std::string(buffer, static_cast<std::size_t>(len)));
    EXPECT_EQ(buffer[len], '\0');
    seen.push_back("screen:" + RowText(term, 0));
    len = 0;  // ignored: the screen still shows the block
  };
  term.Clear();
  ui::RecordingCanvas canvas;
  // Painting after Clear empties the pending update, so a non-empty update later can only come
  // from the delivered block.
  term.Paint(canvas);  // nothing left to repaint
  ASSERT_TRUE(term.PendingUpdate().Empty());
  socket->Deliver("ABC");
  EXPECT_EQ(seen, (std::vector<std::string>{"ABC", "screen:"}));
  EXPECT_EQ(RowText(term, 0), "ABC");
  EXPECT_FALSE(term.PendingUpdate().Empty());
  EXPECT_TRUE(term.AutoRepaint());

  // Telnet commands are gone from the block; NUL bytes are shown data like any other.
  seen.clear();
  // The length is given explicitly because the data holds a NUL. The literal is split after "\x03"
  // because "\x03E" would be read as a single hex escape. The 3-byte command is removed, so the
  // owner sees the 4 bytes "DE\0F".
  socket->Deliver(
      std::string("D\xff\xfb\x03"
                  "E\0F",
                  7));
  EXPECT_EQ(seen.front(), std::string("DE\0F", 4));
  EXPECT_EQ(RowText(term, 0).substr(0, 5), "ABCDE");
  // The NUL takes a cell of its own between E and F, so only the first five characters and the
  // last one are checked.
  EXPECT_EQ(RowText(term, 0).back(), 'F');

  // A terminal that shows nothing received still hands every block to its owner.
  term.SetShowsReceived(false);
  term.Clear();
  term.Paint(canvas);
  seen.clear();
  socket->Deliver("GHI");
  EXPECT_EQ(seen, (std::vector<std::string>{"GHI", "screen:"}));
  EXPECT_EQ(RowText(term, 0), "");
  EXPECT_TRUE(term.PendingUpdate().Empty());
}

// Upper lock changes letters only; digits pass as typed. Each key goes out as its own write.
TEST_F(TelnetTerminalFakeTest, TypedKeysGoToTheHost) {
  socket->state = SocketState::wsConnected;
  struct Case {
    bool upper_lock;
    char typed;
    std::string sent;
  };
  for (const Case& c :
       {Case{true, 'a', "A"}, Case{true, 'z', "Z"}, Case{true, '1', "1"}, Case{false, 'a', "a"}}) {
    socket->sent.clear();
    term.SetUpperLock(c.upper_lock);
    Type(c.typed);
    EXPECT_EQ(socket->sent, std::vector<std::string>{c.sent}) << c.typed;
  }
  // A handler that swallows the key sends nothing.
  socket->sent.clear();
  // A handler that sets ch to 0 swallows the key, so nothing is sent.
  term.OnKeyPress = [](char& ch) { ch = 0; };
  Type('x');
  EXPECT_TRUE(socket->sent.empty());
  term.OnKeyPress = nullptr;

  // Key sequences (function and cursor keys) go out whole.
  term.SendKeyBuffer("\x1b[A");
  EXPECT_EQ(socket->sent, std::vector<std::string>{"\x1b[A"});
}

// Covers both closed and connecting states. Keys are neither echoed nor sent, the socket is not
// called, and no event or dialog appears.
TEST_F(TelnetTerminalFakeTest, KeysWithoutAnOpenSessionShowAndSendNothing) {
  for (SocketState state : {SocketState::wsClosed, SocketState::wsConnecting}) {
    socket->state = state;
    term.Clear();
    term.SetLocalEcho(true);
    // The qualified call reads TerminalView's own echo flag. It stays false without a session even
    // though SetLocalEcho(true) was just called.
    EXPECT_FALSE(term.vt::TerminalView::LocalEcho());
    Type('q');
    term.SendKeyBuffer("OP");
    EXPECT_EQ(RowText(term, 0), "") << static_cast<int>(state);
    EXPECT_TRUE(socket->sent.empty());
    EXPECT_TRUE(socket->calls.empty()) << "the attempt was touched";
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(dialogs.messages.empty());
  }
  // Once open, the echo shows what is sent.
  socket->state = SocketState::wsConnected;
  Type('q');
  term.SendKeyBuffer("OP");
  // Once the session is open, the echo set earlier shows both the typed key and the buffer.
  EXPECT_EQ(RowText(term, 0), "qOP");
  EXPECT_EQ(socket->sent, (std::vector<std::string>{"q", "OP"}));

  // Unguarded SendText raises without a session.
  socket->state = SocketState::wsClosed;
  try {
    // SendText has no session guard: on a closed socket it throws with kWsaENotConn.
    term.SendText("SMDR\r\n");
    FAIL() << "SendText without a session did not raise";
  } catch (const SocketError& e) {
    EXPECT_EQ(e.Code(), kWsaENotConn);
  }
}

// Each RequestLocalEcho call sends a 3-byte request. TelnetLocalEcho changes only when the host's
// reply is delivered, and that reply fires OnLocalEcho once.
TEST_F(TelnetTerminalFakeTest, EchoNegotiation) {
  socket->state = SocketState::wsConnected;
  term.RequestLocalEcho(true);
  term.RequestLocalEcho(false);
  EXPECT_EQ(socket->sent, (std::vector<std::string>{"\xff\xfe\x01", "\xff\xfd\x01"}));
  EXPECT_FALSE(term.TelnetLocalEcho());
  socket->Deliver("\xff\xfc\x01");
  EXPECT_TRUE(term.TelnetLocalEcho());
  EXPECT_EQ(events, std::vector<std::string>{"local echo"});
}

// Without a connection, setters and calls do nothing: Location reads "" and SendText returns 0.
TEST(TelnetTerminalNoConnection, EveryOperationIsANoOp) {
  TelnetTerminal term(std::unique_ptr<TelnetConnection>{});
  term.SetHostName("localhost");
  term.SetLocation("X");
  EXPECT_EQ(term.Location(), "");
  term.Connect();
  term.Disconnect();
  term.RequestLocalEcho(true);
  EXPECT_EQ(term.SendText("abc"), 0);
  EXPECT_FALSE(term.TelnetLocalEcho());
  EXPECT_EQ(RowText(term, 0), "");  // Connect still cleared the screen
}

// A drag selects whole cells. The rectangle runs from the left/top edge of the press cell to the
// right edge of the release cell, and to 4 pixels below its bottom line. For example, (2,1)→(6,3)
// gives {cell_left(2), cell_top(1), cell_left(6)+cw, cell_top(3)+lh+4}. Pointer offsets inside a
// cell are dropped. A click, or a drag left of or above the start, selects nothing.
TEST_F(TelnetTerminalFakeTest, MouseDragSelectsWholeCells) {
  const int cw = term.CharWidth(), lh = term.LineHeight();
  auto cell_left = [&](int col) { return term.CharPos(col) + term.LeftMargin(); };
  auto cell_top = [&](int row) { return term.LinePos(row) + term.TopMargin(); };
  auto mouse = [](int x, int y) {
    ui::MouseEvent e;
    e.x = x;
    e.y = y;
    return e;
  };
  struct Case {
    const char* name;
    int from_col, from_row, to_col, to_row;
    bool moves;
    bool selects;
  };
  for (const Case& c :
       {Case{"click", 3, 1, 3, 1, false, false}, Case{"down and right", 2, 1, 6, 3, true, true},
        Case{"left of start", 6, 3, 2, 3, true, false},
        Case{"above start", 6, 3, 6, 1, true, false}}) {
    // Seeds an old selection so the test can show that MouseDown clears it.
    term.SetSelectRect({1, 1, 50, 50});  // an earlier selection
    const ui::MouseEvent down = mouse(cell_left(c.from_col) + 2, cell_top(c.from_row) + 3);
    const ui::MouseEvent to = mouse(cell_left(c.to_col) + 1, cell_top(c.to_row) + 1);
    term.MouseDown(down);
    EXPECT_EQ(term.SelectRect().top, -1) << c.name;
    if (c.moves) {
      // A move onto the press point draws nothing. Only leaving it draws the focus rectangle,
      // which Paint draws last and MouseUp removes.
      term.MouseMove(down);
      EXPECT_FALSE(term.FocusDrawn());
      term.MouseMove(to);
      EXPECT_TRUE(term.FocusDrawn());
      ui::RecordingCanvas canvas;
      term.Paint(canvas);
      ASSERT_EQ(canvas.ops.back().kind, ui::RecordingCanvas::Op::kFocus) << c.name;
      EXPECT_EQ(canvas.ops.back().rect, term.FocusRect());
    }
    term.MouseUp(to);
    EXPECT_FALSE(term.FocusDrawn());
    if (c.selects) {
      EXPECT_EQ(term.SelectRect(),
                (ui::Rect{cell_left(c.from_col), cell_top(c.from_row), cell_left(c.to_col) + cw,
                          cell_top(c.to_row) + lh + 4}))
          << c.name;
    } else {
      EXPECT_EQ(term.SelectRect().top, -1) << c.name;
    }
  }
  // Moves without a button held do nothing.
  term.MouseMove(mouse(10, 10));
  term.MouseMove(mouse(60, 40));
  EXPECT_FALSE(term.FocusDrawn());
}

// ---- Real sockets --------------------------------------------------------------------------

class TelnetTerminalLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_lookup_ = SetHostLookup([](const std::string&, in_addr_t&) {
      return kWsaHostNotFound;  // never a resolver
    });
    term.OnSessionConnected = [this](TelnetTerminal* t) {
      events.push_back("connected " + std::to_string(t->Error()));
    };
    term.OnSessionClosed = [this](TelnetTerminal* t) {
      events.push_back("closed " + std::to_string(t->Error()));
    };
    term.OnDataAvailable = [this](TelnetTerminal*, const char* b, std::int32_t& n) {
      data.append(b, static_cast<std::size_t>(n));
    };
    term.SetHostName("127.0.0.1");
    term.SetPort(listener.PortText());
  }
  void TearDown() override { SetHostLookup(previous_lookup_); }
  bool Has(const std::string& e) const {
    return std::find(events.begin(), events.end(), e) != events.end();
  }

  ui::PollLoop loop;
  ui::RecordingDialogs dialogs;
  ui::HeadlessPlatform platform;
  ui::Application app{loop, dialogs, platform};
  TelnetTerminal term{loop, "TelnetTerminal1"};
  Listener listener;
  std::vector<std::string> events;
  std::string data;
  HostLookup previous_lookup_;
};

// The peer sends a 3-byte request followed by "-". The terminal answers with 3 bytes, and the
// owner and the screen get only "-", on row 2 below the two status rows. SendText returns the
// count written, which is 6 here.
TEST_F(TelnetTerminalLoopbackTest, SessionWithAScriptedHost) {
  term.Connect();
  EXPECT_EQ(RowText(term, 0), "Connecting to '127.0.0.1'");
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(loop.RunUntil([&] { return Has("connected 0"); }));
  EXPECT_EQ(RowText(term, 1), "Connected");
  WriteAll(peer, "\xff\xfb\x01-");
  ASSERT_TRUE(loop.RunUntil([&] { return data == "-"; }));
  EXPECT_EQ(ReadSome(peer, 3), "\xff\xfd\x01");
  EXPECT_EQ(RowText(term, 2), "-");
  EXPECT_EQ(term.SendText("SMDR\r\n"), 6);
  EXPECT_EQ(ReadSome(peer, 6), "SMDR\r\n");
  ::close(peer);
  ASSERT_TRUE(loop.RunUntil([&] { return Has("closed 0"); }));
  EXPECT_EQ(RowText(term, 3), "*** Server has closed ***");
  EXPECT_EQ(events, (std::vector<std::string>{"connected 0", "closed 0"}));
}

// Keys typed during the attempt are dropped, not queued. After the connect and 100 ms more, the
// peer reads nothing and the rows are unchanged. A key typed after that arrives.
TEST_F(TelnetTerminalLoopbackTest, KeyTypedWhileConnectingLeavesTheAttemptAlone) {
  term.SetLocalEcho(true);
  term.Connect();
  ASSERT_EQ(term.Connection()->Socket()->State(), SocketState::wsConnecting);
  ui::KeyEvent key;
  key.ch = 'x';
  term.KeyPress(key);
  term.SendKeyBuffer("\x1b[A");
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(loop.RunUntil([&] { return Has("connected 0"); }));
  // The condition never holds, so the loop runs the full 100 ms, giving any queued key time to go
  // out.
  loop.RunUntil([] { return false; }, ui::Millis(100));
  EXPECT_EQ(events, (std::vector<std::string>{"connected 0"}));
  EXPECT_EQ(RowText(term, 0), "Connecting to '127.0.0.1'");
  EXPECT_EQ(RowText(term, 1), "Connected");
  EXPECT_EQ(ReadSome(peer, 1, 100), "") << "a key typed while connecting reached the host";
  // The session that came up takes keys.
  term.KeyPress(key);
  EXPECT_EQ(ReadSome(peer, 1), "x");
  ::close(peer);
}

TEST_F(TelnetTerminalLoopbackTest, HostThatAsksAndNeverReadsIsCutOffWithAReason) {
  term.SetRows(25);
  // A small window on the host's side, so the kernel holds little of what it never reads.
  const int small = 4096;
  // The buffer size is set on the listening socket before Accept, so the accepted peer takes the
  // same size.
  ASSERT_EQ(::setsockopt(listener.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  term.Connect();
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(loop.RunUntil([&] { return Has("connected 0"); }));
  // Small kernel buffers on our side too: the answers pile up in the socket's own buffer
  // soon, as they would on a real network.
  auto* socket = dynamic_cast<AsyncSocket*>(term.Connection()->Socket());
  ASSERT_NE(socket, nullptr);
  ASSERT_EQ(::setsockopt(socket->Handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  // Negotiation requests, each answered, and never a byte read back.
  std::thread host([peer] {
    std::string requests;
    for (int i = 0; i < 20000; ++i) requests += "\xff\xfd\x05";
    for (int sent = 0; sent < 64 << 20; sent += static_cast<int>(requests.size())) {
      if (::send(peer, requests.data(), requests.size(), MSG_NOSIGNAL) <= 0) break;
    }
  });
  // Waits up to 30 s for the close with 10055. shutdown makes a send blocked in the thread fail,
  // which ends its loop so join returns.
  const bool closed = loop.RunUntil([&] { return Has("closed 10055"); }, ui::Millis(30000));
  ::shutdown(peer, SHUT_RDWR);
  host.join();
  ::close(peer);
  // The assertion comes after the join: returning early with the thread still joinable would end
  // the process when the std::thread is destroyed.
  ASSERT_TRUE(closed);
  EXPECT_EQ(events, (std::vector<std::string>{"connected 0", "closed 10055"}));
  std::string screen;
  for (int row = 0; row < term.Rows(); ++row) screen += RowText(term, row) + "\n";
  // The reason and the close line must sit on consecutive rows, so the rows are joined with
  // newlines before searching.
  EXPECT_NE(screen.find("Connection ended: the host reads nothing of what is sent (4 MiB waiting)\n"
                        "*** Server has closed ***"),
            std::string::npos)
      << screen;
}

// With the listener stopped, the real connect is refused. The result matches the fake refusal:
// "connected 10061", "closed 0", two beeps.
TEST_F(TelnetTerminalLoopbackTest, RefusedPort) {
  listener.Stop();
  term.Connect();
  ASSERT_TRUE(loop.RunUntil([&] { return Has("closed 0"); }));
  EXPECT_EQ(events, (std::vector<std::string>{"connected 10061", "closed 0"}));
  EXPECT_EQ(RowText(term, 1), "Connection failed: Connection refused");
  EXPECT_EQ(RowText(term, 3), "*** Server has closed ***");
  EXPECT_EQ(platform.beeps, 2);
}

// The stub lookup makes Connect throw. The screen stays blank, and 50 ms of loop time bring no
// late events.
TEST_F(TelnetTerminalLoopbackTest, UnknownHostRaisesFromConnect) {
  term.SetHostName("pbx.invalid");
  EXPECT_THROW(term.Connect(), SocketError);
  EXPECT_EQ(RowText(term, 0), "");
  loop.RunUntil([] { return false; }, ui::Millis(50));
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace net
