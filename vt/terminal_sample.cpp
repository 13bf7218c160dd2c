/*
 * Feeds a fixed sample byte stream through the view's ordinary write path, so logging, escape
 * handling, colours and line drawing all take part, then queues the repaint.
 */
#include "vt/terminal_sample.h"

#include "vt/terminal_view.h"

namespace vt {

void WriteColourSample(TerminalView& view) {
  view.WriteStr(
      "\x1b[2J\x1b[H\x1b[1;33;44m Dravik SMDR \x1b[0m \x1b[32mDate     Time  Ext CO  Dial Number"
      "        Duration\r\n"
      "\x1b[36m12/01/26 09:14 \x1b[1;37m201 01  \x1b[0;33m0048221234567      \x1b[35m00:03'12\r\n"
      "\x1b[31m12/01/26 09:20 \x1b[1;32m305 02  \x1b[0;34;47m<I>0601234567    "
      "\x1b[0;1;31m00:00'48\r\n"
      "\x1b[7m reverse \x1b[0m \x1b[5;31m blink \x1b[0m \x1b[1;35mbright magenta\x1b[0m "
      "\x0elqqqk\x0f \x1b[1;34mblue\x1b[0;36m cyan\r\n"
      "\x1b[30;46m black on cyan \x1b[0m\x1b[1;36;41m bright cyan on red \x1b[0m");
  // Called explicitly because WriteStr repaints only while the view's automatic repaint is on.
  view.UpdateScreen();
}

}  // namespace vt
