/*
 * Starts the collector and the simulator as real child processes and checks what they leave
 * behind. Child prepares argv and the merged environment before fork, so the child only redirects
 * its output and calls execve; the parent then polls it with bounded waits and keeps its exit
 * status once reaped. Pbxsim reads the simulator's first output line to learn its port or device.
 * CollectorDir writes the settings through the program's own configuration store. The journal
 * comparisons split both texts at CR LF and report the first difference as readable text; the
 * /proc readers measure a running process.
 */
#include "e2e_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/receive_pipeline.h"
#include "store/config_store.h"

// Read in Child's constructor to build the child's environment.
extern char** environ;

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero because a negative poll timeout would mean waiting without end.
int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Must be called before anything else can change errno, which is why FreeLoopbackPort builds its
// message before close().
std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// Splits after each CR LF; a last piece without one stays a piece of its own.
std::vector<std::string> SplitLines(const std::string& text) {
  // Each piece keeps its CR LF, so a last line without one never equals a sent line that has it;
  // for "a\r\nb" the result is "a\r\n" and "b", and empty text gives no lines.
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find("\r\n", start);
    const std::size_t stop = end == std::string::npos ? text.size() : end + 2;
    lines.push_back(text.substr(start, stop - start));
    start = stop;
  }
  return lines;
}

// Quoted and escaped so that invisible bytes show in failure messages: CR becomes \r, and byte
// 0xff becomes \xff, which fits with its terminator in the 8 bytes of hex.
std::string Shown(const std::string& line) {
  std::string out;
  for (const char c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte < 0x20 || byte >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      out += hex;
    } else {
      out += c;
    }
  }
  return "\"" + out + "\"";
}

// Where `journal` first differs from `sent`, or "" when it holds `sent` up to its own end
// (`sent` may go on). A headless collector's new journal starts with the first line
// received: nothing of the window's design-time text.
std::string CompareReceived(const std::string& journal, const std::string& sent,
                            std::size_t* received_lines) {
  // An empty design-time text would match any journal, so it is only checked when there is some.
  const std::string design = DesignTimeJournal();
  if (!design.empty() && journal.compare(0, design.size(), design) == 0) {
    return "the journal starts with the design-time text of the RX window";
  }
  // The count handed back is the journal's whole line count, also when a difference is returned.
  const std::vector<std::string> got = SplitLines(journal);
  const std::vector<std::string> want = SplitLines(sent);
  *received_lines = got.size();
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Every received line before this one matched, so the rest of the journal is surplus.
    if (i >= want.size()) {
      return "the journal holds " + std::to_string(got.size() - want.size()) +
             " more line(s) than were sent, from received line " + std::to_string(i + 1) + ": " +
             Shown(got[i]);
    }
    if (got[i] != want[i]) {
      return "received line " + std::to_string(i + 1) + " is " + Shown(got[i]) + ", sent was " +
             Shown(want[i]);
    }
  }
  // A journal shorter than `sent` passes here; the callers decide how many lines may be missing.
  return "";
}

}  // namespace

Child::Child(const ChildOptions& options) {
  if (options.argv.empty()) throw HarnessError("no program to start");
  int out[2] = {-1, -1};
  // The pipe is only made when standard output is not going to a file; O_CLOEXEC keeps its ends
  // out of the executed program, since the copy dup2 makes on descriptor 1 does not carry the
  // flag.
  if (options.stdout_file.empty() && pipe2(out, O_CLOEXEC) != 0) throw HarnessError(Errno("pipe"));

  // Everything the child needs is prepared before the fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> args = options.argv;
  // The pointers point into `args`, which must stay alive until execve; the forked child has its
  // own copy of them.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  // A caller's variable is dropped when an entry in options.env has the same name, and the
  // overrides are appended after: with HOME=/a inherited and HOME=/b given, only HOME=/b reaches
  // the child.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& set : options.env) {
      if (set.substr(0, set.find('=')) == name) replaced = true;
    }
    if (!replaced) env_strings.push_back(entry);
  }
  env_strings.insert(env_strings.end(), options.env.begin(), options.env.end());
  std::vector<char*> envp;
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Taken before fork so that the child can tell whether its parent died before the death signal
  // was set.
  const pid_t parent = getpid();

  pid_ = fork();
  if (pid_ < 0) throw HarnessError(Errno("fork"));
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // a test that dies leaves nothing running
    // Had the parent already ended, PR_SET_PDEATHSIG would never fire, so the child leaves at
    // once.
    if (getppid() != parent) _exit(127);
    // Status 126 for a failed chdir and 127 for a failed execve let Wait tell the two apart.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    if (options.stdout_file.empty()) {
      dup2(out[1], STDOUT_FILENO);
    } else {
      const int fd = open(options.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) dup2(fd, STDOUT_FILENO);
    }
    if (!options.stderr_file.empty()) {
      const int fd = open(options.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) dup2(fd, STDERR_FILENO);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent closes its write end so that ReadLine sees end of output once the child ends; with
  // a stdout file, stdout_fd_ stays -1 and ReadLine returns "".
  if (out[1] >= 0) close(out[1]);
  stdout_fd_ = out[0];
}

