// The interpreter as golden transcripts: bytes in, expected cells and cursor out.
#include "vt/screen.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

// The case table leaves trailing members at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vt {
namespace {

// Copies n raw bytes of the line's Chars from col on. Negative rows reach the scroll-back, and
// nothing checks that col + n stays inside the line.
std::string Text(const Screen& s, int row, int col, int n) {
  const Line& l = s.GetLine(row);
  return std::string(reinterpret_cast<const char*>(&l.Chars[col]), n);
}

// Every slot holds its own line object: scrolling never loses one or puts one in two places.
void ExpectDistinctLines(const Screen& s) {
  // Rows run from -BackRowCount to RowCount - 1. A set of addresses merges duplicates, so its size
  // equals the number of slots only when each slot points to a different Line.
  std::set<const Line*> seen;
  for (int r = -s.BackRowCount(); r < s.RowCount(); ++r) seen.insert(&s.GetLine(r));
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(s.RowCount() + s.BackRowCount()));
}

struct Cell {
  int row, col;
  char ch;
  int attr = -1;  // -1: not checked
};

// setup runs before the input is written and check runs after. Cases that omit trailing members
// depend on the warning being turned off above.
struct Case {
  const char* name;
  std::string input;
  std::vector<Cell> cells;
  int row = -1, col = -1;  // expected cursor; -1: not checked
  std::function<void(Screen&)> setup;
  std::function<void(const Screen&)> check;
};

// Failure messages and test listings show the case by its name, not as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string Repeat(char c, int n) { return std::string(n, c); }

// 80 columns of a recognisable pattern on row 0.
const std::string kPattern = [] {
  std::string s;
  // Characters '!' onward are all distinct, so a shifted cell shows exactly which column it came
  // from.
  for (int i = 0; i < 80; ++i) s += static_cast<char>('!' + i);
  return s;
}();

