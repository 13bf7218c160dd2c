// The simulator driven as a process by plain clients: the PBX login
// dialogue, record formats, counting, session drops with buffering, the
// stream faults, serial mode and the command-line errors.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "pbxsim_process.h"

namespace pbxsim_test {
namespace {

const std::string kOpening = "\xff\xfb\x01\xff\xfb\x03\xff\xfd\x18-";
const std::string kTermTypeSend = "\xff\xfa\x18\x01\xff\xf0";

// Runs pbxsim in telnet mode on a free port.
struct TelnetSim {
  explicit TelnetSim(std::vector<std::string> extra) {
    std::vector<std::string> args{"--telnet", "--listen", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    process.emplace(args, dir.File("stderr"));
    port = process->Port();
  }
  TempDir dir;
  std::optional<Process> process;
  int port = -1;
};

void LogIn(Client& client, const std::string& password = "KVTPNRD") {
  EXPECT_EQ(client.ReadUntil("-"), kOpening);
  client.Send("SMDR\r\n");
  client.ReadUntil("Enter Password:");
  client.Send(password + "\r\n");
}

TEST(PbxsimTelnet, LoginDialogueByteForByte) {
  // Records made before the login wait for it: none may leak into the dialogue.
  TelnetSim sim({"--rate", "500", "--count", "3"});
  Client client(sim.port);
  EXPECT_EQ(client.ReadUntil("-"), kOpening);

  client.Send("\xff\xfb\x18");  // WILL TERMINAL-TYPE: the PBX asks for it
  EXPECT_EQ(client.ReadExactly(kTermTypeSend.size()), kTermTypeSend);
  client.Send(std::string("\xff\xfa\x18\x00VT100\xff\xf0", 11));  // IS VT100
  client.Send("\xff\xfd\x01\xff\xfd\x03");  // DO ECHO, DO SGA: acknowledgements, no answer
  std::this_thread::sleep_for(50ms);        // all records are made by now
  client.Send("smdr\r\n");                  // any case; echoed while typed
  EXPECT_EQ(client.ReadExactly(20, 500ms), "smdr\rEnter Password:");
  EXPECT_EQ(client.ReadFor(100ms), "") << "nothing before the password";

  client.Send("KVTPNRD\r\n");  // not echoed
  const std::string after = client.ReadToEnd();
  EXPECT_EQ(after, RawStream({"--count", "3"}));
  EXPECT_EQ(sim.process->Wait(), 0);
  EXPECT_NE(ReadFile(sim.dir.File("stderr")).find("terminal type VT100"), std::string::npos);
}

TEST(PbxsimTelnet, WrongPasswordAndOtherCommands) {
  TelnetSim sim({"--rate", "0", "--count", "1", "--password", "secret"});
  Client client(sim.port);
  EXPECT_EQ(client.ReadUntil("-"), kOpening);
  client.Send("\r\n");
  EXPECT_EQ(client.ReadExactly(3), "\r\n-");
  client.Send("dir\r");  // a bare CR ends a line too
  EXPECT_EQ(client.ReadUntil("\r\n-"), "dir\r\nUnknown command\r\n-");
  client.Send("SMDR\r\nKVTPNRD\r\n");
  EXPECT_EQ(client.ReadUntil("\r\n-"), "SMDR\rEnter Password:\r\nIncorrect password\r\n-");
  client.Send("SMDR\r\nsecret\r\n");
  client.ReadUntil("Enter Password:");
  EXPECT_EQ(Lines(client.ReadToEnd()).size(), 1u);
  EXPECT_EQ(sim.process->Wait(), 0);
}

TEST(PbxsimTelnet, QuitClosesTheSession) {
  TelnetSim sim({"--rate", "0"});
  Client client(sim.port);
  client.ReadUntil("-");
  client.Send("q\r\n");
  EXPECT_EQ(client.ReadToEnd(), "q");
  // The next client gets a fresh session.
  Client next(sim.port);
  EXPECT_EQ(next.ReadUntil("-"), kOpening);
}

TEST(PbxsimTelnet, NegotiationAnswers) {
  // Each row: what the client sends, and what the PBX must answer before the
  // prompt that an empty line brings back.
  struct Row {
    const char* what;
    std::string sent, answer;
  };
  const std::vector<Row> rows = {
      {"unknown DO is refused", "\xff\xfd\x05", "\xff\xfc\x05"},
      {"unknown WILL is refused", "\xff\xfb\x05", "\xff\xfe\x05"},
      {"WONT of an option that is off needs no answer", "\xff\xfc\x05", ""},
      {"DONT of an option that is off needs no answer", "\xff\xfe\x05", ""},
      {"NOP and GA are ignored", "\xff\xf1\xff\xf9", ""},
      {"DO ECHO while echoing is an acknowledgement", "\xff\xfd\x01", ""},
      {"a split command is still one command", "\xff", ""},  // completed by the next row
      {"... here completed", "\xfd\x05", "\xff\xfc\x05"},
      {"DONT ECHO is agreed to", "\xff\xfe\x01", "\xff\xfc\x01"},
      {"the terminal type is asked once only", "\xff\xfb\x18\xff\xfb\x18", kTermTypeSend},
      {"WONT of an option that is on is confirmed", "\xff\xfc\x18", "\xff\xfe\x18"},
  };
  TelnetSim sim({"--rate", "0"});
  Client client(sim.port);
  client.ReadUntil("-");
  for (const Row& row : rows) {
    client.Send(row.sent);
    if (row.what[0] == 'a') continue;
    client.Send("\r\n");
    EXPECT_EQ(client.ReadUntil("\r\n-"), row.answer + "\r\n-") << row.what;
  }
  // With echo refused, typed text is no longer sent back.
  client.Send("SMDR\r\n");
  EXPECT_EQ(client.ReadUntil(":"), "\rEnter Password:");
}

TEST(PbxsimTelnet, SplitAndNoiseCarryTheSameRecords) {
  TelnetSim sim({"--rate", "0", "--count", "20", "--split", "--noise", "--seed", "7"});
  Client client(sim.port);
  LogIn(client);
  const std::string stream = client.ReadToEnd();
  EXPECT_EQ(StripTelnet(stream), RawStream({"--count", "20", "--seed", "7"}));
  EXPECT_NE(stream.find('\xff'), std::string::npos) << "no telnet commands between records";
  EXPECT_EQ(stream.find("\xff\xff"), std::string::npos) << "IAC IAC is a data byte, not noise";
  // Some reads must have ended inside a line (the pieces go out apart).
  size_t total = 0, inside = 0;
  for (size_t size : client.read_sizes()) {
    total += size;
    if (StripTelnet(stream.substr(0, total)).size() % 122 != 0) ++inside;
  }
  EXPECT_GT(inside, 5u);
  EXPECT_EQ(sim.process->Wait(), 0);
}

// Whether a record fits a column mask: 9 a digit, # a digit or space, * a
// part of a dialled number, r a ring time or blanks, C a condition code
// letter or space; anything else stands for itself.
bool FitsMask(const std::string& line, const std::string& mask) {
  if (line.size() != mask.size()) return false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    const bool digit = c >= '0' && c <= '9';
    bool ok = false;
    switch (mask[i]) {
      case '9':
        ok = digit;
        break;
      case '#':
        ok = digit || c == ' ';
        break;
      case '*':
        ok = digit || c == ' ' || c == '<' || c == '>' || c == 'D' || c == 'I';
        break;
      case 'r':
        ok = digit || c == ' ' || c == '\'';
        break;
      case 'C':
        ok = c == ' ' || (c >= 'A' && c <= 'Z');
        break;
      default:
        ok = c == mask[i];
    }
    if (!ok) return false;
  }
  return true;
}

// Every line ends with CR LF and is exactly as wide as the format; a page
// header comes before every N records, with a form feed between pages.
TEST(PbxsimRecords, FormatsPagesAndDeterminism) {
  struct Case {
    std::string width;
    std::string mask;
  };
  const std::vector<Case> cases = {
      {"120", "99/99/99 99:99   ##### 9999 " + std::string(51, '*') + "rrrr 99:99'99 EUR99999.99 " +
                  std::string(10, '#') + " CC  "},
      {"80", "99/99/99 99:99 ##### 999 " + std::string(25, '*') + " rrrr 99:99'99 " +
                 std::string(10, '#') + " CC  "},
      {"80c", "99/99/99 99:99   ##### 99 " + std::string(20, '*') + " 99:99'99 99999.99EU " +
                  std::string(10, '#') + " CC"},
      {"120a", "99/99/99 99:99   ##### 9999 " + std::string(51, '*') +
                   "rrrr 99:99'99 99999.99EUR " + std::string(10, '#') + " CC  "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width + " columns");
    const std::vector<std::string> args{"--format", c.width, "--count",   "10",
                                        "--page",   "4",     "--formfeed"};
    const std::string stream = RawStream(args);
    const std::vector<std::string> lines = Lines(stream);
    ASSERT_EQ(lines.size(), 10u + 3 * 2);
    const size_t width = std::stoul(c.width);
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string line = lines[i];
      const size_t in_page = i % 6;  // header, rule, four records
      if (in_page == 0) {
        EXPECT_EQ(line[0] == '\f', i > 0) << "form feed only between pages, line " << i;
        if (line[0] == '\f') line.erase(0, 1);
        EXPECT_EQ(line.rfind("Date     Time", 0), 0u) << line;
      } else if (in_page == 1) {
        EXPECT_EQ(line, std::string(width, '-'));
      } else {
        EXPECT_TRUE(FitsMask(line, c.mask)) << "record: \"" << line << "\"";
      }
      EXPECT_EQ(line.size(), width) << "line " << i << ": \"" << line << "\"";
    }
    EXPECT_EQ(RawStream(args), stream) << "the same seed must give the same stream";
  }
  EXPECT_NE(RawStream({"--count", "3", "--seed", "2"}), RawStream({"--count", "3"}));
  EXPECT_EQ(Lines(RawStream({"--count", "1", "--page", "5"}))[0],
            "Date     Time    Ext   CO   Dial Number                                        Ring "
            "Duration Cost        Acc code   CD  ");
}

TEST(PbxsimRecords, CountEndsTheRunAndTheLogHoldsWhatWasSent) {
  TempDir dir;
  const std::string log = dir.File("sent.log");
  Process sim({"--raw", "--listen", "127.0.0.1:0", "--rate", "0", "--count", "25", "--log", log},
              dir.File("stderr"));
  Client client(sim.Port());
  const std::string stream = client.ReadToEnd();
  EXPECT_EQ(sim.Wait(), 0);
  EXPECT_EQ(Lines(stream).size(), 25u);
  EXPECT_EQ(ReadFile(log), stream);
}

// A session is closed after every K records; what is made meanwhile waits and
// goes first to the next login: nothing lost, nothing twice, in order.
TEST(PbxsimFaults, DropEveryResendsBufferedRecords) {
  TempDir dir;
  const std::string log = dir.File("sent.log");
  Process sim({"--telnet", "--listen", "127.0.0.1:0", "--rate", "400", "--count", "40",
               "--drop-every", "7", "--page", "10", "--log", log},
              dir.File("stderr"));
  const int port = sim.Port();
  std::string received;
  std::vector<size_t> per_session;
  size_t total = 0;
  while (total < 40 && per_session.size() < 20) {
    Client client(port);
    ASSERT_TRUE(client.connected());
    LogIn(client);
    const std::string data = StripTelnet(client.ReadToEnd());
    size_t records = 0;
    for (const std::string& line : Lines(data)) {
      if (line.find('/') == 2) ++records;
    }
    per_session.push_back(records);
    total += records;
    received += data;
    std::this_thread::sleep_for(30ms);  // records pile up while nobody is logged in
  }
  EXPECT_EQ(sim.Wait(), 0);
  EXPECT_EQ(per_session, (std::vector<size_t>{7, 7, 7, 7, 7, 5}));
  EXPECT_EQ(received, RawStream({"--count", "40", "--page", "10"}));
  EXPECT_EQ(ReadFile(log), received);
}

TEST(PbxsimFaults, FullBufferDropsTheOldest) {
  TempDir dir;
  Process sim(
      {"--raw", "--listen", "127.0.0.1:0", "--rate", "2000", "--count", "50", "--buffer", "3"},
      dir.File("stderr"));
  const int port = sim.Port();
  std::this_thread::sleep_for(200ms);  // all 50 are made with nobody there
  Client client(port);
  const std::vector<std::string> all = Lines(RawStream({"--count", "50"}));
  EXPECT_EQ(Lines(client.ReadToEnd()), std::vector<std::string>(all.end() - 3, all.end()));
  EXPECT_EQ(sim.Wait(), 0);
}

TEST(PbxsimFaults, ClientResetDoesNotKillOrDoubleRecords) {
  TempDir dir;
  const std::string log = dir.File("sent.log");
  Process sim({"--raw", "--listen", "127.0.0.1:0", "--rate", "0", "--count", "3000", "--log", log},
              dir.File("stderr"));
  const int port = sim.Port();
  {
    Client first(port);
    first.ReadExactly(1000);
    first.Reset();  // unread data and a reset: writes to it fail with EPIPE
  }
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(sim.Running());
  Client second(port);
  second.ReadToEnd();
  EXPECT_EQ(sim.Wait(), 0);
  EXPECT_EQ(ReadFile(log), RawStream({"--count", "3000"}));
}

TEST(PbxsimSerial, RecordsReadableThroughTheDeviceAndTheLink) {
  TempDir dir;
  const std::string link = dir.File("ttyVPBX0");
  Process sim({"--serial", "--link", link, "--rate", "0", "--count", "5"}, dir.File("stderr"));
  const std::string line = sim.ReadLine();
  const std::string prefix = "pbxsim: serial device ";
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  const std::string device =
      line.substr(prefix.size(), line.find(' ', prefix.size()) - prefix.size());
  EXPECT_EQ(std::filesystem::read_symlink(link).string(), device);

  // Written before anybody opened the device, kept unaltered, and the
  // simulator waits until they are read.
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(sim.Running());
  const int fd = open(link.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string expected = RawStream({"--count", "5"});
  std::string got;
  while (got.size() < expected.size()) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 3000) <= 0) break;
    char buffer[1024];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, n);
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(sim.Wait(), 0);
  close(fd);
  EXPECT_FALSE(std::filesystem::is_symlink(link)) << "the link is removed at exit";
}

