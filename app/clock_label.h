// A label that shows the local date and time in a format of its own.
//
// It refreshes itself once at each second boundary of the wall clock (the finest unit
// its formats show), from a one-shot timer re-armed after each refresh, so an idle
// program is not woken more often than the display changes.
//
// The formats are those of the window's design: h/hh hours, n/nn or m/mm right after an
// hour minutes, s/ss seconds, d/dd day, ddd short day name, m/mm month, yy/yyyy year,
// text in single quotes verbatim, anything else as it is. Letters are case-insensitive.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "app/environment.h"
#include "ui/controls.h"
#include "ui/event_loop.h"

namespace app {

// `tm` formatted with `format` (see above).
std::string FormatDateTime(std::string_view format, const std::tm& tm);

class ClockLabel : public ui::Label {
 public:
  explicit ClockLabel(std::string name) : ui::Label(std::move(name)) {}
  ~ClockLabel() override { Stop(); }

  const std::string& Format() const { return format_; }
  void SetFormat(std::string format) { format_ = std::move(format); }

  // Shows the time now and keeps it current on `loop`, reading `clock`.
  void Start(ui::EventLoop& loop, Environment::WallClock clock);
  void Stop();
  // Sets the caption from the clock now.
  void Refresh();

 private:
  void Arm();

  std::string format_;
  ui::EventLoop* loop_ = nullptr;
  Environment::WallClock clock_;
  ui::EventLoop::TimerId timer_ = 0;
};

}  // namespace app
