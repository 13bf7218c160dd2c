/*
 * Drives TelnetConnection over the FakeSocket and compares a transcript of sends and events with
 * expected lists. Each test builds a fresh Rig and delivers received blocks one notification at a
 * time. It then checks the order in which answers, events and data come out. This covers commands
 * split across blocks, handlers that throw, a session restart mid-command, memory use under an
 * unending subnegotiation, and the output path.
 */
#include "net/telnet_connection.h"

#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/net/fake_socket.h"

namespace net {
namespace {

// Renders bytes as upper-case hex pairs separated by spaces: byte 0xFB gives 'F' from 0xFB >> 4 =
// 15 and 'B' from 0xFB & 15 = 11; an empty input gives an empty string.
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A connection over a fake socket whose events and sends land in one transcript, in the
// order they happen.
struct Rig {
  Rig() {
    auto socket = std::make_unique<FakeSocket>();
    fake = socket.get();
    // Sends are logged from the fake's on_sent hook into the same vector as the connection's
    // events, so their relative order can be compared.
    fake->on_sent = [this](const std::string& bytes) { log.push_back("send " + Hex(bytes)); };
    conn = std::make_unique<TelnetConnection>(std::move(socket));
    conn->OnDataAvailable = [this](TelnetConnection* sender, const char* buffer, std::int32_t len) {
      EXPECT_EQ(sender, conn.get());
      // The connection must hand out a buffer with a NUL just past the data; reading buffer[len]
      // relies on that.
      EXPECT_EQ(buffer[len], '\0') << "no NUL after the data";
      log.push_back("data " + Hex(std::string(buffer, static_cast<std::size_t>(len))));
    };
    conn->OnLocalEcho = [this](TelnetConnection*) {
      log.push_back(conn->LocalEcho() ? "echo local" : "echo remote");
    };
    conn->OnSendLoc = [this](TelnetConnection*) { log.push_back("sendloc"); };
    conn->OnTermType = [this](TelnetConnection*) { log.push_back("termtype"); };
    conn->OnEndOfRecord = [this](TelnetConnection*) { log.push_back("eor"); };
    conn->OnDisplay = [this](TelnetConnection*, const std::string& s) {
      log.push_back("display " + s);
    };
    conn->OnSessionClosed = [this](TelnetConnection*, std::uint16_t e) {
      log.push_back("closed " + std::to_string(e));
    };
  }

