// Test helpers that drive the real pbxsim program: a child process whose
// standard output is read for the address it announces, and a plain TCP
// client (no telnet logic beyond what a test spells out) with time-limited
// reads, so a silent simulator fails the test instead of hanging it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/common/temp_dir.h"

namespace pbxsim_test {

using namespace std::chrono_literals;

using test_support::TempDir;

class Process {
 public:
  // Starts pbxsim with the arguments; its standard error goes to `stderr_file`.
  Process(const std::vector<std::string>& args, const std::string& stderr_file);
  ~Process();  // SIGTERM and reap, if still running

  // The next line of standard output ("" on time-out or end).
  std::string ReadLine(std::chrono::milliseconds timeout = 3s);
  // Reads the announcement and returns the port of "127.0.0.1:PORT" in it.
  int Port();
  // Waits for the exit; returns the exit status, or -1 on time-out.
  int Wait(std::chrono::milliseconds timeout = 5s);
  bool Running();

 private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string pending_;
  int status_ = -1;
};

class Client {
 public:
  // Connects at once; a refusal leaves it unconnected (see connected()).
  explicit Client(int port);
  ~Client();
  bool connected() const { return fd_ >= 0; }

  void Send(const std::string& bytes);
  // Reads until `needle` has arrived; returns everything up to and including
  // it, keeping the rest for later reads ("" and a test failure on time-out).
  std::string ReadUntil(const std::string& needle, std::chrono::milliseconds timeout = 3s);
  // Exactly `size` bytes, or what came in time.
  std::string ReadExactly(size_t size, std::chrono::milliseconds timeout = 3s);
  // Everything up to the end of the stream; the client closes its side then.
  std::string ReadToEnd(std::chrono::milliseconds timeout = 5s);
  // Whatever arrives within `quiet`.
  std::string ReadFor(std::chrono::milliseconds quiet);
  // Sizes of the single reads made so far, in order.
  const std::vector<size_t>& read_sizes() const { return read_sizes_; }
  // Closes with a reset instead of an orderly end.
  void Reset();

 private:
  bool ReadSome(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  bool ended_ = false;
  std::string buffer_;
  std::vector<size_t> read_sizes_;
};

// The data bytes of a telnet stream, with every command taken out.
std::string StripTelnet(const std::string& stream);
// Splits at CR LF; every line must end with it (a test failure otherwise).
std::vector<std::string> Lines(const std::string& stream);
std::string ReadFile(const std::string& path);
// What pbxsim sends on a plain TCP stream with these extra arguments.
std::string RawStream(const std::vector<std::string>& args);

}  // namespace pbxsim_test
