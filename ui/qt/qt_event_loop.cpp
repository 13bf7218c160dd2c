/*
 * Implements the EventLoop interface on Qt: timers as QTimers, descriptor watches as pairs of
 * QSocketNotifiers, posted calls as queued invocations, and Run as a nested QEventLoop. Every
 * connection has context_ as its receiver, so callbacks run in its thread and stop when it is
 * destroyed. Timers and watches sit in maps keyed by id, and each callback looks its id up first,
 * so a cancelled id does nothing even if a signal is still pending. Objects removed while their
 * own signal may be running go to deleteLater instead of being deleted.
 */
#include "ui/qt/qt_event_loop.h"

#include <poll.h>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

namespace ui::qt {

QtEventLoop::QtEventLoop() = default;

QtEventLoop::~QtEventLoop() {
  watches_.clear();
  timers_.clear();
}

EventLoop::TimerId QtEventLoop::AddTimer(Millis interval, bool periodic, std::function<void()> fn) {
  TimerId id = next_timer_id_++;
  auto timer = std::make_unique<QTimer>();
  timer->setTimerType(Qt::PreciseTimer);
  timer->setSingleShot(!periodic);
  timer->setInterval(static_cast<int>(interval.count()));
  QObject::connect(timer.get(), &QTimer::timeout, &context_, [this, id, fn = std::move(fn)] {
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    // A single-shot timer leaves the map before its callback runs, so a CancelTimer from inside
    // the callback finds nothing to cancel.
    if (it->second->isSingleShot()) {
      // Deleting the QTimer inside its own signal is not allowed; let Qt do it later.
      it->second.release()->deleteLater();
      timers_.erase(it);
    }
    auto call = fn;  // the callback may cancel its own timer
    Invoke(call);
  });
  timer->start();
  // Starting before storing is harmless, because timeout can only arrive from the event loop,
  // after this returns.
  timers_[id] = std::move(timer);
  return id;
}

void QtEventLoop::CancelTimer(TimerId id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  it->second->stop();
  it->second.release()->deleteLater();
  timers_.erase(it);
}

void QtEventLoop::Post(std::function<void()> fn) {
  QMetaObject::invokeMethod(
      &context_, [this, fn = std::move(fn)] { Invoke(fn); }, Qt::QueuedConnection);
}

EventLoop::WatchId QtEventLoop::WatchFd(int fd, unsigned events, std::function<void(unsigned)> fn) {
  WatchId id = next_watch_id_++;
  // The callback is held by shared_ptr so that Fire's copy keeps it alive even if it unwatches its
  // own id and the entry is erased.
  Watch w{fd, 0, nullptr, nullptr, std::make_shared<std::function<void(unsigned)>>(std::move(fn))};
  w.read = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
  w.write = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
  QObject::connect(w.read.get(), &QSocketNotifier::activated, &context_,
                   [this, id] { Fire(id, kIoRead); });
  QObject::connect(w.write.get(), &QSocketNotifier::activated, &context_,
                   [this, id] { Fire(id, kIoWrite); });
  // Both notifiers start disabled; UpdateWatch then enables only the directions asked for, so
  // kIoRead alone enables just the read notifier.
  w.read->setEnabled(false);
  w.write->setEnabled(false);
  watches_[id] = std::move(w);
  UpdateWatch(id, events);
  return id;
}

void QtEventLoop::UpdateWatch(WatchId id, unsigned events) {
  auto it = watches_.find(id);
  if (it == watches_.end()) return;
  it->second.events = events;
  it->second.read->setEnabled((events & kIoRead) != 0);
  it->second.write->setEnabled((events & kIoWrite) != 0);
}

void QtEventLoop::Unwatch(WatchId id) {
  auto it = watches_.find(id);
  if (it == watches_.end()) return;
  it->second.read->setEnabled(false);
  it->second.write->setEnabled(false);
  // The notifier may be the one whose signal is running: delete it later.
  it->second.read.release()->deleteLater();
  it->second.write.release()->deleteLater();
  watches_.erase(it);
}

void QtEventLoop::Fire(WatchId id, unsigned bits) {
  auto it = watches_.find(id);
  if (it == watches_.end()) return;
  // Qt does not tell hang-ups from data: ask the kernel, as the poll loop reports them.
  pollfd p{it->second.fd, POLLIN, 0};
  // A zero timeout never blocks, and the error bits come back whatever was asked for, so kIoError
  // is added to the read or write bit that fired.
  if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) bits |= kIoError;
  auto fn = it->second.fn;
  Invoke(*fn, bits);
}

void QtEventLoop::Run() {
  // A Quit that arrived while no loop was running makes the next Run return at once and consumes
  // the request.
  if (quit_requested_) {
    quit_requested_ = false;
    return;
  }
  QEventLoop loop;
  // Runs nest: the outer loop is remembered and restored, so Quit ends the innermost running loop.
  QEventLoop* outer = running_;
  running_ = &loop;
  loop.exec();
  running_ = outer;
  quit_requested_ = false;
}

void QtEventLoop::Quit() {
  if (running_) {
    running_->quit();
  } else {
    quit_requested_ = true;
  }
}

// Handles the events already pending and returns without waiting for more.
void QtEventLoop::ProcessMessages() { QCoreApplication::processEvents(); }

}  // namespace ui::qt