// More than the kernel holds for a pseudo-terminal, so the reader drains it many
// times while the simulator waits for the last bytes to be taken. The reader reads
// until the simulator hangs up: whatever the simulator wrote but closed the device
// on is missing at the end.
TEST(PbxsimSerial, EndsOnlyAfterTheReaderHasTakenEveryByte) {
  TempDir dir;
  const std::string link = dir.File("ttyVPBX1");
  const std::string count = "1500";
  Process sim({"--serial", "--link", link, "--rate", "0", "--count", count}, dir.File("stderr"));
  ASSERT_NE(sim.ReadLine().find("(link " + link + ")"), std::string::npos);
  const int fd = open(link.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string got;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    char buffer[512];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;  // hung up: the simulator has closed its side
    got.append(buffer, n);
  }
  close(fd);
  EXPECT_EQ(sim.Wait(), 0);
  const std::string expected = RawStream({"--count", count});
  ASSERT_GT(expected.size(), 70000u);
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the stream read differs from the one the simulator makes";
}

TEST(PbxsimSerial, NeverReplacesWhatIsNotAStaleLink) {
  TempDir dir;
  const std::string file = dir.File("ttyS0");
  const std::string live = dir.File("live");
  { std::ofstream(file) << "keep"; }
  std::filesystem::create_symlink(file, live);
  for (const std::string& link : {file, live}) {
    SCOPED_TRACE(link);
    Process sim({"--serial", "--link", link, "--rate", "0"}, dir.File("stderr"));
    const std::string line = sim.ReadLine();
    EXPECT_EQ(line.find("(link"), std::string::npos) << line;
    EXPECT_NE(line.find("/dev/pts/"), std::string::npos) << line;
    EXPECT_NE(ReadFile(dir.File("stderr")).find("not replacing " + link), std::string::npos);
  }
  EXPECT_EQ(ReadFile(file), "keep");
  EXPECT_EQ(std::filesystem::read_symlink(live), file);

  // A dangling link from an earlier run is taken over.
  const std::string stale = dir.File("stale");
  std::filesystem::create_symlink(dir.File("gone"), stale);
  Process sim({"--serial", "--link", stale, "--rate", "0"}, dir.File("stderr"));
  EXPECT_NE(sim.ReadLine().find("(link " + stale + ")"), std::string::npos);
}