  FakeSocket* fake;
  std::unique_ptr<TelnetConnection> conn;
  std::vector<std::string> log;
};

TEST(TelnetParser, GoldenTranscripts) {
  const struct Case {
    const char* name;
    std::vector<std::string> blocks;
    std::vector<std::string> expected;
  } cases[] = {
      {"IAC IAC is one data byte 255", {"\xff\xff"}, {"data FF"}},
      {"IAC NOP is dropped", {"\xff\xf1"}, {}},
      {"other commands are dropped", {"a\xff\xf3\xff\xf9\xff\xf0z"}, {"data 61 7A"}},
      {"bytes 240-254 and NUL are data", {std::string("\x00\xf0\xfe", 3)}, {"data 00 F0 FE"}},
      {"WILL BINARY", {std::string("\xff\xfb\x00", 3)}, {"send FF FD 00"}},
      {"DO BINARY has no row", {std::string("\xff\xfd\x00", 3)}, {}},
      {"WILL ECHO", {"\xff\xfb\x01"}, {"send FF FD 01", "echo remote"}},
      {"WONT ECHO", {"\xff\xfc\x01"}, {"echo local"}},
      {"DO ECHO", {"\xff\xfd\x01"}, {"echo remote"}},
      {"DONT ECHO after WONT", {"\xff\xfc\x01\xff\xfe\x01"}, {"echo local", "echo local"}},
      {"WILL SGA", {"\xff\xfb\x03"}, {"send FF FD 03"}},
      {"DO SEND-LOCATION",
       {"\xff\xfd\x17"},
       {"send FF FB 17", "sendloc", "send FF FA 17 44 52 41 56 49 4B FF F0"}},
      {"DO TERMINAL-TYPE then SEND",
       {"\xff\xfd\x18", "\xff\xfa\x18\x01\xff\xf0"},
       {"send FF FB 18", "termtype", "send FF FA 18 00 56 54 31 30 30 FF F0"}},
      {"WILL TERMINAL-TYPE has no row", {"\xff\xfb\x18"}, {}},
      {"DO END-OF-RECORD", {"\xff\xfd\x19"}, {"send FF FB 19"}},
      {"unknown option refused for every verb",
       {"\xff\xfb\x05\xff\xfd\x05\xff\xfe\x05\xff\xfc\x05"},
       {"send FF FE 05", "send FF FC 05", "send FF FC 05", "send FF FC 05"}},
      {"IAC SB IAC SE is ignored", {"\xff\xfa\xff\xf0"}, {}},
      {"IAC SB SE is ignored", {"\xff\xfa\xf0x"}, {"data 78"}},
      {"SE alone ends a subnegotiation",
       {"\xff\xfa\x18\x01\xf0"},
       {"termtype", "send FF FA 18 00 56 54 31 30 30 FF F0"}},
      {"other subnegotiations are ignored",
       {std::string("\xff\xfa\x18\x00xy\xff\xf0z", 9)},
       {"data 7A"}},
      {"IAC inside a subnegotiation is kept", {"\xff\xfa\xff\xff\xf0q"}, {"data 71"}},
      {"command split across blocks", {"\xff", "\xfb\x01"}, {"send FF FD 01", "echo remote"}},
      {"verb split from its option", {"\xff\xfb", "\x01"}, {"send FF FD 01", "echo remote"}},
      {"subnegotiation split across blocks",
       {"\xff\xfa\x18", "\x01\xff", "\xf0"},
       {"termtype", "send FF FA 18 00 56 54 31 30 30 FF F0"}},
      {"events come before the data of their block",
       {"AB\xff\xfb\x01"
        "CD"},
       {"send FF FD 01", "echo remote", "data 41 42 43 44"}},
      {"IAC EOR", {"x\xff\xefy"}, {"eor", "data 78 79"}},
  };
  for (const Case& c : cases) {
    Rig rig;
    // Every case gets a fresh Rig, and each block is a separate Deliver, so the cases with several
    // blocks test the parser state kept between notifications.
    for (const auto& b : c.blocks) rig.fake->Deliver(b);
    EXPECT_EQ(rig.log, c.expected) << c.name;
  }
}

TEST(TelnetParser, NewSessionStartsWithACleanParser) {
  // However the last session ended, the next one's records arrive whole.
  const struct Case {
    const char* name;
    std::string tail;
  } cases[] = {
      {"inside IAC SB", "rec\xff\xfa"},
      {"inside a subnegotiation with bytes", "\xff\xfa\x18\x01\xff"},
      {"after a lone IAC", "rec\xff"},
      {"after IAC WILL", "\xff\xfb"},
  };
  const std::string record = "06/11/13 08:00     167 0012 0053007042\r\n";
  for (const Case& c : cases) {
    Rig rig;
    // The tail leaves the parser in the middle of a command or subnegotiation.
    rig.fake->Deliver(c.tail);
    rig.fake->state = SocketState::wsClosed;  // the peer went away
    rig.conn->SetHost("127.0.0.1");
    rig.conn->Connect();
    // Connect leaves the fake in wsConnecting; this restores the connected state it started in
    // before the new session's data arrives.
    rig.fake->state = SocketState::wsConnected;
    rig.log.clear();
    rig.fake->Deliver(record);
    // The record must come out as one data event, with none of its bytes taken as the rest of the
    // old session's command.
    EXPECT_EQ(rig.log, (std::vector<std::string>{"data " + Hex(record)})) << c.name;
  }
}

TEST(TelnetParser, ReadOutcomesThatAreNotData) {
  Rig rig;
  // A result of 0 is an end of stream and shows the remote-closed text, -1 with 10054 shows that
  // code, and -1 with would-block shows nothing at all.
  rig.fake->reads.push_back({"", 0});
  rig.fake->Notify();
  rig.fake->reads.push_back({"", -1, 10054});
  rig.fake->Notify();
  rig.fake->reads.push_back({"", -1, kWsaEWouldBlock});
  rig.fake->Notify();
  EXPECT_EQ(rig.log, (std::vector<std::string>{"display \r\n**** Remote has closed ****\r\n",
                                               "display \r\n**** ERROR: 10054 ****\r\n"}));
}

TEST(TelnetParser, EventExceptionStopsTheBlockAndKeepsStoredData) {
  Rig rig;
  rig.conn->OnLocalEcho = [](TelnetConnection*) { throw std::runtime_error("handler"); };
  // The answer goes out before the event; the rest of the block (C D) is not parsed.
  rig.fake->Deliver(
      "AB\xff\xfb\x01"
      "CD");
  EXPECT_EQ(rig.log, (std::vector<std::string>{"send FF FD 01"}));
  rig.log.clear();
  // A B wait in the buffer; with a full block behind them the buffer fills at 2049 bytes
  // and is delivered at once, the last byte follows at the end of the block.
  rig.fake->Deliver(std::string(2048, 'x'));
  // The 2 stored bytes plus the first 2047 of the new block make 2049 and fill the buffer; the
  // last of the 2048 bytes comes in a second data event.
  ASSERT_EQ(rig.log.size(), 2u);
  EXPECT_EQ(rig.log[0].substr(0, 16), "data 41 42 78 78");
  // A data line is the 5-character prefix plus 3 characters per byte, minus the last space: 5 +
  // 2049 * 3 - 1 = 6151.
  EXPECT_EQ(rig.log[0].size(), 5 + 2049 * 3 - 1);
  EXPECT_EQ(rig.log[1], "data 78");
}

TEST(TelnetParser, DataHandlerExceptionIsSwallowed) {
  Rig rig;
  int calls = 0;
  rig.conn->OnDataAvailable = [&](TelnetConnection*, const char*, std::int32_t) {
    ++calls;
    throw std::runtime_error("handler");
  };
  rig.fake->Deliver("one");
  rig.fake->Deliver("\xff\xfb\x03two");
  // Both blocks reach the handler although it throws each time, and the WILL SGA answer in the
  // second block still goes out ahead of its data.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(rig.log, (std::vector<std::string>{"send FF FD 03"}));
}

TEST(TelnetParser, LocationAndTermTypeAreReadWhenAnswering) {
  Rig rig;
  rig.conn->SetTermType("ANSI");
  // The location set from inside OnSendLoc is the one sent in the reply, and the type set
  // beforehand replaces the default in the terminal-type answer; no sendloc line is logged because
  // this handler replaces the Rig's.
  rig.conn->OnSendLoc = [&](TelnetConnection* c) { c->SetLocation("HQ"); };
  rig.fake->Deliver("\xff\xfd\x17\xff\xfa\x18\x01\xff\xf0");
  EXPECT_EQ(rig.log, (std::vector<std::string>{"send FF FB 17", "send FF FA 17 48 51 FF F0",
                                               "termtype", "send FF FA 18 00 41 4E 53 49 FF F0"}));
}

long ResidentKb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  // The second field of statm counts resident pages; with 4096-byte pages each page is 4 KB.
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

TEST(TelnetParser, EndlessSubnegotiationStaysBounded) {
  Rig rig;
  const long before = ResidentKb();
  rig.fake->Deliver("\xff\xfa\x18\x01");
  const std::string junk(2048, 'j');
  // 32 * 512 blocks of 2048 bytes make 32 MiB; DeliverView queues no copy of each block, so the
  // test's own buffers do not add to the measured growth.
  for (int i = 0; i < 32 * 512; ++i) rig.fake->DeliverView(junk);  // 32 MB without an SE
  // Resident memory may grow by less than 8 MiB, a quarter of what was delivered.
  EXPECT_LT(ResidentKb() - before, 8 * 1024) << "subnegotiation bytes grew without bound";
  // The kept prefix still asks for the terminal type, and parsing goes on after the SE.
  rig.fake->Deliver("\xff\xf0ok");
  EXPECT_EQ(rig.log, (std::vector<std::string>{"termtype", "send FF FA 18 00 56 54 31 30 30 FF F0",
                                               "data 6F 6B"}));
}

TEST(TelnetConnection, OutputGoesOutUnchanged) {
  Rig rig;
  // A lone 0xFF sent as data is not doubled, and an empty SendText sends nothing and returns 0.
  EXPECT_EQ(rig.conn->Send("\xff", 1), 1);
  EXPECT_EQ(rig.conn->SendText(""), 0);
  EXPECT_EQ(rig.conn->SendText("AB\r\n"), 4);
  rig.conn->SendDo(1);
  rig.conn->SendDont(1);
  EXPECT_EQ(rig.log, (std::vector<std::string>{"send FF", "send 41 42 0D 0A", "send FF FD 01",
                                               "send FF FE 01"}));
  TelnetConnection without(nullptr);
  EXPECT_EQ(without.Send("x", 1), -1);
  EXPECT_NO_THROW(without.Connect());
}

TEST(TelnetConnection, ConnectClosesAnOpenSessionFirst) {
  Rig rig;
  rig.conn->SetHost("pbx.example");
  // With only the host set, the port reads "23".
  EXPECT_EQ(rig.conn->Port(), "23");
  rig.conn->Connect();
  // The fake starts connected, so Connect closes it first, which fires OnSessionClosed with 0, and
  // only then sets protocol, port and address and connects.
  EXPECT_EQ(rig.fake->calls, (std::vector<std::string>{"close", "proto:tcp", "port:23",
                                                       "addr:pbx.example", "connect"}));
  EXPECT_EQ(rig.log, (std::vector<std::string>{"closed 0"}));
}

}  // namespace
}  // namespace net
