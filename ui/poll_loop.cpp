/*
 * Implements the event loop on poll(2). Each pass gathers posted calls, timers and descriptor
 * watches into one poll call. Other threads can only Post: that appends under a mutex and writes
 * one byte to a self-pipe, which wakes the poll. In virtual clock mode, time moves only through
 * AdvanceTo/AdvanceBy. Settle and RunUntil let tests drive the loop to a quiet point or a
 * condition.
 */
#include "ui/poll_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace ui {

// A virtual clock starts at the zero time_point and moves only through AdvanceTo.
PollLoop::PollLoop(ClockMode mode) : mode_(mode), virtual_now_(Clock::time_point{}) {
  // Non-blocking ends, so Wake's write never blocks on a full pipe and the drain loop in PollOnce
  // stops once the pipe is empty.
  if (pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "event loop wake-up pipe");
  }
}

PollLoop::~PollLoop() {
  close(wake_pipe_[0]);
  close(wake_pipe_[1]);
}

Clock::time_point PollLoop::Now() const {
  return mode_ == ClockMode::kVirtual ? virtual_now_ : Clock::now();
}

EventLoop::TimerId PollLoop::AddTimer(Millis interval, bool periodic, std::function<void()> fn) {
  TimerId id = next_timer_id_++;
  timers_[id] = Timer{Now() + interval, interval, periodic, std::move(fn)};
  return id;
}

void PollLoop::CancelTimer(TimerId id) { timers_.erase(id); }

void PollLoop::Post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(posted_mutex_);
    posted_.push_back(std::move(fn));
  }
  Wake();
}

void PollLoop::Wake() {
  // Only the first Post since the last drain writes a byte, so a burst of posts costs one write.
  if (!woken_.exchange(true)) {
    char byte = 1;
    // A full pipe already wakes the loop; nothing else can fail here that matters.
    [[maybe_unused]] auto n = write(wake_pipe_[1], &byte, 1);
  }
}

EventLoop::WatchId PollLoop::WatchFd(int fd, unsigned events, std::function<void(unsigned)> fn) {
  WatchId id = next_watch_id_++;
  // Held by shared_ptr so PollOnce can keep a copy alive while the callback unwatches itself.
  watches_[id] = Watch{fd, events, std::make_shared<std::function<void(unsigned)>>(std::move(fn))};
  return id;
}

void PollLoop::UpdateWatch(WatchId id, unsigned events) {
  auto it = watches_.find(id);
  if (it != watches_.end()) it->second.events = events;
}

void PollLoop::Unwatch(WatchId id) { watches_.erase(id); }

// Swapped out under the lock and run outside it, so callbacks may Post without deadlock. Calls
// posted meanwhile wait for the next pass.
bool PollLoop::RunPosted() {
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard<std::mutex> lock(posted_mutex_);
    batch.swap(posted_);
  }
  for (auto& fn : batch) Invoke(fn);
  return !batch.empty();
}

bool PollLoop::RunDueTimers() {
  bool fired = false;
  // Fire one due timer at a time, earliest first, re-reading the table after each call:
  // a callback may add, cancel or re-arm timers.
  for (;;) {
    auto now = Now();
    auto best = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second.due <= now && (best == timers_.end() || it->second.due < best->second.due)) {
        best = it;
      }
    }
    if (best == timers_.end()) return fired;
    TimerId id = best->first;
    auto fn = best->second.fn;  // the callback may cancel its own timer
    // A zero interval is treated as one-shot. In real mode, missed periods are skipped: interval
    // 100, due 1000, now 1350 gives 1100, which is still past, so the timer is due at 1450. A
    // virtual clock keeps 1100 and fires once per missed period.
    if (best->second.periodic && best->second.interval.count() > 0) {
      best->second.due += best->second.interval;
      if (best->second.due <= now && mode_ == ClockMode::kReal)
        best->second.due = now + best->second.interval;
    } else {
      timers_.erase(best);
    }
    (void)id;
    Invoke(fn);
    fired = true;
  }
}

