#include "tools/pbxsim/simulator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace pbxsim {
namespace {

using namespace std::chrono_literals;

// How long a closing session waits for the client to close its side.
constexpr auto kCloseWait = 3s;
// Pause between the pieces of a split line, so each goes out on its own.
constexpr auto kPieceGap = 2ms;
// A client that reads nothing while we owe it more than this is dropped.
constexpr size_t kMaxOut = 1 << 20;
// Records made in one pass of the loop when the clock has fallen behind.
constexpr int kMaxBurst = 10000;

volatile sig_atomic_t g_stop = 0;

void OnStopSignal(int) { g_stop = 1; }

void Say(const std::string& text) { std::fprintf(stderr, "pbxsim: %s\n", text.c_str()); }

std::string Errno() { return std::strerror(errno); }

std::string ModeName(Mode mode) {
  return mode == Mode::kTelnet ? "telnet" : mode == Mode::kRaw ? "raw" : "serial";
}

// Bytes of telnet commands that carry no data: NOP, GA and negotiations of
// options neither side uses, so they change no state that matters.
std::string Noise(Random& random) {
  static constexpr uint8_t kVerbs[] = {telnet::kWill, telnet::kWont, telnet::kDo, telnet::kDont};
  static constexpr uint8_t kOptions[] = {5, 31, 32, 36};
  std::string bytes;
  const int commands = random.Between(1, 3);
  for (int i = 0; i < commands; ++i) {
    bytes += static_cast<char>(telnet::kIac);
    switch (random.Between(0, 2)) {
      case 0:
        bytes += static_cast<char>(telnet::kNop);
        break;
      case 1:
        bytes += static_cast<char>(telnet::kGa);
        break;
      default:
        bytes += static_cast<char>(kVerbs[random.Between(0, 3)]);
        bytes += static_cast<char>(kOptions[random.Between(0, 3)]);
    }
  }
  return bytes;
}

}  // namespace

Simulator::Simulator(Options options)
    : options_(std::move(options)),
      generator_(options_.seed, options_.format, options_.page, options_.formfeed, options_.names),
      fault_random_(options_.seed ^ 0x5eed5eed5eed5eedULL) {
  if (options_.rate > 0) {
    period_ = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / options_.rate));
  }
}

Simulator::~Simulator() { Cleanup(); }

bool Simulator::Setup() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);  // a client that resets must not kill us
  struct sigaction stop {};
  stop.sa_handler = OnStopSignal;
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  // Blocked except inside ppoll(), so a stop is never missed between checks.
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  sigprocmask(SIG_BLOCK, &block, nullptr);

  if (!options_.log.empty()) {
    log_fd_ = open(options_.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd_ < 0) {
      Say("cannot open the log " + options_.log + ": " + Errno());
      return false;
    }
  }
  if (!options_.log_fields.empty()) {
    fields_fd_ = open(options_.log_fields.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fields_fd_ < 0) {
      Say("cannot open the log " + options_.log_fields + ": " + Errno());
      return false;
    }
  }
  return options_.mode == Mode::kSerial ? SetupSerial() : SetupListener();
}

bool Simulator::SetupListener() {
  const std::string where = options_.listen_host + ":" + std::to_string(options_.listen_port);
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(options_.listen_port);
  inet_pton(AF_INET, options_.listen_host.c_str(), &address.sin_addr);
  const int yes = 1;
  if (listen_fd_ < 0 || setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
      bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listen_fd_, 8) != 0) {
    Say("cannot listen on " + where + ": " + Errno());
    return false;
  }
  socklen_t length = sizeof address;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  std::printf("pbxsim: %s listening on %s:%u\n", ModeName(options_.mode).c_str(),
              options_.listen_host.c_str(), ntohs(address.sin_port));
  std::fflush(stdout);
  return true;
}

bool Simulator::SetupSerial() {
  char name[PATH_MAX] = {};
  if (openpty(&master_fd_, &slave_fd_, name, nullptr, nullptr) != 0) {
    Say("cannot open a pseudo-terminal: " + Errno());
    return false;
  }
  device_ = name;
  // Raw at once: a new pseudo-terminal is in line mode and would turn CR LF
  // into something else, or echo, before the collector sets its own mode.
  termios mode{};
  tcgetattr(slave_fd_, &mode);
  cfmakeraw(&mode);
  if (tcsetattr(slave_fd_, TCSANOW, &mode) != 0) {
    Say("cannot set the pseudo-terminal " + device_ + " raw: " + Errno());
    return false;
  }
  fcntl(master_fd_, F_SETFL, fcntl(master_fd_, F_GETFL) | O_NONBLOCK);
  fcntl(master_fd_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_fd_, F_SETFD, FD_CLOEXEC);
  if (!options_.link.empty()) MakeLink(device_);
  std::printf("pbxsim: serial device %s%s\n", device_.c_str(),
              link_made_ ? (" (link " + options_.link + ")").c_str() : "");
  std::fflush(stdout);
  session_.fd = master_fd_;
  session_.phase = Phase::kStreaming;
  return true;
}

