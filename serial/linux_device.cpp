/*
 * Implements Device on a Linux tty through the kernel's termios2 ioctls. Open takes an flock and
 * TIOCEXCL and saves the termios2 record for Close to restore. Read and Write loop over a
 * non-blocking descriptor with poll, deriving their deadlines from the time-out record. WaitEvent
 * blocks in epoll on the device, a stop eventfd and a kick eventfd, then derives events by
 * comparing the queue count, the kernel's error counters, the modem lines and the output queue
 * with snapshots. A watcher thread blocked in TIOCMIWAIT kicks that wait on line changes, or
 * switches it to sampling. mutex_ guards the modem and counter snapshots; rx_mutex_ pairs reads
 * and flushes with reported_input_.
 */
#include "serial/linux_device.h"

// The kernel's own termios2 (arbitrary speeds); this file must not see <termios.h>.
#include <asm/termbits.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "serial/serial_types.h"

namespace serial {

// SetLine and Open copy between TermiosRecord and termios2 with memcpy, which needs the sizes to
// match.
static_assert(sizeof(TermiosRecord) == sizeof(struct termios2));
static_assert(sizeof(struct termios2) <= 64);

namespace {

// Used as epoll_wait time-outs: line sampling when the driver cannot wait for changes, and
// output-queue sampling while a transmit-empty event is pending.
constexpr int kSampleMs = 20;   // modem lines without TIOCMIWAIT
constexpr int kTxSampleMs = 2;  // output queue after a write
// SetEventMask starts the line watcher only when the mask asks for one of these.
constexpr std::uint32_t kLineEvents = kEvCts | kEvDsr | kEvRlsd | kEvRing;

// A steady clock, so deadlines do not move when the wall clock is set.
long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Milliseconds left to `deadline` (-1: none), clamped for poll().
int Remaining(long long deadline) {
  // For a deadline of 1000 at time 1250 this gives 0, which callers read as expired; -1 means wait
  // without limit.
  if (deadline < 0) return -1;
  long long left = deadline - NowMs();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// The signal that ends the line watcher's TIOCMIWAIT: its handler does nothing and is
// installed without SA_RESTART, so the call returns EINTR.
int WatcherSignal() {
  // The handler is installed once per process, however many devices start watchers.
  static std::once_flag once;
  static int sig = SIGRTMIN + 4;
  std::call_once(once, [] {
    struct sigaction sa = {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(sig, &sa, nullptr);
  });
  return sig;
}

// Leaves -1 behind, so fd_ < 0 checks see the device as closed and a second Close does nothing.
void CloseFd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

}  // namespace

// Close also joins any watcher thread.
LinuxDevice::~LinuxDevice() { Close(); }

int LinuxDevice::Open(const std::string& path) {
  // A device already open must be closed before it can be opened again.
  if (fd_ >= 0) return EBUSY;
  // Non-blocking, so read and write never block; Read and Write do their own waiting with poll.
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  // Closing the descriptor also drops the flock taken below; member descriptors are not yet set
  // when it is used.
  auto fail = [&](int err) {
    ::close(fd);
    return err;
  };
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(errno);
  if (!S_ISCHR(st.st_mode)) return fail(ENOTTY);
  // A second opener (even root, whom TIOCEXCL does not stop) finds the lock taken.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(errno);
  struct termios2 saved;
  // Close restores this record.
  if (::ioctl(fd, TCGETS2, &saved) != 0) return fail(errno);
  std::memcpy(saved_, &saved, sizeof saved);
  saved_valid_ = true;
  ::ioctl(fd, TIOCEXCL);

  // Devices with these major/minor numbers are treated as pseudo-terminals: they get no modem
  // lines and no error counters, and SetLine skips its read-back check.
  unsigned major_no = major(st.st_rdev);
  is_pty_ = (major_no >= 136 && major_no <= 143) || major_no == 2 || major_no == 3 ||
            (major_no == 5 && minor(st.st_rdev) == 2);
  int tiocm = 0;
  has_modem_lines_ = !is_pty_ && ::ioctl(fd, TIOCMGET, &tiocm) == 0;
  struct serial_icounter_struct ic = {};
  has_icount_ = !is_pty_ && ::ioctl(fd, TIOCGICOUNT, &ic) == 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // These snapshots are the baseline, so later polls report only changes after Open.
    last_modem_ = static_cast<std::uint32_t>(tiocm);
    last_counters_ = {ic.frame, ic.overrun, ic.parity, ic.brk, ic.buf_overrun};
    pending_errors_ = 0;
  }

  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  stop_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  kick_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // If any of the three cannot be made, all are closed before the device is.
  if (epoll_fd_ < 0 || stop_fd_ < 0 || kick_fd_ < 0) {
    int err = errno;
    CloseFd(&epoll_fd_);
    CloseFd(&stop_fd_);
    CloseFd(&kick_fd_);
    return fail(err);
  }
  struct epoll_event ev = {};
  // Edge-triggered, so new input wakes the wait once instead of on every pass while bytes stay
  // queued.
  ev.events = EPOLLIN | EPOLLET;
  ev.data.fd = fd;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
  // The stop eventfd is never read, so once written every later epoll_wait returns at once until
  // Close. The kick eventfd is read back to zero in WaitEvent.
  ev.events = EPOLLIN;
  ev.data.fd = stop_fd_;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, stop_fd_, &ev);
  ev.data.fd = kick_fd_;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, kick_fd_, &ev);

