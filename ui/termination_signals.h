// Turns SIGTERM and SIGINT into a call on the event loop's thread, so a service stops
// between two events (never inside a handler) and can finish what it was writing. The
// signal handler only writes one byte into a pipe the loop watches.
#pragma once

#include <functional>

#include "ui/event_loop.h"

namespace ui {

class TerminationSignals {
 public:
  // `on_signal` runs on the loop's thread with the signal number. One instance at a time.
  TerminationSignals(EventLoop& loop, std::function<void(int)> on_signal);
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

 private:
  EventLoop& loop_;
  std::function<void(int)> on_signal_;
  EventLoop::WatchId watch_ = 0;
};

}  // namespace ui
