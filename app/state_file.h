// "<journal>.state": what the running collector is doing, for `dravik status` and
// monitoring: key=value lines, replaced atomically (a new file renamed over it), at most
// once a second, so a reader always finds a whole file and a stream of records costs one
// small write a second.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ui/event_loop.h"
#include "ui/timer.h"

namespace app {

class StateFile {
 public:
  StateFile(ui::EventLoop& loop, std::string path);
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;

  const std::string& Path() const { return path_; }
  // The value of `key` from now on; written within a second.
  void Set(const std::string& key, const std::string& value);
  // Writes now what was set (nothing when nothing changed). Failures are not fatal: the
  // file is a view of the collector, never what it collects.
  void Flush();

  // The key=value lines of a state file; empty when it cannot be read.
  static std::map<std::string, std::string> Read(const std::string& path);

 private:
  std::string path_;
  ui::Timer timer_;
  std::vector<std::pair<std::string, std::string>> values_;  // in the order first set
  bool dirty_ = false;
};

}  // namespace app