// Row and column are one-based in ESC [ r;c H and zero-based in Screen, so "\x1b[5;9H" puts X at
// (4, 8). The default screen has 25 rows of 80 columns, since huge values clamp to (24, 79). In
// WrapAt125Columns, 126 x's with wrap on fill columns 0 to 124 and put the last one at (1, 0),
// leaving the cursor at (1, 1). Without wrap, NoWrapStopsAt160 keeps writing on row 0 until column
// 160.
const std::vector<Case> kCases = {
    {"CsiHHomes", "\x1b[5;9HX\x1b[H", {{4, 8, 'X'}}, 0, 0},
    {"CsiSemicolonHHomes", "\x1b[5;9H\x1b[;H", {}, 0, 0},
    {"CsiHPositions", "\x1b[3;7H", {}, 2, 6},
    {"CsiHRowOnlyGoesToFirstColumn", "\x1b[1;9H\x1b[4H", {}, 3, 0},
    {"CsiHClampsHugeValues", "\x1b[99999999999999999999;77777777777777H", {}, 24, 79},
    {"RegionWithoutBottomResets",
     "\x1b[3;10r\x1b[5r",
     {},
     -1,
     -1,
     nullptr,
     [](const Screen& s) {
       // A region with only a top, "\x1b[5r", returns to the whole screen, rows 0 to 24, even
       // after 3;10 was set.
       EXPECT_EQ(s.ScrollTop(), 0);
       EXPECT_EQ(s.ScrollBottom(), 24);
     }},
    {"RegionIsSetAndCursorStays",
     "\x1b[4;6H\x1b[3;10r",
     {},
     3,
     5,
     nullptr,
     [](const Screen& s) {
       // The region 3;10 is stored as rows 2 to 9, and setting it leaves the cursor at (3, 5),
       // where 4;6 put it.
       EXPECT_EQ(s.ScrollTop(), 2);
       EXPECT_EQ(s.ScrollBottom(), 9);
     }},
    {"RegionBeyondScreenIsWholeScreen",
     "\x1b[3;26r",
     {},
     -1,
     -1,
     nullptr,
     [](const Screen& s) {
       // A bottom of 26 lies past the 25 rows, so the whole screen is used instead.
       EXPECT_EQ(s.ScrollTop(), 0);
       EXPECT_EQ(s.ScrollBottom(), 24);
     }},
    {"EscUnknownPrintsFinal",
     "\x1b"
     "c",
     {{0, 0, 'c'}},
     0,
     1},
    {"DesignationWithOtherFinalShowsNothing", "\x1b(7", {{0, 0, ' '}}, 0, 0},
    {"WrapAt125Columns",
     "\x1b[?7h" + Repeat('x', 126),
     {{0, 124, 'x'}, {1, 0, 'x'}, {1, 1, ' '}},
     1,
     1,
     [](Screen& s) { s.SetColCount(125); }},
    {"NoWrapStopsAt160",
     Repeat('x', 200),
     {{1, 0, ' '}, {0, 160, 'x'}},
     0,
     160,
     [](Screen& s) { s.SetColCount(125); }},
    {"WrapOnBottomRowScrolls",
     "\x1b[?7h\x1b[25;1H" + Repeat('y', 81),
     {{24, 0, 'y'}, {23, 0, 'y'}},
     24,
     1},
    {"TabFromEightToSixteen", "\x1b[1;9H\t", {}, 0, 16},
    {"TabAlwaysMoves", "\x1b[1;17H\t\t", {}, 0, 32},
    {"TabStopsAtLastCell", Repeat('x', 159) + "\t\t\t", {}, 0, 160},
    {"BackspaceAtColumnZeroStays", "\b\b", {}, 0, 0},
    {"BackspaceErasesNothing", "ab\b", {{0, 1, 'b'}}, 0, 1},
    {"EraseBelowResetsAttribute",
     "\x1b[3;6H\x1b[31mX\x1b[0J",
     {{2, 5, 'X', 0x01}, {2, 6, ' ', 7}, {3, 0, ' ', 7}},
     2,
     6,
     nullptr,
     [](const Screen& s) { EXPECT_EQ(s.Attribute(), 7); }},
    {"EraseAllHomes", "ab\x1b[3;4H\x1b[2J", {{0, 0, ' '}}, 0, 0},
    {"EraseBelowKeepsCursor", "ab\x1b[3;4Hc\x1b[0J", {{0, 0, 'a'}, {2, 3, 'c'}}, 2, 4},
    {"EraseAboveKeepsCursor",
     "ab\x1b[2;4Hcd\x1b[3;1He\x1b[1J",
     {{0, 0, ' '}, {1, 3, ' '}, {2, 0, ' '}},
     2,
     1},
    {"RestoreTwiceGoesHome",
     "\x1b[4;5H\x1b"
     "7\x1b[10;10H\x1b"
     "8",
     {},
     3,
     4},
    {"SecondRestoreHomes",
     "\x1b[4;5H\x1b"
     "7\x1b[10;10H\x1b"
     "8\x1b"
     "8",
     {},
     0,
     0},
    {"CsiSaveRestore", "\x1b[6;7H\x1b[s\x1b[H\x1b[u", {}, 5, 6},
    {"LiteralBytesOddOnesPrinted", "\x1b[1;4Iabcd", {{0, 0, 'b'}, {0, 1, 'd'}, {0, 2, ' '}}, 0, 2},
    {"LiteralBytesUninterpreted",
     "\x1b[1;2I\x1b\x1b"
     "Z",
     {{0, 0, '\x1b'}, {0, 1, 'Z'}},
     0,
     2},
    {"LiteralBytesUntranslated",
     "\x1b[1;2I\xE9\xE9\xE9",
     {{0, 0, '\xE9'}, {0, 1, '\x82'}},
     0,
     2,
     [](Screen& s) { s.SetTranslate(true); }},
    {"LiteralDefaultsToOneByte",
     "\x1b[1I\x1b"
     "A",
     {{0, 0, '\x1b'}, {0, 1, 'A'}},
     0,
     2},
    {"LineFeedBelowRegionScrollsRegion",
     "T\x1b[10;1HN\x1b[21;1HA\x1b[1;10r\n",
     {{0, 0, ' '}, {8, 0, 'N'}, {9, 0, ' '}, {20, 0, 'A'}},
     9,
     1},
    {"DeleteTwoCharsAtColumnTen",
     kPattern + "\x1b[1;11H\x1b[2P",
     {{0, 9, kPattern[9]}, {0, 78, ' ', 7}, {0, 79, ' ', 7}},
     0,
     10,
     [](Screen& s) { s.SetAttribute(0x1F); },
     [](const Screen& s) { EXPECT_EQ(Text(s, 0, 10, 68), kPattern.substr(12, 68)); }},
    {"DeleteCharsBeyondLineBlanksToEnd",
     kPattern + "\x1b[1;75H\x1b[999P",
     {{0, 73, kPattern[73]}, {0, 74, ' '}, {0, 79, ' '}},
     0,
     74},
    {"InsertTwoChars",
     kPattern + "\x1b[1;3H\x1b[2@",
     {{0, 1, kPattern[1]}, {0, 2, ' '}, {0, 3, ' '}, {0, 4, kPattern[2]}, {0, 79, kPattern[77]}},
     0,
     2},
    {"InsertTooManyCharsErasesLine",
     kPattern + "\x1b[1;3H\x1b[90@",
     {{0, 1, kPattern[1]}, {0, 2, ' '}, {0, 79, ' '}},
     0,
     2},
    {"EraseToEndOfLine",
     kPattern + "\x1b[1;5H\x1b[44m\x1b[K",
     {{0, 3, kPattern[3]}, {0, 4, ' ', 0x47}, {0, 79, ' ', 0x47}},
     0,
     4},
    {"InsertLineShiftsDown",
     "a\r\nb\r\nc\x1b[2;3H\x1b[L",
     {{0, 0, 'a'}, {1, 0, ' '}, {2, 0, 'b'}, {3, 0, 'c'}},
     1,
     0},
    {"DeleteLineShiftsUp",
     "a\r\nb\r\nc\x1b[2;3H\x1b[M",
     {{0, 0, 'a'}, {1, 0, 'c'}, {2, 0, ' '}},
     1,
     0},
    {"DeleteLinesWithinRegionOnly",
     "\x1b[2;1Hb\r\nc\r\nd\r\ne\x1b[2;4r\x1b[2;1H\x1b[M",
     {{1, 0, 'c'}, {2, 0, 'd'}, {3, 0, ' '}, {4, 0, 'e'}},
     1,
     0},
    {"ReverseIndexAtTopScrollsDown", "a\x1b[H\x1bM", {{0, 0, ' '}, {1, 0, 'a'}}, 0, 0},
    {"CursorUpIgnoresRegion", "\x1b[5;20r\x1b[6;1H\x1b[99A", {}, 0, 0},
    {"CursorDownStopsAtLastRow", "\x1b[99B", {}, 24, 0},
    {"CursorBackStopsAtZero", "\x1b[1;5H\x1b[9D", {}, 0, 0},
    {"CursorForwardWrapsOnce", "\x1b[?7h\x1b[1;79H\x1b[5C", {}, 1, 3},
    {"CursorForwardTooFarIsClamped", "\x1b[?7h\x1b[1;79H\x1b[9999999999999C", {}, 1, 79},
    {"CursorForwardWithoutWrapStops", "\x1b[1;79H\x1b[5C", {}, 0, 79},
    {"CrInsideSequenceEndsIt", "abc\x1b[\rX", {{0, 3, 'X'}}, 0, 4},
    {"OverlongSequenceIsDropped", "\x1b[" + Repeat('1', 78) + "X", {{0, 0, ' '}}, 0, 0},
    {"SequenceOfEightyIsDroppedThenBytesPrint",
     "\x1b[" + Repeat('1', 79) + "X",
     {{0, 0, 'X'}},
     0,
     1},
    {"ColourAndBrightForeground", "\x1b[1;33;44mA", {{0, 0, 'A', 0x4B}}},
    {"ResetAttributes", "\x1b[31;42m\x1b[mA", {{0, 0, 'A', 7}}},
    {"ReverseVideo", "\x1b[7mA", {{0, 0, 'A', 0x70}}},
    {"ReverseVideoExchangesAgain", "\x1b[7m\x1b[1mA", {{0, 0, 'A', 0x0F}}},
    {"BlinkAndConceal", "\x1b[5mA\x1b[8mB", {{0, 0, 'A', 0x87}, {0, 1, 'B', 0}}},
    {"QuestionMarkInAttributesSkipped", "\x1b[?1mA", {{0, 0, 'A', 0x0F}}},
    {"NormalIntensity", "\x1b[1;22mA", {{0, 0, 'A', 7}}},
    {"ForceHighBit", "\x1b[12mA\x1b[10mA", {{0, 0, '\xC1'}, {0, 1, 'A'}}},
    {"ScrollUpCommand", "a\r\nb\x1b[S", {{0, 0, 'b'}, {1, 0, ' '}}, 1, 1},
    {"AutoCrOnLineFeed", "ab\ncd", {{1, 0, 'c'}}, 1, 2, [](Screen& s) { s.SetAutoCR(true); }},
    {"AutoLfOnCarriageReturn", "ab\rcd", {{1, 0, 'c'}}, 1, 2, [](Screen& s) { s.SetAutoLF(true); }},
    {"NulIgnored", std::string("a\0b", 3), {{0, 0, 'a'}, {0, 1, 'b'}}, 0, 2},
    {"UnreceivedControlBytesPrinted", "\x01\x0C", {{0, 0, '\x01'}, {0, 1, '\x0C'}}, 0, 2},
    {"HideCursorMode",
     "\x1b[?25l",
     {},
     -1,
     -1,
     nullptr,
     [](const Screen& s) { EXPECT_TRUE(s.CursorOff()); }},
    {"SpaceEscapeFIgnored", "\x1b F", {{0, 0, ' '}}, 0, 0},
    {"OtherCharsetsAccepted", "\x1b)0\x1b*0\x1b+0q", {{0, 0, 'q'}}, 0, 1},
};

