// Running the real programs for end-to-end checks: the collector and the PBX simulator as
// child processes in private temporary directories.
//
// Every child is started with PR_SET_PDEATHSIG, so a test or benchmark that dies leaves
// nothing running, and every wait is bounded: a silent program fails the check instead of
// hanging it. A collector runs from a directory of its own that holds a hard link of the
// program (its settings are read beside the program file) and its Config.ini, written
// through the configuration store so that the password is scrambled as the program reads
// it, with its own XDG_RUNTIME_DIR. The helpers report failures by exceptions and return
// values, not through a test framework, so the throughput benchmark uses them too.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/common/temp_dir.h"
#include "ui/error.h"

namespace e2e {

using namespace std::chrono_literals;

// A failure of the harness itself (a directory, a pipe, a program that never announced).
class HarnessError : public ui::Error {
 public:
  using ui::Error::Error;
};

// A private temporary directory, removed with everything in it; files read whole.
using test_support::Slurp;
using test_support::TempDir;

struct ChildOptions {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::string cwd;                // empty: the caller's
  std::vector<std::string> env;   // "NAME=value" added to (or replacing in) the caller's
  std::string stderr_file;        // empty: inherited
  std::string stdout_file;        // empty: a pipe read by ReadLine()
};

// A child process; the destructor stops it (SIGTERM, then SIGKILL) and reaps it.
class Child {
 public:
  explicit Child(const ChildOptions& options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of standard output, without its end ("" on time-out or end of output).
  std::string ReadLine(std::chrono::milliseconds timeout = 5s);
  bool Running();
  // The exit status (128 + signal number for a signal), or -1 while still running after
  // `timeout`.
  int Wait(std::chrono::milliseconds timeout);
  void Signal(int sig);
  // SIGTERM, then SIGKILL if it has not ended within `grace`; returns the status.
  int Stop(std::chrono::milliseconds grace = 3s);

 private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string pending_;
  int status_ = -1;
};

// The line the headless collector logs at every connection attempt (with --verbose; else
// only the first of a spell of failures).
inline constexpr const char* kAttemptLine = "status: Connecting";

// Polls `done` every `step` until it holds or `timeout` passes; returns its last answer.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
               std::chrono::milliseconds step = 10ms);

// The number of lines of `path` that contain `needle`.
int CountLines(const std::string& path, const std::string& needle);
// A loopback TCP port that was free a moment ago (bound to port 0, then released).
int FreeLoopbackPort();

// The simulator, started with `args` after the program's path; standard error goes to
// `stderr_file`.
class Pbxsim {
 public:
  Pbxsim(const std::vector<std::string>& args, const std::string& stderr_file);
  // The port of the "127.0.0.1:PORT" it announces (telnet and raw modes).
  int Port();
  // The pseudo-terminal it announces (serial mode).
  std::string Device();
  Child& process() { return child_; }

 private:
  std::string Announcement();
  Child child_;
  std::string announcement_;
};

// The collector's 22 settings, as the program keeps them in Config.ini; the defaults
// collect from the simulator's telnet login over 127.0.0.1 with a short wait time.
struct Settings {
  int source = 0;  // 0: INI file
  int medium = 1;  // 0: COM port, 1: ETH port
  bool run_minimized = false;
  bool connect_on_start = true;
  bool reconnect = true;
  bool write_record = true;
  std::string com_port;
  std::string baud_rate = "9600";
  std::string data_bits = "8";
  std::string parity = "None";
  std::string stop_bits = "1";
  std::string flow_control = "None";
  std::string host_ip = "127.0.0.1";
  int host_port = 2000;  // the load's default; a test that connects sets its own
  bool echo = false;
  int time_step_ms = 200;
  bool requirement = true;
  std::string requirement_data = "-";
  bool host_login = true;
  std::string host_login_data = "SMDR";
  bool host_pass = true;
  std::string host_pass_data = "KVTPNRD";
};

// A directory of its own for one copy of the collector: the program (hard link, else a
// copy), Config.ini when written, the journal, a runtime directory and the logs.
class CollectorDir {
 public:
  CollectorDir();
  const std::string& path() const { return dir_.path(); }
  std::string File(const std::string& name) const { return dir_.File(name); }
  std::string Program() const { return File("dravik"); }
  std::string Journal() const { return File("PBXSMDR.TXT"); }
  std::string RuntimeDir() const { return File("run"); }
  void WriteConfig(const Settings& settings);
  // Starts the program from this directory with `args`, standard error to `stderr_name`
  // in it; `env` is added to the runtime directory's setting.
  ChildOptions Options(const std::vector<std::string>& args,
                       const std::string& stderr_name = "dravik.err",
                       std::vector<std::string> env = {}) const;

 private:
  TempDir dir_;
};

// The journal a headless collector must have written when it started without one and
// then received `sent` (the simulator's log): every line sent, and nothing before them. Returns ""
// when `journal` is exactly that, else where it differs.
std::string CompareJournal(const std::string& journal, const std::string& sent);
// The same for a collector stopped while receiving: the journal must hold a prefix of
// `sent` in whole lines, and at most `max_missing` of its lines may be missing at the end
// (still in flight when the collector stopped). `lines_kept` receives how many it holds.
std::string CompareJournalPrefix(const std::string& journal, const std::string& sent,
                                 std::size_t max_missing, std::size_t* lines_kept = nullptr);
// The design-time text of the RX window, each line ended by CR LF (what the window program
// writes first into a new journal).
std::string DesignTimeJournal();

// VmHWM of a running process in kB (-1 when unreadable).
long PeakRssKb(pid_t pid);
// Whether a TCP connection to `port` is still open at this machine's end (established,
// or closed by the peer but not yet by us).
bool PeerOfPortOpen(int port);
// User plus system time of a running process, in seconds (-1 when unreadable).
double CpuSeconds(pid_t pid);

}  // namespace e2e
