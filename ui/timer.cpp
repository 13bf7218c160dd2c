/*
 * Mirrors a Timer's enabled flag and interval into one periodic loop timer, whose id is nonzero
 * only while it is registered; each restart cancels the old registration first.
 */
#include "ui/timer.h"

#include "ui/error.h"

namespace ui {

Timer::~Timer() { Stop(); }

void Timer::SetInterval(int ms) {
  if (ms < 0) throw Error("Invalid timer interval " + std::to_string(ms));
  if (ms == interval_) return;
  interval_ = ms;
  if (enabled_) {
    Stop();
    Start();
  }
}

void Timer::SetEnabled(bool on) {
  if (on == enabled_) return;
  enabled_ = on;
  if (on) {
    Start();
  } else {
    Stop();
  }
}

void Timer::Start() {
  if (interval_ <= 0) return;  // enabled, but an interval of 0 never fires
  id_ = loop_.AddTimer(Millis(interval_), true, [this] {
    if (OnTimer) OnTimer();
  });
}

void Timer::Stop() {
  if (id_ != 0) loop_.CancelTimer(id_);
  id_ = 0;
}

}  // namespace ui