class ScreenTranscript : public testing::TestWithParam<Case> {};

// Each case gets a fresh Screen, and setup runs before WriteStr so options such as the column
// count shape how the input is read.
TEST_P(ScreenTranscript, GivesExpectedCellsAndCursor) {
  const Case& c = GetParam();
  Screen s;
  if (c.setup) c.setup(s);
  s.WriteStr(c.input);
  for (const Cell& cell : c.cells) {
    const Line& l = s.GetLine(cell.row);
    // The cast makes bytes above 0x7F, such as '\xE9', compare as the unsigned values stored in
    // Chars rather than as negative chars.
    EXPECT_EQ(l.Chars[cell.col], static_cast<std::uint8_t>(cell.ch))
        << "cell " << cell.row << "," << cell.col;
    if (cell.attr >= 0) {
      EXPECT_EQ(l.Attrs[cell.col], cell.attr) << "attr " << cell.row << "," << cell.col;
    }
  }
  if (c.row >= 0) {
    EXPECT_EQ(s.Row(), c.row);
  }
  if (c.col >= 0) {
    EXPECT_EQ(s.Col(), c.col);
  }
  if (c.check) c.check(s);
  // Every input must end outside an escape sequence, and every case must leave the line slots
  // distinct.
  EXPECT_FALSE(s.EscFlag());
  ExpectDistinctLines(s);
}

