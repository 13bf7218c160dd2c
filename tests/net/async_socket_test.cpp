/*
 * Drives AsyncSocket against a real loopback listener, with every event handler writing a line to
 * `log`, so each test can compare the exact order of state changes and of connect, read and close
 * reports. The fixture's ui::PollLoop is what runs the socket. Tests call loop.RunUntil with a
 * condition and a time limit so that posted reports and readiness notifications get delivered.
 * Host name lookups go through a replaced hook that records each name and fails, so the resolve
 * tests see which names reached it. The loop's wakeup counts show whether an idle or closed socket
 * still keeps the loop busy, and the last test checks the library start-up in a separate process.
 */
#include "net/async_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/net/loopback.h"
#include "ui/application.h"
#include "ui/dialogs.h"
#include "ui/poll_loop.h"

namespace net {
namespace {

// Turns a state into the short word used in log lines such as "state closed>opened"; any state not
// listed prints as "other".
const char* StateName(SocketState s) {
  switch (s) {
    case SocketState::wsOpened:
      return "opened";
    case SocketState::wsConnecting:
      return "connecting";
    case SocketState::wsConnected:
      return "connected";
    case SocketState::wsClosed:
      return "closed";
    default:
      return "other";
  }
}

class AsyncSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No test may reach a resolver: every name lookup fails here unless a test says
    // otherwise.
    previous_lookup_ = SetHostLookup([this](const std::string& name, in_addr_t&) {
      looked_up.push_back(name);
      return kWsaHostNotFound;
    });
    // Every handler appends one entry, so the expected logs below list state changes and reports
    // in the order the socket raised them.
    socket.OnChangeState = [this](AsyncSocket*, SocketState o, SocketState n) {
      log.push_back(std::string("state ") + StateName(o) + ">" + StateName(n));
    };
    socket.OnSessionConnected = [this](ClientSocket* s, std::uint16_t e) {
      EXPECT_EQ(s, &socket);
      log.push_back("connected " + std::to_string(e));
    };
    socket.OnSessionClosed = [this](ClientSocket*, std::uint16_t e) {
      log.push_back("closed " + std::to_string(e));
    };
    // Reads at most read_size bytes per report, never more than buf holds. Tests lower read_size
    // to force several reports for one burst of data. A negative result is not logged.
    socket.OnDataAvailable = [this](ClientSocket*, std::uint16_t) {
      char buf[4096];
      const std::int32_t n = socket.Receive(buf, read_size);
      if (n >= 0) {
        received.append(buf, static_cast<std::size_t>(n));
        log.push_back("read " + std::to_string(n));
      }
    };
  }
  // Restores the hook saved in SetUp, also after a test has installed its own lookup, so later
  // tests get the previous one back.
  void TearDown() override {
    SetHostLookup(previous_lookup_);
    if (peer >= 0) ::close(peer);
  }

  // Connects to the listener and accepts the peer side.
  void ConnectPeer() {
    socket.SetAddr("127.0.0.1");
    socket.SetPort(listener.PortText());
    socket.Connect();
    peer = listener.Accept();
    ASSERT_GE(peer, 0);
    // Connect only starts the handshake and the connected state arrives through the loop, so the
    // loop must run here. Clearing the log afterwards leaves each test only the entries its own
    // steps cause.
    ASSERT_TRUE(loop.RunUntil([&] { return socket.State() == SocketState::wsConnected; }));
    log.clear();
  }
  bool Has(const std::string& entry) const {
    return std::find(log.begin(), log.end(), entry) != log.end();
  }

  // Declared before socket, which is built on it. Members are destroyed in reverse order, so the
  // socket goes before the loop it uses.
  ui::PollLoop loop;
  ui::RecordingDialogs dialogs;
  ui::HeadlessPlatform platform;
  ui::Application app{loop, dialogs, platform};
  AsyncSocket socket{loop};
  Listener listener;
  int peer = -1;
  int read_size = 4096;
  std::vector<std::string> log;
  std::vector<std::string> looked_up;
  std::string received;
  HostLookup previous_lookup_;
};