  // fd_ is set only after every step succeeded, so a failed Open leaves the object closed. The
  // resets clear a StopWait, a hang-up and emulation settings left by the previous open.
  fd_ = fd;
  reported_input_ = 0;
  stop_ = false;
  tx_pending_ = false;
  hung_up_ = false;
  hangup_pending_ = false;
  sample_lines_ = false;
  rs485_ = false;
  mask_ = 0;
  line_ = LineSettings();
  return 0;
}

void LinuxDevice::Close() {
  if (fd_ < 0) return;
  // The watcher uses fd_ in TIOCMIWAIT, so it must end before the descriptor closes.
  StopLineWatcher();
  // Give the device back as we found it; on a hung-up device these fail, which is fine.
  if (rs485_) {
    struct serial_rs485 rs = {};
    ::ioctl(fd_, TIOCSRS485, &rs);
  }
  if (saved_valid_) ::ioctl(fd_, TCSETS2, saved_);
  ::ioctl(fd_, TIOCNXCL);
  CloseFd(&epoll_fd_);
  CloseFd(&stop_fd_);
  CloseFd(&kick_fd_);
  CloseFd(&fd_);
  saved_valid_ = false;
}

int LinuxDevice::SetQueues(std::int32_t input_size, std::int32_t output_size) {
  if (fd_ < 0) return EBADF;
  // The kernel's queues have a fixed size; the input size still sets the 80 % mark.
  if (input_size < 0 || output_size < 0) return EINVAL;
  // Only the input size is kept; WaitEvent uses it for the 80 % event.
  input_size_ = input_size;
  return 0;
}

int LinuxDevice::SetLine(const LineSettings& line, std::string* reason) {
  if (fd_ < 0) return EBADF;
  struct termios2 t;
  std::memcpy(&t, &line.termios, sizeof t);
  if (::ioctl(fd_, TCSETS2, &t) != 0) {
    int err = errno;
    // The hang-up mark makes an abort-only Purge report EIO.
    if (err == EIO) hung_up_ = true;
    return err;
  }
  if (!is_pty_) {
    // A real port must not drop a setting silently: read back what the driver took.
    struct termios2 got;
    if (::ioctl(fd_, TCGETS2, &got) != 0) return errno;
    const tcflag_t kFrame = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
    if ((got.c_cflag & kFrame) != (t.c_cflag & kFrame)) {
      *reason = "the device does not support this character frame or handshake";
      return EINVAL;
    }
    // The driver may round the speed; within 3 % is accepted. Asking 115200 and getting 113000
    // gives 0.981, which passes, while 111111 gives 0.965, which is refused.
    double ratio = static_cast<double>(got.c_ospeed) / line.baud;
    if (ratio < 0.97 || ratio > 1.03) {
      *reason = "the device cannot run at " + std::to_string(line.baud) + " bit/s";
      return EINVAL;
    }
  }
  if (has_modem_lines_) {
    // RS-485 mode is changed only when the toggle setting changes. rs485_ ends true only if the
    // driver accepted it.
    if (line.rts_toggle != rs485_) {
      struct serial_rs485 rs = {};
      if (line.rts_toggle) rs.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
      // Without the driver's RS-485 mode, Write raises RTS itself.
      rs485_ = ::ioctl(fd_, TIOCSRS485, &rs) == 0 && line.rts_toggle;
    }
    int dtr = TIOCM_DTR;
    if (::ioctl(fd_, line.dtr_on ? TIOCMBIS : TIOCMBIC, &dtr) != 0) return errno;
    // RTS is driven here only when neither the kernel handshake nor RS-485 mode controls it.
    if (!(t.c_cflag & CRTSCTS) && !rs485_) {
      int rts = TIOCM_RTS;
      if (::ioctl(fd_, line.rts_on ? TIOCMBIS : TIOCMBIC, &rts) != 0) return errno;
    }
  }
  // Stored only after every step succeeded. Read and Write take their DSR, NUL and toggle
  // emulation from it.
  line_ = line;
  return 0;
}

