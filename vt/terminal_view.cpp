/*
 * TerminalView puts a Screen on a custom control. Received bytes go through WriteBytes: they are
 * logged raw if a log is open, interpreted by the Screen, and then UpdateScreen turns the Screen's
 * invalid cell rectangle into a pixel rectangle through the line_pos_ and char_pos_ tables. Paint
 * draws rows starting at top_line_, which is where the scroll bar places the view in the
 * scroll-back, and draws each row in runs of equal attribute. KeyDown looks keys up in one of
 * three maps chosen by fkeys_ and sends the mapped text; otherwise it makes a character that goes
 * through KeyPress. Caret state follows focus and the Screen's cursor-off flag, and each change
 * ends in PlaceCaret.
 */
#include "vt/terminal_view.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "ui/application.h"

namespace vt {

namespace {

// The maps store only the low three shift bits, because every lookup masks the event's shift state
// with 7.
constexpr std::uint8_t kShift = 1, kCtrl = 4;  // shift-state bits of the maps (Alt is 2)

// Scan codes (PC set 1) of the keys the maps name.
enum Scan : std::uint8_t {
  kTabScan = 0x0F,
  kEnterScan = 0x1C,
  kKeypadStar = 0x37,
  kF1 = 0x3B,
  kF2,
  kF3,
  kF4,
  kF5,
  kF6,
  kF7,
  kF8,
  kF9,
  kF10,
  kHomeScan = 0x47,
  kUpScan = 0x48,
  kPgUpScan = 0x49,
  kLeftScan = 0x4B,
  kRightScan = 0x4D,
  kEndScan = 0x4F,
  kDownScan = 0x50,
  kPgDnScan = 0x51,
  kInsScan = 0x52,
  kDelScan = 0x53,
  kF11 = 0x57,
  kF12 = 0x58,
  // kMap0 names F11 and F12 by these codes, while kMap1 and kMap2 use 0x57 and 0x58.
  kF11Alt = 0x85,
  kF12Alt = 0x86,
};

// Each entry gives scan code, shift bits, extended flag and the text to send. Cursor-block entries
// need the extended flag; function-key entries need it clear.
constexpr KeyMapEntry kMap0[] = {
    {kUpScan, 0, true, "\x1b[A"},       {kDownScan, 0, true, "\x1b[B"},
    {kRightScan, 0, true, "\x1b[C"},    {kLeftScan, 0, true, "\x1b[D"},
    {kPgUpScan, 0, true, "\x1b[I"},     {kPgDnScan, 0, true, "\x1b[G"},
    {kHomeScan, 0, true, "\x1b[H"},     {kEndScan, 0, true, "\x1b[F"},
    {kInsScan, 0, true, "\x1b[L"},      {kDelScan, 0, true, "\x7f"},
    {kTabScan, 0, false, "\x1b[Z"},     {kEnterScan, 0, false, "\r\n"},
    {kF1, 0, false, "\x1b[M"},          {kF1, kShift, false, "\x1b[V"},
    {kF1, kCtrl, false, "\x1b[k"},      {kF2, 0, false, "\x1b[N"},
    {kF2, kShift, false, "\x1b[Z"},     {kF2, kCtrl, false, "\x1b[l"},
    {kF3, 0, false, "\x1b[O"},          {kF3, kShift, false, "\x1b[a"},
    {kF3, kCtrl, false, "\x1b[m"},      {kF4, 0, false, "\x1b[P"},
    {kF4, kShift, false, "\x1b[b"},     {kF4, kCtrl, false, "\x1b[n"},
    {kF5, 0, false, "\x1b[Q"},          {kF5, kShift, false, "\x1b[c"},
    {kF5, kCtrl, false, "\x1b[o"},      {kF6, 0, false, "\x1b[R"},
    {kF6, kShift, false, "\x1b[d"},     {kF6, kCtrl, false, "\x1b[p"},
    {kF7, 0, false, "\x1b[S"},          {kF7, kShift, false, "\x1b[e"},
    {kF7, kCtrl, false, "\x1b[q"},      {kF8, 0, false, "\x1b[T"},
    {kF8, kShift, false, "\x1b[f"},     {kF8, kCtrl, false, "\x1b[r"},
    {kF9, 0, false, "\x1b[U"},          {kF9, kShift, false, "\x1b[g"},
    {kF9, kCtrl, false, "\x1b[s"},      {kF10, 0, false, "\x1b[V"},
    {kF10, kShift, false, "\x1b[h"},    {kF10, kCtrl, false, "\x1b[t"},
    {kF11Alt, 0, false, "\x1b[W"},      {kF11Alt, kShift, false, "\x1b[i"},
    {kF11Alt, kCtrl, false, "\x1b[u"},  {kF12Alt, 0, false, "\x1b[X"},
    {kF12Alt, kShift, false, "\x1b[j"}, {kF12Alt, kCtrl, false, "\x1b[v"},
};

// The map used for every fkeys value except 0 and 2. It has no Home, End or Tab entries, so those
// keys fall through to KeyDown's own handling.
constexpr KeyMapEntry kMap1[] = {
    {kUpScan, 0, true, "\x1b[A"},    {kDownScan, 0, true, "\x1b[B"},
    {kRightScan, 0, true, "\x1b[C"}, {kLeftScan, 0, true, "\x1b[D"},
    {kPgUpScan, 0, true, "\x1b[5~"}, {kPgDnScan, 0, true, "\x1b[6~"},
    {kInsScan, 0, true, "\x1b[2~"},  {kDelScan, 0, true, "\x7f"},
    {kF1, 0, false, "\x1bOP"},       {kF2, 0, false, "\x1bOQ"},
    {kF3, 0, false, "\x1bOR"},       {kF4, 0, false, "\x1bOS"},
    {kF11, 0, false, "\x1b[28~"},    {kF12, 0, false, "\x1b[29~"},
    {kEnterScan, 0, false, "\r\n"},
};

// The split literals such as "\x1b" "C" are needed because a hex escape takes every hex digit that
// follows, so "\x1bC" would be one out-of-range character. The empty F10 entry takes the key and
// sends nothing.
constexpr KeyMapEntry kMap2[] = {
    {kUpScan, 0, true, "\x1b[A"},
    {kDownScan, 0, true, "\x1b[B"},
    {kRightScan, 0, true, "\x1b[C"},
    {kLeftScan, 0, true, "\x1b[D"},
    {kPgUpScan, 0, true, "\x1b-"},
    {kPgDnScan, 0, true, "\x1b+"},
    {kHomeScan, 0, true, "\x1bH"},
    {kHomeScan, kCtrl, true,
     "\x1b"
     "C"},
    {kEndScan, 0, true, "\x1bR"},
    {kInsScan, 0, true, "\x1bI"},
    {kInsScan, kCtrl, true, "\x1bL"},
    {kDelScan, 0, true, "\x7f"},
    {kDelScan, kCtrl, true,
     "\x1b"
     "D"},
    {kF1, 0, false, "\x1bOP"},
    {kF2, 0, false, "\x1bOQ"},
    {kF3, 0, false, "\x1bOR"},
    {kF4, 0, false, "\x1bOS"},
    {kF6, 0, false, "\x1bK"},
    {kF9, 0, false, "\x1bOP"},
    {kF10, 0, false, ""},
    {kF11, 0, false, "\x1bOQ"},
    {kF12, 0, false, "\x1bOS"},
    {kTabScan, 0, false, "\x1bZ"},
    {kEnterScan, 0, false, "\r\n"},
};

// Linear search in which the first exact match on all three fields wins, so combined modifiers
// such as Shift+Ctrl match no entry.
template <std::size_t N>
const KeyMapEntry* Find(const KeyMapEntry (&map)[N], std::uint8_t scan, std::uint8_t shift,
                        bool extended) {
  for (const KeyMapEntry& e : map) {
    if (e.scan == scan && e.shift == shift && e.extended == extended) return &e;
  }
  return nullptr;
}

// Background for cells whose attribute is 15 or more in monochrome painting.
constexpr ui::Color kGrey = ui::Rgb(127, 127, 127);
constexpr int kCaretWidth = 2;

// Appends the low byte as two uppercase hex digits; for example 0x3B gives "3B", and higher bits
// are ignored.
void AppendHex(std::string& out, unsigned v) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out += kDigits[(v >> 4) & 0xF];
  out += kDigits[v & 0xF];
}

// An empty rectangle adds nothing, so an empty pending update never stretches towards the origin.
ui::Rect Union(const ui::Rect& a, const ui::Rect& b) {
  if (a.Empty()) return b;
  if (b.Empty()) return a;
  return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
          std::max(a.bottom, b.bottom)};
}

}  // namespace

