// Canvas: what a custom control paints on. Colours are 0x00BBGGRR (the Windows order the
// behaviour's colour values are written in). Text is bytes; the Qt canvas shows each byte
// through the code page table (ui/codepage.h). RecordingCanvas keeps every call for tests
// and answers metrics from fixed numbers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ui {

using Color = std::uint32_t;  // 0x00BBGGRR

constexpr Color Rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return static_cast<Color>(r) | (static_cast<Color>(g) << 8) | (static_cast<Color>(b) << 16);
}
constexpr std::uint8_t RedOf(Color c) { return c & 0xFF; }
constexpr std::uint8_t GreenOf(Color c) { return (c >> 8) & 0xFF; }
constexpr std::uint8_t BlueOf(Color c) { return (c >> 16) & 0xFF; }

namespace colors {
constexpr Color kBlack = Rgb(0, 0, 0);
constexpr Color kWhite = Rgb(255, 255, 255);
constexpr Color kYellow = Rgb(255, 255, 0);
constexpr Color kButtonFace = Rgb(240, 240, 240);
}  // namespace colors

// A rectangle as the painting code uses it: right and bottom are exclusive.
struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  bool Empty() const { return right <= left || bottom <= top; }
  bool operator==(const Rect&) const = default;
};

struct Font {
  std::string family = "Tahoma";
  int point_size = 8;
  bool bold = false;
  bool fixed_pitch = false;
  Color color = colors::kBlack;
  bool operator==(const Font&) const = default;
};

struct FontMetrics {
  int height = 13;  // line height in pixels (ascent + descent)
  int ascent = 11;
  int internal_leading = 0;  // space for accents inside the height
  int avg_char_width = 7;    // a fixed-pitch font's cell width
};

class Canvas {
 public:
  virtual ~Canvas() = default;
  virtual void SetFont(const Font& font) = 0;
  virtual FontMetrics Metrics() = 0;
  virtual int TextWidth(std::string_view bytes) = 0;
  virtual void FillRect(const Rect& r, Color c) = 0;
  // Text with its top-left at (x, y): the text cells are filled with `bg` first (opaque),
  // then the glyphs drawn in `fg`; nothing is drawn outside `clip` when one is given.
  virtual void TextOut(int x, int y, std::string_view bytes, Color fg, Color bg,
                       const Rect* clip = nullptr) = 0;
  virtual void FrameRect(const Rect& r, Color c) = 0;
  virtual void DrawFocusRect(const Rect& r) = 0;
};

// Keeps every call, for tests of painting code.
class RecordingCanvas : public Canvas {
 public:
  struct Op {
    enum Kind { kFill, kText, kFrame, kFocus } kind;
    Rect rect;         // fill/frame/focus; for text: the clip (or empty)
    int x = 0, y = 0;  // text origin
    std::string text;
    Color fg = 0, bg = 0;
  };

  explicit RecordingCanvas(FontMetrics metrics = {}) : metrics_(metrics) {}
  void SetFont(const Font& font) override { font_ = font; }
  FontMetrics Metrics() override { return metrics_; }
  int TextWidth(std::string_view bytes) override {
    return static_cast<int>(bytes.size()) * metrics_.avg_char_width;
  }
  void FillRect(const Rect& r, Color c) override { ops.push_back({Op::kFill, r, 0, 0, {}, c, c}); }
  void TextOut(int x, int y, std::string_view bytes, Color fg, Color bg,
               const Rect* clip = nullptr) override {
    ops.push_back({Op::kText, clip ? *clip : Rect{}, x, y, std::string(bytes), fg, bg});
  }
  void FrameRect(const Rect& r, Color c) override {
    ops.push_back({Op::kFrame, r, 0, 0, {}, c, c});
  }
  void DrawFocusRect(const Rect& r) override { ops.push_back({Op::kFocus, r, 0, 0, {}, 0, 0}); }

  const Font& font() const { return font_; }
  std::vector<Op> ops;

 private:
  FontMetrics metrics_;
  Font font_;
};

}  // namespace ui