// Each instance is named after its Case, so names must be unique and valid as gtest parameter
// names.
INSTANTIATE_TEST_SUITE_P(Cases, ScreenTranscript, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& i) { return i.param.name; });

// Received 0xE9 and, after SO, 0x71: translation applies only while it is on.
TEST(ScreenTranslation, TablesApplyOnlyWhileTranslating) {
  struct Row {
    bool translate;
    std::string input;
    std::uint8_t stored;
  };
  const Row rows[] = {
      {true, "\xE9", 0x82},         {false, "\xE9", 0xE9},    {true, "\x0Eq", 0xC4},
      {false, "\x0Eq", 'q'},        {true, "\x0E\x0Fq", 'q'}, {true, "\x1b(0q", 0xC4},
      {true, "\x1b(0\x1b(Bq", 'q'}, {true, "\x85", 0x20},
  };
  for (const Row& r : rows) {
    Screen s;
    s.SetTranslate(r.translate);
    // The initial value is set too, so the ESC ( designations in some rows reset Translate to the
    // same setting the row asks for.
    s.SetTranslateInitial(r.translate);
    s.WriteStr(r.input);
    EXPECT_EQ(s.GetLine(0).Chars[0], r.stored) << r.input << " translate " << r.translate;
  }
}

TEST(ScreenTranslation, TablesMatchTheirDefinition) {
  EXPECT_EQ(kTableT1[0x41], 0x41);
  EXPECT_EQ(kTableT1[0x9F], 0x20);
  EXPECT_EQ(kTableT1[0xA0], 0xB1);
  EXPECT_EQ(kTableT1[0xC4], 0x8E);
  EXPECT_EQ(kTableT1[0xDF], 0xE1);
  EXPECT_EQ(kTableT1[0xFF], 0x98);
  // T2 equals T1 except in exactly 11 of the 256 entries.
  int differ = 0;
  for (int i = 0; i < 256; ++i) differ += kTableT1[i] != kTableT2[i];
  EXPECT_EQ(differ, 11);
  EXPECT_EQ(kTableT2[0x6A], 0xD9);
  EXPECT_EQ(kTableT2[0x78], 0xB3);
}

