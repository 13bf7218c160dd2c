/*
 * Emulates a text terminal screen on a grid of lines. Control acts on control bytes, and
 * WriteSpecial translates bytes through the active table unless literals are pending. Collect
 * gathers them in esc_buffer_ until a final byte, which Dispatch and DispatchCsi turn into cursor
 * moves, erasures, modes and attributes. lines_ owns the visible rows plus the scroll-back slots
 * as unique pointers, so scrolling moves pointers instead of copying cells.
 */
#include "vt/screen.h"

#include <algorithm>
#include <utility>

namespace vt {

namespace {

// Numeric parameters stop growing here: far beyond any screen size, far from overflow.
constexpr int kParamMax = 999999;

// ISO 8859-1 0xA0..0xFF as code page 437 glyphs, or a plain look-alike where it has none.
constexpr std::uint8_t kLatin1To437[96] = {
    0xB1, 0xAD, 0x9B, 0x9C, 0x0F, 0x9D, 0xB3, 0x15, 0x20, 0x43, 0xA6, 0xAE, 0xAA, 0xC4, 0x52, 0xC4,
    0xF8, 0xF1, 0xFD, 0x20, 0x27, 0xE6, 0x14, 0xFA, 0x2C, 0x20, 0xA7, 0xAF, 0xAC, 0xAB, 0x20, 0xA8,
    0x41, 0x41, 0x41, 0x41, 0x8E, 0x8F, 0x92, 0x80, 0x45, 0x45, 0x45, 0x45, 0x45, 0x49, 0x49, 0x49,
    0x44, 0xA5, 0x4F, 0x4F, 0x4F, 0x4F, 0x4F, 0x78, 0xED, 0x55, 0x55, 0x55, 0x55, 0x59, 0x70, 0xE1,
    0x85, 0xA0, 0x83, 0x61, 0x84, 0x86, 0x91, 0x87, 0x8A, 0x82, 0x88, 0x89, 0x8D, 0xA1, 0x8C, 0x49,
    0x64, 0xA4, 0x95, 0xA2, 0x93, 0x6F, 0x94, 0xF6, 0xED, 0x97, 0xA3, 0x96, 0x9A, 0x79, 0x70, 0x98,
};

// Bytes below 0x80 map to themselves, 0x80 to 0x9F to a space, and 0xA0 to 0xFF through
// kLatin1To437 by offset.
constexpr XlatTable MakeT1() {
  XlatTable t{};
  for (int i = 0; i < 0x80; ++i) t[i] = static_cast<std::uint8_t>(i);
  for (int i = 0x80; i < 0xA0; ++i) t[i] = 0x20;
  for (int i = 0xA0; i < 0x100; ++i) t[i] = kLatin1To437[i - 0xA0];
  return t;
}

// T1 with eleven entries between 0x6A and 0x78 replaced; SO (0x0E) or ESC ( 0 selects it.
constexpr XlatTable MakeT2() {
  XlatTable t = MakeT1();
  t[0x6A] = 0xD9;
  t[0x6B] = 0xBF;
  t[0x6C] = 0xDA;
  t[0x6D] = 0xC0;
  t[0x6E] = 0xC5;
  t[0x71] = 0xC4;
  t[0x74] = 0xC3;
  t[0x75] = 0xB4;
  t[0x76] = 0xC1;
  t[0x77] = 0xC2;
  t[0x78] = 0xB3;
  return t;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

const XlatTable kTableT1 = MakeT1();
const XlatTable kTableT2 = MakeT2();

Screen::Screen() {
  lines_.resize(row_count_);
  for (auto& l : lines_) l = std::make_unique<Line>();
}

Screen::~Screen() = default;

void Screen::WriteStr(std::string_view s) {
  for (char c : s) WriteChar(static_cast<std::uint8_t>(c));
}

void Screen::WriteSpecial(std::uint8_t ch) {
  if (literal_count_ > 0) {
    // Literal bytes are neither translated nor interpreted.
    if (literal_count_ & 1) Print(ch);
    // The count goes down by one per byte, and a byte prints only while the count is odd: with a
    // count of 4, the 2nd and 4th bytes print and the 1st and 3rd are dropped.
    --literal_count_;
    return;
  }
  if (translate_) ch = (*table_)[ch];  // also inside escape sequences
  Collect(ch);
}

void Screen::Control(std::uint8_t ch) {
  switch (ch) {
    case 0x00:
      break;
    case 0x07:
      Beep();
      break;
    case 0x08:
      if (col_ > 0) --col_;
      break;
    // Column 13 moves to 16, and a column already on a stop, such as 8, also moves to 16; the
    // limit is kMaxCols, not col_count_.
    case 0x09:
      // The last cell of a line is the last tab stop.
      col_ = std::min(kMaxCols, (col_ / 8 + 1) * 8);
      break;
    // auto_cr_ makes LF also return to column 0, and auto_lf_ makes CR also feed a line.
    case 0x0A:
      LineFeed();
      if (auto_cr_) CarriageReturn();
      break;
    case 0x0D:
      CarriageReturn();
      if (auto_lf_) LineFeed();
      break;
    case 0x0E:
      table_ = &kTableT2;
      break;
    case 0x0F:
      table_ = &kTableT1;
      break;
    case 0x1B:
      esc_buffer_.clear();
      esc_flag_ = true;
      break;
    default:
      Print(ch);
  }
}

void Screen::Wrap() {
  col_ = 0;
  // The wrap tests the full screen height, not the scrolling region.
  if (++row_ >= row_count_) {
    row_ = row_count_ - 1;
    ScrollUp();
  }
}

void Screen::LineFeed() {
  // A cursor already below the scrolling region is pulled back to its bottom and the region
  // scrolls: with row 20 and a bottom of 15, the row becomes 15.
  if (++row_ > scroll_bottom_) {
    row_ = scroll_bottom_;
    ScrollUp();
  }
}

void Screen::ReverseLineFeed() {
  if (--row_ < scroll_top_) {
    row_ = scroll_top_;
    ScrollDown();
  }
}

void Screen::GotoXY(int x, int y) {
  // Out-of-range targets are clamped: (200, -5) on an 80 by 25 screen gives column 79, row 0.
  col_ = std::clamp(x, 0, col_count_ - 1);
  row_ = std::clamp(y, 0, row_count_ - 1);
}

void Screen::ClearScreen() {
  for (int i = 0; i < row_count_; ++i) GetLine(i).Clear(attribute_);
  row_ = col_ = 0;
  all_invalid_ = true;
}

void Screen::ClearInvalid() {
  invalid_rect_ = CellRect{};
  all_invalid_ = false;
}

void Screen::InvalidateRows(int from, int to) {
  InvalidateCell(from, 0);
  InvalidateCell(to, col_count_ - 1);
}

// ---- Resizing -------------------------------------------------------------------------

void Screen::Resize(int total) {
  // A size below 1, or equal to the current one, does nothing; new slots get empty lines, and
  // shrinking destroys the lines at the end.
  if (total < 1 || total == static_cast<int>(lines_.size())) return;
  const std::size_t old = lines_.size();
  lines_.resize(total);
  for (std::size_t i = old; i < lines_.size(); ++i) lines_[i] = std::make_unique<Line>();
}

void Screen::SetRowCount(int n) {
  n = std::clamp(n, 1, kMaxRows);
  if (n == row_count_) return;
  // lines_ holds the visible rows plus the scroll-back, so 30 rows with 100 back rows make 130
  // lines; the region's bottom resets to the last row.
  Resize(n + back_row_count_);
  row_count_ = n;
  scroll_bottom_ = n - 1;
  // A region whose top fell below the new bottom would scroll nothing sensible.
  if (scroll_top_ > scroll_bottom_) scroll_top_ = 0;
  row_ = std::min(row_, n - 1);
}

void Screen::SetBackRowCount(int n) {
  // Negative counts become 0. With 10 slots, a back_end_row_ of -15 becomes max(-15, -9) = -9;
  // with 0 or 1 slots it becomes 0.
  n = std::max(n, 0);
  if (n == back_row_count_) return;
  Resize(row_count_ + n);
  back_row_count_ = n;
  // The lines in use must stay within the slots that remain.
  back_end_row_ = n <= 1 ? 0 : std::max(back_end_row_, 1 - n);
}

void Screen::SetColCount(int n) { col_count_ = std::clamp(n, 1, kMaxCols); }

// ---- Escape sequences -----------------------------------------------------------------

void Screen::Collect(std::uint8_t ch) {
  // Single-byte sequences end at once, and after ( ) * or + the next byte is the final. Otherwise
  // blanks, digits, ';' and '?' collect anywhere, and ( ) * + [ only first. ESC [ 1 ; 3 H collects
  // "[1;3".
  const char c = static_cast<char>(ch);
  if (esc_buffer_.empty()) {
    switch (c) {
      case '7':
      case '8':
      case '<':
      case '=':
      case '>':
      case 'D':
      case 'E':
      case 'H':
      case 'M':
        Dispatch(ch);
        return;
      default:
        break;
    }
  } else if (esc_buffer_.size() == 1) {
    switch (esc_buffer_[0]) {
      case '(':
      case ')':
      case '*':
      case '+':
        Dispatch(ch);  // a character-set designation takes any byte as its final
        return;
      default:
        break;
    }
  }
  bool append = c == ' ' || IsDigit(c) || c == ';' || c == '?';
  if (!append && esc_buffer_.empty()) {
    append = c == '(' || c == ')' || c == '*' || c == '+' || c == '[';
  }
  if (!append) {
    Dispatch(ch);
    return;
  }
  esc_buffer_.push_back(c);
  if (esc_buffer_.size() >= kEscBufferLimit) {
    Beep();
    esc_buffer_.clear();
    esc_flag_ = false;
  }
}

void Screen::Report(const char* what, std::uint8_t final_byte) {
  if (!OnDebugOutput) return;
  std::string text = what;
  text += esc_buffer_;
  text += static_cast<char>(final_byte);
  text += "\r\n";
  OnDebugOutput(text);
}

void Screen::Dispatch(std::uint8_t final_byte) {
  static constexpr const char* kInvalid = "Invalid Escape Sequence: ";
  static constexpr const char* kUnimplemented = "Unimplemented Escape Sequence: ";
  const char f = static_cast<char>(final_byte);
  // After a bare ESC, '<', '=', '>' and 'H' are accepted and ignored; an unknown byte is reported
  // and then printed.
  if (esc_buffer_.empty()) {
    switch (f) {
      case '7':
        SaveCursor();
        break;
      case '8':
        RestoreCursor();
        break;
      case '<':
      case '=':
      case '>':
      case 'H':
        break;
      case 'D':
      case 'E':
        Report(kUnimplemented, final_byte);
        break;
      case 'M':
        ReverseLineFeed();
        break;
      default:
        Report(kInvalid, final_byte);
        Print(final_byte);
    }
  } else {
    switch (esc_buffer_[0]) {
      case '[':
        DispatchCsi(final_byte);
        break;
      case '(':
        if (f == '0' || f == 'B') {
          table_ = f == '0' ? &kTableT2 : &kTableT1;
          // Designating a set also restores translate_ to translate_initial_, undoing an ESC [ 4
          // I.
          translate_ = translate_initial_;
        } else {
          Report(kInvalid, final_byte);
        }
        break;
      case ')':
      case '*':
      case '+':
        break;
      case ' ':
        if (f != 'F') Report(kInvalid, final_byte);
        break;
      default:
        Report(kInvalid, final_byte);
    }
  }
  esc_buffer_.clear();
  esc_flag_ = false;
}

// Skips blanks, reads decimal digits into value and returns the position after them; with no
// digits, value is 0. ESC [ 12;5 H gives 12 first.
std::size_t Screen::GetParam(std::size_t from, int& value) const {
  std::size_t pos = from;
  while (EscAt(pos) == ' ') ++pos;
  value = 0;
  for (char c = EscAt(pos); IsDigit(c); c = EscAt(++pos)) {
    value = std::min(kParamMax, value * 10 + (c - '0'));
  }
  return pos;
}

bool Screen::SecondParam(std::size_t pos, int& value) const {
  while (EscAt(pos) == ' ') ++pos;
  if (EscAt(pos) != ';') return false;
  GetParam(pos + 1, value);
  return true;
}

void Screen::DispatchCsi(std::uint8_t final_byte) {
  int n = 0;
  const std::size_t after_first = GetParam(2, n);
  // Counts default to 1: ESC [ A and ESC [ 0 A both move one row up.
  const int n1 = std::max(n, 1);
  switch (static_cast<char>(final_byte)) {
    case '@':
      InsertChars(n1);
      break;
    case 'A':
      row_ = std::max(0, row_ - n1);
      break;
    case 'B':
      row_ = std::min(row_count_ - 1, row_ + n1);
      break;
    case 'C':
      CursorForward(n1);
      break;
    case 'D':
      col_ = std::max(0, col_ - n1);
      break;
    case 'H':
    case 'f': {
      int col = 1;
      SecondParam(after_first, col);
      // Both parameters are 1-based: ESC [ 5;10 H goes to column 9, row 4 counted from 0; ESC [ H
      // passes row -1, which GotoXY clamps to 0.
      GotoXY(col - 1, n - 1);
      break;
    }
    case 'I':
      PrivateControl();
      break;
    case 'J':
      EraseInDisplay(n);
      break;
    case 'K':
      EraseToEndOfLine();
      break;
    case 'L':
      InsertLines(n1);
      break;
    case 'M':
      DeleteLines(n1);
      break;
    case 'P':
      DeleteChars(n1);
      break;
    case 'S':
      ScrollUp();
      break;
    case 'T':
    case 'n':  // no status report is ever sent back
      Report("Unimplemented Escape Sequence: ", final_byte);
      break;
    case 'h':
    case 'l':
      SetMode(final_byte == 'h');
      break;
    case 'm':
      SelectAttributes();
      break;
    case 'r':
      SetScrollRegion();
      break;
    case 's':
      SaveCursor();
      break;
    case 'u':
      RestoreCursor();
      break;
    case '>':
    case 'g':
      break;
    default:
      Report("Invalid Escape Sequence: ", final_byte);
  }
}

void Screen::SaveCursor() {
  saved_row_ = row_;
  saved_col_ = col_;
}

void Screen::RestoreCursor() {
  if (saved_row_ != -1) {
    GotoXY(saved_col_, saved_row_);
  } else {
    GotoXY(0, 0);
  }
  // A restore consumes the saved position: a second restore without a new save goes to (0, 0).
  saved_row_ = saved_col_ = -1;
}

void Screen::CursorForward(int n) {
  // With 80 columns, column 78 moved by 5 reaches 83; with auto_wrap_ it becomes column 3 one row
  // down, without scrolling, otherwise column 79.
  col_ += n;
  if (col_ < col_count_) return;
  if (auto_wrap_) {
    col_ -= col_count_;
    row_ = std::min(row_ + 1, row_count_ - 1);
  }
  // Also where one wrap cannot bring a long move back into the line.
  if (col_ >= col_count_) col_ = col_count_ - 1;
}

void Screen::BlankCells(Line& line, int from, int to, std::uint8_t attr) {
  from = std::max(from, 0);
  to = std::min(to, kLineCells - 1);
  for (int c = from; c <= to; ++c) {
    line.Chars[c] = 0x20;
    line.Attrs[c] = attr;
  }
}

void Screen::EraseInDisplay(int p) {
  switch (p) {
    case 0:
      // Only this case resets attribute_ before blanking; cases 1 and 2 keep the current
      // attribute.
      attribute_ = kDefaultAttr;
      BlankCells(GetLine(row_), col_, kLineCells - 1, attribute_);
      for (int r = row_ + 1; r < row_count_; ++r) GetLine(r).Clear(attribute_);
      if (row_ == 0) {
        all_invalid_ = true;
      } else {
        InvalidateRows(row_, row_count_ - 1);
      }
      break;
    case 1:
      for (int r = 0; r <= row_; ++r) GetLine(r).Clear(attribute_);
      InvalidateRows(0, row_);
      break;
    case 2:
      // With vtoCopyBackOnClear, the visible screen is saved into the scroll-back before it is
      // cleared.
      if (options_.Contains(ScreenOption::vtoCopyBackOnClear)) CopyScreenToBack();
      ClearScreen();
      break;
    default:
      Report("Invalid Escape Sequence: ", 'J');
  }
}

void Screen::EraseToEndOfLine() {
  BlankCells(GetLine(row_), col_, col_count_ - 1, attribute_);
  if (col_ < col_count_) {
    InvalidateCell(row_, col_);
    InvalidateCell(row_, col_count_ - 1);
  }
}

void Screen::InsertLines(int n) {
  col_ = 0;
  // If n reaches past the region's bottom, every row from the cursor down is cleared instead of
  // moved.
  if (row_ + n > scroll_bottom_) {
    for (int r = row_; r <= scroll_bottom_; ++r) GetLine(r).Clear(attribute_);
  } else {
    // Swapping each slot with the one n above, bottom up, rotates the region: the last n lines
    // land at the cursor rows and are cleared.
    for (int i = scroll_bottom_; i >= row_ + n; --i) At(i).swap(At(i - n));
    for (int r = row_; r < row_ + n; ++r) GetLine(r).Clear(attribute_);
  }
  all_invalid_ = true;
}

void Screen::DeleteLines(int n) {
  all_invalid_ = true;
  col_ = 0;
  if (row_ + n > scroll_bottom_) {
    for (int r = row_; r <= scroll_bottom_; ++r) GetLine(r).Clear(attribute_);
    return;
  }
  // The n cursor lines are cleared, then carried down by the swaps: row 5, n 2, bottom 24 leaves
  // them at 23 and 24.
  for (int r = row_; r < row_ + n; ++r) GetLine(r).Clear(kDefaultAttr);
  for (int i = row_; i <= scroll_bottom_ - n; ++i) At(i).swap(At(i + n));
}

void Screen::InsertChars(int n) {
  // When the insertion reaches the line's end, the rest is erased instead: 80 columns, column 78,
  // n 2.
  if (col_count_ - col_ - n <= 0) {
    EraseToEndOfLine();
    return;
  }
  Line& line = GetLine(row_);
  for (int i = col_count_ - 1; i >= col_ + n; --i) {
    line.Chars[i] = line.Chars[i - n];
    line.Attrs[i] = line.Attrs[i - n];
  }
  BlankCells(line, col_, col_ + n - 1, attribute_);
  InvalidateCell(row_, col_);
  InvalidateCell(row_, col_count_ - 1);
}

void Screen::DeleteChars(int n) {
  Line& line = GetLine(row_);
  for (int i = col_; i + n < col_count_; ++i) {
    line.Chars[i] = line.Chars[i + n];
    line.Attrs[i] = line.Attrs[i + n];
  }
  // With column 10, n 5 and 80 columns, cells 15..79 move to 10..74, and 75..79 are blanked with
  // the default attribute.
  BlankCells(line, std::max(col_, col_count_ - n), col_count_ - 1, kDefaultAttr);
  if (col_ < col_count_) {
    InvalidateCell(row_, col_);
    InvalidateCell(row_, col_count_ - 1);
  }
}

void Screen::SetScrollRegion() {
  int top = 0;
  const std::size_t pos = GetParam(2, top);
  int bottom = 1;
  // A bottom is read only when a top is given. ESC [ 5;20 r sets rows 4..19. ESC [ r, ESC [ 5 r
  // and ESC [ 20;5 r reset the full screen.
  if (top != 0) SecondParam(pos, bottom);
  const int st = top - 1, sb = bottom - 1;
  if (top != 0 && sb > st && st >= 0 && sb < row_count_) {
    scroll_top_ = st;
    scroll_bottom_ = sb;
  } else {
    scroll_top_ = 0;
    scroll_bottom_ = row_count_ - 1;
  }
}

void Screen::SetMode(bool on) {
  const std::uint8_t final_byte = on ? 'h' : 'l';
  if (EscAt(2) != '?') {
    Report("Unimplemented Escape Sequence: ", final_byte);
    return;
  }
  int n = 0;
  GetParam(3, n);
  switch (n) {
    case 1:
    case 4:
      break;
    case 7:
      auto_wrap_ = on;
      break;
    case 25:
      cursor_off_ = !on;
      if (OnCursorVisible) OnCursorVisible();
      break;
    default:
      Report("Unimplemented Escape Sequence: ", final_byte);
  }
}

void Screen::SelectAttributes() {
  if (esc_buffer_.size() == 1) {
    attribute_ = kDefaultAttr;
    reverse_video_ = false;
    return;
  }
  std::size_t pos = 2;
  // With reverse video off, ESC [ 1;34;47 m sets 0x08 and puts 4 in bits 0-2 and 7 in bits 4-6, so
  // an attribute with 0x80 clear ends as 0x7C.
  while (pos <= esc_buffer_.size()) {
    const char c = EscAt(pos);
    // Blanks, ';' and '[' separate numbers; a '?' has no meaning here and is passed over
    // the same way.
    if (!IsDigit(c)) {
      ++pos;
      continue;
    }
    int v = 0;
    pos = GetParam(pos, v);
    if (v >= 30 && v <= 37) {
      attribute_ = static_cast<std::uint8_t>((attribute_ & ~0x07) | (v - 30));
      continue;
    }
    if (v >= 40 && v <= 47) {
      attribute_ = static_cast<std::uint8_t>((attribute_ & ~0x70) | ((v - 40) << 4));
      continue;
    }
    switch (v) {
      case 0:
      case 27:
        attribute_ = kDefaultAttr;
        reverse_video_ = false;
        break;
      case 1:
        attribute_ |= 0x08;
        break;
      case 4:
        break;
      case 5:
        attribute_ |= 0x80;
        break;
      case 7:
        reverse_video_ = true;
        break;
      case 8:
        attribute_ = 0;
        break;
      case 10:
        force_high_bit_ = false;
        break;
      case 12:
        force_high_bit_ = true;
        break;
      case 22:
        attribute_ &= static_cast<std::uint8_t>(~0x08);
        break;
      default:
        Report("Invalid Escape Sequence: ", 'm');
    }
  }
  // Reverse keeps bits 0x88 and swaps bits 0-2 with 4-6: 0x1E becomes 0x69.
  if (reverse_video_) {
    attribute_ = static_cast<std::uint8_t>((attribute_ & 0x88) | ((attribute_ & 0x07) << 4) |
                                           ((attribute_ >> 4) & 0x07));
  }
}

void Screen::PrivateControl() {
  int p = 0;
  const std::size_t pos = GetParam(2, p);
  switch (p) {
    case 0:
      translate_ = true;
      break;
    case 1: {
      int q = 1;
      // Unlike SecondParam, no blanks are skipped before the ';', and the count defaults to 1.
      if (EscAt(pos) == ';') GetParam(pos + 1, q);
      literal_count_ = q;
      break;
    }
    case 2:
    case 3:
      break;
    case 4:
      translate_ = false;
      break;
    default:
      Report("Unimplemented Escape Sequence: ", 'I');
  }
}

// ---- Scrolling ------------------------------------------------------------------------

void Screen::StampBackColor(Line& line) {
  // Keeps bits 0x8F and puts back_color_ into bits 4-6 over col_count_ cells: with back_color_ 1,
  // 0x4E becomes 0x1E.
  const int back = static_cast<int>(back_color_) << 4;
  for (int c = 0; c < col_count_; ++c) {
    line.Attrs[c] = static_cast<std::uint8_t>((line.Attrs[c] & 0x8F) | back);
  }
}

// With scroll-back, the region's top line goes to slot -1 and older ones shift up. back_end_row_
// grows until 1 - back_row_count_ (-99 for 100 slots); then the oldest line is recycled.
void Screen::ScrollUp() {
  LinePtr spare;
  // With a single scroll-back slot there is no line to recycle: it scrolls like none.
  if (back_row_count_ > 1) {
    if (-back_end_row_ < back_row_count_ - 1) --back_end_row_;
    spare = std::move(At(back_end_row_));
    for (int i = back_end_row_ + 1; i <= -1; ++i) At(i - 1) = std::move(At(i));
    At(-1) = std::move(At(scroll_top_));
    if (options_.Contains(ScreenOption::vtoBackColor)) StampBackColor(*At(-1));
  } else {
    spare = std::move(At(scroll_top_));
  }
  for (int i = scroll_top_ + 1; i <= scroll_bottom_; ++i) At(i - 1) = std::move(At(i));
  spare->Clear(kDefaultAttr);
  At(scroll_bottom_) = std::move(spare);
  all_invalid_ = true;
}

void Screen::ScrollDown() {
  LinePtr spare = std::move(At(scroll_bottom_));
  for (int i = scroll_bottom_; i > scroll_top_; --i) At(i) = std::move(At(i - 1));
  spare->Clear(kDefaultAttr);
  At(scroll_top_) = std::move(spare);
  all_invalid_ = true;
}

void Screen::CopyScreenToBack() {
  const int rows = row_count_;
  if (back_row_count_ < rows) return;
  // The used range grows by one screen, clamped to the slots: 25 rows with back_end_row_ -10 gives
  // -35.
  back_end_row_ -= rows;
  if (-back_end_row_ >= back_row_count_) back_end_row_ = 1 - back_row_count_;
  // Older scroll-back lines move up by one screen; the oldest are recycled.
  for (int i = 0; i < rows; ++i) {
    int j = back_end_row_ + i;
    LinePtr temp = std::move(At(j));
    for (j += rows; j < 0; j += rows) At(j - rows) = std::move(At(j));
    At(j - rows) = std::move(temp);
  }
  for (int i = 0; i < rows; ++i) {
    const Line& src = GetLine(i);
    Line& dst = GetLine(i - rows);
    // Only col_count_ cells are copied; cells beyond keep what the slot held.
    std::copy_n(src.Chars.begin(), col_count_, dst.Chars.begin());
    std::copy_n(src.Attrs.begin(), col_count_, dst.Attrs.begin());
    if (options_.Contains(ScreenOption::vtoBackColor)) StampBackColor(dst);
  }
}

}  // namespace vt
