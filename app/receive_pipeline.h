// Pieces of the receive pipeline that need no window: the cleaning of a cut line and the
// RX window's design-time text. The pipeline itself is part of TesselForm
// (receive_pipeline.cpp); see tessel_form.h.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace app {

// An unfinished line longer than this is cut and kept as it stands: a PBX that never ends
// its lines must not hold records only in memory, nor grow it without bound.
inline constexpr std::size_t kMaxUnfinishedLine = 64 * 1024;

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

// Drops overprinted parts of a line, as a printer would: everything up to and including
// the first CR, then the first form feed, then again the first CR and the first form
// feed, each step only when its character is present. A third CR or form feed stays.
std::string RemoveOverprint(std::string line);

// The RX window's text when there is no journal at start-up: a notice naming the maker,
// a column header and example records, each 120 characters wide.
std::vector<std::string> DesignTimeRxLines();

}  // namespace app