int LinuxDevice::SetTimeouts(const CommTimeouts& t) {
  if (fd_ < 0) return EBADF;
  // Read and Write consult the stored record on every call.
  timeouts_ = t;
  return 0;
}

int LinuxDevice::Read(char* buf, std::size_t count, std::size_t* got) {
  *got = 0;
  if (fd_ < 0) return EBADF;
  if (count == 0) return 0;
  const CommTimeouts& to = timeouts_;
  // An all-ones interval with both totals zero means returning what is queued without waiting.
  const bool at_once = to.ReadIntervalTimeout == kMaxDword && to.ReadTotalTimeoutMultiplier == 0 &&
                       to.ReadTotalTimeoutConstant == 0;
  // "Wait for the first byte up to the constant, then return what is there."
  const bool first_byte =
      to.ReadIntervalTimeout == kMaxDword && to.ReadTotalTimeoutMultiplier == kMaxDword &&
      to.ReadTotalTimeoutConstant > 0 && to.ReadTotalTimeoutConstant < kMaxDword;
  long long deadline = -1;
  const long long start = NowMs();
  if (first_byte) {
    deadline = start + to.ReadTotalTimeoutConstant;
  } else if (!at_once && (to.ReadTotalTimeoutMultiplier != 0 || to.ReadTotalTimeoutConstant != 0)) {
    // A total limit: multiplier 10, constant 100 and count 5 give start + 150 ms. Both zero and
    // not at_once leaves -1, no total limit.
    deadline = start + static_cast<long long>(to.ReadTotalTimeoutMultiplier) * count +
               to.ReadTotalTimeoutConstant;
  }
  // 0 and all-ones both mean no gap limit. The gap is timed only after the first byte.
  const long long interval = (to.ReadIntervalTimeout != 0 && to.ReadIntervalTimeout != kMaxDword)
                                 ? to.ReadIntervalTimeout
                                 : -1;
  long long last_byte = -1;

  std::size_t n = 0;
  while (n < count) {
    ssize_t r;
    {
      // The read and the decrement of reported_input_ happen under one lock, so WaitEvent's
      // comparison with FIONREAD never sees a half-updated count.
      std::lock_guard<std::mutex> lock(rx_mutex_);
      r = ::read(fd_, buf + n, count - n);
      if (r > 0) reported_input_ = std::max<std::int64_t>(0, reported_input_ - r);
    }
    if (r > 0) {
      n += static_cast<std::size_t>(r);
      last_byte = NowMs();
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == EAGAIN) {
      // at_once stops at the first empty read; first_byte stops once anything has arrived.
      if (at_once || (first_byte && n > 0)) break;
      int wait = Remaining(deadline);
      if (interval >= 0 && last_byte >= 0) {
        int iv = Remaining(last_byte + interval);
        // Waits for whichever of the total and gap timers runs out first; -1 from either means it
        // sets no limit.
        wait = wait < 0 ? iv : std::min(wait, iv);
      }
      // A timer expired: the bytes gathered so far are returned with success.
      if (wait == 0) break;
      struct pollfd p = {fd_, POLLIN, 0};
      ::poll(&p, 1, wait);
      continue;
    }
    // End of file or an error: the device is gone (a pseudo-terminal's far end closed).
    int err = r == 0 ? EIO : errno;
    if (err == EIO) hung_up_ = true;
    // Bytes already read are returned with success; the failure shows on the next call.
    if (n > 0) break;
    return err;
  }

  // DSR is checked once after reading, so the whole batch is dropped if DSR is off then.
  if (line_.dsr_sensitivity && has_modem_lines_ && n > 0) {
    std::uint32_t tiocm = 0;
    if (ReadModem(&tiocm) && !(tiocm & TIOCM_DSR)) n = 0;
  }
  if (line_.discard_null && n > 0) {
    // Compacts the buffer in place: "a\0b" with n 3 becomes "ab" with n 2.
    n = static_cast<std::size_t>(std::remove(buf, buf + n, '\0') - buf);
  }
  *got = n;
  return 0;
}