TEST_F(AsyncSocketTest, ConnectGoesThroughItsStatesAndLocksTheAddress) {
  // SetAddr trims surrounding spaces, as Addr shows.
  socket.SetAddr(" 127.0.0.1 ");
  EXPECT_EQ(socket.Addr(), "127.0.0.1");
  socket.SetPort(listener.PortText());
  socket.Connect();
  EXPECT_EQ(socket.State(), SocketState::wsConnecting);
  // Addr is locked once the socket has left the closed state; changing it then raises SocketError
  // with this text.
  try {
    socket.SetAddr("127.0.0.2");
    ADD_FAILURE() << "Addr changed while connecting";
  } catch (const SocketError& e) {
    EXPECT_STREQ(e.what(), "Cannot change Addr if not closed");
  }
  peer = listener.Accept();
  ASSERT_TRUE(loop.RunUntil([&] { return Has("connected 0"); }));
  EXPECT_EQ(log, (std::vector<std::string>{"state closed>opened", "state opened>connecting",
                                           "state connecting>connected", "connected 0"}));
  // A dotted address is converted directly, so the replaced lookup never sees it.
  EXPECT_TRUE(looked_up.empty());
  EXPECT_THROW(socket.Connect(), SocketError);  // in use
}

TEST_F(AsyncSocketTest, RefusedConnectReportsTheCodeThenCloses) {
  const std::string port = listener.PortText();
  listener.Stop();
  socket.SetAddr("127.0.0.1");
  socket.SetPort(port);
  socket.Connect();
  ASSERT_TRUE(loop.RunUntil([&] { return Has("closed 0"); }));
  // A refused connect still passes through the connected state. The refusal comes as code 10061 to
  // OnSessionConnected, then a close reported with 0, and the handle ends as -1.
  EXPECT_EQ(log, (std::vector<std::string>{"state closed>opened", "state opened>connecting",
                                           "state connecting>connected", "connected 10061",
                                           "state connected>closed", "closed 0"}));
  EXPECT_EQ(socket.State(), SocketState::wsClosed);
  EXPECT_EQ(socket.Handle(), -1);
}

TEST_F(AsyncSocketTest, CloseReportsOnceAndALaterPeerCloseNothing) {
  ConnectPeer();
  socket.Close();
  EXPECT_EQ(log, (std::vector<std::string>{"state connected>closed", "closed 0"}));
  // The per-session fields are reset: Addr and Port must be given again.
  EXPECT_EQ(socket.Addr(), "");
  // With the cleared fields, Connect raises SocketError at once.
  EXPECT_THROW(socket.Connect(), SocketError);
  WriteAll(peer, "late");
  ::close(peer);
  peer = -1;
  // Gives the loop 100 ms with a condition that never holds, so any report for the late data or
  // the peer's close would have reached the log by then.
  loop.RunUntil([] { return false; }, ui::Millis(100));
  EXPECT_EQ(log.size(), 2u);
}

TEST_F(AsyncSocketTest, SendTakesEverythingAtOnceAndReportsDataSent) {
  ConnectPeer();
  int sent_events = 0;
  socket.OnDataSent = [&](AsyncSocket*, std::uint16_t e) {
    EXPECT_EQ(e, 0);
    ++sent_events;
  };
  std::string data(5000, '\0');
  // A byte pattern (i * 7, wrapping) makes a misplaced or dropped chunk show as a mismatch on the
  // peer side.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  EXPECT_EQ(socket.Send(data.data(), 5000), 5000);
  EXPECT_EQ(sent_events, 0);  // the report is posted, never fired inside Send
  EXPECT_EQ(ReadSome(peer, 5000), data);
  // Only running the loop delivers the posted OnDataSent, once for the whole 5000 bytes; an empty
  // send then returns 0.
  ASSERT_TRUE(loop.RunUntil([&] { return sent_events == 1; }));
  EXPECT_EQ(socket.Send("", 0), 0);
}