// fkeys 0 selects kMap0 and 2 selects kMap2; any other value, including 1 and negative values,
// selects kMap1.
const KeyMapEntry* FindKeyMapEntry(int fkeys, std::uint8_t scan, std::uint8_t shift,
                                   bool extended) {
  switch (fkeys) {
    case 0:
      return Find(kMap0, scan, shift, extended);
    case 2:
      return Find(kMap2, scan, shift, extended);
    default:
      return Find(kMap1, scan, shift, extended);
  }
}

// Builds a key-map style line. For example, scan 0x1C with no flags, not extended, under fkeys 0
// gives "1C, ssNormal, FALSE, '\x0D\x0A'". Each flag word carries a trailing blank, which shows up
// before the following comma.
std::string KeyDefinitionLine(int fkeys, std::uint8_t scan, unsigned shift, bool extended) {
  std::string line;
  AppendHex(line, scan);
  line += ", ";
  static constexpr struct {
    unsigned flag;
    const char* word;
  } kWords[] = {{ui::kShiftKey, "ssShift "},    {ui::kAltKey, "ssAlt "},
                {ui::kCtrlKey, "ssCtrl "},      {ui::kLeftButton, "ssLeft "},
                {ui::kRightButton, "ssRight "}, {ui::kMiddleButton, "ssMiddle "}};
  bool any = false;
  for (const auto& w : kWords) {
    if (shift & w.flag) {
      line += w.word;
      any = true;
    }
  }
  if (!any) line += "ssNormal";
  line += ", ";
  line += extended ? "TRUE" : "FALSE";
  // Only the low three shift bits take part in the lookup, while all flags are listed in the words
  // above.
  if (const KeyMapEntry* e = FindKeyMapEntry(fkeys, scan, shift & 7, extended)) {
    line += ", '";
    for (char c : e->text) {
      const auto b = static_cast<unsigned char>(c);
      // Quotes and backslashes are escaped as well, so the quoted text cannot end early; ESC, for
      // example, becomes \x1B.
      if (b < 32 || b > 126 || c == '\'' || c == '\\') {
        line += "\\x";
        AppendHex(line, b);
      } else {
        line += c;
      }
    }
    line += "'";
  }
  return line;
}

