// Says why the collector is not connected without flooding its log: the first failure at
// once with its target and reason, repeats of it counted and summed up every 10 minutes
// ("still failing: 137 attempts since 10:02: Connection refused"), a new reason at once,
// and one line when a connection works again. The summary runs on the event loop's timer,
// so a test on the virtual clock sees it without waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "ui/event_loop.h"
#include "ui/timer.h"

namespace app {

class FailureReport {
 public:
  using Say = std::function<void(const std::string&)>;
  using WallClock = std::function<std::chrono::system_clock::time_point()>;
  static constexpr int kSummaryEveryMs = 10 * 60 * 1000;

  FailureReport(ui::EventLoop& loop, WallClock wall_clock, Say say);

  // An attempt to reach `target` ("127.0.0.1:2300", "ttyUSB0") failed for `reason`.
  void Failed(const std::string& target, const std::string& reason);
  // A connection works (again); after failures one line says so.
  void Connected(const std::string& target);

  bool Failing() const { return failing_; }
  std::uint64_t FailedAttempts() const { return attempts_; }
  // "<target>: <reason>" of the last failure ("" when none).
  const std::string& LastError() const { return last_error_; }

 private:
  void Summary();
  std::string Since() const;

  WallClock wall_clock_;
  Say say_;
  ui::Timer summary_timer_;
  bool failing_ = false;
  std::uint64_t attempts_ = 0;       // in this spell of failures
  std::uint64_t said_attempts_ = 0;  // counted in the last line said
  std::chrono::system_clock::time_point since_{};
  std::string reason_;
  std::string last_error_;
};

}  // namespace app
