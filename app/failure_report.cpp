/*
 * Turns a stream of failed connection attempts into few log lines: Failed counts every attempt but
 * speaks only on the first failure of a spell or on a changed reason, the timer's Summary speaks
 * only when the count grew, and Connected ends the spell with one line and resets the counts.
 * said_attempts_ marks the count last said, so no count is repeated.
 */
#include "app/failure_report.h"

#include <ctime>

namespace app {

FailureReport::FailureReport(ui::EventLoop& loop, WallClock wall_clock, Say say)
    : wall_clock_(std::move(wall_clock)),
      say_(std::move(say)),
      summary_timer_(loop, kSummaryEveryMs) {
  summary_timer_.OnTimer = [this] { Summary(); };
}

std::string FailureReport::Since() const {
  const std::time_t t = std::chrono::system_clock::to_time_t(since_);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[8];
  std::strftime(text, sizeof text, "%H:%M", &tm);
  return text;
}

void FailureReport::Failed(const std::string& target, const std::string& reason) {
  ++attempts_;
  last_error_ = target + ": " + reason;
  if (!failing_) {
    failing_ = true;
    since_ = wall_clock_ ? wall_clock_() : std::chrono::system_clock::now();
    summary_timer_.SetEnabled(true);
  } else if (reason == reason_) {
    return;  // counted; the summary says it
  }
  reason_ = reason;
  said_attempts_ = attempts_;
  if (say_) say_("cannot connect to " + last_error_);
}

void FailureReport::Summary() {
  // Silent when no attempt came since the last line: with 5 attempts already said and attempts_
  // still 5, a tick says nothing.
  if (!failing_ || attempts_ == said_attempts_) return;
  said_attempts_ = attempts_;
  if (say_) {
    say_("still failing: " + std::to_string(attempts_) + " attempts since " + Since() + ": " +
         reason_);
  }
}

void FailureReport::Connected(const std::string& target) {
  if (!failing_) return;
  summary_timer_.SetEnabled(false);
  failing_ = false;
  const std::uint64_t attempts = attempts_;
  attempts_ = said_attempts_ = 0;
  reason_.clear();
  if (say_) {
    say_("connected to " + target + " after " + std::to_string(attempts) +
         (attempts == 1 ? " failed attempt" : " failed attempts") + " since " + Since());
  }
}

}  // namespace app