// Sixteen colours, indexed by the low nibble of an attribute for the foreground and the high
// nibble for the background; entries 8 to 15 are the bright half.
const TerminalView::Palette TerminalView::kPalette = {
    ui::Rgb(0, 0, 0),     ui::Rgb(168, 0, 0),    ui::Rgb(0, 168, 0),    ui::Rgb(168, 168, 0),
    ui::Rgb(0, 0, 168),   ui::Rgb(168, 0, 168),  ui::Rgb(0, 112, 216),  ui::Rgb(200, 200, 200),
    ui::Rgb(84, 84, 84),  ui::Rgb(255, 84, 212), ui::Rgb(84, 255, 84),  ui::Rgb(255, 255, 84),
    ui::Rgb(84, 84, 255), ui::Rgb(255, 84, 255), ui::Rgb(84, 255, 255), ui::Rgb(255, 255, 255),
};

// The position tables are built from the current sizes before any font measurement, so PlaceCaret
// and UpdateScreen have valid tables before the first Paint. The callbacks capture this, which
// holds because screen_ is a member that cannot be copied. The greeting is written straight to the
// Screen, so it bypasses the log and the repaint.
TerminalView::TerminalView(std::string name) : ui::CustomControl(std::move(name)) {
  SetBounds(0, 0, 250, 100);
  ui::Font font;
  font.family = "Terminal";
  font.point_size = 12;
  font.fixed_pitch = true;
  SetFont(font);
  BuildLinePos();
  BuildCharPos();
  screen_.OnCursorVisible = [this] { CursorVisibleChanged(); };
  screen_.OnBeep = [] {
    if (ui::Application* app = ui::Application::Current()) app->Beep();
  };
  screen_.WriteStr("Terminal");
  screen_.GotoXY(0, 1);
}

// Writes the log's close marker if a log is open.
TerminalView::~TerminalView() { CloseLog(); }

// ---- Writing --------------------------------------------------------------------------

void TerminalView::HideCaretForWrite() {
  // Hides the caret only if it is shown, so it is not drawn while cells change; UpdateScreen shows
  // it again.
  if (caret_created_ && caret_shown_) {
    caret_shown_ = false;
    PlaceCaret();
  }
}

// A single byte takes the same route as a buffer, so it is also logged and repainted.
void TerminalView::WriteChar(std::uint8_t ch) {
  const char c = static_cast<char>(ch);
  WriteBytes(&c, 1);
}

void TerminalView::WriteStr(std::string_view s) { WriteBytes(s.data(), s.size()); }

// A zero or negative length writes no bytes, but it still hides the caret and may repaint.
void TerminalView::WriteBuffer(const char* buffer, int len) {
  WriteBytes(buffer, len > 0 ? static_cast<std::size_t>(len) : 0);
}

