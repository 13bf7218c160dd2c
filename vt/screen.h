// Screen: the character-cell buffer of the terminal and its VT100/ANSI interpreter.
//
// Every received byte goes through WriteChar(): control bytes move the cursor, ESC starts
// the collection of an escape sequence (at most 80 bytes, dispatched on its final byte),
// everything else is printed into the cell under the cursor with the current attribute.
// A sequence may span any number of calls; nothing is ever sent back to the host.
//
// Lines are objects that scrolling moves between slots instead of copying cells. The slot
// array holds the visible rows bottom-up (slot 0 is the bottom row) and the scroll-back
// behind them: visible row i is slot RowCount-1-i, scroll-back row -k is slot RowCount-1+k.
// A row index at or beyond RowCount means the bottom row.
//
// Everything is bounded: rows 1..50, columns 1..160, the cursor stays within the 161 cells
// of a line, numeric parameters saturate, and no input reaches outside the buffers.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

enum class BackColors {
  vtsBlack,
  vtsRed,
  vtsGreen,
  vtsYellow,
  vtsBlue,
  vtsMagenta,
  vtsCyan,
  vtsWhite
};

enum class ScreenOption { vtoBackColor, vtoCopyBackOnClear };

// A small set of ScreenOption members.
class ScreenOptions {
 public:
  constexpr ScreenOptions() = default;
  constexpr ScreenOptions(std::initializer_list<ScreenOption> members) {
    for (ScreenOption m : members) bits_ |= Bit(m);
  }
  constexpr bool Contains(ScreenOption m) const { return (bits_ & Bit(m)) != 0; }
  constexpr void Include(ScreenOption m) { bits_ |= Bit(m); }
  constexpr void Exclude(ScreenOption m) { bits_ &= ~Bit(m); }
  constexpr bool operator==(const ScreenOptions&) const = default;

 private:
  static constexpr unsigned Bit(ScreenOption m) { return 1u << static_cast<unsigned>(m); }
  unsigned bits_ = 0;
};

// Cells per line: columns 0..160, one more than the widest screen shows.
inline constexpr int kLineCells = 161;
inline constexpr int kMaxCols = 160;
inline constexpr int kMaxRows = 50;
inline constexpr std::uint8_t kDefaultAttr = 7;  // light grey on black
inline constexpr std::size_t kEscBufferLimit = 80;

// Attribute byte: bits 0-2 foreground, bit 3 bright, bits 4-6 background, bit 7 blink.
struct Line {
  std::array<std::uint8_t, kLineCells> Chars;
  std::array<std::uint8_t, kLineCells> Attrs;

  Line() { Clear(kDefaultAttr); }
  void Clear(std::uint8_t attr) {
    Chars.fill(0x20);
    Attrs.fill(attr);
  }
};

using XlatTable = std::array<std::uint8_t, 256>;
// T1: ISO 8859-1 to code page 437 (0x80-0x9F become blanks).
extern const XlatTable kTableT1;
// T2: T1 with the DEC special-graphics letters as line-drawing characters.
extern const XlatTable kTableT2;

// Cell rectangle, inclusive on all sides; empty is {9999, 9999, -1, -1}.
struct CellRect {
  int left = 9999, top = 9999, right = -1, bottom = -1;
  bool Empty() const { return right < left || bottom < top; }
  bool operator==(const CellRect&) const = default;
};

class Screen {
 public:
  Screen();
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // Interprets one received byte. Printable bytes outside a sequence take the short way.
  void WriteChar(std::uint8_t ch) {
    if (literal_count_ > 0 || esc_flag_) {
      WriteSpecial(ch);
      return;
    }
    if (translate_) ch = (*table_)[ch];
    if (ch >= 0x20) {
      Print(ch);
    } else {
      Control(ch);
    }
  }
  void WriteStr(std::string_view s);

  // Moves the cursor, clamped into the visible screen.
  void GotoXY(int x, int y);
  // Blanks every visible row with the current attribute and homes the cursor.
  void ClearScreen();
  void SetRowCount(int n);      // clamped to 1..50
  void SetBackRowCount(int n);  // clamped to 0..
  void SetColCount(int n);      // clamped to 1..160; the cells are kept

  // Visible row i (0 = top) or scroll-back row i < 0; rows beyond either end are clamped
  // to the bottom row and the oldest scroll-back slot.
  const Line& GetLine(int i) const { return *lines_[Slot(i)]; }
  Line& GetLine(int i) { return *lines_[Slot(i)]; }

  void InvalidateCell(int row, int col) {
    if (all_invalid_) return;
    invalid_rect_.top = std::min(invalid_rect_.top, row);
    invalid_rect_.bottom = std::max(invalid_rect_.bottom, row);
    invalid_rect_.left = std::min(invalid_rect_.left, col);
    invalid_rect_.right = std::max(invalid_rect_.right, col);
  }
  void ClearInvalid();

