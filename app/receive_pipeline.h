// Pieces of the receive pipeline that need no window: the cleaning of a cut line and the
// RX window's design-time text. The pipeline itself is part of TesselForm
// (receive_pipeline.cpp); see tessel_form.h.
#pragma once

#include <string>
#include <vector>

namespace app {

// Drops overprinted parts of a line, as a printer would: everything up to and including
// the first CR, then the first form feed, then again the first CR and the first form
// feed, each step only when its character is present. A third CR or form feed stays.
std::string RemoveOverprint(std::string line);

// The RX window's text when there is no journal at start-up: a notice naming the maker,
// a column header and example records, each 120 characters wide.
std::vector<std::string> DesignTimeRxLines();

}  // namespace app
