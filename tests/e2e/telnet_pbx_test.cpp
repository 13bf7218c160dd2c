// The headless collector against a scripted telnet PBX in the test: sessions that end in
// the middle of a telnet command, and a flood of telnet commands around the records while
// the service is told to stop. The script logs every record it wrote whole into the
// connection, so the journal can be compared with what was sent.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "e2e_process.h"
#include "tests/net/loopback.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// A 120-column record with its number in it, CR LF ended.
std::string Record(int n) {
  char head[64];
  std::snprintf(head, sizeof head, "06/11/13 08:%02d %7d 0012 0053%06d", n % 60, 100 + n % 900, n);
  std::string line = head;
  line.resize(120, ' ');
  return line + "\r\n";
}

// The PBX side of one connection: the login of a Panasonic PBX, then whatever the test
// writes. Everything is bounded in time.
class PbxSession {
 public:
  explicit PbxSession(int fd) : fd_(fd) {}
  ~PbxSession() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Prompt, login name, password: false if the collector did not log in in time.
  bool Login() {
    net::WriteAll(fd_, "-");
    if (!ReadUntil("SMDR\r\n")) return false;
    net::WriteAll(fd_, "\rEnter Password:");
    return ReadUntil("KVTPNRD\r\n");
  }
  // Writes `bytes` whole; false once the collector has gone.
  bool Write(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Ends the connection under a writer in another thread, which then returns.
  void Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  bool ReadUntil(const std::string& needle) {
    const auto deadline = Clock::now() + 10s;
    while (got_.find(needle) == std::string::npos) {
      if (Clock::now() > deadline) return false;
      const std::string more = net::ReadSome(fd_, 1, 100);
      got_ += more;
    }
    got_.erase(0, got_.find(needle) + needle.size());
    return true;
  }

  int fd_;
  std::string got_;
};

class TelnetPbx : public ::testing::Test {
 protected:
  void StartCollector() {
    Settings settings;
    settings.host_port = listener_.Port();
    settings.time_step_ms = 100;
    dir_.WriteConfig(settings);
    dravik_.emplace(dir_.Options({"--headless"}));
  }
  // The next session, logged in; nullptr (and a failure) when none came.
  std::unique_ptr<PbxSession> Accept() {
    const int fd = listener_.Accept(10000);
    EXPECT_GE(fd, 0) << "the collector did not connect\n" << Slurp(DravikErr());
    if (fd < 0) return nullptr;
    auto session = std::make_unique<PbxSession>(fd);
    EXPECT_TRUE(session->Login()) << "the collector did not log in\n" << Slurp(DravikErr());
    return session;
  }
  std::string DravikErr() const { return dir_.File("dravik.err"); }
  void Sent(const std::string& record) {
    std::lock_guard<std::mutex> lock(sent_mutex_);
    sent_ += record;
  }
  std::string SentSoFar() {
    std::lock_guard<std::mutex> lock(sent_mutex_);
    return sent_;
  }

  net::Listener listener_;
  CollectorDir dir_;
  std::optional<Child> dravik_;
  std::mutex sent_mutex_;
  std::string sent_;
};

TEST_F(TelnetPbx, SessionEndingInsideASubnegotiationLosesNothingOfTheNext) {
  StartCollector();
  {
    auto first = Accept();
    ASSERT_NE(first, nullptr);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(first->Write(Record(i)));
      Sent(Record(i));
    }
    // IAC SB, and the session is gone before its end.
    ASSERT_TRUE(first->Write("\xff\xfa"));
  }
  auto second = Accept();
  ASSERT_NE(second, nullptr);
  for (int i = 3; i < 200; ++i) {
    ASSERT_TRUE(second->Write(Record(i)));
    Sent(Record(i));
  }
  const std::string sent = SentSoFar();
  WaitUntil([&] { return CompareJournal(Slurp(dir_.Journal()), sent).empty(); }, 10s);
  EXPECT_EQ(CompareJournal(Slurp(dir_.Journal()), sent), "") << Slurp(DravikErr());
  dravik_->Signal(SIGTERM);
  EXPECT_EQ(dravik_->Wait(2s), 0) << Slurp(DravikErr());
}

TEST_F(TelnetPbx, SigtermDuringACommandFloodEndsAtOnceWithWholeRecords) {
  StartCollector();
  auto session = Accept();
  ASSERT_NE(session, nullptr);
  // Records among long runs of telnet NOP commands, as fast as the connection takes them.
  std::string nops;
  for (int i = 0; i < 4000; ++i) nops += "\xff\xf1";
  std::atomic<bool> stop{false};
  std::atomic<int> records{0};
  std::thread pbx([&] {
    for (int i = 0; !stop; ++i) {
      if (!session->Write(Record(i))) break;
      Sent(Record(i));
      ++records;
      if (!session->Write(nops)) break;
    }
  });
  const auto flood_start = Clock::now();
  const auto journal_records = [&] {
    const std::string journal = Slurp(dir_.Journal());
    return static_cast<int>(std::count(journal.begin(), journal.end(), '\n'));
  };
  // Well into the flood: a second of it, and records in the journal (synced once a second).
  const bool flowing = WaitUntil([&] { return journal_records() >= 50; }, 20s);
  std::this_thread::sleep_until(flood_start + 1500ms);

  const auto stop_at = Clock::now();
  dravik_->Signal(SIGTERM);
  const int status = dravik_->Wait(5s);
  const auto stopped_after =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stop_at);
  stop = true;
  session->Shutdown();
  pbx.join();
  ASSERT_TRUE(flowing) << "no records reached the journal during the flood\n" << Slurp(DravikErr());
  EXPECT_EQ(status, 0) << Slurp(DravikErr());
  EXPECT_LT(stopped_after, 1000ms) << "SIGTERM was acted on late";
  EXPECT_GT(records.load(), 100) << "the flood was no flood";
  // Records still in flight when the collector stopped are lost with the connection; what
  // the journal holds is the start of what was sent, in whole records.
  std::size_t kept = 0;
  const std::string sent = SentSoFar();
  EXPECT_EQ(CompareJournalPrefix(Slurp(dir_.Journal()), sent, SIZE_MAX, &kept), "");
  EXPECT_GE(kept, 50u);
}

}  // namespace
}  // namespace e2e