TEST(PbxsimCommandLine, ErrorsAreOneLineAndNonZero) {
  TempDir dir;
  // A port that is taken: hold one with a listening socket of our own.
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t length = sizeof address;
  getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--listen", taken}, 1, "cannot listen on " + taken + ": Address already in use"},
      {{"--bogus"}, 2, "unknown option --bogus"},
      {{"--listen", "localhost:23"}, 2, "--listen needs an IPv4 address"},
      {{"--format", "132"}, 2, "--format needs 120, 80, 80c or 120a"},
      {{"--rate", "-1"}, 2, "--rate needs a number"},
      {{"--serial", "--noise"}, 2, "--noise needs --telnet"},
      {{"--serial", "--drop-every", "3"}, 2, "--drop-every needs a network mode"},
      {{"--raw", "--link", "x"}, 2, "--link needs --serial"},
      {{"--log", dir.File("no/such/dir/log")}, 1, "cannot open the log"},
  };
  for (const Case& c : cases) {
    const std::string err = dir.File("stderr");
    Process sim(c.args, err);
    EXPECT_EQ(sim.Wait(), c.status) << c.message;
    const std::string text = ReadFile(err);
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  }
  close(holder);

  Process help({"--help"}, dir.File("stderr"));
  EXPECT_NE(help.ReadLine().find("Usage: pbxsim"), std::string::npos);
  EXPECT_EQ(help.Wait(), 0);
}

}  // namespace
}  // namespace pbxsim_test
