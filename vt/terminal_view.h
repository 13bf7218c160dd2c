// TerminalView: the control that shows a Screen, takes keys and can log what it receives.
//
// Bytes written to the view go (after the optional log) through its Screen; UpdateScreen
// turns the screen's invalid cell rectangle into a repaint request, and Paint draws the
// buffer on a ui::Canvas: fixed cell positions from the LinePos/CharPos tables, runs of
// equal attribute painted with a 16-colour palette (or black, white and grey), the cell
// backgrounds shifted down by the font's internal leading, margins in the margin colour.
// The caret follows the cursor cell while the control has the focus.
//
// A key-down runs, in order: OnKeyDown (which may consume it by zeroing the key), the
// key-information mode (Ctrl+Alt+keypad *), the active function-key map, the rules by
// virtual key (control characters, letters, dead keys), and hands a resulting character
// to KeyPress. Sequences from the map go to SendKeyBuffer, which a derived session
// overrides to send them to the host.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "ui/controls.h"
#include "ui/error.h"
#include "vt/screen.h"

namespace vt {

class TerminalLogError : public ui::Error {
 public:
  using ui::Error::Error;
};

// One entry of a function-key map: a key matches when scan code, shift state (Shift 1,
// Alt 2, Ctrl 4) and extended flag are all equal.
struct KeyMapEntry {
  std::uint8_t scan;
  std::uint8_t shift;
  bool extended;
  std::string_view text;
};

// The entry of map `fkeys` (0, 2, anything else map 1) for the key, or nullptr.
const KeyMapEntry* FindKeyMapEntry(int fkeys, std::uint8_t scan, std::uint8_t shift, bool extended);
// The line the key-information mode puts on the clipboard for a key.
std::string KeyDefinitionLine(int fkeys, std::uint8_t scan, unsigned shift, bool extended);

inline constexpr int kLinePositions = 52;
inline constexpr int kCharPositions = 162;

class TerminalView : public ui::CustomControl {
 public:
  using Palette = std::array<ui::Color, 16>;
  static const Palette kPalette;

  explicit TerminalView(std::string name = "TerminalView");
  ~TerminalView() override;

  Screen& GetScreen() { return screen_; }
  const Screen& GetScreen() const { return screen_; }

  // Write entry points: log, interpret, and with AutoRepaint update the display.
  void WriteChar(std::uint8_t ch);
  void WriteStr(std::string_view s);
  void WriteBuffer(const char* buffer, int len);
  void Clear() { screen_.ClearScreen(); }
  // Turns what changed in the buffer into a repaint request and places the caret.
  void UpdateScreen();

  // Properties kept in the screen.
  int Rows() const { return screen_.RowCount(); }
  void SetRows(int n);  // 1..50
  int Cols() const { return screen_.ColCount(); }
  void SetCols(int n);  // 1..160
  int BackRows() const { return screen_.BackRowCount(); }
  void SetBackRows(int n);
  BackColors BackColor() const { return screen_.BackColor(); }
  void SetBackColor(BackColors c);
  ScreenOptions Options() const { return screen_.Options(); }
  void SetOptions(ScreenOptions o);
  bool AutoLF() const { return screen_.AutoLF(); }
  void SetAutoLF(bool v) { screen_.SetAutoLF(v); }
  bool AutoCR() const { return screen_.AutoCR(); }
  void SetAutoCR(bool v) { screen_.SetAutoCR(v); }
  // True: received bytes are stored untranslated.
  bool Xlat() const { return !screen_.TranslateInitial(); }
  void SetXlat(bool v);

  // Geometry. Setting a size or zoom rebuilds its position table; a font measured later
  // does not replace a size set explicitly for the same font.
  int LineHeight() const { return line_height_; }
  void SetLineHeight(int v);
  double LineZoom() const { return line_zoom_; }
  void SetLineZoom(double v);
  int CharWidth() const { return char_width_; }
  void SetCharWidth(int v);
  double CharZoom() const { return char_zoom_; }
  void SetCharZoom(double v);
  int InternalLeading() const { return internal_leading_; }
  int LinePos(int i) const { return line_pos_[i]; }
  int CharPos(int i) const { return char_pos_[i]; }
  int TopMargin() const { return top_margin_; }
  void SetTopMargin(int v);
  int LeftMargin() const { return left_margin_; }
  void SetLeftMargin(int v);
  int RightMargin() const { return right_margin_; }
  void SetRightMargin(int v);
  int BottomMargin() const { return bottom_margin_; }
  void SetBottomMargin(int v);
  // Palette index of the margins; -1: derived from the current attribute.
  int MarginColor() const { return margin_color_; }
  void SetMarginColor(int v);
  bool MonoChrome() const { return mono_chrome_; }
  void SetMonoChrome(bool v);
  // Measures the font on `canvas` (cell width, line height, internal leading).
  void SetupFont(ui::Canvas& canvas);

