// Timer: the toolkit's timer on the event loop. Interval in ms; interval 0 never fires;
// a negative interval is refused. Enabling a running timer keeps its period; changing
// Interval of a running timer restarts it. OnTimer runs on the loop's thread behind the
// exception wall and may disable or re-enable its own timer.
#pragma once

#include <functional>

#include "ui/event_loop.h"

namespace ui {

class Timer {
 public:
  explicit Timer(EventLoop& loop, int interval_ms = 1000) : loop_(loop), interval_(interval_ms) {}
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  int Interval() const { return interval_; }
  void SetInterval(int ms);
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool on);
  int Tag() const { return tag_; }
  void SetTag(int v) { tag_ = v; }

  std::function<void()> OnTimer;

 private:
  void Start();
  void Stop();
  EventLoop& loop_;
  int interval_;
  bool enabled_ = false;
  int tag_ = 0;
  EventLoop::TimerId id_ = 0;
};

}  // namespace ui
