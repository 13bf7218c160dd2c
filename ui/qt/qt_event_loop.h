// The event loop of the window program, on Qt's own loop: QTimer for timers, queued
// invocations for posted calls, QSocketNotifier for descriptor readiness. Needs a
// QCoreApplication (or QApplication) that lives longer than the loop.
#pragma once

#include <QEventLoop>
#include <QObject>
#include <map>
#include <memory>

#include "ui/event_loop.h"

class QSocketNotifier;
class QTimer;

namespace ui::qt {

class QtEventLoop : public EventLoop {
 public:
  QtEventLoop();
  ~QtEventLoop() override;

  TimerId AddTimer(Millis interval, bool periodic, std::function<void()> fn) override;
  void CancelTimer(TimerId id) override;
  void Post(std::function<void()> fn) override;
  WatchId WatchFd(int fd, unsigned events, std::function<void(unsigned)> fn) override;
  void UpdateWatch(WatchId id, unsigned events) override;
  void Unwatch(WatchId id) override;
  Clock::time_point Now() const override { return Clock::now(); }
  void Run() override;
  void Quit() override;
  void ProcessMessages() override;

 private:
  struct Watch {
    int fd;
    unsigned events;
    std::unique_ptr<QSocketNotifier> read, write;
    std::shared_ptr<std::function<void(unsigned)>> fn;
  };
  void Fire(WatchId id, unsigned bits);

  QObject context_;  // posted calls and timers die with the loop
  std::map<TimerId, std::unique_ptr<QTimer>> timers_;
  TimerId next_timer_id_ = 1;
  std::map<WatchId, Watch> watches_;
  WatchId next_watch_id_ = 1;
  QEventLoop* running_ = nullptr;
  bool quit_requested_ = false;
};

}  // namespace ui::qt
