// A device for tests: it counts every call, records what it was handed (the termios
// record, the line settings, the time-outs, the queue sizes), can fail any call with a
// chosen errno, and keeps in-memory input and output queues. Events are queued by the
// test and returned by WaitEvent in order; StopWait ends a waiting WaitEvent.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "serial/device.h"

namespace serial {

class FakeDevice : public Device {
 public:
  int Open(const std::string& path) override;
  void Close() override;
  bool IsOpen() const override { return open_; }
  int SetQueues(std::int32_t input_size, std::int32_t output_size) override;
  int SetLine(const LineSettings& line, std::string* reason) override;
  int SetTimeouts(const CommTimeouts& t) override;
  int Read(char* buf, std::size_t count, std::size_t* got) override;
  int Write(const char* buf, std::size_t count, std::size_t* written) override;
  int Purge(std::uint32_t flags) override;
  int InputCount(std::uint32_t* count) override;
  int ClearErrors(std::uint32_t* errors) override;
  int ModemStatus(std::uint32_t* status) override;
  int SetEventMask(std::uint32_t mask) override;
  WaitResult WaitEvent() override;
  void StopWait() override;

  // Test side (thread-safe where the event thread is involved).
  void PushEvents(std::uint32_t events);
  void PushHangup();
  void AddInput(const std::string& bytes);
  // Number of calls of an operation: "Open", "SetQueues", "SetLine", "SetTimeouts",
  // "Read", "Write", "Purge", "InputCount", "ClearErrors", "ModemStatus", "SetEventMask".
  int Calls(const std::string& op) const;
  int TotalCalls() const;
  void ResetCalls();
  // Every counted call since the last ResetCalls, in order.
  std::vector<std::string> Sequence() const;
  // Makes every later call of `op` fail with `err` (0: succeed again).
  void FailWith(const std::string& op, int err);

  std::string path;
  LineSettings line;
  CommTimeouts timeouts;
  std::int32_t input_size = -1, output_size = -1;
  std::uint32_t event_mask = 0;
  std::uint32_t modem_status = 0;
  std::uint32_t errors = 0;
  std::string output;        // everything written
  std::uint32_t purged = 0;  // purge flags seen (or-ed)

 private:
  int Enter(const std::string& op);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, int> calls_;
  std::map<std::string, int> fail_;
  std::vector<std::string> sequence_;  // every counted call, in order
  bool open_ = false;
  bool stop_ = false;
  std::deque<WaitResult> events_;
  std::string input_;
};

}  // namespace serial
