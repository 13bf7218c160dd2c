// A sample of coloured terminal output, for screenshots and painting checks: a few SMDR-like
// call records in the eight colours, bright and reversed, with line-drawing characters.
#pragma once

namespace vt {

class TerminalView;

// Writes the sample on `view`'s screen (as received data) and updates the display.
void WriteColourSample(TerminalView& view);

}  // namespace vt