// The designation resets Translate to its initial value; private control switches it.
TEST(ScreenTranslation, DesignationAndPrivateControlSetTranslate) {
  Screen s;
  // "\x1b[0I" turns translation on. The designation "\x1b(B" then resets it to the initial value,
  // false by default here, and "\x1b[4I" turns it off after 0I turned it on.
  s.WriteStr("\x1b[0I");
  EXPECT_TRUE(s.Translate());
  s.WriteStr("\x1b(B");
  EXPECT_FALSE(s.Translate());
  s.WriteStr("\x1b[0I\x1b[4I");
  EXPECT_FALSE(s.Translate());
}

TEST(ScreenDiagnostics, ComposesTextForUnknownSequences) {
  Screen s;
  std::vector<std::string> lines;
  s.OnDebugOutput = [&](const std::string& t) { lines.push_back(t); };
  // Seven sequences go in and seven lines come out, one each, in input order. Each line holds the
  // sequence after ESC, a prefix naming its kind, and a trailing "\r\n".
  s.WriteStr(
      "\x1b[5n\x1b[2;3y\x1b"
      "D\x1b[?99h\x1b(Z\x1b[7J\x1b[3m");
  const std::vector<std::string> want = {
      "Unimplemented Escape Sequence: [5n\r\n", "Invalid Escape Sequence: [2;3y\r\n",
      "Unimplemented Escape Sequence: D\r\n",   "Unimplemented Escape Sequence: [?99h\r\n",
      "Invalid Escape Sequence: (Z\r\n",        "Invalid Escape Sequence: [7J\r\n",
      "Invalid Escape Sequence: [3m\r\n"};
  EXPECT_EQ(lines, want);
  // The cursor still at column 0 shows that none of the rejected bytes reached the screen.
  EXPECT_EQ(s.Col(), 0) << "nothing printed";
}

TEST(ScreenBeep, BellAndOverlongSequenceBeep) {
  Screen s;
  int beeps = 0;
  s.OnBeep = [&] { ++beeps; };
  s.WriteStr("\a");
  EXPECT_EQ(beeps, 1);
  // ESC [ followed by 79 separators is overlong: it gives the second beep and leaves the parser
  // outside any sequence.
  s.WriteStr("\x1b[" + std::string(79, ';'));
  EXPECT_EQ(beeps, 2);
  EXPECT_FALSE(s.EscFlag());
}

TEST(ScreenCursorVisible, ModeFiresEvent) {
  Screen s;
  std::vector<bool> seen;
  // The handler reads CursorOff inside the event, so it records the state after each change:
  // hidden by ?25l, shown by ?25h.
  s.OnCursorVisible = [&] { seen.push_back(s.CursorOff()); };
  s.WriteStr("\x1b[?25l\x1b[?25h");
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
}

TEST(ScreenInvalid, PrintingWidensRectangleAndScrollingInvalidatesAll) {
  Screen s;
  EXPECT_TRUE(s.InvalidRect().Empty());
  // "ab" lands in row 2, columns 4 and 5, and "c" in row 1, column 8, so the expected rectangle
  // spans columns 4 to 8 and rows 1 to 2.
  s.WriteStr("\x1b[3;5Hab\x1b[2;9Hc");
  EXPECT_EQ(s.InvalidRect(), (CellRect{4, 1, 8, 2}));
  EXPECT_FALSE(s.AllInvalid());
  s.ClearInvalid();
  EXPECT_TRUE(s.InvalidRect().Empty());
  // A line feed on the last row scrolls the screen, and that marks everything invalid rather than
  // widening the rectangle.
  s.WriteStr("\x1b[25;1H\n");
  EXPECT_TRUE(s.AllInvalid());
}