// The order matters: the caret is hidden, the raw bytes are logged before any translation, the
// Screen interprets them, and the view repaints. A log failure is raised only after all of this.
// LogBytes has already closed the log by then, so later writes are not logged.
void TerminalView::WriteBytes(const char* data, std::size_t len) {
  HideCaretForWrite();
  bool log_failed = false;
  std::string log_error;
  if (len > 0 && log_) {
    try {
      LogBytes(data, len);
    } catch (const TerminalLogError& e) {
      // The bytes are still shown; the failure is raised once they are.
      log_failed = true;
      log_error = e.Message();
    }
  }
  for (std::size_t i = 0; i < len; ++i) screen_.WriteChar(static_cast<std::uint8_t>(data[i]));
  // With automatic repaint off, invalid cells keep adding up in the Screen until the caller runs
  // UpdateScreen.
  if (auto_repaint_) UpdateScreen();
  if (log_failed) throw TerminalLogError(log_error);
}

// Cell rows are shifted by top_line_ into view rows. Right and bottom get one added because the
// cell rectangle is inclusive and the next cell's start is the pixel edge. For example, with
// top_line_ 0, cells in row 2, columns 5 to 7, give x from char_pos_[5] to char_pos_[8] and y from
// line_pos_[2] to line_pos_[3], each plus margins and internal leading. The cursor cell is added
// as well, so the caret area repaints.
void TerminalView::UpdateScreen() {
  const int il = internal_leading_;
  if (screen_.AllInvalid()) {
    AddPendingUpdate({0, 0, Width(), Height()});
  } else if (!screen_.InvalidRect().Empty()) {
    const CellRect& r = screen_.InvalidRect();
    const int top = std::clamp(r.top - top_line_, 0, kLinePositions - 1);
    const int bottom = std::clamp(r.bottom + 1 - top_line_, 0, kLinePositions - 1);
    const int left = std::clamp(r.left, 0, kCharPositions - 1);
    const int right = std::clamp(r.right + 1, 0, kCharPositions - 1);
    AddPendingUpdate({char_pos_[left] + left_margin_, line_pos_[top] + top_margin_ + il,
                      char_pos_[right] + left_margin_, line_pos_[bottom] + top_margin_ + il});
  }
  const int view_row = screen_.Row() - top_line_;
  // The bound leaves room for the view_row + 1 lookup, and rows scrolled out of view are skipped.
  if (view_row >= 0 && view_row < kLinePositions - 1) {
    // The cursor can stand one past the last column; clamping keeps col + 1 inside char_pos_.
    const int col = std::min(screen_.Col(), kCharPositions - 2);
    AddPendingUpdate({char_pos_[col] + left_margin_, line_pos_[view_row] + top_margin_ + il,
                      char_pos_[col + 1] + left_margin_,
                      line_pos_[view_row + 1] + top_margin_ + il});
  }
  screen_.ClearInvalid();
  // The caret shows again only if it exists, which needs focus, and the host has not switched the
  // cursor off.
  if (caret_created_ && !screen_.CursorOff()) caret_shown_ = true;
  PlaceCaret();
}

// Invalidate is called only when the pending rectangle goes from empty to non-empty. Paint empties
// it again, so each batch of writes asks for one repaint.
void TerminalView::AddPendingUpdate(const ui::Rect& r) {
  const bool was_empty = pending_update_.Empty();
  pending_update_ = Union(pending_update_, r);
  if (was_empty && !pending_update_.Empty()) Invalidate();
}

// ---- Log ------------------------------------------------------------------------------

void TerminalView::SetLog(bool on) {
  if (on == Log()) return;
  if (!on) {
    CloseLog();
    return;
  }
  std::FILE* f = std::fopen(log_file_name_.c_str(), "ab");
  if (!f) {
    throw TerminalLogError("Cannot open the terminal log \"" + log_file_name_ +
                           "\": " + std::strerror(errno));
  }
  log_ = f;
  LogBytes("<Open>", 6);
}

// Flushing after every write keeps the file current. A short write or a failed flush turns the log
// off before throwing.
void TerminalView::LogBytes(const char* data, std::size_t len) {
  const bool ok = std::fwrite(data, 1, len, log_) == len && std::fflush(log_) == 0;
  if (ok) return;
  // errno is saved before fclose, which may change it.
  const int err = errno;
  std::fclose(log_);
  log_ = nullptr;
  throw TerminalLogError("Cannot write the terminal log \"" + log_file_name_ +
                         "\"; the log is off: " + std::strerror(err));
}

// Calling it again does nothing. The "<Close>" marker is written without checking the result.
void TerminalView::CloseLog() {
  if (!log_) return;
  std::fwrite("<Close>", 1, 7, log_);
  std::fclose(log_);
  log_ = nullptr;
}

// ---- Properties -----------------------------------------------------------------------

void TerminalView::SetRows(int n) {
  n = std::clamp(n, 1, kMaxRows);
  if (n == screen_.RowCount()) return;
  screen_.SetRowCount(n);
  AdjustScrollBar();
  screen_.ClearScreen();
  Invalidate();
}