bool LinuxDevice::ReadModem(std::uint32_t* tiocm) {
  int v = 0;
  // On failure *tiocm is left as it was and errno is set.
  if (::ioctl(fd_, TIOCMGET, &v) != 0) return false;
  *tiocm = static_cast<std::uint32_t>(v);
  return true;
}

// Returns true on DSR, or when the lines cannot be read, so a failing query never holds Write
// back. It polls at most every 10 ms and returns false only when the deadline passes.
bool LinuxDevice::WaitForDsr(long long deadline) {
  for (;;) {
    std::uint32_t tiocm = 0;
    if (!ReadModem(&tiocm) || (tiocm & TIOCM_DSR)) return true;
    int left = Remaining(deadline);
    if (left == 0) return false;
    ::usleep(static_cast<useconds_t>((left < 0 ? 10 : std::min(left, 10)) * 1000));
  }
}

int LinuxDevice::Write(const char* buf, std::size_t count, std::size_t* written) {
  *written = 0;
  if (fd_ < 0) return EBADF;
  if (count == 0) return 0;
  long long deadline = -1;
  if (timeouts_.WriteTotalTimeoutMultiplier != 0 || timeouts_.WriteTotalTimeoutConstant != 0) {
    // Multiplier 2, constant 50 and count 100 give a 250 ms limit; both zero means none.
    deadline = NowMs() + static_cast<long long>(timeouts_.WriteTotalTimeoutMultiplier) * count +
               timeouts_.WriteTotalTimeoutConstant;
  }
  // DSR never came up: Write succeeds with nothing written.
  if (line_.out_dsr_flow && has_modem_lines_ && !WaitForDsr(deadline)) return 0;
  // RTS is raised by hand only when the driver's RS-485 mode is not doing it.
  const bool toggle = line_.rts_toggle && has_modem_lines_ && !rs485_;
  int rts = TIOCM_RTS;
  if (toggle) ::ioctl(fd_, TIOCMBIS, &rts);

  std::size_t n = 0;
  int err = 0;
  while (n < count) {
    ssize_t r = ::write(fd_, buf + n, count - n);
    if (r > 0) {
      n += static_cast<std::size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == EAGAIN) {
      int wait = Remaining(deadline);
      // Deadline passed: the partial count is returned.
      if (wait == 0) break;
      struct pollfd p = {fd_, POLLOUT, 0};
      ::poll(&p, 1, wait);
      continue;
    }
    // A zero-byte write is treated as a hang-up.
    err = r < 0 ? errno : EIO;
    if (err == EIO) hung_up_ = true;
    break;
  }
  if (toggle) {
    ::ioctl(fd_, TCSBRK, 1);  // drain: RTS stays up until the last bit is out
    ::ioctl(fd_, TIOCMBIC, &rts);
  }
  *written = n;
  // Kick wakes WaitEvent so it switches to 2 ms sampling of the output queue.
  if (n > 0 && (mask_ & kEvTxEmpty)) {
    tx_pending_ = true;
    Kick();
  }
  // Once any byte went out the call succeeds, and a later error is not returned.
  return n > 0 ? 0 : err;
}

int LinuxDevice::Purge(std::uint32_t flags) {
  if (fd_ < 0) return EBADF;
  int which = -1;
  if ((flags & kPurgeRxClear) && (flags & kPurgeTxClear)) {
    which = TCIOFLUSH;
  } else if (flags & kPurgeRxClear) {
    which = TCIFLUSH;
  } else if (flags & kPurgeTxClear) {
    which = TCOFLUSH;
  }
  if (which >= 0) {
    // The flush and the reset of reported_input_ share rx_mutex_, so the next arrival is reported
    // again as RxChar.
    std::lock_guard<std::mutex> lock(rx_mutex_);
    if (::ioctl(fd_, TCFLSH, which) != 0) return errno;
    if (flags & kPurgeRxClear) reported_input_ = 0;
    return 0;
  }
  // Reads and writes here are synchronous on the caller's thread, so there is nothing
  // outstanding to abort; a device that has hung up still reports so.
  return hung_up_ ? EIO : 0;
}

int LinuxDevice::InputCount(std::uint32_t* count) {
  if (fd_ < 0) return EBADF;
  int n = 0;
  // FIONREAD gives the bytes the kernel holds for reading.
  if (::ioctl(fd_, FIONREAD, &n) != 0) return errno;
  *count = static_cast<std::uint32_t>(n);
  return 0;
}

