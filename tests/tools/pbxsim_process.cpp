/*
 * Drives the pbxsim binary for the tests. Process forks and execs it with standard output on a
 * pipe and standard error in a file, then reads that pipe line by line to find the announced port.
 * Client connects to that port over loopback TCP and collects bytes into one buffer through
 * poll-bounded reads that all its Read methods share. StripTelnet and Lines turn a captured stream
 * into data lines, and RawStream runs a whole raw session to get the reference stream that other
 * tests compare against. Every wait has a deadline, so a silent simulator ends in a short read and
 * a failed test.
 */
#include "pbxsim_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace pbxsim_test {
namespace {

using Clock = std::chrono::steady_clock;

int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Clamping at zero makes poll return at once after the deadline; a negative timeout would make
  // it wait forever.
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

Process::Process(const std::vector<std::string>& args, const std::string& stderr_file) {
  int out[2];
  // O_CLOEXEC keeps both pipe ends out of other children; dup2 makes a copy without the flag, so
  // standard output survives execv.
  if (pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  std::vector<std::string> all{PBXSIM_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of all, which must stay alive until execv.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // a test that dies leaves no simulator behind
    dup2(out[1], STDOUT_FILENO);
    // If the file cannot be opened, the child keeps the test's own standard error.
    const int err = open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (err >= 0) dup2(err, STDERR_FILENO);
    execv(argv[0], argv.data());
    // Reached only when execv fails; Wait then reports 127.
    _exit(127);
  }
  // Closing the parent's write end lets read return 0 once the child side has closed its copies.
  close(out[1]);
  stdout_fd_ = out[0];
}

Process::~Process() {
  if (Running()) {
    kill(pid_, SIGTERM);
    // Waits up to 3 s after SIGTERM, then SIGKILL and a blocking reap.
    if (Wait(3s) < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

std::string Process::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // pending_ carries a partial line over to the next call, and complete lines are returned
    // before polling again.
    if (const size_t end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    pollfd p{stdout_fd_, POLLIN, 0};
    // A time-out or error gives "", the same result as the end of output.
    if (poll(&p, 1, MillisecondsLeft(deadline)) <= 0) return "";
    char buffer[512];
    const ssize_t n = read(stdout_fd_, buffer, sizeof buffer);
    if (n <= 0) return "";
    pending_.append(buffer, n);
  }
}

int Process::Port() {
  const std::string line = ReadLine();
  const size_t at = line.find("127.0.0.1:");
  if (at == std::string::npos) {
    ADD_FAILURE() << "no address announced: \"" << line << "\"";
    return -1;
  }
  return std::atoi(line.c_str() + at + 10);
}

bool Process::Running() {
  // status_ keeps the status from the one waitpid that reaps the child; -1 means not reaped yet.
  if (pid_ <= 0 || status_ != -1) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    // A signal death maps to 128 plus the signal number, so SIGTERM (15) gives 143.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

int Process::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Running()) {
    if (Clock::now() >= deadline) return -1;
    // Polls Running every 5 ms until the child is reaped or the deadline passes.
    std::this_thread::sleep_for(5ms);
  }
  return status_;
}

Client::Client(int port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // After a failed connect, fd_ is -1, so connected() is false and every read returns at once.
    close(fd_);
    fd_ = -1;
  }
}

Client::~Client() {
  if (fd_ >= 0) close(fd_);
}

void Client::Send(const std::string& bytes) {
  // The write fails on an unconnected client, and the failed assertion ends only this call.
  ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

bool Client::ReadSome(Clock::time_point deadline) {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, MillisecondsLeft(deadline)) <= 0) return false;
  char buffer[8192];
  const ssize_t n = read(fd_, buffer, sizeof buffer);
  if (n <= 0) {
    // Closed at once, as the simulator waits for our close before it ends.
    ended_ = true;
    close(fd_);
    fd_ = -1;
    return false;
  }
  // Each read's size is recorded so tests can see how the stream arrived in pieces.
  read_sizes_.push_back(static_cast<size_t>(n));
  buffer_.append(buffer, n);
  return true;
}

std::string Client::ReadUntil(const std::string& needle, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (const size_t at = buffer_.find(needle); at != std::string::npos) {
      // The bytes after the needle stay in buffer_ for the next read.
      std::string head = buffer_.substr(0, at + needle.size());
      buffer_.erase(0, at + needle.size());
      return head;
    }
    if (!ReadSome(deadline)) {
      ADD_FAILURE() << "\"" << needle << "\" did not arrive; got \"" << buffer_ << "\"";
      return "";
    }
  }
}

std::string Client::ReadExactly(size_t size, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Stops when enough bytes have arrived, the deadline passes or the stream ends; a short result
  // is returned without a test failure.
  while (buffer_.size() < size && ReadSome(deadline)) {
  }
  std::string head = buffer_.substr(0, size);
  buffer_.erase(0, head.size());
  return head;
}

std::string Client::ReadToEnd(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (ReadSome(deadline)) {
  }
  // Only an end or error seen by ReadSome sets ended_; a time-out leaves it false.
  if (!ended_) ADD_FAILURE() << "the stream did not end in time";
  return std::exchange(buffer_, "");
}

std::string Client::ReadFor(std::chrono::milliseconds quiet) {
  const auto deadline = Clock::now() + quiet;
  while (ReadSome(deadline)) {
  }
  // Unlike ReadToEnd, reaching the deadline is the normal way out here.
  return std::exchange(buffer_, "");
}

void Client::Reset() {
  if (fd_ < 0) return;
  // Linger on with a zero timeout makes close send a reset and drop unsent data.
  linger abortive{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  close(fd_);
  fd_ = -1;
}

std::string StripTelnet(const std::string& stream) {
  std::string data;
  for (size_t i = 0; i < stream.size(); ++i) {
    const auto byte = static_cast<uint8_t>(stream[i]);
    // 255 is the telnet IAC byte: IAC IAC is a literal 255, WILL/WONT/DO/DONT (251 to 254) carry
    // one option byte, and SB (250) runs until IAC SE.
    if (byte != 255) {
      data += stream[i];
      continue;
    }
    // An IAC as the last byte is dropped.
    if (i + 1 >= stream.size()) break;
    const auto command = static_cast<uint8_t>(stream[++i]);
    if (command == 255) {
      data += stream[i];
    } else if (command >= 251) {
      ++i;  // the option
    } else if (command == 250) {
      const size_t end = stream.find("\xff\xf0", i);
      // end + 1 leaves i on the SE byte, and the loop's increment steps past it; an unterminated
      // subnegotiation drops the rest of the stream.
      i = end == std::string::npos ? stream.size() : end + 1;
    }
  }
  return data;
}

std::vector<std::string> Lines(const std::string& stream) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < stream.size()) {
    const size_t end = stream.find("\r\n", start);
    if (end == std::string::npos) {
      // Trailing bytes without CR LF fail the test and are left out of the result.
      ADD_FAILURE() << "the stream ends without CR LF: \"" << stream.substr(start) << "\"";
      break;
    }
    lines.push_back(stream.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string RawStream(const std::vector<std::string>& args) {
  TempDir dir;
  std::vector<std::string> all{"--raw", "--listen", "127.0.0.1:0", "--rate", "0"};
  all.insert(all.end(), args.begin(), args.end());
  Process sim(all, dir.File("stderr"));
  Client client(sim.Port());
  std::string stream = client.ReadToEnd();
  // The stream is returned even if the exit check fails.
  EXPECT_EQ(sim.Wait(), 0);
  return stream;
}

}  // namespace pbxsim_test