TEST_F(AsyncSocketTest, SendToAPeerThatDoesNotReadBuffersWithoutBlocking) {
  ConnectPeer();
  int sent_events = 0;
  socket.OnDataSent = [&](AsyncSocket*, std::uint16_t) { ++sent_events; };
  // More than loopback's kernel buffers take at once, and no more than may wait.
  const std::string data(4 << 20, 'z');
  EXPECT_EQ(socket.Send(data.data(), static_cast<std::int32_t>(data.size())),
            static_cast<std::int32_t>(data.size()));
  EXPECT_GT(socket.BufferedByteCount(), 0);
  EXPECT_FALSE(socket.AllSent());
  // The peer drains while the loop writes the rest as writability allows.
  std::size_t got = 0;
  char buf[65536];
  // Alternates 1 ms loop slices, in which the socket writes what the kernel accepts, with
  // non-blocking drains of the peer. The idle counter gives up after 2000 slices in a row that
  // brought nothing.
  for (int idle = 0; got < data.size() && idle < 2000;) {
    loop.RunUntil([] { return false; }, ui::Millis(1));
    ssize_t n;
    bool any = false;
    while ((n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
      got += static_cast<std::size_t>(n);
      any = true;
    }
    idle = any ? 0 : idle + 1;
  }
  EXPECT_EQ(got, data.size());
  ASSERT_TRUE(loop.RunUntil([&] { return sent_events > 0; }));
  EXPECT_EQ(socket.BufferedByteCount(), 0);
}

TEST_F(AsyncSocketTest, PeerThatReadsNothingEndsTheSessionPastTheSendLimit) {
  ConnectPeer();
  const std::string block(1 << 20, 'w');
  std::int32_t result = 0;
  int blocks = 0;
  // Keeps sending 1 MiB blocks to a peer that never reads, until Send refuses. The buffered amount
  // must stay within kDefaultSendLimit after every accepted block, and 64 blocks bound the loop.
  while (blocks < 64 && (result = socket.Send(block.data(), 1 << 20)) > 0) {
    ++blocks;
    EXPECT_LE(socket.BufferedByteCount(), AsyncSocket::kDefaultSendLimit);
  }
  ASSERT_EQ(result, -1) << "64 MiB waited to be sent";
  EXPECT_EQ(socket.LastError(), kWsaENoBufs);
  // Once the limit is passed, the unsent data is dropped and Send keeps returning -1, with
  // kWsaENoBufs as LastError.
  EXPECT_EQ(socket.BufferedByteCount(), 0) << "what the peer never took is still kept";
  EXPECT_EQ(socket.Send("x", 1), -1) << "a later send is refused too";
  // The close with code 10055 is not raised inside Send; it arrives only when the loop runs.
  EXPECT_FALSE(Has("closed 10055")) << "closed under the sender's feet";
  ASSERT_TRUE(loop.RunUntil([&] { return Has("closed 10055"); }));
  EXPECT_EQ(socket.State(), SocketState::wsClosed);
  // The peer sees the end.
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(peer, buf, sizeof buf, 0)) > 0) {
  }
  EXPECT_LE(n, 0);
}

TEST_F(AsyncSocketTest, SendWhileClosedRaisesNotConnected) {
  try {
    socket.Send("x", 1);
    ADD_FAILURE() << "no error";
  } catch (const SocketError& e) {
    // Without an OnError handler, a send on a closed socket raises SocketError carrying code 10057
    // and records it as LastError.
    EXPECT_STREQ(e.what(), "Socket is not connected (#10057 in Send)");
    EXPECT_EQ(e.Code(), 10057);
  }
  EXPECT_EQ(socket.LastError(), 10057);
  int errors = 0;
  socket.OnError = [&](AsyncSocket*) { ++errors; };
  // With OnError set, the same failure calls the handler once and Send returns -1 instead of
  // raising.
  EXPECT_EQ(socket.Send("x", 1), -1);
  EXPECT_EQ(errors, 1);
}