void TerminalView::SetCols(int n) {
  n = std::clamp(n, 1, kMaxCols);
  if (n == screen_.ColCount()) return;
  screen_.SetColCount(n);
  screen_.ClearScreen();
  Invalidate();
}

// BackEndRow is the lowest top_line_ the scroll bar allows, so a smaller scroll-back pulls the
// view down to its new start.
void TerminalView::SetBackRows(int n) {
  if (n == screen_.BackRowCount()) return;
  screen_.SetBackRowCount(n);
  top_line_ = std::max(top_line_, screen_.BackEndRow());
  AdjustScrollBar();
}

void TerminalView::SetBackColor(BackColors c) {
  screen_.SetBackColor(c);
  Invalidate();
}

void TerminalView::SetOptions(ScreenOptions o) {
  screen_.SetOptions(o);
  Invalidate();
}

// The flag is inverted: SetXlat(true) turns the Screen's translation off, both the current setting
// and the initial one.
void TerminalView::SetXlat(bool v) {
  screen_.SetTranslate(!v);
  screen_.SetTranslateInitial(!v);
}

// Each position is computed from i rather than by adding row heights, so truncation does not build
// up. For example, height 15 at zoom 1.1 gives 16 then 33, so rows alternate between 16 and 17
// pixels.
void TerminalView::BuildLinePos() {
  for (int i = 0; i < kLinePositions; ++i) {
    line_pos_[i] = static_cast<int>(std::trunc(line_height_ * i * line_zoom_));
  }
}

void TerminalView::BuildCharPos() {
  for (int i = 0; i < kCharPositions; ++i) {
    char_pos_[i] = static_cast<int>(std::trunc(char_width_ * i * char_zoom_));
  }
}

// The font is recorded so that SetupFont keeps this height only while that same font is in use;
// any other font goes back to the measured height.
void TerminalView::SetLineHeight(int v) {
  line_height_ = v;
  line_height_set_ = true;
  line_height_font_ = GetFont();
  BuildLinePos();
}

// Only rebuilds the table and requests no repaint.
void TerminalView::SetLineZoom(double v) {
  line_zoom_ = v;
  BuildLinePos();
}

void TerminalView::SetCharWidth(int v) {
  char_width_ = v;
  char_width_set_ = true;
  char_width_font_ = GetFont();
  BuildCharPos();
}

void TerminalView::SetCharZoom(double v) {
  char_zoom_ = v;
  BuildCharPos();
}

void TerminalView::SetTopMargin(int v) {
  top_margin_ = v;
  Invalidate();
}
void TerminalView::SetLeftMargin(int v) {
  left_margin_ = v;
  Invalidate();
}
void TerminalView::SetRightMargin(int v) {
  right_margin_ = v;
  Invalidate();
}
void TerminalView::SetBottomMargin(int v) {
  bottom_margin_ = v;
  Invalidate();
}
void TerminalView::SetMarginColor(int v) {
  margin_color_ = v;
  Invalidate();
}
void TerminalView::SetMonoChrome(bool v) {
  mono_chrome_ = v;
  Invalidate();
}

void TerminalView::SetScrollBarVisible(bool v) {
  scroll_bar_visible_ = v;
  AdjustScrollBar();
}

void TerminalView::SetSelectRect(const ui::Rect& r) {
  select_rect_ = r;
  Invalidate();
}

// Needs a canvas to measure, so it runs from Paint. The measured font is recorded so
// MeasureIfFontChanged measures each font only once.
void TerminalView::SetupFont(ui::Canvas& canvas) {
  const ui::Font& font = GetFont();
  canvas.SetFont(font);
  const ui::FontMetrics m = canvas.Metrics();
  measured_ = true;
  measured_font_ = font;
  internal_leading_ = m.internal_leading;
  // A size set by hand for this very font wins over the measured one.
  if (!(char_width_set_ && char_width_font_ == font)) {
    char_width_ = m.avg_char_width;
    char_width_set_ = false;
    BuildCharPos();
  }
  if (!(line_height_set_ && line_height_font_ == font)) {
    line_height_ = m.height;
    line_height_set_ = false;
    BuildLinePos();
  }
  PlaceCaret();
  Invalidate();
}

void TerminalView::MeasureIfFontChanged(ui::Canvas& canvas) {
  if (!measured_ || !(measured_font_ == GetFont())) SetupFont(canvas);
}

// Searches down from the last row for the first row whose top lies at or above y. The result is a
// view row from 0 to RowCount-1, not shifted by top_line_; points above the grid give 0.
int TerminalView::PixelToRow(int y) const {
  for (int r = std::min(screen_.RowCount(), kLinePositions) - 1; r >= 1; --r) {
    if (line_pos_[r] <= y - top_margin_) return r;
  }
  return 0;
}

