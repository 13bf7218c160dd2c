// Prints how fast SMDR-like text (printable CR LF lines with some colour sequences) goes
// through Screen::WriteChar, and through the view when every 2048-byte block is followed
// by UpdateScreen and a paint on a canvas that only counts the calls.
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "vt/screen.h"
#include "vt/terminal_view.h"

namespace {

// A canvas that does no drawing, so the figure is the view's own cost.
class NullCanvas : public ui::Canvas {
 public:
  void SetFont(const ui::Font&) override {}
  ui::FontMetrics Metrics() override { return {}; }
  // Eight pixels per byte matches the view's SetCharWidth(8) below.
  int TextWidth(std::string_view bytes) override { return static_cast<int>(bytes.size()) * 8; }
  void FillRect(const ui::Rect&, ui::Color) override { ++calls; }
  void TextOut(int, int, std::string_view, ui::Color, ui::Color, const ui::Rect*) override {
    ++calls;
  }
  void FrameRect(const ui::Rect&, ui::Color) override { ++calls; }
  void DrawFocusRect(const ui::Rect&) override { ++calls; }
  // Counts every fill, text and frame call, so the total shows how much the view asks to draw.
  long long calls = 0;
};

// Line fields vary with n. Every line ends its extension with an SGR reset, and every seventh line
// (n a multiple of 7) starts it bold yellow.
std::string SmdrText(std::size_t size) {
  std::string text;
  unsigned n = 0;
  while (text.size() < size) {
    char line[160];
    const int len = std::snprintf(
        line, sizeof line,
        "%02u/%02u/26 %02u:%02u %s%03u\x1b[0m %02u  %010u%06u           %02u:%02u'%02u  "
        "%04u  \r\n",
        n % 28 + 1, n % 12 + 1, n % 24, n % 60, n % 7 == 0 ? "\x1b[1;33m" : "", 200 + n % 300,
        n % 16 + 1, 48221000u + n * 7919u % 1000000u, n % 999999u, n % 60, n % 60, n % 60,
        n % 10000);
    // Each line formats to well under the 160-byte buffer, so len is the exact line length.
    text.append(line, len);
    ++n;
  }
  // Cuts the last line mid-way, so the result is exactly size bytes (1 MiB here).
  text.resize(size);
  return text;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main() {
  constexpr std::size_t kTotal = 100u << 20;
  const std::string chunk = SmdrText(1u << 20);

  vt::Screen screen;
  // Five rows make almost every line scroll the screen, and autowrap keeps long lines on it.
  screen.SetRowCount(5);
  screen.SetColCount(125);
  screen.SetAutoWrap(true);
  auto start = std::chrono::steady_clock::now();
  // Whole 1 MiB passes: 100 of them for 100 MiB.
  for (std::size_t done = 0; done < kTotal; done += chunk.size()) {
    for (char c : chunk) screen.WriteChar(static_cast<std::uint8_t>(c));
  }
  double s = Seconds(start);
  std::printf("Screen::WriteChar: %zu MB in %.3f s = %.1f MB/s\n", kTotal >> 20, s,
              static_cast<double>(kTotal) / (1 << 20) / s);

  vt::TerminalView view;
  // 1000 px wide fits 125 columns at 8 px each.
  view.SetBounds(0, 0, 1000, 74);
  view.SetRows(5);
  view.SetCols(125);
  view.SetLineHeight(13);
  view.SetCharWidth(8);
  // DECSET 7 turns on autowrap in the view, as SetAutoWrap did for the bare screen.
  view.WriteStr("\x1b[?7h");
  NullCanvas canvas;
  constexpr std::size_t kBlock = 2048;
  // 20 passes of 1 MiB, each 512 blocks of 2048 bytes, give 10240 painted blocks.
  constexpr std::size_t kViewTotal = 20u << 20;
  std::size_t blocks = 0;
  start = std::chrono::steady_clock::now();
  for (std::size_t done = 0; done < kViewTotal; done += chunk.size()) {
    for (std::size_t at = 0; at < chunk.size(); at += kBlock) {
      // 1 MiB is a multiple of 2048, so every block lies wholly inside the chunk.
      view.WriteBuffer(chunk.data() + at, static_cast<int>(kBlock));  // AutoRepaint updates
      view.Paint(canvas);
      ++blocks;
    }
  }
  s = Seconds(start);
  std::printf(
      "View, WriteBuffer + UpdateScreen + Paint per %zu-byte block: %zu blocks in %.3f s = "
      "%.1f us/block, %.1f MB/s (%lld canvas calls)\n",
      kBlock, blocks, s, s * 1e6 / static_cast<double>(blocks),
      static_cast<double>(kViewTotal) / (1 << 20) / s, canvas.calls);
  return 0;
}
