// Whether a telnet login worked. The PBX says nothing when it does (records may not come for
// hours), so the answer is read from what comes within one wait time after the password:
// the login has failed when the prompt ("START Rx data") or a login or password prompt
// comes again, or when the PBX closes the session; the text received before that prompt
// is the reason. Silence, or records, is success.
//
// Failed logins in a row lengthen the wait before the next attempt (doubled each time,
// up to 5 minutes), so a PBX that locks an account after some failures is not hammered.
#pragma once

#include <functional>
#include <string>

#include "ui/event_loop.h"
#include "ui/timer.h"

namespace app {

class LoginWatch {
 public:
  static constexpr int kLongestWaitMs = 5 * 60 * 1000;

  explicit LoginWatch(ui::EventLoop& loop);

  std::function<void(const std::string& said)> OnFailed;
  std::function<void()> OnSucceeded;

  // The password went out; `prompt` is the expected prompt of the login.
  void Start(int wait_ms, const std::string& prompt);
  void Received(const std::string& bytes);
  // The session closed: within the watch that is a refused login.
  void Closed();
  // The user ended the connection: no verdict.
  void Cancel();
  bool Watching() const { return timer_.Enabled(); }
  int FailuresInRow() const { return failures_in_row_; }
  // The wait before the next attempt, `wait_ms` unless logins failed in a row.
  int NextWait(int wait_ms) const;

  // The verdict on what the PBX sent after the password, `prompt` being the login's
  // prompt: "" for success, else what the PBX said.
  static std::string FailureIn(const std::string& received, const std::string& prompt, bool closed);

 private:
  void Decide(bool closed);

  ui::Timer timer_;
  std::string received_;
  std::string prompt_;
  int failures_in_row_ = 0;
};

}  // namespace app
