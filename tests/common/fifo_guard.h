// A FIFO for tests of code that must never wait on one, and a guard that frees a reader
// stuck in opening it (opening a FIFO for reading waits for a writer): such a test then
// fails with Released() instead of hanging the whole run.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace test_support {

inline void MakeFifo(const std::string& path) {
  if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed: " + path);
}

class StuckOpenGuard {
 public:
  // Watches `fifo` until Stop(); past `limit`, keeps opening its writer side, which lets a
  // waiting reader go on (and see an empty file).
  explicit StuckOpenGuard(std::string fifo,
                          std::chrono::milliseconds limit = std::chrono::seconds(5))
      : fifo_(std::move(fifo)), thread_([this, limit] { Watch(limit); }) {}
  ~StuckOpenGuard() { Stop(); }
  StuckOpenGuard(const StuckOpenGuard&) = delete;
  StuckOpenGuard& operator=(const StuckOpenGuard&) = delete;

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // Whether a reader was found waiting and had to be let go.
  bool Released() {
    std::lock_guard<std::mutex> lock(mutex_);
    return released_;
  }

 private:
  void Watch(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (wake_.wait_for(lock, limit, [this] { return stopped_; })) return;
    while (!stopped_) {
      // Succeeds only while a reader has it open (or waits in open).
      int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        released_ = true;
        ::close(fd);
      }
      wake_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stopped_; });
    }
  }

  std::string fifo_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;
  bool released_ = false;
  std::thread thread_;
};

}  // namespace test_support
