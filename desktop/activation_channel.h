// ActivationChannel: how a second copy asks the running one to come to the front.
//
// The running copy listens on a Unix stream socket beside its lock files; a second copy
// connects and closes, and every connection accepted from a process of the same user runs
// OnRequest on the listener's loop. No data is exchanged: the connection is the request.
// The socket file is made private to the user (0600), and since only the holder of the
// instance lock listens, it may replace a socket file that a crashed copy left behind.
#pragma once

#include <functional>
#include <string>

#include "ui/event_loop.h"

namespace desktop {

class ActivationChannel {
 public:
  explicit ActivationChannel(ui::EventLoop& loop) : loop_(loop) {}
  ~ActivationChannel();
  ActivationChannel(const ActivationChannel&) = delete;
  ActivationChannel& operator=(const ActivationChannel&) = delete;

  // Listens on `path`, replacing a stale socket there; false when that is not possible.
  bool Listen(const std::string& path);
  void Close();
  bool Listening() const { return fd_ >= 0; }

  // Asks the copy listening on `path` to come to the front. Never blocks; false when no
  // copy accepted the request.
  static bool Request(const std::string& path);

  std::function<void()> OnRequest;

 private:
  void Accept();

  ui::EventLoop& loop_;
  int fd_ = -1;
  ui::EventLoop::WatchId watch_ = 0;
  std::string path_;
};

}  // namespace desktop