TEST_F(AsyncSocketTest, BurstGivesSeveralDataEventsInOneNotification) {
  ConnectPeer();
  read_size = 1000;
  std::vector<std::uint64_t> wakeups;
  auto read = socket.OnDataAvailable;
  socket.OnDataAvailable = [&](ClientSocket* s, std::uint16_t e) {
    wakeups.push_back(loop.Wakeups());
    read(s, e);
  };
  WriteAll(peer, std::string(10000, 'b'));
  ASSERT_TRUE(loop.RunUntil([&] { return received.size() == 10000; }));
  // Reading 10000 bytes 1000 at a time takes at least ten reports. All of them must carry the same
  // wakeup count, that is, come from one loop notification.
  ASSERT_GE(wakeups.size(), 10u);
  EXPECT_EQ(wakeups.front(), wakeups.back()) << "the events came from several notifications";
}

TEST_F(AsyncSocketTest, FloodLetsTheLoopRunBetweenNotifications) {
  ConnectPeer();
  // All of it waits before the first read: the peer's send queue takes what our receive
  // queue cannot, and refills it as fast as it is read.
  const int big = 16 << 20;
  // The peer's enlarged send buffer lets WriteAll hand over all 4 MiB before anything is read.
  ASSERT_EQ(::setsockopt(peer, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big), 0);
  const std::string data(4 << 20, 'f');
  WriteAll(peer, data);
  read_size = 2048;
  // SIZE_MAX stays if the posted task never runs, which also fails the check below.
  std::size_t got_when_posted_ran = SIZE_MAX;  // not run at all
  bool posted = false;
  auto read = socket.OnDataAvailable;
  socket.OnDataAvailable = [&](ClientSocket* s, std::uint16_t e) {
    if (!posted) {
      posted = true;
      loop.Post([&] { got_when_posted_ran = received.size(); });
    }
    read(s, e);
  };
  ASSERT_TRUE(loop.RunUntil([&] { return received.size() == data.size(); }, ui::Millis(20000)));
  // The task posted at the first report must run before an eighth of the data (512 KiB, that is
  // 256 reads of 2048 bytes) has been read, so the socket returns to the loop between
  // notifications.
  EXPECT_LT(got_when_posted_ran, data.size() / 8)
      << "one notification read on and on while the loop waited";
}

TEST_F(AsyncSocketTest, ReadIsReArmedOnlyByReceive) {
  ConnectPeer();
  int calls = 0;
  socket.OnDataAvailable = [&](ClientSocket*, std::uint16_t) { ++calls; };
  WriteAll(peer, "abc");
  loop.RunUntil([] { return false; }, ui::Millis(100));
  // A handler that does not read gets one report, not one per loop turn.
  EXPECT_EQ(calls, 1) << "a handler that reads nothing was called again and again";
  char buf[8];
  EXPECT_EQ(socket.Receive(buf, 1), 1);  // re-arms: the two bytes left are reported again
  loop.RunUntil([&] { return calls == 2; }, ui::Millis(1000));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(socket.ReadCount(), 1);
}

TEST_F(AsyncSocketTest, PeerCloseDrainsTheDataThenReportsOnce) {
  ConnectPeer();
  WriteAll(peer, "hello");
  ::close(peer);
  peer = -1;
  ASSERT_TRUE(loop.RunUntil([&] { return Has("closed 0"); }));
  EXPECT_EQ(received, "hello");
  // On a peer close, the remaining data is read first. The final zero-byte read and the close
  // report come before the state change, the reverse of the order Close gives.
  EXPECT_EQ(log,
            (std::vector<std::string>{"read 5", "read 0", "closed 0", "state connected>closed"}));
  EXPECT_EQ(socket.State(), SocketState::wsClosed);
  // Nothing is watched any more: the loop sleeps.
  const std::uint64_t before = loop.Wakeups();
  loop.AddTimer(ui::Millis(100), false, [&] { loop.Quit(); });
  loop.Run();
  // A 100 ms timer may cost a few wakeups; more would mean the closed socket's descriptor is still
  // watched.
  EXPECT_LE(loop.Wakeups() - before, 3u);
}