int TerminalView::PixelToCol(int x) const {
  for (int c = std::min(screen_.ColCount(), kCharPositions) - 1; c >= 1; --c) {
    if (char_pos_[c] <= x - left_margin_) return c;
  }
  return 0;
}

// ---- Scroll bar and caret -------------------------------------------------------------

int TerminalView::RowsInView() const {
  const double row_height = line_height_ * line_zoom_;
  if (row_height <= 0) return screen_.RowCount();
  const int rows =
      static_cast<int>(std::trunc((Height() - top_margin_ - bottom_margin_) / row_height));
  return std::clamp(rows, 0, screen_.RowCount());
}

// Range runs from BackEndRow to RowCount minus the rows that fit, and the page is at least 1. For
// example, 25 rows with 20 fitting and BackEndRow -100 give -100 to 5. A hidden bar gets a default
// ScrollInfo.
void TerminalView::AdjustScrollBar() {
  if (!scroll_bar_visible_) {
    SetVScroll({});
    return;
  }
  const int rows = RowsInView();
  ScrollInfo s;
  s.visible = true;
  s.min = screen_.BackEndRow();
  s.max = screen_.RowCount() - rows;
  s.page = std::max(rows, 1);
  s.pos = top_line_;
  SetVScroll(s);
}

void TerminalView::VScrolled(int pos) {
  const int min = screen_.BackEndRow();
  // The upper bound is never below min, which std::clamp requires.
  top_line_ = std::clamp(pos, min, std::max(min, screen_.RowCount() - RowsInView()));
  AdjustScrollBar();
  Invalidate();
  SetFocus();
}

// The caret is set only when it exists, the view has focus and the cursor row lies in the view;
// otherwise a default CaretInfo is passed. Its height is the unzoomed line height.
void TerminalView::PlaceCaret() {
  CaretInfo c;
  const int view_row = screen_.Row() - top_line_;
  if (caret_created_ && Focused() && view_row >= 0 && view_row < kLinePositions) {
    c.visible = caret_shown_;
    c.x = char_pos_[std::min(screen_.Col(), kCharPositions - 1)] + left_margin_ + 2;
    c.y = line_pos_[view_row] + top_margin_ + 3;
    c.width = kCaretWidth;
    c.height = line_height_;
  }
  SetCaret(c);
}

// The caret exists only while the view has focus, and caret_wanted_ decides whether it is created
// at all.
void TerminalView::UserFocusChanged(bool focused) {
  ui::CustomControl::UserFocusChanged(focused);
  screen_.SetFocused(focused);
  if (focused) {
    caret_created_ = caret_wanted_;
    caret_shown_ = caret_created_ && !screen_.CursorOff();
  } else {
    caret_created_ = caret_shown_ = false;
  }
  PlaceCaret();
}

// Run by the Screen when the host shows or hides the cursor. Showing it again needs focus and an
// existing caret.
void TerminalView::CursorVisibleChanged() {
  if (screen_.CursorOff()) {
    caret_shown_ = false;
  } else if (Focused() && caret_created_) {
    caret_shown_ = true;
  }
  PlaceCaret();
}

void TerminalView::MouseDown(const ui::MouseEvent& e) {
  if (e.button == ui::MouseButton::kLeft) SetFocus();
}

// ---- Painting -------------------------------------------------------------------------

ui::Color TerminalView::MarginBrush() const {
  if (mono_chrome_) return ui::colors::kWhite;
  const int index = margin_color_ == -1 ? screen_.Attribute() / 15 : margin_color_;
  return kPalette[((index % 16) + 16) % 16];
}