// The kernel counters are cumulative. Any change sets the matching bit once, so frame 3 to 5 sets
// kCeFrame. Bits collect in pending_errors_ until ClearErrors. It returns kEvErr and kEvBreak for
// WaitEvent, and 0 without counters.
std::uint32_t LinuxDevice::PollCounters() {
  struct serial_icounter_struct ic = {};
  if (!has_icount_ || ::ioctl(fd_, TIOCGICOUNT, &ic) != 0) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  std::uint32_t errors = 0, events = 0;
  Counters& c = last_counters_;
  if (ic.frame != c.frame) errors |= kCeFrame;
  if (ic.parity != c.parity) errors |= kCeRxParity;
  if (ic.overrun != c.overrun) errors |= kCeOverrun;
  if (ic.buf_overrun != c.buf_overrun) errors |= kCeRxOver;
  if (errors) events |= kEvErr;
  if (ic.brk != c.brk) {
    errors |= kCeBreak;
    events |= kEvBreak;
  }
  c = {ic.frame, ic.overrun, ic.parity, ic.brk, ic.buf_overrun};
  pending_errors_ |= errors;
  return events;
}

int LinuxDevice::ClearErrors(std::uint32_t* errors) {
  if (fd_ < 0) return EBADF;
  // Polling first includes errors since the last WaitEvent pass.
  PollCounters();
  std::lock_guard<std::mutex> lock(mutex_);
  *errors = pending_errors_;
  pending_errors_ = 0;
  return 0;
}

int LinuxDevice::ModemStatus(std::uint32_t* status) {
  if (fd_ < 0) return EBADF;
  *status = 0;
  // Without modem lines all lines read off, with success.
  if (!has_modem_lines_) return 0;
  std::uint32_t tiocm = 0;
  if (!ReadModem(&tiocm)) return errno;
  if (tiocm & TIOCM_CTS) *status |= kMsCtsOn;
  if (tiocm & TIOCM_DSR) *status |= kMsDsrOn;
  if (tiocm & TIOCM_RNG) *status |= kMsRingOn;
  if (tiocm & TIOCM_CAR) *status |= kMsRlsdOn;
  return 0;
}

std::uint32_t LinuxDevice::PollModem() {
  std::uint32_t now = 0;
  if (!ReadModem(&now)) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  // XOR against the snapshot. A dropped CTS gives kEvCts, but ring is reported only when it comes
  // on.
  std::uint32_t changed = now ^ last_modem_, events = 0;
  if (changed & TIOCM_CTS) events |= kEvCts;
  if (changed & TIOCM_DSR) events |= kEvDsr;
  if (changed & TIOCM_CAR) events |= kEvRlsd;
  if ((changed & TIOCM_RNG) && (now & TIOCM_RNG)) events |= kEvRing;
  last_modem_ = now;
  return events;
}

int LinuxDevice::SetEventMask(std::uint32_t mask) {
  if (fd_ < 0) return EBADF;
  mask_ = mask;
  // Any running watcher is stopped, even when the new mask needs none.
  StopLineWatcher();
  if (has_modem_lines_ && (mask & kLineEvents)) StartLineWatcher();
  return 0;
}

void LinuxDevice::Kick() {
  std::uint64_t one = 1;
  // Adds to the eventfd counter; WaitEvent reads it back to zero.
  if (kick_fd_ >= 0) (void)!::write(kick_fd_, &one, sizeof one);
}

void LinuxDevice::StartLineWatcher() {
  // The handler is in place before the thread can be signalled.
  WatcherSignal();
  watcher_stop_ = false;
  watcher_done_ = false;
  sample_lines_ = false;
  watcher_ = std::thread([this] { LineWatcher(); });
}

void LinuxDevice::LineWatcher() {
  while (!watcher_stop_) {
    // Each line change kicks the event wait, which reads the lines with PollModem. An EINTR from
    // the stop signal loops back to check watcher_stop_.
    if (::ioctl(fd_, TIOCMIWAIT, TIOCM_CTS | TIOCM_DSR | TIOCM_CAR | TIOCM_RNG) == 0) {
      Kick();
    } else if (errno != EINTR) {
      // The driver cannot wait for line changes: the event wait samples them instead.
      sample_lines_ = true;
      Kick();
      break;
    }
  }
  // Tells StopLineWatcher to stop signalling.
  watcher_done_ = true;
}