void Simulator::MakeLink(const std::string& device) {
  const std::string& link = options_.link;
  // Only a dangling symbolic link (left by an earlier run) is replaced: a
  // device, a file, or a link to a live terminal may be somebody else's.
  struct stat existing {};
  if (lstat(link.c_str(), &existing) == 0) {
    struct stat target {};
    if (!S_ISLNK(existing.st_mode)) {
      Say("not replacing " + link + ": it is not a symbolic link; use " + device);
      return;
    }
    if (stat(link.c_str(), &target) == 0) {
      Say("not replacing " + link + ": it points to a device that exists; use " + device);
      return;
    }
  }
  // Made under a temporary name and renamed, so the stale link is replaced at once.
  const std::string temporary = link + ".pbxsim-" + std::to_string(getpid());
  if (symlink(device.c_str(), temporary.c_str()) != 0) {
    Say("cannot make the link " + link + ": " + Errno() + "; use " + device);
    return;
  }
  if (rename(temporary.c_str(), link.c_str()) != 0) {
    Say("cannot make the link " + link + ": " + Errno() + "; use " + device);
    unlink(temporary.c_str());
    return;
  }
  link_made_ = true;
}

void Simulator::Cleanup() {
  if (link_made_) {
    // Only our own link goes: another run may have taken the name since.
    char target[PATH_MAX] = {};
    const ssize_t n = readlink(options_.link.c_str(), target, sizeof target - 1);
    if (n > 0 && device_ == std::string(target, n)) unlink(options_.link.c_str());
    link_made_ = false;
  }
  if (session_.fd >= 0 && session_.fd != master_fd_) close(session_.fd);
  session_.fd = -1;
  for (int* fd : {&listen_fd_, &master_fd_, &slave_fd_, &log_fd_, &fields_fd_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

void Simulator::Accept() {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &length,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;  // the client gave up meanwhile
  const int yes = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);  // pieces stay apart
  char host[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
  Say(std::string("client ") + host + ":" + std::to_string(ntohs(peer.sin_port)) + " connected");
  session_ = Session{};
  session_.fd = fd;
  if (options_.mode == Mode::kTelnet) {
    session_.phase = Phase::kLogin;
    session_.login.emplace(options_.password);
    session_.login->Start();
    session_.out = std::move(session_.login->out);
    session_.login->out.clear();
  } else {
    session_.phase = Phase::kStreaming;
  }
}

void Simulator::ReadSession() {
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(session_.fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      // A pseudo-terminal never ends here: we hold its other side open.
      if (session_.fd != master_fd_) EndSession(n == 0 ? "client closed" : "connection lost");
      return;
    }
    if (session_.phase == Phase::kClosing || !session_.login) continue;  // nothing to answer
    TelnetLogin& login = *session_.login;
    const bool was_logged_in = login.state() == TelnetLogin::State::kLoggedIn;
    const std::string terminal = login.terminal_type();
    login.Receive(buffer, static_cast<size_t>(n));
    session_.out += login.out;
    login.out.clear();
    if (login.terminal_type() != terminal) Say("client terminal type " + login.terminal_type());
    if (session_.out.size() - session_.done > kMaxOut) {
      EndSession("client reads nothing");
      return;
    }
    if (login.state() == TelnetLogin::State::kQuit) {
      BeginClose("client quit");
    } else if (!was_logged_in && login.state() == TelnetLogin::State::kLoggedIn) {
      Say("client logged in");
      session_.phase = Phase::kStreaming;
    }
  }
}

void Simulator::BeginClose(const char* why) {
  if (session_.phase == Phase::kClosing || session_.fd == master_fd_) return;
  Say(std::string("closing the session: ") + why);
  session_.phase = Phase::kClosing;
  session_.close_deadline = Clock::now() + kCloseWait;
}

void Simulator::EndSession(const char* why) {
  if (session_.fd < 0 || session_.fd == master_fd_) return;
  // Lines not completely written go back to the head of the queue, in order.
  std::deque<Line> unsent;
  for (Mark& mark : session_.marks) unsent.push_back(std::move(mark.line));
  if (current_) {
    unsent.push_back(std::move(*current_));
    current_.reset();
  }
  for (auto it = unsent.rbegin(); it != unsent.rend(); ++it) {
    if (it->is_record) ++queued_records_;
    queue_.push_front(std::move(*it));
  }
  close(session_.fd);
  session_ = Session{};
  Say(std::string("session ended: ") + why);
}

bool Simulator::Flush() {
  while (session_.done < session_.out.size()) {
    const ssize_t n = write(session_.fd, session_.out.data() + session_.done,
                            session_.out.size() - session_.done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      EndSession("connection lost");
      return false;
    }
    session_.done += static_cast<size_t>(n);
    while (!session_.marks.empty() && session_.marks.front().end <= session_.done) {
      Line line = std::move(session_.marks.front().line);
      session_.marks.pop_front();
      LineSent(line);
    }
  }
  if (session_.done < session_.out.size()) return false;
  session_.out.clear();
  session_.done = 0;
  return true;
}

void Simulator::LineSent(const Line& line) {
  WriteLog(log_fd_, log_failed_, options_.log, line.bytes);
  if (!line.is_record) return;
  WriteLog(fields_fd_, fields_failed_, options_.log_fields, line.fields + "\n");
  ++sent_;
  ++session_.records;
  if (options_.drop_every > 0 && session_.records % options_.drop_every == 0) {
    BeginClose(
        ("dropping the session after " + std::to_string(session_.records) + " records").c_str());
  }
}

void Simulator::WriteLog(int fd, bool& failed, const std::string& name, const std::string& bytes) {
  if (fd < 0 || failed) return;
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Say("cannot write the log " + name + ": " + Errno() + "; logging stops");
      failed = true;
      break;
    }
    written += static_cast<size_t>(n);
  }
}

