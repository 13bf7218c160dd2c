// The terminal view: painting on a recording canvas, keys, caret, scroll-back and log.
#include "vt/terminal_view.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/temp_dir.h"
#include "ui/application.h"
#include "ui/dialogs.h"
#include "ui/poll_loop.h"
#include "vt/terminal_sample.h"

namespace vt {
namespace {

using Op = ui::RecordingCanvas::Op;
// Short alias for the view's palette; expected colours below are palette entries picked by index,
// so they follow whatever the palette holds.
const TerminalView::Palette& kPal = TerminalView::kPalette;

// The main form's terminal: 5 x 125 cells of 8 x 13 pixels, margins 4/6/6/4.
void ConfigureLikeMainForm(TerminalView& v) {
  // With these sizes the tests below put cell (row r, column c) at x = 6 + 8c and y = 4 + 13r, so
  // column 1 starts at 14 and row 2 at 30.
  v.SetBounds(0, 0, 1000, 74);
  v.SetRows(5);
  v.SetCols(125);
  v.SetLineHeight(13);
  v.SetCharWidth(8);
  // Key map 2 is the one the key-information dialog names as keymap2.cfg; the key tests switch
  // maps again with SetFKeys.
  v.SetFKeys(2);
}

// Only the internal leading is set; every other metric keeps its default.
ui::FontMetrics MetricsWithLeading(int leading) {
  ui::FontMetrics m;
  m.internal_leading = leading;
  return m;
}

// Keeps only text ops whose string equals text exactly, in paint order, so ops[0] is the first
// such draw.
std::vector<Op> TextOps(const ui::RecordingCanvas& c, const std::string& text) {
  std::vector<Op> out;
  for (const Op& op : c.ops) {
    if (op.kind == Op::kText && op.text == text) out.push_back(op);
  }
  return out;
}

TEST(TerminalViewPaint, RowTwoAtThirtyWithBackgroundShiftedByLeading) {
  TerminalView v;
  ConfigureLikeMainForm(v);
  // The sequence counts from 1, so row 3, column 2 is row index 2, column index 1.
  v.WriteStr("\x1b[3;2HX");
  ui::RecordingCanvas canvas(MetricsWithLeading(2));
  v.Paint(canvas);
  EXPECT_EQ(v.InternalLeading(), 2);
  EXPECT_EQ(v.CharWidth(), 8) << "the size set by hand stays";
  const auto ops = TextOps(canvas, "X");
  ASSERT_EQ(ops.size(), 1u);
  // Text is drawn at the row's top, 4 + 2 × 13 = 30, and at x = 6 + 1 × 8 = 14.
  EXPECT_EQ(ops[0].y, 30);
  EXPECT_EQ(ops[0].x, 6 + 8);
  // The cell rectangle moves down by the leading of 2: top 30 + 2 = 32, bottom 32 + 13 = 45, right
  // 14 + 8 = 22.
  EXPECT_EQ(ops[0].rect, (ui::Rect{14, 32, 22, 45}));
  // Row 2's run of attribute 7 starts at x 0 (the left margin) on the shifted band.
  bool row_fill = false;
  for (const Op& op : canvas.ops) {
    // Fill ops carry their colour in fg; the band 32..45 is the same leading-shifted row as the
    // text rectangle.
    row_fill |=
        op.kind == Op::kFill && op.rect == ui::Rect{0, 32, 6 + 125 * 8, 45} && op.fg == kPal[0];
  }
  EXPECT_TRUE(row_fill);
  // (30 − 4) / 13 = 2, so pixel 30 is row 2; SnapPixelToRow(40) rounds down to row 2's top, 30,
  // and SnapPixelToCol(21) to column 1's left, 6 + 8 = 14.
  EXPECT_EQ(v.PixelToRow(30), 2);
  EXPECT_EQ(v.SnapPixelToRow(40), 30);
  EXPECT_EQ(v.SnapPixelToCol(21), 14);
}

TEST(TerminalViewPaint, AttributesBecomePaletteOrMonochromeColours) {
  struct Row {
    const char* sgr;
    bool mono;
    ui::Color fg, bg;
  };
  // Each row gives the attribute sequence, the monochrome switch and the expected colours; the
  // noted hex is the attribute byte, low half foreground and high half background index, as 0x1E
  // gives kPal[14] on kPal[1].
  const Row rows[] = {
      {"\x1b[1;36;41m", false, kPal[14], kPal[1]},  // 0x1E
      {"\x1b[5;37m", false, kPal[7], kPal[8]},      // 0x87: blink selects the bright half
      {"\x1b[m", true, ui::colors::kBlack, ui::colors::kWhite},
      {"\x1b[30;47m", true, ui::colors::kWhite, ui::Rgb(127, 127, 127)},  // 0x70
  };
  for (const Row& r : rows) {
    TerminalView v;
    ConfigureLikeMainForm(v);
    v.SetMonoChrome(r.mono);
    // Homing first puts Q in cell (0,0); a fresh view per row keeps one row's attributes from
    // carrying into the next.
    v.WriteStr(std::string("\x1b[H") + r.sgr + "Q");
    ui::RecordingCanvas canvas;
    v.Paint(canvas);
    const auto ops = TextOps(canvas, "Q");
    ASSERT_EQ(ops.size(), 1u) << r.sgr;
    EXPECT_EQ(ops[0].fg, r.fg) << r.sgr;
    EXPECT_EQ(ops[0].bg, r.bg) << r.sgr;
  }
}

TEST(TerminalViewPaint, RunsMarginsAndSelectionFrame) {
  TerminalView v;
  ConfigureLikeMainForm(v);
  v.SetMarginColor(4);
  v.WriteStr("\x1b[H\x1b[31mab\x1b[32mc");
  v.SetSelectRect({10, 5, 50, 30});
  ui::RecordingCanvas canvas;
  v.Paint(canvas);
  std::vector<ui::Rect> row0_fills;
  int margin_fills = 0;
  std::vector<Op> frames;
  for (const Op& op : canvas.ops) {
    if (op.kind == Op::kFill && op.rect.top == 4) row0_fills.push_back(op.rect);
    if (op.kind == Op::kFill && op.fg == kPal[4]) ++margin_fills;
    if (op.kind == Op::kFrame) frames.push_back(op);
  }
  // Three runs on row 0: "ab" red, "c" green, the rest of the line.
  ASSERT_GE(row0_fills.size(), 3u);
  // The first run starts at x 0, so it also covers the left margin, and ends after two cells at 6
  // + 2 × 8 = 22; "c" then fills 22..30.
  EXPECT_EQ(row0_fills[0], (ui::Rect{0, 4, 22, 17}));
  EXPECT_EQ(row0_fills[1], (ui::Rect{22, 4, 30, 17}));
  // The last run ends at 6 + 125 × 8 = 1006, the end of column 124, not at the view's width of
  // 1000.
  EXPECT_EQ(row0_fills[2], (ui::Rect{30, 4, 1006, 17}));
  EXPECT_GE(margin_fills, 2) << "top margin and the space below the rows";
  // The selection is framed twice: the given rectangle in black, then the one inset by one pixel
  // on each side in white.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].rect, (ui::Rect{10, 5, 50, 30}));
  EXPECT_EQ(frames[0].fg, ui::colors::kBlack);
  EXPECT_EQ(frames[1].rect, (ui::Rect{11, 6, 49, 29}));
  EXPECT_EQ(frames[1].fg, ui::colors::kWhite);
}

// Nothing is configured, so the first paint takes line height and character width from the
// canvas's font metrics; LinePos(2) is then 2 × 17 = 34.
TEST(TerminalViewPaint, FontIsMeasuredUnlessSizesWereSetForIt) {
  TerminalView v;
  ui::FontMetrics m;
  m.height = 17;
  m.avg_char_width = 9;
  m.internal_leading = 3;
  ui::RecordingCanvas canvas(m);
  v.Paint(canvas);
  EXPECT_EQ(v.LineHeight(), 17);
  EXPECT_EQ(v.CharWidth(), 9);
  EXPECT_EQ(v.LinePos(2), 34);
  v.SetLineHeight(13);
  v.Paint(canvas);
  EXPECT_EQ(v.LineHeight(), 13);
  ui::Font f = v.GetFont();
  f.point_size = 20;
  // Setting a font drops the hand-set height, so the next paint measures 17 again.
  v.SetFont(f);
  v.Paint(canvas);
  EXPECT_EQ(v.LineHeight(), 17) << "a new font is measured again";
}

// The sample the screenshot test shows paints coloured text on every row.
TEST(TerminalViewPaint, SampleTextIsColoured) {
  TerminalView v;
  ConfigureLikeMainForm(v);
  WriteColourSample(v);
  ui::RecordingCanvas canvas;
  v.Paint(canvas);
  std::set<ui::Color> colours;
  for (const Op& op : canvas.ops) {
    if (op.kind == Op::kText) colours.insert(op.fg);
  }
  EXPECT_GE(colours.size(), 6u);
}

// Key-test fixture: buffers collects each sequence sent through OnKeyBuffer and pressed each
// character passed to OnKeyPress, so a test can tell a mapped key from a typed one.
struct Keys {
  TerminalView v;
  std::vector<std::string> buffers;
  std::string pressed;
  Keys() {
    ConfigureLikeMainForm(v);
    v.SetXlat(false);  // typed bytes pass untranslated
    v.OnKeyBuffer = [this](std::string_view b) { buffers.emplace_back(b); };
    v.OnKeyPress = [this](char& c) { pressed += c; };
  }
  // Builds one key-down event and returns the handled flag KeyDown left on it.
  bool Down(std::uint16_t vk, std::uint8_t scan, bool ext = false, unsigned shift = 0) {
    ui::KeyEvent e;
    e.vk = vk;
    e.scan = scan;
    e.extended = ext;
    e.shift = shift;
    v.KeyDown(e);
    return e.handled;
  }
};

TEST(TerminalViewKeys, MapsSendTheirSequences) {
  struct Row {
    int fkeys;
    std::uint16_t vk;
    std::uint8_t scan;
    bool ext;
    unsigned shift;
    std::vector<std::string> sent;
  };
  // Each row: key map, virtual key, scan code, extended flag, shift state and the buffers
  // expected; an empty list, as for F10 in map 2, means handled but nothing sent.
  const Row rows[] = {
      {2, ui::vk::kUp, 0x48, true, 0, {"\x1b[A"}},
      {2,
       ui::vk::kDelete,
       0x53,
       true,
       ui::kCtrlKey,
       {"\x1b"
        "D"}},
      {2, ui::vk::kF10, 0x44, false, 0, {}},
      {2, ui::vk::kUp, 0x48, false, 0, {"\x1b[A"}},  // keypad arrow: looked up as extended
      {2,
       ui::vk::kHome,
       0x47,
       true,
       ui::kCtrlKey,
       {"\x1b"
        "C"}},
      {0, ui::vk::kF1 + 1, 0x3C, false, ui::kShiftKey, {"\x1b[Z"}},
      {0, ui::vk::kF10, 0x44, false, ui::kCtrlKey, {"\x1b[t"}},
      {1, ui::vk::kPrior, 0x49, true, 0, {"\x1b[5~"}},
      {1, ui::vk::kF12, 0x58, false, 0, {"\x1b[29~"}},
      {7, ui::vk::kF1, 0x3B, false, 0, {"\x1bOP"}},  // any other value is map 1
  };
  for (const Row& r : rows) {
    Keys k;
    k.v.SetFKeys(r.fkeys);
    EXPECT_TRUE(k.Down(r.vk, r.scan, r.ext, r.shift)) << int(r.scan);
    EXPECT_EQ(k.buffers, r.sent) << "map " << r.fkeys << " scan " << int(r.scan);
    EXPECT_EQ(k.pressed, "") << "nothing passed on";
  }
}

TEST(TerminalViewKeys, VirtualKeyRulesAndDeadKeys) {
  struct Row {
    std::vector<std::pair<std::uint16_t, unsigned>> keys;  // virtual key, shift state
    std::string pressed;
  };
  // In these rows key 221 leaves an accent pending: a following E or shifted-accent U gives one
  // combined byte, while X drops the accent.
  const Row rows[] = {
      {{{221, 0}, {'E', 0}}, "\xEA"},
      {{{221, 0}, {'X', 0}}, "x"},
      {{{221, 0}, {'X', 0}, {'E', 0}}, "xe"},  // the pending accent is used up
      {{{221, ui::kShiftKey}, {'U', 0}}, "\xFC"},
      {{{'C', ui::kCtrlKey}}, "\x03"},
      {{{'A', ui::kShiftKey}}, "A"},
      {{{ui::vk::kBack, 0}, {ui::vk::kEscape, 0}}, "\b\x1b"},
  };
  for (const Row& r : rows) {
    Keys k;
    k.v.SetFKeys(1);  // map 1 has no Tab or Escape entries
    for (auto [vk, shift] : r.keys) EXPECT_TRUE(k.Down(vk, 0x10, false, shift));
    EXPECT_EQ(k.pressed, r.pressed);
  }
}

TEST(TerminalViewKeys, TypedBytesTranslatedWhenReceivedOnesAreNot) {
  Keys k;
  // Same accent and E as the previous test's first row; with translation on, the combined byte is
  // translated before OnKeyPress sees it.
  k.v.SetXlat(true);
  k.Down(221, 0x1B);
  k.Down('E', 0x12);
  EXPECT_EQ(k.pressed, "\x88") << "0xEA as code page 437";
}

TEST(TerminalViewKeys, KeyDownEventComesFirstAndCanConsume) {
  Keys k;
  // OnKeyDown runs before the key map; clearing vk leaves the up arrow handled but unsent.
  k.v.OnKeyDown = [](ui::KeyEvent& e) {
    if (e.vk == ui::vk::kUp) e.vk = 0;
  };
  EXPECT_TRUE(k.Down(ui::vk::kUp, 0x48, true));
  EXPECT_TRUE(k.buffers.empty());
  EXPECT_FALSE(k.Down('1', 0x02)) << "digits are left to the normal key press";
}

// No OnKeyBuffer is set, so Enter's bytes from map 2 reach OnKeyPress one at a time, CR then LF.
TEST(TerminalViewKeys, EnterWithoutBufferHandlerGoesThroughKeyPress) {
  TerminalView v;
  v.SetFKeys(2);
  std::string pressed;
  v.OnKeyPress = [&](char& c) { pressed += c; };
  ui::KeyEvent e;
  e.vk = ui::vk::kReturn;
  e.scan = 0x1C;
  v.KeyDown(e);
  EXPECT_EQ(pressed, "\r\n");
}

TEST(TerminalViewKeys, KeyInformationModeShowsDefinition) {
  ui::PollLoop loop(ui::PollLoop::ClockMode::kVirtual);
  ui::RecordingDialogs dialogs;
  ui::HeadlessPlatform platform;
  ui::Application app(loop, dialogs, platform);
  Keys k;
  // Ctrl+Alt with keypad multiply starts key-information mode; the up arrow after it is described
  // through the recording dialogs and headless platform.
  EXPECT_TRUE(k.Down(ui::vk::kMultiply, 0x37, false, ui::kCtrlKey | ui::kAltKey));
  EXPECT_TRUE(k.Down(ui::vk::kUp, 0x48, true));
  EXPECT_TRUE(k.buffers.empty()) << "the key is described, not sent";
  // Scan code in hex, shift state, extended flag, then the quoted sequence with the escape byte
  // written as \x1B.
  EXPECT_EQ(platform.clipboard, "48, ssNormal, TRUE, '\\x1B[A'");
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(dialogs.messages[0].caption, "Key definition from keymap2.cfg");
  // Without a sequence the line ends after the extended flag; each shift-state name is followed by
  // a space.
  EXPECT_EQ(KeyDefinitionLine(2, 0x1C, ui::kShiftKey | ui::kCtrlKey, false),
            "1C, ssShift ssCtrl , FALSE");
  EXPECT_TRUE(k.Down(ui::vk::kUp, 0x48, true));
  EXPECT_EQ(k.buffers.size(), 1u) << "the mode ends after one key";
}

TEST(TerminalViewEcho, LocalEchoShowsAtOnceWithoutAutoRepaint) {
  TerminalView v;
  v.SetAutoRepaint(false);
  v.SetLocalEcho(true);
  v.Paint(*std::make_unique<ui::RecordingCanvas>());
  ui::KeyEvent e;
  e.ch = 'a';
  v.KeyPress(e);
  EXPECT_EQ(v.GetScreen().GetLine(1).Chars[0], 'a');
  EXPECT_TRUE(v.GetScreen().InvalidRect().Empty()) << "the display was updated";
  EXPECT_FALSE(v.PendingUpdate().Empty());
}

TEST(TerminalViewUpdate, InvalidCellsBecomePixelsAndCaretFollows) {
  TerminalView v;
  ConfigureLikeMainForm(v);
  v.SetAutoRepaint(false);
  // This clears the whole-screen invalid area from the resize, so the later check sees only the
  // written cells.
  v.UpdateScreen();  // the new size made everything invalid
  v.Paint(*std::make_unique<ui::RecordingCanvas>());
  v.UserFocusChanged(true);
  v.WriteStr("\x1b[2;3Hab");
  EXPECT_TRUE(v.PendingUpdate().Empty()) << "nothing until UpdateScreen";
  v.UpdateScreen();
  // Cells (1,2)..(1,3) and the cursor cell (1,4).
  EXPECT_EQ(v.PendingUpdate(), (ui::Rect{6 + 16, 4 + 13, 6 + 40, 4 + 26}));
  // Two pixels wide, a line high; x is column 4's left, 6 + 32 = 38, plus 2, and y is row 1's top,
  // 17, plus 3.
  EXPECT_EQ(v.Caret(), (ui::CustomControl::CaretInfo{true, 6 + 32 + 2, 4 + 13 + 3, 2, 13}));
  v.WriteStr("\x1b[?25l");
  EXPECT_FALSE(v.Caret().visible) << "the host hid the cursor";
  v.UpdateScreen();
  EXPECT_FALSE(v.Caret().visible);
  v.WriteStr("\x1b[?25h");
  EXPECT_TRUE(v.Caret().visible);
  v.UserFocusChanged(false);
  EXPECT_FALSE(v.Caret().visible);
}

TEST(TerminalViewScrollBack, ScrollBarShowsOlderLines) {
  TerminalView v;
  ConfigureLikeMainForm(v);
  v.SetBackRows(10);
  for (int i = 0; i < 8; ++i) v.WriteStr("\r\nL" + std::to_string(i));
  ui::RecordingCanvas canvas;
  v.Paint(canvas);
  EXPECT_EQ(v.VScroll().min, -4);
  EXPECT_EQ(v.VScroll().max, 0);
  EXPECT_EQ(v.VScroll().page, 5);
  // Scrolling past the range clamps to its minimum, −4.
  v.VScrolled(-100);
  EXPECT_EQ(v.TopLine(), -4);
  canvas.ops.clear();
  v.Paint(canvas);
  const auto ops = TextOps(canvas, "L");
  ASSERT_FALSE(ops.empty());
  EXPECT_EQ(ops[0].y, 4 + 13) << "row 0 shows the oldest kept line (blank), L0 below it";
  v.SetBackRows(0);
  EXPECT_EQ(v.TopLine(), 0);
}

TEST(TerminalViewProperties, StoredInTheScreen) {
  TerminalView v;
  EXPECT_EQ(v.GetScreen().GetLine(0).Chars[0], 'T');
  EXPECT_EQ(v.GetScreen().Row(), 1);
  v.SetXlat(true);
  EXPECT_TRUE(v.Xlat());
  // The view's Xlat is held in the screen as the opposite flag.
  EXPECT_FALSE(v.GetScreen().Translate());
  v.SetRows(80);
  // Rows are capped at 50 and columns at 160.
  EXPECT_EQ(v.Rows(), 50);
  v.SetCols(500);
  EXPECT_EQ(v.Cols(), 160);
  EXPECT_EQ(v.GetScreen().GetLine(0).Chars[0], ' ') << "a new size clears the screen";
}

using test_support::TempDir;

using test_support::Slurp;

TEST(TerminalViewLog, AppendsEveryWrittenByte) {
  TempDir dir;
  const auto file = dir / "TERMINAL.LOG";
  {
    std::ofstream(file, std::ios::binary) << "old";
    TerminalView v;
    v.SetLogFileName(file);
    v.SetLog(true);
    v.WriteStr("a\x1b[1m");
    v.WriteBuffer("bc", 2);
    v.SetLog(false);
    v.WriteStr("x");
    v.SetLog(true);
    v.WriteChar('d');
  }  // destroyed while logging
  // Each opening writes <Open> and each closing <Close>, including the one at destruction; escape
  // sequences are logged as written, and "x", written while logging was off, is missing.
  EXPECT_EQ(Slurp(file), "old<Open>a\x1b[1mbc<Close><Open>d<Close>");
}

TEST(TerminalViewLog, UnopenableLogFailsAtOnceAndTerminalGoesOn) {
  TempDir dir;
  TerminalView v;
  v.SetLogFileName(dir / "missing/TERMINAL.LOG");
  try {
    v.SetLog(true);
    FAIL() << "no error";
  } catch (const TerminalLogError& e) {
    EXPECT_NE(e.Message().find("TERMINAL.LOG"), std::string::npos);
  }
  // After the failed open logging stays off and writes still reach the screen.
  EXPECT_FALSE(v.Log());
  v.WriteStr("\x1b[Hok");
  EXPECT_EQ(v.GetScreen().GetLine(0).Chars[1], 'k');
}

}  // namespace
}  // namespace vt
