/*
 * An in-memory Device for tests that counts each call by name and records each call made through
 * Enter in order. FailWith can make any such call return a chosen errno. Setters store what they
 * were handed in public fields, and Read and Write move bytes through private and public strings.
 * WaitEvent hands back the results queued by PushEvents and PushHangup one at a time under mutex_
 * and cv_. A StopWait lasts until the next successful Open.
 */
#include "serial/fake_device.h"

#include <cerrno>
#include <cstring>

namespace serial {

// Every operation except Close, WaitEvent and the test-side helpers goes through here. The call is
// counted and sequenced even when it is made to fail, and a zero return means no failure is set
// for `op`.
int FakeDevice::Enter(const std::string& op) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++calls_[op];
  sequence_.push_back(op);
  auto it = fail_.find(op);
  return it == fail_.end() ? 0 : it->second;
}

int FakeDevice::Open(const std::string& p) {
  // A failed Open leaves open_, stop_ and the queued events as they were.
  if (int err = Enter("Open")) return err;
  path = p;
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = true;
  stop_ = false;
  events_.clear();
  return 0;
}

// Close is counted in calls_, so TotalCalls includes it, but it is not added to sequence_ and
// cannot be made to fail.
void FakeDevice::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++calls_["Close"];
  open_ = false;
}

int FakeDevice::SetQueues(std::int32_t in, std::int32_t out) {
  if (int err = Enter("SetQueues")) return err;
  input_size = in;
  output_size = out;
  return 0;
}

int FakeDevice::SetLine(const LineSettings& l, std::string* reason) {
  if (int err = Enter("SetLine")) {
    *reason = "refused by the fake device";
    return err;
  }
  line = l;
  return 0;
}

int FakeDevice::SetTimeouts(const CommTimeouts& t) {
  if (int err = Enter("SetTimeouts")) return err;
  timeouts = t;
  return 0;
}

// Hands out at most `count` bytes from the front of the input. With input "abcde" and count 3, the
// caller gets "abc" and "de" stays for the next Read.
int FakeDevice::Read(char* buf, std::size_t count, std::size_t* got) {
  *got = 0;
  if (int err = Enter("Read")) return err;
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t n = std::min(count, input_.size());
  std::memcpy(buf, input_.data(), n);
  input_.erase(0, n);
  *got = n;
  return 0;
}

int FakeDevice::Write(const char* buf, std::size_t count, std::size_t* written) {
  *written = 0;
  if (int err = Enter("Write")) return err;
  std::lock_guard<std::mutex> lock(mutex_);
  output.append(buf, count);
  *written = count;
  return 0;
}

// purged keeps every flag ever passed. Only kPurgeRxClear empties the input; output is never
// cleared.
int FakeDevice::Purge(std::uint32_t flags) {
  if (int err = Enter("Purge")) return err;
  std::lock_guard<std::mutex> lock(mutex_);
  purged |= flags;
  if (flags & kPurgeRxClear) input_.clear();
  return 0;
}

int FakeDevice::InputCount(std::uint32_t* count) {
  if (int err = Enter("InputCount")) return err;
  std::lock_guard<std::mutex> lock(mutex_);
  *count = static_cast<std::uint32_t>(input_.size());
  return 0;
}

// Reports the test-set errors once, then zeroes them, as a device does between calls.
int FakeDevice::ClearErrors(std::uint32_t* e) {
  if (int err = Enter("ClearErrors")) return err;
  std::lock_guard<std::mutex> lock(mutex_);
  *e = errors;
  errors = 0;
  return 0;
}

int FakeDevice::ModemStatus(std::uint32_t* status) {
  if (int err = Enter("ModemStatus")) return err;
  std::lock_guard<std::mutex> lock(mutex_);
  *status = modem_status;
  return 0;
}

int FakeDevice::SetEventMask(std::uint32_t mask) {
  if (int err = Enter("SetEventMask")) return err;
  event_mask = mask;
  return 0;
}

// Blocks until a result is queued or StopWait is called. A stop beats queued events and returns
// the default result, whose kind is kStopped, leaving the queue intact.
WaitResult FakeDevice::WaitEvent() {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [&] { return stop_ || !events_.empty(); });
  if (stop_) return WaitResult{};
  WaitResult r = events_.front();
  events_.pop_front();
  return r;
}

// stop_ stays set, so every later WaitEvent returns at once until Open clears it.
void FakeDevice::StopWait() {
  std::lock_guard<std::mutex> lock(mutex_);
  stop_ = true;
  cv_.notify_all();
}

void FakeDevice::PushEvents(std::uint32_t events) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back({WaitResult::kEvents, events, 0});
  cv_.notify_all();
}

void FakeDevice::PushHangup() {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back({WaitResult::kHangup, 0, 0});
  cv_.notify_all();
}

void FakeDevice::AddInput(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  input_ += bytes;
}

int FakeDevice::Calls(const std::string& op) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

int FakeDevice::TotalCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const auto& [op, count] : calls_) n += count;
  return n;
}

void FakeDevice::ResetCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
  sequence_.clear();
}

std::vector<std::string> FakeDevice::Sequence() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sequence_;
}

// An err of 0 removes the failure, so `op` succeeds again.
void FakeDevice::FailWith(const std::string& op, int err) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (err == 0) {
    fail_.erase(op);
  } else {
    fail_[op] = err;
  }
}

}  // namespace serial