Child::~Child() {
  // Stop also reaps the child, so no zombie is left.
  Stop();
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

// The deadline covers the whole call, not each poll; bytes after the last newline wait in pending_
// for the next call, and a final piece without a newline is never returned.
std::string Child::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (const std::size_t end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    if (stdout_fd_ < 0) return "";
    pollfd p{stdout_fd_, POLLIN, 0};
    if (poll(&p, 1, MillisecondsLeft(deadline)) <= 0) return "";
    char buffer[512];
    const ssize_t n = read(stdout_fd_, buffer, sizeof buffer);
    if (n <= 0) return "";
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

// The status is kept once reaped, because waitpid can reap a process only once; a child ended by
// SIGTERM (15) reports 143.
bool Child::Running() {
  if (pid_ <= 0 || status_ != -1) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

int Child::Wait(std::chrono::milliseconds timeout) {
  // Polled every 2 ms, so the status comes soon after the child ends.
  WaitUntil([this] { return !Running(); }, timeout, 2ms);
  return Running() ? -1 : status_;
}

void Child::Signal(int sig) {
  // Only while running, so no signal is sent to a reaped pid that may since have been reused.
  if (Running()) kill(pid_, sig);
}

// Returns -1 for a child that was never started; otherwise waits `grace`, then kills and waits up
// to 5 s more.
int Child::Stop(std::chrono::milliseconds grace) {
  if (Running()) {
    kill(pid_, SIGTERM);
    if (Wait(grace) < 0) {
      kill(pid_, SIGKILL);
      Wait(5s);
    }
  }
  return status_;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
               std::chrono::milliseconds step) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    // Asked once more after the deadline, so a condition that came true during the last sleep
    // still counts.
    if (Clock::now() >= deadline) return done();
    std::this_thread::sleep_for(step);
  }
}

// Counts lines that contain `needle`, not how often it occurs.
int CountLines(const std::string& path, const std::string& needle) {
  std::istringstream in(Slurp(path));
  int count = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) ++count;
  }
  return count;
}

int FreeLoopbackPort() {
  // Binding a zeroed port lets the kernel choose one, and getsockname reads back which.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw HarnessError(Errno("socket"));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    const std::string error = Errno("bind");
    close(fd);
    throw HarnessError(error);
  }
  close(fd);
  return ntohs(address.sin_port);
}

// PBXSIM_PATH comes first and `args` follow it.
Pbxsim::Pbxsim(const std::vector<std::string>& args, const std::string& stderr_file)
    : child_([&] {
        ChildOptions o;
        o.argv = {PBXSIM_PATH};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.stderr_file = stderr_file;
        return o;
      }()) {}

std::string Pbxsim::Announcement() {
  // The first line is read once and kept, so Port and Device can both be asked.
  if (announcement_.empty()) announcement_ = child_.ReadLine(5s);
  if (announcement_.empty()) throw HarnessError("pbxsim announced nothing");
  return announcement_;
}

int Pbxsim::Port() {
  const std::string line = Announcement();
  const std::size_t at = line.find("127.0.0.1:");
  if (at == std::string::npos) throw HarnessError("pbxsim announced no address: " + line);
  return std::atoi(line.c_str() + at + 10);
}

std::string Pbxsim::Device() {
  const std::string line = Announcement();
  const std::size_t at = line.find("/dev/");
  if (at == std::string::npos) throw HarnessError("pbxsim announced no device: " + line);
  // Up to the next space, or to the end of the line when there is none.
  return line.substr(at, line.find(' ', at) - at);
}

CollectorDir::CollectorDir() {
  std::error_code ec;
  // Copied instead when the hard link cannot be made.
  std::filesystem::create_hard_link(DRAVIK_PATH, Program(), ec);
  if (ec) {
    std::filesystem::copy_file(DRAVIK_PATH, Program(), ec);
    if (ec) throw HarnessError("cannot place the program: " + ec.message());
  }
  std::filesystem::create_directory(RuntimeDir(), ec);
  if (ec) throw HarnessError("cannot make the runtime directory: " + ec.message());
  // Owner-only access (0700); a failure here is ignored.
  std::filesystem::permissions(RuntimeDir(), std::filesystem::perms::owner_all, ec);
}