TEST_F(AsyncSocketTest, PeerResetIsAClosedReportNotACrash) {
  ConnectPeer();
  // Linger on with a zero timeout makes close send a reset instead of a normal end, which the
  // socket reports as a close with 10054.
  linger hard{1, 0};
  ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(peer);  // RST
  peer = -1;
  ASSERT_TRUE(loop.RunUntil([&] { return socket.State() == SocketState::wsClosed; }));
  EXPECT_TRUE(Has("closed 10054")) << ::testing::PrintToString(log);
  // Sending into the dead connection raises or reports, but never kills the process.
  EXPECT_THROW(socket.Send("x", 1), SocketError);
}

TEST_F(AsyncSocketTest, IdleConnectedSocketLetsTheLoopSleep) {
  ConnectPeer();
  const std::uint64_t before = loop.Wakeups();
  loop.AddTimer(ui::Millis(300), false, [&] { loop.Quit(); });
  loop.Run();
  EXPECT_LE(loop.Wakeups() - before, 3u);
  EXPECT_TRUE(log.empty());
}

TEST_F(AsyncSocketTest, ExceptionInAConnectHandlerAbortsTheSocket) {
  // The socket catches the exception thrown here and hands it to OnBgException with can_close set,
  // and after that the socket is closed.
  socket.OnSessionConnected = [](ClientSocket*, std::uint16_t) {
    throw std::runtime_error("handler failed");
  };
  std::string reported;
  socket.OnBgException = [&](AsyncSocket*, std::exception_ptr e, bool& can_close) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      reported = x.what();
    }
    EXPECT_TRUE(can_close);
  };
  socket.SetAddr("127.0.0.1");
  socket.SetPort(listener.PortText());
  socket.Connect();
  peer = listener.Accept();
  ASSERT_TRUE(loop.RunUntil([&] { return !reported.empty(); }));
  EXPECT_EQ(reported, "handler failed");
  EXPECT_EQ(socket.State(), SocketState::wsClosed);
}

TEST_F(AsyncSocketTest, UnknownHostFailsConnectAtOnce) {
  socket.SetAddr("nosuch.invalid");
  socket.SetPort("23");
  try {
    socket.Connect();
    ADD_FAILURE() << "no error";
  } catch (const SocketError& e) {
    EXPECT_STREQ(e.what(),
                 "Winsock Resolve Host: Cannot convert host address 'nosuch.invalid' - Host "
                 "not found (#11001)");
  }
  // Connect resolves a name synchronously through the hook, once. On failure it raises before any
  // state change, so the log stays empty.
  EXPECT_EQ(looked_up, (std::vector<std::string>{"nosuch.invalid"}));
  EXPECT_EQ(socket.State(), SocketState::wsClosed);
  EXPECT_TRUE(log.empty());
}