// Moves lines from the queue to the client for as long as it takes them.
void Simulator::Pump(Clock::time_point now) {
  while (session_.fd >= 0) {
    if (!Flush()) return;
    if (session_.phase != Phase::kStreaming) return;
    if (!NextPiece(now)) return;
  }
}

bool Simulator::NextPiece(Clock::time_point now) {
  if (!current_) {
    if (queue_.empty() && options_.rate == 0 && !AllProduced()) ProduceRecord();
    if (queue_.empty()) return false;
    current_ = std::move(queue_.front());
    queue_.pop_front();
    if (current_->is_record) --queued_records_;
    current_offset_ = 0;
    cuts_.clear();
    if (options_.split && current_->bytes.size() > 1) {
      const int pieces = fault_random_.Between(2, 4);
      for (int i = 1; i < pieces; ++i) {
        cuts_.push_back(static_cast<size_t>(
            fault_random_.Between(1, static_cast<int>(current_->bytes.size()) - 1)));
      }
      std::sort(cuts_.begin(), cuts_.end());
      cuts_.erase(std::unique(cuts_.begin(), cuts_.end()), cuts_.end());
    }
    if (options_.noise) session_.out += Noise(fault_random_);
    piece_due_ = now;
  }
  if (now < piece_due_) return false;
  size_t end = current_->bytes.size();
  for (size_t cut : cuts_) {
    if (cut > current_offset_) {
      end = cut;
      break;
    }
  }
  session_.out.append(current_->bytes, current_offset_, end - current_offset_);
  current_offset_ = end;
  if (current_offset_ == current_->bytes.size()) {
    session_.marks.push_back({session_.out.size(), std::move(*current_)});
    current_.reset();
  } else {
    piece_due_ = now + kPieceGap;
    Flush();
    return false;
  }
  return true;
}

void Simulator::ProduceRecord() {
  for (;;) {
    Line line = generator_.Next();
    const bool record = line.is_record;
    if (record) ++queued_records_;
    queue_.push_back(std::move(line));
    if (record) break;
  }
  ++produced_;
}

void Simulator::Produce(Clock::time_point now) {
  if (options_.rate == 0) return;  // made on demand in NextPiece()
  for (int i = 0; i < kMaxBurst && !AllProduced() && now >= next_due_; ++i) {
    ProduceRecord();
    next_due_ += period_;
  }
}

