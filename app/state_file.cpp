/*
 * Keeps the collector's state as key=value pairs and writes them to a file a second after the
 * first change: Set marks the values dirty and starts the timer, and the timer's tick stops it and
 * calls Flush. Read parses such a file back into a map.
 */
#include "app/state_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace app {

StateFile::StateFile(ui::EventLoop& loop, std::string path)
    : path_(std::move(path)), timer_(loop, 1000) {
  timer_.OnTimer = [this] {
    timer_.SetEnabled(false);
    Flush();
  };
}

void StateFile::Set(const std::string& key, const std::string& value) {
  for (auto& [k, v] : values_) {
    if (k != key) continue;
    if (v == value) return;
    v = value;
    dirty_ = true;
    timer_.SetEnabled(true);
    return;
  }
  values_.emplace_back(key, value);
  dirty_ = true;
  timer_.SetEnabled(true);
}

void StateFile::Flush() {
  if (!dirty_) return;
  dirty_ = false;
  std::string text;
  for (const auto& [k, v] : values_) {
    text += k + "=";
    // One line each, whatever a reason holds.
    for (const char c : v) text += (c == '\n' || c == '\r') ? ' ' : c;
    text += "\n";
  }
  // The temporary file is renamed over the path only when every byte was written, so a reader
  // never sees part of a file; otherwise it is removed.
  const std::string temp = path_ + ".new";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written || std::rename(temp.c_str(), path_.c_str()) != 0) ::unlink(temp.c_str());
}

std::map<std::string, std::string> StateFile::Read(const std::string& path) {
  std::map<std::string, std::string> values;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    // Lines without '=' are skipped, and a later line for the same key wins.
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

}  // namespace app