  bool AutoRepaint() const { return auto_repaint_; }
  void SetAutoRepaint(bool v) { auto_repaint_ = v; }
  bool LocalEcho() const { return local_echo_; }
  void SetLocalEcho(bool v) { local_echo_ = v; }
  int FKeys() const { return fkeys_; }
  void SetFKeys(int v) { fkeys_ = v; }

  // The receive log, appended to LogFileName() ("TERMINAL.LOG" in the working directory).
  // Switching it on throws TerminalLogError when the file cannot be opened; the log then
  // stays off.
  bool Log() const { return log_ != nullptr; }
  void SetLog(bool on);
  const std::string& LogFileName() const { return log_file_name_; }
  void SetLogFileName(const std::string& v) { log_file_name_ = v; }

  // First buffer row shown: 0, or negative into the scroll-back.
  int TopLine() const { return top_line_; }
  bool ScrollBarVisible() const { return scroll_bar_visible_; }
  void SetScrollBarVisible(bool v);
  // Selection frame in pixels (right and bottom exclusive); top -1 means none.
  const ui::Rect& SelectRect() const { return select_rect_; }
  void SetSelectRect(const ui::Rect& r);

  int PixelToRow(int y) const;
  int PixelToCol(int x) const;
  int SnapPixelToRow(int y) const { return line_pos_[PixelToRow(y)] + top_margin_; }
  int SnapPixelToCol(int x) const { return char_pos_[PixelToCol(x)] + left_margin_; }

  // The pixel area UpdateScreen asked to repaint since the last Paint (empty: none).
  const ui::Rect& PendingUpdate() const { return pending_update_; }

  // Key output: OnKeyBuffer when assigned, else each byte through KeyPress.
  virtual void SendKeyBuffer(std::string_view buffer);

  void Paint(ui::Canvas& canvas) override;
  void KeyDown(ui::KeyEvent& e) override;
  // A typed character (e.ch): translated while the screen does not translate, then
  // OnKeyPress, then the local echo.
  void KeyPress(ui::KeyEvent& e) override;
  void MouseDown(const ui::MouseEvent& e) override;
  void VScrolled(int pos) override;
  // Plain Tab belongs to the terminal (its map entry, else the TAB character); Shift+Tab
  // only when the active map has an entry for it; with Ctrl or Alt it moves the focus.
  bool KeepsTab(const ui::KeyEvent& e) const override;
  void UserFocusChanged(bool focused) override;

  // Sees every key-down first; setting e.vk to 0 consumes the key.
  std::function<void(ui::KeyEvent&)> OnKeyDown;
  std::function<void(std::string_view)> OnKeyBuffer;
  // The typed character, which the handler may change.
  std::function<void(char&)> OnKeyPress;

 protected:
  void PlaceCaret();
  void AdjustScrollBar();

 private:
  void BuildLinePos();
  void BuildCharPos();
  void MeasureIfFontChanged(ui::Canvas& canvas);
  int RowsInView() const;
  ui::Color MarginBrush() const;
  void PaintRow(ui::Canvas& canvas, int row, int y);
  void AddPendingUpdate(const ui::Rect& r);
  void WriteBytes(const char* data, std::size_t len);
  void HideCaretForWrite();
  void CursorVisibleChanged();
  void LogBytes(const char* data, std::size_t len);
  void CloseLog();
  void EmitKeyPress(char ch);
  bool SendMapped(std::uint8_t scan, unsigned shift, bool extended);
  void ShowKeyDefinition(const ui::KeyEvent& e);

  Screen screen_;
  int line_height_ = 13, char_width_ = 7, internal_leading_ = 0;
  double line_zoom_ = 1.0, char_zoom_ = 1.0;
  std::array<int, kLinePositions> line_pos_{};
  std::array<int, kCharPositions> char_pos_{};
  int top_margin_ = 4, left_margin_ = 6, right_margin_ = 6, bottom_margin_ = 4;
  int margin_color_ = 0;
  bool mono_chrome_ = false;
  // Which font the metrics come from, and for which font a size was set by hand.
  bool measured_ = false;
  ui::Font measured_font_;
  bool line_height_set_ = false, char_width_set_ = false;
  ui::Font line_height_font_, char_width_font_;

  bool auto_repaint_ = true;
  bool local_echo_ = false;
  int fkeys_ = 1;
  std::FILE* log_ = nullptr;
  std::string log_file_name_ = "TERMINAL.LOG";
  int top_line_ = 0;
  bool scroll_bar_visible_ = true;
  bool caret_wanted_ = true, caret_created_ = false, caret_shown_ = false;
  bool circumflex_pending_ = false, diaeresis_pending_ = false;
  bool key_info_mode_ = false;
  ui::Rect select_rect_{0, -1, 0, 0};
  ui::Rect pending_update_;
};

}  // namespace vt
