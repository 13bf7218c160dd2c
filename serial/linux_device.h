// The serial device on Linux: a tty opened for exclusive use and driven through the
// kernel's termios2 interface, so any speed can be set.
//
// Exclusive use takes TIOCEXCL and an advisory lock, since TIOCEXCL does not stop root.
// The event wait is one epoll set holding the device (edge-triggered: one report per
// arrival, none while bytes merely stay unread), a stop descriptor and a wake-up
// descriptor. Modem lines, driver error counters and the draining of the output queue are
// invisible to epoll: a helper thread sits in TIOCMIWAIT and wakes the wait on a line
// change (ended by a signal whose handler does not restart the call); where the driver
// lacks TIOCMIWAIT the wait samples the lines every 20 ms; the error counters are read on
// every wake-up; after a write the output queue is sampled until it is empty. A
// pseudo-terminal has no modem lines or counters: its lines read as off and the line
// emulations have no effect there. A hang-up (the far end gone) ends the wait with
// kHangup once the data that came before it has been reported.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "serial/device.h"

namespace serial {

class LinuxDevice : public Device {
 public:
  LinuxDevice() = default;
  ~LinuxDevice() override;
  LinuxDevice(const LinuxDevice&) = delete;
  LinuxDevice& operator=(const LinuxDevice&) = delete;

  int Open(const std::string& path) override;
  void Close() override;
  bool IsOpen() const override { return fd_ >= 0; }
  int SetQueues(std::int32_t input_size, std::int32_t output_size) override;
  int SetLine(const LineSettings& line, std::string* reason) override;
  int SetTimeouts(const CommTimeouts& t) override;
  int Read(char* buf, std::size_t count, std::size_t* got) override;
  int Write(const char* buf, std::size_t count, std::size_t* written) override;
  int Purge(std::uint32_t flags) override;
  int InputCount(std::uint32_t* count) override;
  int ClearErrors(std::uint32_t* errors) override;
  int ModemStatus(std::uint32_t* status) override;
  int SetEventMask(std::uint32_t mask) override;
  WaitResult WaitEvent() override;
  void StopWait() override;

  // Wake-ups of the event wait so far (for benchmarks).
  std::uint64_t Wakeups() const { return wakeups_.load(); }
  bool HasModemLines() const { return has_modem_lines_; }

 private:
  struct Counters {
    int frame = 0, overrun = 0, parity = 0, brk = 0, buf_overrun = 0;
  };
  // Reads the error counters and turns their growth into error bits and events.
  std::uint32_t PollCounters();
  // Compares the modem lines with the last reading; returns line-change events.
  std::uint32_t PollModem();
  bool ReadModem(std::uint32_t* tiocm);
  void StartLineWatcher();
  void StopLineWatcher();
  void LineWatcher();
  void Kick();
  bool WaitForDsr(long long deadline_ms);

  int fd_ = -1;
  int epoll_fd_ = -1;
  int stop_fd_ = -1;
  int kick_fd_ = -1;
  bool is_pty_ = false;
  bool has_modem_lines_ = false;
  bool has_icount_ = false;
  bool rs485_ = false;            // the driver toggles RTS itself
  unsigned char saved_[64] = {};  // the kernel termios the device had when opened
  bool saved_valid_ = false;

  LineSettings line_;
  CommTimeouts timeouts_;
  std::atomic<std::int32_t> input_size_{1024};
  std::uint32_t mask_ = 0;

  std::mutex mutex_;  // guards the fields below the line
  std::uint32_t pending_errors_ = 0;
  Counters last_counters_;
  std::uint32_t last_modem_ = 0;

  // The input count at the last report, less what was read since: the kernel may wake an
  // edge-triggered wait twice for one arrival, and a wake that finds no more bytes than
  // that is no arrival.
  std::mutex rx_mutex_;
  std::int64_t reported_input_ = 0;

  std::atomic<bool> stop_{false};
  std::atomic<bool> tx_pending_{false};
  std::atomic<bool> hung_up_{false};
  bool hangup_pending_ = false;
  std::atomic<bool> sample_lines_{false};
  std::atomic<std::uint64_t> wakeups_{0};

  std::thread watcher_;
  std::atomic<bool> watcher_stop_{false};
  std::atomic<bool> watcher_done_{true};
};

}  // namespace serial
