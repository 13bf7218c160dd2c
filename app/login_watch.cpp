#include "app/login_watch.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace app {

namespace {

// What is kept of the answer: a prompt comes within a few lines.
constexpr std::size_t kKeep = 4096;

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The lines of `text`, cut at CR and LF alike, without the empty ones; bytes that are no
// printable text are left out.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines(1);
  for (const char c : text) {
    if (c == '\r' || c == '\n') {
      lines.emplace_back();
    } else if (static_cast<unsigned char>(c) >= 32 && c != 127) {
      lines.back() += c;
    }
  }
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    if (!Trim(l).empty()) out.push_back(Trim(l));
  }
  return out;
}

// Whether `line` starts as a call record does: its date, "06/11/13".
bool LooksLikeRecord(const std::string& line) {
  if (line.size() < 8) return false;
  for (int i = 0; i < 8; ++i) {
    const char c = line[i];
    if ((i == 2 || i == 5) ? c != '/' : (c < '0' || c > '9')) return false;
  }
  return true;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

LoginWatch::LoginWatch(ui::EventLoop& loop) : timer_(loop) {
  timer_.OnTimer = [this] { Decide(false); };
}

std::string LoginWatch::FailureIn(const std::string& received, const std::string& prompt,
                                  bool closed) {
  // The prompt counts only as the unfinished last line, as a PBX leaves it for the next
  // typed line: a record or a rule line ends with its line end.
  const auto end = received.find_last_of("\r\n");
  const std::string tail = Trim(end == std::string::npos ? received : received.substr(end + 1));
  const std::string low = Lower(tail);
  const bool prompted = (!prompt.empty() && tail == Trim(prompt)) || EndsWith(low, "password:") ||
                        EndsWith(low, "login:") || EndsWith(low, "username:");
  if (!prompted && !closed) return {};
  std::vector<std::string> lines =
      Lines(end == std::string::npos ? std::string() : received.substr(0, end));
  // Records came before the close: the login worked, and the PBX ended a working session.
  if (!prompted) {
    for (const std::string& line : lines) {
      if (LooksLikeRecord(line)) return {};
    }
  }
  if (closed && !prompted && !tail.empty()) lines.push_back(tail);
  std::string said = lines.empty() ? std::string(closed ? "the PBX closed the session"
                                                        : "the PBX asked for the login again")
                                   : lines.back();
  if (said.size() > 120) said.resize(120);
  return said;
}

void LoginWatch::Start(int wait_ms, const std::string& prompt) {
  received_.clear();
  prompt_ = prompt;
  timer_.SetEnabled(false);
  timer_.SetInterval(std::max(wait_ms, 1));
  timer_.SetEnabled(true);
}

void LoginWatch::Received(const std::string& bytes) {
  if (!Watching()) return;
  received_ += bytes;
  if (received_.size() > kKeep) received_.erase(0, received_.size() - kKeep);
}

void LoginWatch::Closed() {
  if (Watching()) Decide(true);
}

void LoginWatch::Cancel() { timer_.SetEnabled(false); }

void LoginWatch::Decide(bool closed) {
  timer_.SetEnabled(false);
  const std::string said = FailureIn(received_, prompt_, closed);
  received_.clear();
  if (said.empty()) {
    failures_in_row_ = 0;
    if (OnSucceeded) OnSucceeded();
    return;
  }
  ++failures_in_row_;
  if (OnFailed) OnFailed(said);
}

int LoginWatch::NextWait(int wait_ms) const {
  long long wait = wait_ms;
  for (int i = 0; i < failures_in_row_ && wait < kLongestWaitMs; ++i) wait *= 2;
  return static_cast<int>(
      std::min<long long>(std::max<long long>(wait, wait_ms), std::max(kLongestWaitMs, wait_ms)));
}

}  // namespace app
