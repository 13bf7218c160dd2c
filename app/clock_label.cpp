/*
 * Formats a std::tm with the design's letter codes and drives a label that refreshes once per
 * wall-clock second. Start stops any earlier timer, refreshes once and arms a one-shot timer. That
 * timer lands just past the next second boundary, and on firing refreshes the caption and arms
 * itself again. Stop cancels a pending timer, and the destructor calls it.
 */
#include "app/clock_label.h"

#include <cctype>
#include <chrono>
#include <cstdio>

namespace app {

namespace {

// Indexed by tm_wday, where 0 is Sunday.
const char* const kShortDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// `width` is a minimum: Number(5, 2) gives "05", and a wider number is not cut.
std::string Number(int v, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*d", width, v);
  return buf;
}

}  // namespace

// Splits the format into runs of one letter, case-insensitive, and each run is one token. Quoted
// text is copied without its quotes. Only an n or m token clears after_hour, so in "hh:mm:ss" the
// mm reads minutes. For 9:05:07, "h:mm:ss" gives "9:05:07".
std::string FormatDateTime(std::string_view format, const std::tm& tm) {
  std::string out;
  bool after_hour = false;  // an m right after an hour means minutes
  std::size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if (c == '\'' || c == '"') {
      auto close = format.find(c, i + 1);
      // An unclosed quote copies the rest of the format verbatim.
      if (close == std::string_view::npos) close = format.size();
      out.append(format.substr(i + 1, close - i - 1));
      i = close + 1;
      continue;
    }
    char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t run = 1;
    while (i + run < format.size() &&
           std::tolower(static_cast<unsigned char>(format[i + run])) == lower) {
      ++run;
    }
    switch (lower) {
      case 'h':
        // A run of two or more h gives two digits, so "hhh" is still one two-digit hour.
        out += Number(tm.tm_hour, run >= 2 ? 2 : 1);
        after_hour = true;
        break;
      case 'n':
        out += Number(tm.tm_min, run >= 2 ? 2 : 1);
        after_hour = false;
        break;
      case 'm':
        if (after_hour) {
          out += Number(tm.tm_min, run >= 2 ? 2 : 1);
        } else {
          out += Number(tm.tm_mon + 1, run >= 2 ? 2 : 1);
        }
        after_hour = false;
        break;
      case 's':
        out += Number(tm.tm_sec, run >= 2 ? 2 : 1);
        break;
      case 'd':
        // Three or more d give the short day name; one or two give the day of the month at that
        // width.
        if (run >= 3) {
          out += kShortDays[tm.tm_wday % 7];
        } else {
          out += Number(tm.tm_mday, run);
        }
        break;
      case 'y':
        // A run of three or more y gives four digits; one or two give the last two digits.
        out += run >= 3 ? Number(tm.tm_year + 1900, 4) : Number((tm.tm_year + 1900) % 100, 2);
        break;
      default:
        // Any other character is copied once per repetition, keeping its case.
        out.append(run, c);
        break;
    }
    i += run;
  }
  return out;
}

void ClockLabel::Start(ui::EventLoop& loop, Environment::WallClock clock) {
  // Stops first, so calling Start again never leaves an earlier timer running.
  Stop();
  loop_ = &loop;
  clock_ = std::move(clock);
  Refresh();
  Arm();
}

void ClockLabel::Stop() {
  if (loop_ != nullptr && timer_ != 0) loop_->CancelTimer(timer_);
  // Zeroed even without a loop, so a later Stop finds nothing to cancel.
  timer_ = 0;
}

void ClockLabel::Refresh() {
  // Without a clock, the system clock is used.
  auto now = clock_ ? clock_() : std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  SetCaption(FormatDateTime(format_, tm));
}

void ClockLabel::Arm() {
  using namespace std::chrono;
  auto now = clock_ ? clock_() : system_clock::now();
  // If now is 345 ms into a second, the delay is 1000 - 345 + 2 = 657 ms, which fires 2 ms after
  // the next boundary.
  auto into_second = duration_cast<milliseconds>(now.time_since_epoch()) % seconds(1);
  // A few ms past the boundary, so the refresh never lands just before it.
  auto delay = milliseconds(1000) - into_second + milliseconds(2);
  timer_ = loop_->AddTimer(delay, false, [this] {
    // Zeroed first, because the timer has fired; Stop must not cancel a spent id before Arm stores
    // the new one.
    timer_ = 0;
    Refresh();
    Arm();
  });
}

}  // namespace app
