// Pieces of the receive pipeline that need no window: the echo mask and the RX window's
// design-time text. What a line is: base/line_framer.h. The pipeline itself is part of TesselForm
// (receive_pipeline.cpp); see tessel_form.h.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/line_framer.h"

namespace app {

using base::kMaxUnfinishedLine;

// Hides a PBX's echo of the password the login sent. Armed when the password goes out,
// it turns the password, where the received bytes hold it as one run, into '#', until the
// next line end (CR or LF) or until the whole password is hidden. Every other byte passes
// as it came: a record may hold the same letters, scattered or as a part of the password.
// A run broken off is given back as it came, except the bytes of it that earlier blocks
// already passed on.
class EchoMask {
 public:
  void Arm(const std::string& secret);
  void Disarm() { secret_.clear(); }
  bool Armed() const { return !secret_.empty(); }
  // Masks in place.
  void Apply(char* data, std::size_t size);

 private:
  std::string secret_;
  std::size_t matched_ = 0;
};

// The cleaning of overprinted parts that the line framer applies to a received line.
inline std::string RemoveOverprint(std::string_view line) {
  return std::string(base::RemoveOverprint(line));
}

// The RX window's text when there is no journal at start-up: a notice naming the maker,
// a column header and example records, each 120 characters wide.
std::vector<std::string> DesignTimeRxLines();

}  // namespace app