void CollectorDir::WriteConfig(const Settings& s) {
  // The store as the program configures it: Config.ini beside the program file, the
  // password scrambled with the program's key.
  store::Locations where;
  where.program_file = Program();
  where.registry_dir = File("registry");
  store::ConfigStore config(where);
  config.SetIniFile("Config.ini");
  config.SetIniPrefix(store::ConfigPathPrefix::ppProgram);
  config.SetTarget(store::ConfigTarget::itIniFile);
  config.SetEncKey(7492);
  const std::string kConfiguration = "Configuration", kCommunication = "Communication";
  config.WriteInteger(kConfiguration, "Source", s.source);
  config.WriteInteger(kConfiguration, "Medium", s.medium);
  config.WriteBool(kConfiguration, "RunMinimized", s.run_minimized);
  config.WriteBool(kConfiguration, "ConnectOnStart", s.connect_on_start);
  config.WriteBool(kConfiguration, "Reconnect", s.reconnect);
  config.WriteBool(kConfiguration, "WriteRecord", s.write_record);
  config.WriteString(kCommunication, "ComPort", s.com_port);
  config.WriteString(kCommunication, "BaudRate", s.baud_rate);
  config.WriteString(kCommunication, "DataBits", s.data_bits);
  config.WriteString(kCommunication, "Parity", s.parity);
  config.WriteString(kCommunication, "StopBits", s.stop_bits);
  config.WriteString(kCommunication, "FlowControl", s.flow_control);
  config.WriteString(kCommunication, "HostIP", s.host_ip);
  config.WriteString(kCommunication, "HostPort", std::to_string(s.host_port));
  config.WriteBool(kCommunication, "Echo", s.echo);
  config.WriteInteger(kCommunication, "TimeStep", s.time_step_ms);
  config.WriteBool(kCommunication, "Requirement", s.requirement);
  config.WriteString(kCommunication, "RequirementData", s.requirement_data);
  config.WriteBool(kCommunication, "HostLogin", s.host_login);
  config.WriteString(kCommunication, "HostLoginData", s.host_login_data);
  config.WriteBool(kCommunication, "HostPass", s.host_pass);
  // Switched on only after every other value is written, so the password is the only value written
  // with encoding on.
  config.SetEncoded(true);
  config.WriteString(kCommunication, "HostPassData", s.host_pass_data);
}

ChildOptions CollectorDir::Options(const std::vector<std::string>& args,
                                   const std::string& stderr_name,
                                   std::vector<std::string> env) const {
  ChildOptions o;
  o.argv = {Program()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = path();
  // Appended last, so Child replaces the caller's own XDG_RUNTIME_DIR with this one.
  env.push_back("XDG_RUNTIME_DIR=" + RuntimeDir());
  o.env = std::move(env);
  o.stderr_file = File(stderr_name);
  o.stdout_file = File("dravik.out");
  return o;
}

std::string DesignTimeJournal() {
  std::string text;
  for (const std::string& line : app::DesignTimeRxLines()) text += line + "\r\n";
  return text;
}

// Content is checked first, then the count: 998 matching lines of 1000 sent give "the journal
// holds 998 of the 1000 lines sent".
std::string CompareJournal(const std::string& journal, const std::string& sent) {
  std::size_t lines = 0;
  std::string difference = CompareReceived(journal, sent, &lines);
  if (!difference.empty()) return difference;
  const std::size_t want = SplitLines(sent).size();
  if (lines < want) {
    return "the journal holds " + std::to_string(lines) + " of the " + std::to_string(want) +
           " lines sent";
  }
  return "";
}

std::string CompareJournalPrefix(const std::string& journal, const std::string& sent,
                                 std::size_t max_missing, std::size_t* lines_kept) {
  std::size_t lines = 0;
  std::string difference = CompareReceived(journal, sent, &lines);
  // Set even when a difference is returned.
  if (lines_kept != nullptr) *lines_kept = lines;
  if (!difference.empty()) return difference;
  const std::size_t sent_lines = SplitLines(sent).size();
  // CompareReceived has already rejected a journal longer than `sent`, so this subtraction cannot
  // wrap; with 1205 sent, 1203 kept and max_missing 3 the result is "".
  if (sent_lines - lines > max_missing) {
    return std::to_string(sent_lines - lines) + " of the " + std::to_string(sent_lines) +
           " lines sent are missing from the journal's end";
  }
  return "";
}

// Only the remote port is compared, in hexadecimal: port 2000 appears as 07D0, and any local
// connection to that port counts.
bool PeerOfPortOpen(int port) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream in(Slurp(table));
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      // "sl local_address rem_address st ...", addresses as HEXADDR:HEXPORT.
      std::istringstream fields(line);
      std::string sl, local, remote, state;
      fields >> sl >> local >> remote >> state;
      const std::size_t colon = remote.rfind(':');
      if (colon == std::string::npos) continue;
      const long remote_port = std::strtol(remote.c_str() + colon + 1, nullptr, 16);
      // 01 established, 08 close-wait.
      if (remote_port == port && (state == "01" || state == "08")) return true;
    }
  }
  return false;
}

long PeakRssKb(pid_t pid) {
  std::istringstream in(Slurp("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    // The value is in kB, and atol skips the blanks after "VmHWM:".
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

double CpuSeconds(pid_t pid) {
  const std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  // The stat line is parsed after the last ')', because the command name inside the parentheses
  // may hold spaces or parentheses.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // Skipping ") " starts at the state, field 3; utime and stime are fields 14 and 15, in clock
  // ticks.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) {
      stime = std::atoll(field.c_str());
      break;
    }
  }
  // 250 ticks at 100 ticks per second give 2.5 s.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace e2e