// Rows are drawn only while a whole row fits above the bottom margin; the first row that does not
// fit, and everything below it, is filled with the margin colour. Emptying pending_update_ lets
// the next write ask for a repaint again.
void TerminalView::Paint(ui::Canvas& canvas) {
  MeasureIfFontChanged(canvas);
  AdjustScrollBar();
  pending_update_ = {};
  const ui::Rect client{0, 0, Width(), Height()};
  const ui::Color brush = MarginBrush();
  const int il = internal_leading_;

  int row = 0;
  int y = line_pos_[0] + top_margin_;
  canvas.FillRect({client.left, client.top, client.right, top_margin_ + il}, brush);
  canvas.SetFont(GetFont());
  // Rows end at the Screen's last row, and one table slot is kept free because PaintRow reads
  // line_pos_[row + 1].
  const int last_row = std::min(screen_.RowCount() - top_line_, kLinePositions - 1);
  bool filled_to_bottom = false;
  while (y <= client.bottom && row < last_row) {
    if (y + line_height_ > client.bottom - bottom_margin_) {
      canvas.FillRect({client.left, y + il, client.right, client.bottom}, brush);
      filled_to_bottom = true;
      break;
    }
    PaintRow(canvas, row, y);
    ++row;
    y = line_pos_[row] + top_margin_;
  }
  if (!filled_to_bottom && y + il < client.bottom) {
    canvas.FillRect({client.left, y + il, client.right, client.bottom}, brush);
  }
  const int cells_right = char_pos_[screen_.ColCount()] + left_margin_;
  // The strip right of the cells is filled only when the gap is wider than two pixels.
  if (cells_right < client.right - 2) {
    canvas.FillRect({cells_right, top_margin_ + il, client.right, client.bottom}, brush);
  }
  // A top of -1 means there is no selection. The frame is black outside with a white line inside.
  if (select_rect_.top != -1) {
    canvas.FrameRect(select_rect_, ui::colors::kBlack);
    canvas.FrameRect({select_rect_.left + 1, select_rect_.top + 1, select_rect_.right - 1,
                      select_rect_.bottom - 1},
                     ui::colors::kWhite);
  }
}

// Cells with the same attribute form a run whose background is filled once; each non-blank
// character is then drawn clipped to its own cell. In monochrome, the default attribute 7 gives a
// white background (7 / 15 is 0) and black text, since the low nibble is not zero.
void TerminalView::PaintRow(ui::Canvas& canvas, int row, int y) {
  const Line& line = screen_.GetLine(row + top_line_);
  const int il = internal_leading_;
  const int top = y + il;
  const int bottom = line_pos_[row + 1] + top_margin_ + il;
  const int cols = screen_.ColCount();
  int col = 0;
  while (col < cols) {
    const std::uint8_t a = line.Attrs[col];
    int end = col + 1;
    while (end < cols && line.Attrs[end] == a) ++end;
    ui::Color bg, fg;
    if (mono_chrome_) {
      bg = a / 15 != 0 ? kGrey : ui::colors::kWhite;
      fg = (a & 0x0F) != 0 ? ui::colors::kBlack : ui::colors::kWhite;
    } else {
      // The blink bit selects the bright half of the palette for the background.
      bg = kPalette[a >> 4];
      fg = kPalette[a & 0x0F];
    }
    // Column 0 also covers the left margin.
    const int run_left = col == 0 ? 0 : char_pos_[col] + left_margin_;
    canvas.FillRect({run_left, top, char_pos_[end] + left_margin_, bottom}, bg);
    for (int c = col; c < end; ++c) {
      const char ch = static_cast<char>(line.Chars[c]);
      if (ch == ' ') continue;  // the background is already there
      const int x = char_pos_[c] + left_margin_;
      // Column 0 is clipped from x 0, matching run_left, so the left margin takes the row's
      // background.
      const ui::Rect clip{c == 0 ? 0 : x, top, char_pos_[c + 1] + left_margin_, bottom};
      canvas.TextOut(x, y, std::string_view(&ch, 1), fg, bg, &clip);
    }
    col = end;
  }
}

// ---- Keys -----------------------------------------------------------------------------

void TerminalView::SendKeyBuffer(std::string_view buffer) {
  if (OnKeyBuffer) {
    OnKeyBuffer(buffer);
    return;
  }
  for (char c : buffer) EmitKeyPress(c);
}

void TerminalView::EmitKeyPress(char ch) {
  ui::KeyEvent e;
  e.ch = ch;
  KeyPress(e);
}

// Keys pass through the output table only while Translate() is false, which is the state
// SetXlat(true) sets.
void TerminalView::KeyPress(ui::KeyEvent& e) {
  char key = e.ch;
  if (!screen_.Translate())
    key = static_cast<char>(screen_.OutputTable()[static_cast<std::uint8_t>(key)]);
  if (OnKeyPress) OnKeyPress(key);
  e.ch = key;
  // Byte 0 is never echoed. With automatic repaint on, WriteChar has already repainted.
  if (local_echo_ && key != 0) {
    WriteChar(static_cast<std::uint8_t>(key));
    if (!auto_repaint_) UpdateScreen();
  }
}

// Ctrl or Alt gives false and no shift gives true; with Shift held, the result is true only if the
// active map has that shifted key.
bool TerminalView::KeepsTab(const ui::KeyEvent& e) const {
  if (e.shift & (ui::kCtrlKey | ui::kAltKey)) return false;
  if (!(e.shift & ui::kShiftKey)) return true;
  return FindKeyMapEntry(fkeys_, e.scan, e.shift & 7, e.extended) != nullptr;
}