void LinuxDevice::StopLineWatcher() {
  if (!watcher_.joinable()) return;
  watcher_stop_ = true;
  // A signal sent just before the watcher enters the wait is lost: repeat until it ends.
  while (!watcher_done_) {
    pthread_kill(watcher_.native_handle(), WatcherSignal());
    // Waits up to 50 × 100 µs, 5 ms, between signals.
    for (int i = 0; i < 50 && !watcher_done_; ++i) ::usleep(100);
  }
  watcher_.join();
}

void LinuxDevice::StopWait() {
  // The flag covers a WaitEvent not yet in epoll_wait; the eventfd wakes one already inside.
  stop_ = true;
  std::uint64_t one = 1;
  if (stop_fd_ >= 0) (void)!::write(stop_fd_, &one, sizeof one);
}

WaitResult LinuxDevice::WaitEvent() {
  WaitResult result;
  if (fd_ < 0) {
    result.kind = WaitResult::kFailed;
    result.error = EBADF;
    return result;
  }
  for (;;) {
    if (stop_) return result;  // kStopped
    // A hang-up held back last time so that pending input was reported first.
    if (hangup_pending_) {
      hangup_pending_ = false;
      result.kind = WaitResult::kHangup;
      return result;
    }
    int timeout = -1;
    if (sample_lines_) timeout = kSampleMs;
    // Output sampling, 2 ms, overrides line sampling, 20 ms.
    if (tx_pending_) timeout = kTxSampleMs;
    // Only three descriptors are registered, so three slots suffice.
    struct epoll_event evs[3];
    int n = ::epoll_wait(epoll_fd_, evs, 3, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      result.kind = WaitResult::kFailed;
      result.error = errno;
      return result;
    }
    ++wakeups_;
    std::uint32_t events = 0;
    bool hangup = false, kicked = false;
    for (int i = 0; i < n; ++i) {
      // A stop wins over anything else in the same batch.
      if (evs[i].data.fd == stop_fd_) return result;  // kStopped
      if (evs[i].data.fd == kick_fd_) {
        std::uint64_t v;
        (void)!::read(kick_fd_, &v, sizeof v);
        kicked = true;
      } else if (evs[i].data.fd == fd_) {
        if (evs[i].events & EPOLLIN) events |= kEvRxChar;
        if (evs[i].events & (EPOLLHUP | EPOLLERR)) hangup = true;
      }
    }
    // RxChar fires only when more is queued than was already reported: with 10 reported, a count
    // of 10 gives nothing, while 14 gives an event and records 14. Read lowers the record as bytes
    // are taken.
    bool rx_edge = (events & kEvRxChar) != 0;
    events &= ~kEvRxChar;
    int queued = -1;
    if (rx_edge) {
      std::lock_guard<std::mutex> lock(rx_mutex_);
      // A failed count leaves -1, which never exceeds the record, so no event.
      if (::ioctl(fd_, FIONREAD, &queued) != 0) queued = -1;
      if (queued > reported_input_) {
        events |= kEvRxChar;
        reported_input_ = queued;
      }
    }
    events |= PollCounters();
    // Lines are read only after a kick, from the watcher or a write, or when sampling.
    if (has_modem_lines_ && (kicked || sample_lines_)) events |= PollModem();
    if (tx_pending_) {
      int out = 0;
      // A failed query counts as empty and ends the pending state.
      if (::ioctl(fd_, TIOCOUTQ, &out) != 0 || out == 0) {
        tx_pending_ = false;
        events |= kEvTxEmpty;
      }
    }
    const std::int32_t input_size = input_size_;
    // Input size 1000 with 800 queued gives 8000 ≥ 8000, so kEvRx80Full is added; it comes only
    // with an RxChar event.
    if ((events & kEvRxChar) && input_size > 0 &&
        static_cast<long long>(queued) * 10 >= static_cast<long long>(input_size) * 8)
      events |= kEvRx80Full;
    // Masking comes after every snapshot was updated, so events outside the mask are dropped, not
    // held.
    events &= mask_;
    if (hangup) {
      hung_up_ = true;
      // What arrived before the hang-up and can still be read is reported first; a tty
      // that discarded its queue on the hang-up fails the count query.
      events &= kEvRxChar;
      if (events == 0) {
        result.kind = WaitResult::kHangup;
        return result;
      }
      // The hang-up is returned by the next call.
      hangup_pending_ = true;
    }
    // With nothing to report, it waits again.
    if (events != 0) {
      result.kind = WaitResult::kEvents;
      result.events = events;
      return result;
    }
  }
}

}  // namespace serial