// Keeps the queue within --buffer records; the oldest go first, together with
// any page header in front of them.
void Simulator::TrimQueue() {
  int64_t dropped = 0;
  while (queued_records_ > options_.buffer && !queue_.empty()) {
    if (queue_.front().is_record) {
      --queued_records_;
      ++dropped;
    }
    queue_.pop_front();
  }
  dropped_ += dropped;
  // Told at most once a second, however fast records are dropped.
  const Clock::time_point now = Clock::now();
  if (dropped_ > dropped_told_ && now >= drop_told_at_ + 1s) {
    Say("buffer full: dropped " + std::to_string(dropped_ - dropped_told_) + " record(s), " +
        std::to_string(dropped_) + " so far");
    dropped_told_ = dropped_;
    drop_told_at_ = now;
  }
}

bool Simulator::AllProduced() const { return options_.count > 0 && produced_ >= options_.count; }

bool Simulator::Finished() const {
  return AllProduced() && queue_.empty() && !current_ && session_.marks.empty();
}

// The collector has read everything once the line's input queue stays empty
// for a few checks. The count alone is not enough: bytes written to the master
// wait in the kernel's hand-over buffer until a worker moves them into that
// queue, which on a loaded machine can take longer than all the checks, and
// closing the device discards them. Polling the device first waits for that
// hand-over, so the count then includes them.
bool Simulator::SerialDrained() {
  pollfd handed_over{slave_fd_, POLLIN, 0};
  int waiting = 0;
  if (poll(&handed_over, 1, 0) < 0 || ioctl(slave_fd_, FIONREAD, &waiting) != 0 || waiting > 0) {
    drained_checks_ = 0;
    return false;
  }
  return ++drained_checks_ >= 5;
}

int Simulator::Run() {
  if (!Setup()) return 1;
  next_due_ = Clock::now();
  sigset_t wait_mask;
  sigprocmask(SIG_BLOCK, nullptr, &wait_mask);
  sigdelset(&wait_mask, SIGINT);
  sigdelset(&wait_mask, SIGTERM);
  bool told_waiting = false;

  while (!g_stop) {
    Clock::time_point now = Clock::now();
    Produce(now);
    Pump(now);
    TrimQueue();

    const bool serial = options_.mode == Mode::kSerial;
    if (Finished()) {
      if (serial) {
        if (!told_waiting) {
          Say("all " + std::to_string(sent_) + " records written; waiting for the reader");
          told_waiting = true;
        }
        if (SerialDrained()) break;
      } else if (session_.fd < 0) {
        break;
      } else {
        BeginClose("all records sent");
      }
    }

    if (session_.phase == Phase::kClosing) {
      if (!Flush()) {
        if (session_.fd < 0) continue;
      } else if (!session_.shut) {
        shutdown(session_.fd, SHUT_WR);  // the client sees the end after every byte
        session_.shut = true;
      }
      if (now >= session_.close_deadline) {
        EndSession("the client did not close in time");
        continue;
      }
    }

    // What to wait for, and for how long.
    std::vector<pollfd> fds;
    if (session_.fd >= 0) {
      short events = POLLIN;
      if (session_.done < session_.out.size()) events |= POLLOUT;
      fds.push_back({session_.fd, events, 0});
    } else if (listen_fd_ >= 0) {
      fds.push_back({listen_fd_, POLLIN, 0});
    }
    std::optional<Clock::time_point> wake;
    auto wake_at = [&](Clock::time_point t) {
      if (!wake || t < *wake) wake = t;
    };
    if (options_.rate > 0 && !AllProduced()) wake_at(next_due_);
    if (current_ && session_.phase == Phase::kStreaming) wake_at(piece_due_);
    if (session_.phase == Phase::kClosing) wake_at(session_.close_deadline);
    if (serial && Finished()) wake_at(now + 10ms);
    timespec timeout{};
    timespec* timeout_ptr = nullptr;
    if (wake) {
      const auto ns = std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::nanoseconds>(*wake - Clock::now()).count());
      timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
      timeout.tv_nsec = static_cast<long>(ns % 1000000000);
      timeout_ptr = &timeout;
    }
    const int ready = ppoll(fds.data(), fds.size(), timeout_ptr, &wait_mask);
    if (ready < 0) {
      if (errno == EINTR) continue;
      Say("poll failed: " + Errno());
      return 1;
    }
    if (ready == 0 || fds.empty()) continue;
    const short revents = fds[0].revents;
    if (fds[0].fd == listen_fd_) {
      Accept();
    } else if (revents & (POLLIN | POLLHUP | POLLERR)) {
      ReadSession();
    }
  }

  if (g_stop) {
    Say("stopped by a signal");
  } else {
    Say("done: " + std::to_string(sent_) + " records sent, " + std::to_string(dropped_) +
        " dropped");
  }
  Cleanup();
  return 0;
}

}  // namespace pbxsim
