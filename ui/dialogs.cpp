/*
 * Implements the headless dialogs: each message box and notice becomes one line on standard error,
 * prefixed with the local time by LogLine. Notices are remembered per key, so showing the same
 * text under a key again writes nothing. Clearing a key that is not shown writes nothing either.
 */
#include "ui/dialogs.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace ui {

void LogLine(const std::string& text) {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // localtime_r is the POSIX reentrant form and fills our own tm rather than a shared static one.
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  // Message texts may carry "\n\r": one record per line keeps logs greppable.
  std::string flat;
  for (char c : text) flat += (c == '\n' || c == '\r') ? ' ' : c;
  std::fprintf(stderr, "%s %s\n", stamp, flat.c_str());
  std::fflush(stderr);
}

void StderrDialogs::ShowMessage(const std::string& text, const std::string& caption,
                                MessageIcon icon) {
  const char* kind = icon == MessageIcon::kError     ? "error"
                     : icon == MessageIcon::kWarning ? "warning"
                                                     : "message";
  LogLine(std::string(kind) + " [" + caption + "]: " + text);
}

void StderrDialogs::ShowNotice(const std::string& key, const std::string& text) {
  auto it = notices_.find(key);
  if (it != notices_.end() && it->second == text) return;  // already said
  notices_[key] = text;
  LogLine("notice: " + text);
}

void StderrDialogs::ClearNotice(const std::string& key) {
  // erase returns how many entries it removed, so only a notice that was actually shown logs a
  // line.
  if (notices_.erase(key) > 0) LogLine("notice cleared");
}

}  // namespace ui
