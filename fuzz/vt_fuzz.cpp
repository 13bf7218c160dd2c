// Feeds arbitrary bytes to a screen whose size, scroll-back and modes come from the first
// bytes of the input, resizes it half-way, and checks that the state stayed inside the
// buffers (AddressSanitizer catches any access outside them). Some inputs go through a
// terminal view instead, which is scrolled back and painted after every block.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>

#include "ui/canvas.h"
#include "vt/screen.h"
#include "vt/terminal_view.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Besides the cursor and scroll-region ranges, every row from -BackRowCount() to RowCount()-1 must
// return a distinct Line, so no two rows share storage after a resize.
void CheckScreen(const vt::Screen& s) {
  Check(s.Row() >= 0 && s.Row() < s.RowCount());
  Check(s.Col() >= 0 && s.Col() <= vt::kMaxCols);
  Check(s.ScrollTop() >= 0 && s.ScrollTop() <= s.ScrollBottom() && s.ScrollBottom() < s.RowCount());
  // BackEndRow is zero or negative and stays inside the scroll-back: with 10 back rows it lies in
  // -9..0.
  Check(s.BackEndRow() <= 0 && (s.BackEndRow() == 0 || -s.BackEndRow() < s.BackRowCount()));
  Check(s.EscBuffer().size() < vt::kEscBufferLimit);
  std::set<const vt::Line*> lines;
  for (int r = -s.BackRowCount(); r < s.RowCount(); ++r) lines.insert(&s.GetLine(r));
  Check(lines.size() == static_cast<std::size_t>(s.RowCount() + s.BackRowCount()));
}

// View size, row and column counts and modes come from data[0..5]; the body is written in blocks
// of up to 64 bytes, each followed by a scroll and a paint. The ops are cleared so the canvas
// keeps one paint's record.
void RunView(const std::uint8_t* data, std::size_t size) {
  vt::TerminalView view;
  view.SetBounds(0, 0, 1 + data[1] * 4, 1 + data[2] * 3);
  view.SetRows(1 + data[0] % vt::kMaxRows);
  view.SetCols(1 + data[1] % vt::kMaxCols);
  view.SetBackRows(data[2] % 70);
  view.SetXlat(data[3] & 2);
  view.SetMarginColor(static_cast<std::int8_t>(data[4]));
  view.SetMonoChrome(data[3] & 4);
  view.SetLineHeight(data[4] % 20);
  view.SetCharWidth(data[5] % 12);
  ui::RecordingCanvas canvas;
  const char* body = reinterpret_cast<const char*>(data + 6);
  const std::size_t n = size - 6;
  for (std::size_t at = 0; at < n; at += 64) {
    view.WriteBuffer(body + at, static_cast<int>(n - at < 64 ? n - at : 64));
    view.VScrolled(static_cast<std::int8_t>(data[5]));
    canvas.ops.clear();
    view.Paint(canvas);
  }
  view.UserFocusChanged(true);
  view.UpdateScreen();
  CheckScreen(view.GetScreen());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  // Bit 7 of data[3] chooses the view path; its lower bits set the screen's modes below.
  if (data[3] & 128) {
    RunView(data, size);
    return 0;
  }
  vt::Screen s;
  s.SetRowCount(1 + data[0] % vt::kMaxRows);
  s.SetColCount(1 + data[1] % vt::kMaxCols);
  s.SetBackRowCount(data[2] % 70);
  const std::uint8_t flags = data[3];
  s.SetAutoWrap(flags & 1);
  s.SetTranslate(flags & 2);
  s.SetTranslateInitial(flags & 4);
  s.SetAutoLF(flags & 8);
  s.SetAutoCR(flags & 16);
  vt::ScreenOptions options;
  if (flags & 32) options.Include(vt::ScreenOption::vtoBackColor);
  if (flags & 64) options.Include(vt::ScreenOption::vtoCopyBackOnClear);
  s.SetOptions(options);
  // Any debug text the screen emits must be non-empty.
  s.OnDebugOutput = [](const std::string& text) { Check(!text.empty()); };

  const std::uint8_t* body = data + 6;
  const std::size_t n = size - 6;
  for (std::size_t i = 0; i < n; ++i) {
    // Halfway through the body the sizes change from data[4] and data[5], and the state is checked
    // right after the resize, before more bytes arrive.
    if (i == n / 2) {
      s.SetRowCount(1 + data[4] % vt::kMaxRows);
      s.SetBackRowCount(data[5] % 70);
      s.SetColCount(1 + (data[4] ^ data[5]) % vt::kMaxCols);
      CheckScreen(s);
    }
    s.WriteChar(body[i]);
  }
  CheckScreen(s);
  return 0;
}