// Returns true for any matching entry, even one with empty text.
bool TerminalView::SendMapped(std::uint8_t scan, unsigned shift, bool extended) {
  const KeyMapEntry* entry = FindKeyMapEntry(fkeys_, scan, shift & 7, extended);
  if (!entry) return false;
  // An empty entry consumes the key and sends nothing.
  if (!entry->text.empty()) SendKeyBuffer(entry->text);
  return true;
}

// Does nothing when there is no current application.
void TerminalView::ShowKeyDefinition(const ui::KeyEvent& e) {
  const std::string line = KeyDefinitionLine(fkeys_, e.scan, e.shift, e.extended);
  if (ui::Application* app = ui::Application::Current()) {
    app->GetPlatform().SetClipboardText(line);
    app->ShowMessage(line, "Key definition from keymap" + std::to_string(fkeys_) + ".cfg");
  }
}

// Steps in order: the OnKeyDown hook, which swallows the key by setting vk to 0; then, for keys
// other than modifiers, the key-info chord, a pending key-info request and the map lookup; and
// last the key-code switch. Ctrl+Alt+keypad * arms a one-shot mode in which the next non-modifier
// key shows its definition instead of being sent.
void TerminalView::KeyDown(ui::KeyEvent& e) {
  if (OnKeyDown) {
    OnKeyDown(e);
    if (e.vk == 0) {
      e.handled = true;
      return;
    }
  }
  const std::uint16_t vk = e.vk;
  // A modifier pressed on its own neither searches the map nor ends key-info mode.
  if (vk != ui::vk::kShift && vk != ui::vk::kControl && vk != ui::vk::kMenu) {
    const bool ctrl_alt = (e.shift & (ui::kCtrlKey | ui::kAltKey)) == (ui::kCtrlKey | ui::kAltKey);
    if (ctrl_alt && e.scan == kKeypadStar && !e.extended) {
      key_info_mode_ = true;
      e.handled = true;
      return;
    }
    if (key_info_mode_) {
      key_info_mode_ = false;
      e.handled = true;
      ShowKeyDefinition(e);
      return;
    }
    if (SendMapped(e.scan, e.shift, e.extended)) {
      e.handled = true;
      return;
    }
  }

  char ch = 0;
  bool consumed = false;
  // Back, Tab, Return and Escape use their key code as the character sent. Cursor keys missing
  // from the map stay unconsumed.
  switch (vk) {
    case ui::vk::kBack:
    case ui::vk::kTab:
    case ui::vk::kReturn:
    case ui::vk::kEscape:
      consumed = true;
      ch = static_cast<char>(vk);
      break;
    case ui::vk::kPrior:
    case ui::vk::kNext:
    case ui::vk::kEnd:
    case ui::vk::kHome:
    case ui::vk::kLeft:
    case ui::vk::kUp:
    case ui::vk::kRight:
    case ui::vk::kDown:
      // The keypad's cursor keys come without the extended flag.
      consumed = SendMapped(e.scan, e.shift, true);
      break;
    // Without Alt, this sends nothing and arms an accent: Shift arms the diaeresis, otherwise the
    // circumflex.
    case 221:  // the dead-key OEM key
      if (!(e.shift & ui::kAltKey)) {
        consumed = true;
        (e.shift & ui::kShiftKey ? diaeresis_pending_ : circumflex_pending_) = true;
      }
      break;
    default:
      // With Ctrl, a letter becomes its control code, so 'C' (0x43) gives 0x03. With neither Caps
      // Lock nor Shift it is lower case; Caps Lock and Shift together still give upper case.
      if (vk >= 'A' && vk <= 'Z') {
        consumed = true;
        if (e.shift & ui::kCtrlKey) {
          ch = static_cast<char>(vk & 0x1F);
        } else if (!e.caps_lock && !(e.shift & ui::kShiftKey)) {
          ch = static_cast<char>(vk - 'A' + 'a');
        } else {
          ch = static_cast<char>(vk);
        }
        static constexpr std::string_view kVowels = "aeiou";
        static constexpr char kCircumflex[] = "\xE2\xEA\xEE\xF4\xFB";
        static constexpr char kDiaeresis[] = "\xE4\xEB\xEF\xF6\xFC";
        // Only lower-case vowels take an accent, picked from the table by the vowel's index; a
        // diaeresis wins if both are pending. Any letter clears both flags.
        const std::size_t v = kVowels.find(ch);
        if (v != std::string_view::npos) {
          if (circumflex_pending_) ch = kCircumflex[v];
          if (diaeresis_pending_) ch = kDiaeresis[v];
        }
        circumflex_pending_ = diaeresis_pending_ = false;
      }
  }
  // Keys that are not consumed, such as digits and punctuation, are left with handled false.
  if (!consumed) return;
  e.handled = true;
  if (ch != 0) EmitKeyPress(ch);
}

}  // namespace vt