int PollLoop::MillisToNextTimer() const {
  if (timers_.empty()) return -1;
  auto next = std::min_element(timers_.begin(), timers_.end(), [](const auto& a, const auto& b) {
                return a.second.due < b.second.due;
              })->second.due;
  auto now = Now();
  if (next <= now) return 0;
  // Rounded up so poll does not return just before the timer is due. The wait is capped at 60 s.
  auto ms = std::chrono::ceil<Millis>(next - now).count();
  return static_cast<int>(std::min<long long>(ms, 60'000));
}

bool PollLoop::PollOnce(int timeout_ms) {
  std::vector<pollfd> fds;
  std::vector<WatchId> ids;
  fds.reserve(watches_.size() + 1);
  fds.push_back({wake_pipe_[0], POLLIN, 0});
  // Within the pace, only posted calls (and the caller's timers) wake the loop.
  const auto paced_until = last_served_ + pace_;
  const auto now = Clock::now();
  const bool paced = pace_.count() > 0 && mode_ == ClockMode::kReal && now < paced_until;
  if (paced) {
    const int left = static_cast<int>(std::chrono::ceil<Millis>(paced_until - now).count());
    timeout_ms = timeout_ms < 0 ? left : std::min(timeout_ms, left);
  }
  for (const auto& [id, w] : watches_) {
    if (paced) break;
    short ev = 0;
    if (w.events & kIoRead) ev |= POLLIN;
    if (w.events & kIoWrite) ev |= POLLOUT;
    if (ev == 0) continue;
    fds.push_back({w.fd, ev, 0});
    ids.push_back(id);
  }
  int n = poll(fds.data(), fds.size(), timeout_ms);
  ++wakeups_;
  if (n < 0) {
    if (errno == EINTR) return false;
    throw std::system_error(errno, std::generic_category(), "poll");
  }
  bool served = false;
  if (fds[0].revents & POLLIN) {
    char buf[64];
    // Cleared before draining: a Post that lands after this store writes a fresh byte, so its
    // wake-up is not lost.
    woken_.store(false);
    while (read(wake_pipe_[0], buf, sizeof buf) > 0) {
    }
  }
  served |= RunPosted();
  bool descriptor_served = false;
  for (std::size_t i = 1; i < fds.size(); ++i) {
    if (fds[i].revents == 0) continue;
    // ids is offset by one because fds[0] is the wake pipe.
    auto it = watches_.find(ids[i - 1]);
    if (it == watches_.end()) continue;  // removed by an earlier callback of this pass
    unsigned bits = 0;
    // Hang-up also reports readable, so a reader sees end of stream.
    if (fds[i].revents & (POLLIN | POLLHUP | POLLRDHUP)) bits |= kIoRead;
    if (fds[i].revents & POLLOUT) bits |= kIoWrite;
    if (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) bits |= kIoError;
    auto fn = it->second.fn;  // keep the callback alive even if it unwatches itself
    // Stamped at the first descriptor of a pass, which starts the pace window.
    if (!descriptor_served) last_served_ = Clock::now();
    descriptor_served = true;
    Invoke(*fn, bits);
    served = true;
  }
  return served;
}

void PollLoop::Run() {
  quit_ = false;
  while (!quit_) {
    RunPosted();
    if (mode_ == ClockMode::kReal) RunDueTimers();
    if (quit_) break;
    // Virtual timers never fire from Run; it polls in 50 ms slices so posts and I/O are still
    // served.
    int timeout = mode_ == ClockMode::kReal ? MillisToNextTimer() : 50;
    PollOnce(timeout);
    if (mode_ == ClockMode::kReal) RunDueTimers();
  }
}

void PollLoop::Quit() {
  quit_ = true;
  Wake();
}

void PollLoop::ProcessMessages() {
  PollOnce(0);
  RunDueTimers();
}

// Posted calls count as served too, so Settle keeps going while posts keep arriving.
void PollLoop::Settle() {
  // Serve real I/O until nothing has been ready for the settle period.
  while (PollOnce(static_cast<int>(settle_.count()))) {
  }
}

// Steps virtual time to each timer's due time in turn, settling real I/O first, so timers up to t
// fire in order at their own times.
void PollLoop::AdvanceTo(Clock::time_point t) {
  if (mode_ != ClockMode::kVirtual) throw std::logic_error("AdvanceTo needs a virtual clock");
  for (;;) {
    Settle();
    RunDueTimers();
    auto next =
        timers_.empty()
            ? t
            : std::min_element(timers_.begin(), timers_.end(), [](const auto& a, const auto& b) {
                return a.second.due < b.second.due;
              })->second.due;
    if (next > t || timers_.empty()) break;
    if (next > virtual_now_) virtual_now_ = next;
  }
  if (t > virtual_now_) virtual_now_ = t;
  Settle();
  RunDueTimers();
}

void PollLoop::AdvanceBy(Millis d) { AdvanceTo(Now() + d); }

// Polls in slices of at most 10 ms of real time. At the deadline it returns whatever done()
// reports then.
bool PollLoop::RunUntil(const std::function<bool()>& done, Millis real_timeout) {
  auto deadline = Clock::now() + real_timeout;
  while (!done()) {
    auto left = std::chrono::ceil<Millis>(deadline - Clock::now()).count();
    if (left <= 0) return done();
    int timeout = static_cast<int>(std::min<long long>(left, 10));
    if (mode_ == ClockMode::kReal) {
      int t = MillisToNextTimer();
      if (t >= 0) timeout = std::min(timeout, t);
    }
    PollOnce(timeout);
    RunDueTimers();
  }
  return true;
}

}  // namespace ui