  int Row() const { return row_; }
  int Col() const { return col_; }
  int SavedRow() const { return saved_row_; }
  int SavedCol() const { return saved_col_; }
  int ScrollTop() const { return scroll_top_; }
  int ScrollBottom() const { return scroll_bottom_; }
  std::uint8_t Attribute() const { return attribute_; }
  void SetAttribute(std::uint8_t a) { attribute_ = a; }
  bool ForceHighBit() const { return force_high_bit_; }
  bool ReverseVideo() const { return reverse_video_; }
  int RowCount() const { return row_count_; }
  int ColCount() const { return col_count_; }
  int BackRowCount() const { return back_row_count_; }
  int BackEndRow() const { return back_end_row_; }
  BackColors BackColor() const { return back_color_; }
  void SetBackColor(BackColors c) { back_color_ = c; }
  ScreenOptions Options() const { return options_; }
  void SetOptions(ScreenOptions o) { options_ = o; }
  const std::string& EscBuffer() const { return esc_buffer_; }
  bool EscFlag() const { return esc_flag_; }
  bool Focused() const { return focused_; }
  void SetFocused(bool v) { focused_ = v; }
  bool AutoLF() const { return auto_lf_; }
  void SetAutoLF(bool v) { auto_lf_ = v; }
  bool AutoCR() const { return auto_cr_; }
  void SetAutoCR(bool v) { auto_cr_ = v; }
  bool AutoWrap() const { return auto_wrap_; }
  void SetAutoWrap(bool v) { auto_wrap_ = v; }
  bool CursorOff() const { return cursor_off_; }
  bool Translate() const { return translate_; }
  void SetTranslate(bool v) { translate_ = v; }
  bool TranslateInitial() const { return translate_initial_; }
  void SetTranslateInitial(bool v) { translate_initial_ = v; }
  int LiteralCount() const { return literal_count_; }
  // Both tables always refer to the same one (T1 or T2).
  const XlatTable& InputTable() const { return *table_; }
  const XlatTable& OutputTable() const { return *table_; }
  bool AllInvalid() const { return all_invalid_; }
  const CellRect& InvalidRect() const { return invalid_rect_; }

  // Fired when the host shows or hides the cursor.
  std::function<void()> OnCursorVisible;
  // The system beep (BEL, an over-long escape sequence). Empty: silent.
  std::function<void()> OnBeep;
  // Diagnostic lines about sequences that are not understood. Empty: discarded.
  std::function<void(const std::string&)> OnDebugOutput;

 private:
  using LinePtr = std::unique_ptr<Line>;

  int Slot(int row) const {
    if (row >= row_count_) return 0;
    if (row < -back_row_count_) row = -back_row_count_;
    return row_count_ - 1 - row;
  }
  LinePtr& At(int row) { return lines_[Slot(row)]; }
  void Resize(int total);

  void WriteSpecial(std::uint8_t ch);
  void Control(std::uint8_t ch);
  void Print(std::uint8_t ch) {
    if (col_ >= col_count_ && auto_wrap_) Wrap();
    if (force_high_bit_) ch |= 0x80;
    Line& line = GetLine(row_);
    line.Chars[col_] = ch;
    line.Attrs[col_] = attribute_;
    InvalidateCell(row_, col_);
    if (col_ < kMaxCols) ++col_;
  }
  void Wrap();
  void LineFeed();
  void ReverseLineFeed();
  void CarriageReturn() { col_ = 0; }
  void Beep() {
    if (OnBeep) OnBeep();
  }
  void Collect(std::uint8_t ch);
  void Dispatch(std::uint8_t final_byte);
  void DispatchCsi(std::uint8_t final_byte);
  void Report(const char* what, std::uint8_t final_byte);

  // Reads a decimal number at 1-based `from` in the escape buffer, after blanks; returns
  // the position of the first non-digit.
  std::size_t GetParam(std::size_t from, int& value) const;
  // The CSI parameters: the first at position 2, the second after a ';' if there is one.
  bool SecondParam(std::size_t pos, int& value) const;
  char EscAt(std::size_t pos) const {
    return pos >= 1 && pos <= esc_buffer_.size() ? esc_buffer_[pos - 1] : '\0';
  }

  void SaveCursor();
  void RestoreCursor();
  void CursorForward(int n);
  void EraseInDisplay(int p);
  void EraseToEndOfLine();
  void InsertLines(int n);
  void DeleteLines(int n);
  void InsertChars(int n);
  void DeleteChars(int n);
  void SetScrollRegion();
  void SetMode(bool on);
  void SelectAttributes();
  void PrivateControl();
  void BlankCells(Line& line, int from, int to, std::uint8_t attr);
  void InvalidateRows(int from, int to);
  void StampBackColor(Line& line);

  void ScrollUp();
  void ScrollDown();
  void CopyScreenToBack();

  std::vector<LinePtr> lines_;
  int row_ = 0, col_ = 0;
  int saved_row_ = -1, saved_col_ = -1;
  int scroll_top_ = 0, scroll_bottom_ = 24;
  std::uint8_t attribute_ = kDefaultAttr;
  bool force_high_bit_ = false;
  bool reverse_video_ = false;
  int row_count_ = 25, col_count_ = 80;
  int back_row_count_ = 0;
  int back_end_row_ = 0;
  BackColors back_color_ = BackColors::vtsWhite;
  ScreenOptions options_{ScreenOption::vtoBackColor};
  std::string esc_buffer_;
  bool esc_flag_ = false;
  bool focused_ = false;
  bool auto_lf_ = false, auto_cr_ = false, auto_wrap_ = false;
  bool cursor_off_ = false;
  bool translate_ = false, translate_initial_ = false;
  int literal_count_ = 0;
  const XlatTable* table_ = &kTableT1;
  bool all_invalid_ = false;
  CellRect invalid_rect_;
};

}  // namespace vt
