// The telnet connection over a real socket: a scripted in-process peer, and the telnet
// server from Debian's inetutils-telnetd started for the test on a loopback connection.
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "net/telnet_connection.h"
#include "tests/net/loopback.h"
#include "ui/application.h"
#include "ui/dialogs.h"
#include "ui/poll_loop.h"

namespace net {
namespace {

class TelnetLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_lookup_ = SetHostLookup([](const std::string&, in_addr_t&) {
      return kWsaHostNotFound;  // never a resolver
    });
    conn.OnSessionConnected = [this](TelnetConnection*, std::uint16_t e) {
      events.push_back("connected " + std::to_string(e));
    };
    conn.OnSessionClosed = [this](TelnetConnection*, std::uint16_t e) {
      events.push_back("closed " + std::to_string(e));
    };
    conn.OnDataAvailable = [this](TelnetConnection*, const char* b, std::int32_t n) {
      data.append(b, static_cast<std::size_t>(n));
    };
    conn.OnDisplay = [this](TelnetConnection*, const std::string& s) {
      events.push_back("display " + s);
    };
    conn.OnTermType = [this](TelnetConnection*) { events.push_back("termtype"); };
    conn.SetHost("127.0.0.1");
    conn.SetPort(listener.PortText());
  }
  void TearDown() override { SetHostLookup(previous_lookup_); }
  bool Has(const std::string& e) const {
    return std::find(events.begin(), events.end(), e) != events.end();
  }

  ui::PollLoop loop;
  ui::RecordingDialogs dialogs;
  ui::HeadlessPlatform platform;
  ui::Application app{loop, dialogs, platform};
  TelnetConnection conn{loop};
  Listener listener;
  std::vector<std::string> events;
  std::string data;
  HostLookup previous_lookup_;
};

TEST_F(TelnetLoopbackTest, ScriptedPeerNegotiatesAndCloses) {
  conn.Connect();
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  WriteAll(peer,
           "\xff\xfd\x18"
           "hello\xff\xff");
  ASSERT_TRUE(loop.RunUntil([&] { return data == "hello\xff"; }));
  EXPECT_EQ(ReadSome(peer, 3), "\xff\xfb\x18");
  WriteAll(peer, "\xff\xfa\x18\x01\xff\xf0");
  ASSERT_TRUE(loop.RunUntil([&] { return Has("termtype"); }));
  EXPECT_EQ(ReadSome(peer, 11), std::string("\xff\xfa\x18\x00VT100\xff\xf0", 11));
  ::close(peer);
  ASSERT_TRUE(loop.RunUntil([&] { return Has("closed 0"); }));
  EXPECT_EQ(events,
            (std::vector<std::string>{"connected 0", "termtype",
                                      "display \r\n**** Remote has closed ****\r\n", "closed 0"}));
  EXPECT_EQ(conn.Socket()->State(), SocketState::wsClosed);
}

TEST_F(TelnetLoopbackTest, PeerResetIsReportedOnceAndClosesTheSocket) {
  conn.Connect();
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(loop.RunUntil([&] { return Has("connected 0"); }));
  const linger reset{1, 0};
  ASSERT_EQ(::setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  ::close(peer);
  ASSERT_TRUE(loop.RunUntil([&] { return Has("closed 10054"); }));
  loop.RunUntil([] { return false; }, ui::Millis(100));
  // The reset shows as an end of stream, then one close report with its code: closing the
  // socket from inside that report adds no second one.
  EXPECT_EQ(events,
            (std::vector<std::string>{"connected 0", "display \r\n**** Remote has closed ****\r\n",
                                      "closed 10054"}));
  EXPECT_EQ(conn.Socket()->State(), SocketState::wsClosed);
}

TEST_F(TelnetLoopbackTest, RealTelnetServerGivesItsLoginPrompt) {
  const char* telnetd = "/usr/sbin/telnetd";
  if (::access(telnetd, X_OK) != 0) {
    GTEST_SKIP() << telnetd << " is missing: install the Debian package inetutils-telnetd";
  }
  conn.Connect();
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  // telnetd is an inetd service: it speaks on the connection handed to it as stdin/stdout.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(peer, 0);
    ::dup2(peer, 1);
    ::dup2(peer, 2);
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    ::execl(telnetd, "telnetd", "-h", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(peer);
  const bool prompt =
      loop.RunUntil([&] { return data.find("login:") != std::string::npos; }, ui::Millis(15000));
  conn.Close();
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(prompt) << "data so far: " << data;
  EXPECT_TRUE(Has("connected 0"));
  EXPECT_TRUE(Has("termtype")) << "the server did not ask for the terminal type";
  for (const auto& e : events) EXPECT_EQ(e.rfind("display", 0), std::string::npos) << e;
}

TEST(TelnetSessionSocket, ConnectToASilentHostGivesUpAfter30Seconds) {
  ui::PollLoop loop(ui::PollLoop::ClockMode::kVirtual);
  DeafListener deaf;
  TelnetConnection conn(loop);
  std::vector<std::string> events;
  conn.OnSessionConnected = [&](TelnetConnection*, std::uint16_t e) {
    events.push_back("connected " + std::to_string(e));
  };
  conn.OnSessionClosed = [&](TelnetConnection*, std::uint16_t e) {
    events.push_back("closed " + std::to_string(e));
  };
  conn.SetHost("127.0.0.1");
  conn.SetPort(deaf.PortText());
  conn.Connect();
  loop.AdvanceBy(ui::Millis(29900));
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(conn.Socket()->State(), SocketState::wsConnecting);
  loop.AdvanceBy(ui::Millis(200));
  EXPECT_EQ(events, (std::vector<std::string>{"connected 10060", "closed 0"}));
  EXPECT_EQ(conn.Socket()->State(), SocketState::wsClosed);
  // A new attempt gets its own full time; the old timer is gone.
  events.clear();
  conn.Connect();
  loop.AdvanceBy(ui::Millis(29900));
  EXPECT_TRUE(events.empty());
  loop.AdvanceBy(ui::Millis(200));
  EXPECT_EQ(events, (std::vector<std::string>{"connected 10060", "closed 0"}));
}

// What the session socket asks of the kernel so that a dead peer is noticed: keep-alive
// probes after a minute of silence and a time-out on unacknowledged data. The options are
// read back from the socket; the kernel's probing itself takes minutes and is not waited
// for here.
TEST_F(TelnetLoopbackTest, SessionSocketAsksTheKernelToProbeASilentPeer) {
  conn.Connect();
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(loop.RunUntil([&] { return Has("connected 0"); }));
  const int fd = dynamic_cast<AsyncSocket*>(conn.Socket())->Handle();
  auto option = [fd](int level, int name) {
    int value = -1;
    socklen_t len = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0);
    return value;
  };
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  const int idle = option(IPPROTO_TCP, TCP_KEEPIDLE);
  const int interval = option(IPPROTO_TCP, TCP_KEEPINTVL);
  const int probes = option(IPPROTO_TCP, TCP_KEEPCNT);
  EXPECT_EQ(idle, 60);
  EXPECT_EQ(interval, 10);
  EXPECT_EQ(probes, 5);
  EXPECT_LE(idle + interval * probes, 120) << "an idle dead peer is noticed after 2 minutes";
  EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT), 30000);
  ::close(peer);
}

}  // namespace
}  // namespace net