// The scroll-back ages, keeps BackRowCount - 1 lines and is stamped with BackColor.
TEST(ScreenScrollBack, KeepsOneLessThanAllocatedAndStampsBackground) {
  Screen s;
  s.SetRowCount(3);
  s.SetBackRowCount(4);
  s.SetBackColor(BackColors::vtsYellow);
  // \x1b[41m sets the background the later check expects to see replaced.
  s.WriteStr("\x1b[41mL0\r\nL1\r\nL2");
  // With 3 rows, each line feed after L2 scrolls one line off. The end grows by one per scroll
  // until it stops at -3, one less than the 4 allocated back rows.
  const int expect_end[] = {-1, -2, -3, -3, -3};
  for (int i = 0; i < 5; ++i) {
    s.WriteStr("\r\nN" + std::to_string(i));
    EXPECT_EQ(s.BackEndRow(), expect_end[i]);
    ExpectDistinctLines(s);
  }
  // The last five scrolled-off lines were L0 L1 L2 N0 N1; three are kept, newest at -1.
  EXPECT_EQ(Text(s, -1, 0, 2), "N1");
  // The three kept are N1 at -1, N0 at -2 and L2 at -3; L0 and L1 were dropped.
  EXPECT_EQ(Text(s, -3, 0, 2), "L2");
  EXPECT_EQ(s.GetLine(-1).Attrs[0], 0x37) << "red background replaced by yellow";
  EXPECT_EQ(s.GetLine(-1).Attrs[100], 7) << "only the visible columns are stamped";
  EXPECT_EQ(Text(s, 0, 0, 2), "N2");
}

TEST(ScreenScrollBack, SingleBackRowScrollsLikeNone) {
  Screen s;
  s.SetRowCount(2);
  // With one back row, one less than allocated means none are kept, so BackEndRow stays 0 and only
  // c and d remain on screen.
  s.SetBackRowCount(1);
  s.WriteStr("a\r\nb\r\nc\r\nd");
  EXPECT_EQ(s.BackEndRow(), 0);
  EXPECT_EQ(Text(s, 0, 0, 1), "c");
  ExpectDistinctLines(s);
}

TEST(ScreenScrollBack, EraseCopiesScreenWhenAsked) {
  Screen s;
  s.SetRowCount(2);
  s.SetBackRowCount(5);
  // With this option, "\x1b[2J" pushes both screen rows into the scroll-back before blanking them.
  s.SetOptions({ScreenOption::vtoCopyBackOnClear});
  s.WriteStr("a\r\nb\x1b[2J");
  EXPECT_EQ(s.BackEndRow(), -2);
  EXPECT_EQ(Text(s, -2, 0, 1), "a");
  EXPECT_EQ(Text(s, -1, 0, 1), "b");
  EXPECT_EQ(Text(s, 0, 0, 1), " ");
  s.WriteStr("c\r\nd\x1b[2J");
  // Two clears have stored a, b, c and d, which fills the 4 usable of 5 allocated rows.
  EXPECT_EQ(s.BackEndRow(), -4);
  EXPECT_EQ(Text(s, -4, 0, 1), "a");
  EXPECT_EQ(Text(s, -1, 0, 1), "d");
  s.WriteStr("e\r\nf\x1b[2J");
  // The third clear recycles the oldest lines, so the end stays at -4 and the newest, f, is at -1.
  EXPECT_EQ(s.BackEndRow(), -4) << "full: the oldest are recycled";
  EXPECT_EQ(Text(s, -1, 0, 1), "f");
  ExpectDistinctLines(s);
}

TEST(ScreenResize, BottomRowsKeepContentAndStateStaysInside) {
  Screen s;
  s.SetRowCount(5);
  s.WriteStr("r0\r\nr1\r\nr2\r\nr3\r\nr4\x1b[3;5r");
  // Shrinking from 5 rows to 2 keeps the bottom rows r3 and r4. The region, which was rows 2 to 4,
  // and the cursor, which was on row 4, are pulled inside the new last row 1.
  s.SetRowCount(2);
  EXPECT_EQ(s.RowCount(), 2);
  EXPECT_EQ(Text(s, 0, 0, 2), "r3");
  EXPECT_EQ(Text(s, 1, 0, 2), "r4");
  EXPECT_EQ(s.ScrollBottom(), 1);
  EXPECT_LE(s.ScrollTop(), s.ScrollBottom());
  EXPECT_EQ(s.Row(), 1);
  // Rows clamp to kMaxRows and a column count of 0 becomes 1.
  s.SetRowCount(999);
  EXPECT_EQ(s.RowCount(), kMaxRows);
  s.SetColCount(0);
  EXPECT_EQ(s.ColCount(), 1);
  s.SetBackRowCount(10);
  s.WriteStr(std::string(60, '\n'));
  // Sixty line feeds fill the 10 back rows to their usable 9, and cutting the back rows to 3
  // leaves an end of -2.
  EXPECT_EQ(s.BackEndRow(), -9);
  s.SetBackRowCount(3);
  EXPECT_EQ(s.BackEndRow(), -2);
  s.WriteStr(std::string(5, '\n'));
  ExpectDistinctLines(s);
}

}  // namespace
}  // namespace vt
