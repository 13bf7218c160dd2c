// The event loop: the only source of time and I/O readiness for the core.
//
// Everything the collector does runs on one thread (the "GUI thread"), one callback at a
// time: timers, posted calls and descriptor readiness. Two implementations pass one
// contract: the Qt loop (the window program) and PollLoop (headless mode and tests), which
// can run its timers on a virtual clock. Post() is the only member that other threads may
// call. Callbacks are never run nested inside another callback of the same loop, except
// through ProcessMessages(), which the toolkit offers as the "let pending messages run"
// call.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <utility>

namespace ui {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// Readiness bits of WatchFd.
enum IoEvent : unsigned {
  kIoRead = 1u << 0,   // readable (includes end of stream)
  kIoWrite = 1u << 1,  // writable
  kIoError = 1u << 2,  // error or hang-up reported by the kernel (delivered, never asked for)
};

class EventLoop {
 public:
  using TimerId = std::uint64_t;
  using WatchId = std::uint64_t;

  virtual ~EventLoop() = default;

  // A timer fires `fn` after `interval` and, when periodic, every `interval` after that,
  // measured from when it was due (no drift). Returns an id never reused by this loop.
  virtual TimerId AddTimer(Millis interval, bool periodic, std::function<void()> fn) = 0;
  // Cancelling an unknown or already cancelled id does nothing. Safe inside the timer's
  // own callback.
  virtual void CancelTimer(TimerId id) = 0;

  // Runs `fn` on the loop's thread soon, in posting order. Thread-safe.
  virtual void Post(std::function<void()> fn) = 0;

  // Reports readiness of `fd` for the `events` asked (kIoRead | kIoWrite) through `fn`
  // with the readiness bits seen (kIoError may be added). Level-triggered: a callback
  // that leaves the condition standing is called again.
  virtual WatchId WatchFd(int fd, unsigned events, std::function<void(unsigned)> fn) = 0;
  virtual void UpdateWatch(WatchId id, unsigned events) = 0;
  // Safe inside the watch's own callback; unknown ids are ignored.
  virtual void Unwatch(WatchId id) = 0;

  // Monotonic time as the timers see it (virtual time on a virtual clock).
  virtual Clock::time_point Now() const = 0;

  // Runs until Quit(). Quit() may be called from the loop's thread only.
  virtual void Run() = 0;
  virtual void Quit() = 0;
  // Runs everything that is due or ready now (posted calls, expired timers, ready
  // descriptors) without waiting, then returns.
  virtual void ProcessMessages() = 0;

  // The exception wall: every callback the loop invokes runs through this handler's
  // try/catch. Set by the Application; without one, exceptions propagate.
  std::function<void(std::exception_ptr)> on_exception;

 protected:
  // Runs `fn(args...)` behind the exception wall.
  template <typename F, typename... Args>
  void Invoke(F&& fn, Args&&... args) {
    if (!on_exception) {
      fn(std::forward<Args>(args)...);
      return;
    }
    try {
      fn(std::forward<Args>(args)...);
    } catch (...) {
      on_exception(std::current_exception());
    }
  }
};

}  // namespace ui
