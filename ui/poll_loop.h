// PollLoop: the event loop of headless mode and of the tests, on poll().
//
// Real mode: timers run on the steady clock and poll() sleeps until the next timer or
// descriptor. Virtual mode: timers run on a virtual clock that only AdvanceBy/AdvanceTo
// move; descriptors (sockets, pseudo-terminals) and the cross-thread wake-up stay real.
// Before virtual time jumps to the next due timer, the loop lets real I/O settle: it keeps
// serving descriptors and posted calls until none has been ready for `settle` of real time,
// so a peer's answer that is already on its way arrives "before" the next tick, exactly
// as it would in real time.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "ui/event_loop.h"

namespace ui {

class PollLoop : public EventLoop {
 public:
  enum class ClockMode { kReal, kVirtual };

  explicit PollLoop(ClockMode mode = ClockMode::kReal);
  ~PollLoop() override;
  PollLoop(const PollLoop&) = delete;
  PollLoop& operator=(const PollLoop&) = delete;

  TimerId AddTimer(Millis interval, bool periodic, std::function<void()> fn) override;
  void CancelTimer(TimerId id) override;
  void Post(std::function<void()> fn) override;
  WatchId WatchFd(int fd, unsigned events, std::function<void(unsigned)> fn) override;
  void UpdateWatch(WatchId id, unsigned events) override;
  void Unwatch(WatchId id) override;
  Clock::time_point Now() const override;
  void Run() override;
  void Quit() override;
  void ProcessMessages() override;

  bool IsVirtual() const { return mode_ == ClockMode::kVirtual; }

  // Virtual mode only: moves virtual time forward by `d`, firing every timer that falls
  // due on the way, in order, with real I/O settled before each.
  void AdvanceBy(Millis d);
  void AdvanceTo(Clock::time_point t);
  // Either mode: serves I/O, posted calls and (real mode) timers until `done()` holds or
  // `real_timeout` of real time has passed. Virtual time does not move. Returns done().
  bool RunUntil(const std::function<bool()>& done, Millis real_timeout = Millis(5000));
  // Real-time quiet period used to decide that I/O has settled (virtual mode).
  void SetSettleTime(Millis settle) { settle_ = settle; }
  // Real mode: descriptors are served at most once per `pace` (0, the default: whenever
  // ready). Under a stream, data then gathers in the kernel and is taken in blocks of a
  // pace's worth, a few system calls for many records instead of for each; a descriptor
  // ready after a quiet spell is served at once. Timers and posted calls are not paced.
  void SetPace(Millis pace) { pace_ = pace; }

  // Number of poll() wake-ups so far (for the idle-CPU checks of tests and benchmarks).
  std::uint64_t Wakeups() const { return wakeups_; }

 private:
  struct Timer {
    Clock::time_point due;
    Millis interval;
    bool periodic;
    std::function<void()> fn;
  };
  struct Watch {
    int fd;
    unsigned events;
    std::shared_ptr<std::function<void(unsigned)>> fn;
  };

  // One poll() pass with the given timeout (ms, -1 = forever); returns true if anything
  // (descriptor or posted call) was served.
  bool PollOnce(int timeout_ms);
  bool RunPosted();
  // Fires timers due at or before Now(); returns true if any fired.
  bool RunDueTimers();
  int MillisToNextTimer() const;
  void Wake();
  void Settle();

  ClockMode mode_;
  Clock::time_point virtual_now_;
  Millis settle_{10};
  Millis pace_{0};
  Clock::time_point last_served_{};  // when descriptors were last served (real clock)
  std::map<TimerId, Timer> timers_;
  TimerId next_timer_id_ = 1;
  std::map<WatchId, Watch> watches_;
  WatchId next_watch_id_ = 1;
  std::mutex posted_mutex_;
  std::vector<std::function<void()>> posted_;
  int wake_pipe_[2] = {-1, -1};
  std::atomic<bool> woken_{false};
  bool quit_ = false;
  std::uint64_t wakeups_ = 0;
};

}  // namespace ui