TEST_F(AsyncSocketTest, ConnectPreconditions) {
  const struct {
    const char* addr;
    const char* port;
    const char* text;
  } cases[] = {
      {"127.0.0.1", "", "Connect: No Port Specified"},
      {"  ", "23", "Connect: No IP Address Specified"},
  };
  for (const auto& c : cases) {
    AsyncSocket s(loop);
    s.SetAddr(c.addr);
    s.SetPort(c.port);
    try {
      s.Connect();
      ADD_FAILURE() << c.text;
    } catch (const SocketError& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  // With Addr and Port valid, an empty protocol alone makes Connect fail.
  AsyncSocket s(loop);
  s.SetAddr("127.0.0.1");
  s.SetPort("23");
  s.SetProto("");
  EXPECT_THROW(s.Connect(), SocketError);
}

TEST_F(AsyncSocketTest, ResolveFunctions) {
  const struct {
    const char* text;
    bool dotted;
  } dotted[] = {
      {"192.168.0.10", true},
      {" 192.168.0.10 ", true},
      {"255.255.255.255", true},
      {"192.168.0.256", false},
      {"1.2.3", false},
      {".1.2.3", false},
      {"1.2.3.4.", false},
      {"1..2.3", false},
      {"1.2.3.4.5", false},
      {"1.2.3.4x", false},
      {"", false},
      {"300.1.1.1", false},
  };
  for (const auto& c : dotted) EXPECT_EQ(IsDottedAddress(c.text), c.dotted) << c.text;

  // ResolveHost returns the address in network byte order, hence ntohl, and ignores spaces around
  // a dotted address.
  EXPECT_EQ(ntohl(ResolveHost(" 192.168.0.10 ")), 0xC0A8000Au);
  EXPECT_EQ(ResolveHost("255.255.255.255"), 0xFFFFFFFFu);
  EXPECT_EQ(ntohl(ResolveHost("010.0.0.1")), 0x0A000001u);  // decimal, not octal
  EXPECT_THROW(ResolveHost("192.168.0.256"), SocketError);  // not dotted: a name lookup
  EXPECT_EQ(looked_up, (std::vector<std::string>{"192.168.0.256"}));
  // An empty name is rejected with its own message before any lookup, as looked_up above still
  // holds only one name.
  try {
    ResolveHost("");
    ADD_FAILURE();
  } catch (const SocketError& e) {
    EXPECT_STREQ(e.what(), "Winsock Resolve Host: '' Invalid Hostname.");
  }
  SetHostLookup([](const std::string&, in_addr_t& a) {
    a = htonl(0x7F000001);
    return 0;
  });
  EXPECT_EQ(ntohl(ResolveHost("localhost")), 0x7F000001u);

  // ResolvePort takes a number or a service name, and rejects out-of-range numbers such as 70000,
  // empty text and unknown services.
  EXPECT_EQ(ResolvePort("2300", "tcp"), 2300);
  EXPECT_EQ(ResolvePort("telnet", "tcp"), 23);  // the local services database
  EXPECT_THROW(ResolvePort("70000", "tcp"), SocketError);
  EXPECT_THROW(ResolvePort("", "tcp"), SocketError);
  EXPECT_THROW(ResolvePort("no-such-service-here", "tcp"), SocketError);
  EXPECT_EQ(ResolveProto("tcp"), 6);
  // Protocol names are matched without regard to case or surrounding spaces, and a number is taken
  // as it is.
  EXPECT_EQ(ResolveProto(" UDP "), 17);
  EXPECT_EQ(ResolveProto("raw"), 255);
  EXPECT_EQ(ResolveProto("6"), 6);
  EXPECT_THROW(ResolveProto(""), SocketError);
}

// The start-up query readies the socket layer: from then on a write to a connection whose
// peer has gone fails with EPIPE instead of ending the program. Checked in a fresh process
// (the threadsafe style starts one), where nothing has set SIGPIPE aside yet.
TEST(SocketLibraryTest, StartUpQueryKeepsAWriteToAGonePeerFromEndingTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Inside the child, code 2 means no socket pair could be made and code 3 that the write did not
  // fail with EPIPE; only code 0 passes.
  EXPECT_EXIT(
      {
        std::signal(SIGPIPE, SIG_DFL);
        GetSocketLibraryInfo();
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) std::_Exit(2);
        close(ends[1]);
        const bool refused = write(ends[0], "x", 1) < 0 && errno == EPIPE;
        std::_Exit(refused ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace net
