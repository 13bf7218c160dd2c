/*
 * Tests base::LineFramer, which takes bytes in pieces through Push, hands each complete line to a
 * callback without its line end, and keeps the unfinished rest as Tail; on Finish it gives that
 * tail as a last line. The CrRule chosen at construction decides what a bare CR does: for
 * "old\rnew\n", kOverprint yields "new", kEndsLine yields "old" and "new", and kInLine keeps
 * "old\rnew". A bound with a CutRule limits how long an unfinished line may grow. LinesEnd and
 * BytesIn report byte offsets that let a file reader resume after the last line it took. The Frame
 * helper runs a framer over pieces and collects all three results.
 */
#include "base/line_framer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace base {
namespace {

using CrRule = LineFramer::CrRule;
using CutRule = LineFramer::CutRule;

// What one Frame run produced; unterminated holds Finish's return and stays false when Finish is
// not called.
struct Framed {
  std::vector<std::string> lines;
  std::string tail;
  bool unterminated = false;
};

// Feeds `pieces` in order; with `finish`, ends the input too.
Framed Frame(LineFramer& framer, const std::vector<std::string>& pieces, bool finish) {
  Framed out;
  auto add = [&out](std::string_view line) { out.lines.emplace_back(line); };
  for (const auto& p : pieces) framer.Push(p, add);
  // Finish gets the same callback, so a last unended line lands in lines like any other.
  if (finish) out.unterminated = framer.Finish(add);
  // With finish set, Tail is read after Finish; the Finish test expects it empty then.
  out.tail = framer.Tail();
  return out;
}

TEST(LineFramer, EachCrRuleReadsTheSameBytesItsOwnWay) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> overprint, ends_line, in_line;
    std::string tail;  // before Finish, the same for all three where it is given
  };
  const Case cases[] = {
      {"CR LF, bare LF, empty line",
       {"a\r\nb\n\r\nc"},
       {"a", "b", ""},
       {"a", "b", ""},
       {"a", "b", ""},
       "c"},
      {"CR and LF in different pieces", {"ab\r", "\ncd"}, {"ab"}, {"ab"}, {"ab"}, "cd"},
      {"bare CR inside a line", {"old\rnew\n"}, {"new"}, {"old", "new"}, {"old\rnew"}, ""},
      {"three CRs and form feeds",
       {"a\rb\fc\rd\fe\rf\n"},
       {"e\rf"},
       {"a", "b\fc", "d\fe", "f"},
       {"a\rb\fc\rd\fe\rf"},
       ""},
      {"CR right before CR LF", {"a\r\r\n"}, {""}, {"a", ""}, {"a\r"}, ""},
      {"bytes pass unchanged",
       {std::string("a\0\xe9\xff\r\n", 6)},
       {std::string("a\0\xe9\xff", 4)},
       {std::string("a\0\xe9\xff", 4)},
       {std::string("a\0\xe9\xff", 4)},
       ""},
      {"one byte a piece", {"x", "\r", "\n", "y", "\n"}, {"x", "y"}, {"x", "y"}, {"x", "y"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Three framers over the same pieces, one per CrRule, none given a bound.
    LineFramer overprint(CrRule::kOverprint), ends_line(CrRule::kEndsLine),
        in_line(CrRule::kInLine);
    const Framed o = Frame(overprint, c.pieces, false);
    EXPECT_EQ(o.lines, c.overprint);
    EXPECT_EQ(o.tail, c.tail);
    // For kEndsLine only the lines are compared.
    EXPECT_EQ(Frame(ends_line, c.pieces, false).lines, c.ends_line);
    const Framed i = Frame(in_line, c.pieces, false);
    EXPECT_EQ(i.lines, c.in_line);
    EXPECT_EQ(i.tail, c.tail);
  }
}

TEST(LineFramer, FinishTakesTheTailAsTheLastLine) {
  struct Case {
    const char* name;
    CrRule rule;
    std::string bytes;
    std::vector<std::string> lines;
    bool unterminated;
  };
  const Case cases[] = {
      {"no final line end", CrRule::kEndsLine, "a\rb\nc", {"a", "b", "c"}, true},
      {"a final CR is a line end", CrRule::kEndsLine, "a\r", {"a"}, false},
      {"a lone final CR is an empty line", CrRule::kEndsLine, "a\n\r", {"a", ""}, false},
      {"ended", CrRule::kInLine, "a\r\n", {"a"}, false},
      {"a final CR stays in the line", CrRule::kInLine, "a\r", {"a\r"}, true},
      {"empty input", CrRule::kInLine, "", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // npos as the bound means no cut ever happens, so only Finish decides the last line.
    LineFramer framer(c.rule, std::string::npos);
    const Framed f = Frame(framer, {c.bytes}, true);
    EXPECT_EQ(f.lines, c.lines);
    // unterminated is true only when the last line had no line end. Under kEndsLine, "a\rb\nc"
    // leaves c open, while "a\r" ends on its CR. Under kInLine, "a\r" keeps the CR inside the line
    // and stays open. Empty input gives no line and false.
    EXPECT_EQ(f.unterminated, c.unterminated);
    EXPECT_EQ(f.tail, "");
    // After Finish every byte, the tail included, counts as taken.
    EXPECT_EQ(framer.LinesEnd(), c.bytes.size());
  }
}

TEST(LineFramer, AnUnfinishedLineIsCutAtTheBound) {
  struct Case {
    const char* name;
    CutRule cut;
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
    std::string tail;
  };
  const Case cases[] = {
      {"whole, as it stands, once a piece leaves more than the bound",
       CutRule::kWhole,
       {"abcd", "ef\rgh", "ij"},
       {"abcdef\rgh"},
       "ij"},
      {"whole: the bound itself is kept", CutRule::kWhole, {"abcdefgh"}, {}, "abcdefgh"},
      {"whole: a CR at the cut waits and its line end ends nothing more",
       CutRule::kWhole,
       {"abcdefghij\r", "\nk\n"},
       {"abcdefghij", "k"},
       ""},
      {"whole: a bare LF right after the cut ends nothing more",
       CutRule::kWhole,
       {"abcdefghij", "\n\n"},
       {"abcdefghij", ""},
       ""},
      {"pieces of the bound, the rest kept",
       CutRule::kPieces,
       {"abcdefghijklmnopqr"},
       {"abcdefgh", "ijklmnop"},
       "qr"},
      {"pieces: a line end right after a cut is an empty line",
       CutRule::kPieces,
       {"abcdefgh", "\r\nx\n"},
       {"abcdefgh", "", "x"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Bound 8 under kOverprint. In the first case "abcd" plus "ef\rgh" leaves 9 pending bytes, so
    // the whole pending text goes out with its CR still in it, and "ij" starts the next line.
    LineFramer framer(CrRule::kOverprint, 8, c.cut);
    const Framed f = Frame(framer, c.pieces, false);
    EXPECT_EQ(f.lines, c.lines);
    EXPECT_EQ(f.tail, c.tail);
  }
}

// A reader of a file resumes after the last line it stored: each line, while it is taken,
// tells the offset right after it, however the bytes came in pieces.
TEST(LineFramer, EachLineTellsWhereItEnds) {
  using Ends = std::vector<std::pair<std::string, std::uint64_t>>;
  struct Case {
    const char* name;
    CrRule rule;
    std::size_t bound;
    CutRule cut;
    std::vector<std::string> pieces;
    bool any_pieces;  // the same ends for every piece size of the joined bytes
    Ends ends;        // the lines with their ends, Finish's last
  };
  const Case cases[] = {
      {"CR LF, bare LF, empty line, unended last line",
       CrRule::kInLine,
       std::string::npos,
       CutRule::kPieces,
       {"a\r\nbb\n\nccc"},
       true,
       {{"a", 3}, {"bb", 6}, {"", 7}, {"ccc", 10}}},
      {"a bare CR as a line end, also last",
       CrRule::kEndsLine,
       std::string::npos,
       CutRule::kWhole,
       {"a\rb\r\nc\r"},
       true,
       {{"a", 2}, {"b", 5}, {"c", 7}}},
      {"cut into pieces of the bound",
       CrRule::kInLine,
       4,
       CutRule::kPieces,
       {"abcdefghij", "\nk"},
       false,
       {{"abcd", 4}, {"efgh", 8}, {"ij", 11}, {"k", 12}}},
      {"cut whole: the CR waits, its line end ends nothing more",
       CrRule::kOverprint,
       4,
       CutRule::kWhole,
       {"abcdef\r", "\nxy\n"},
       false,
       {{"abcdef", 6}, {"xy", 11}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string joined;
    for (const auto& p : c.pieces) joined += p;
    std::vector<std::vector<std::string>> splits = {c.pieces};
    // Besides the case's own pieces, bytes marked any_pieces are re-cut at every piece size from 1
    // to their whole length; the 10 bytes of the first case give 10 more splits.
    for (std::size_t size = 1; c.any_pieces && size <= joined.size(); ++size) {
      std::vector<std::string> pieces;
      for (std::size_t at = 0; at < joined.size(); at += size) {
        pieces.push_back(joined.substr(at, size));
      }
      splits.push_back(pieces);
    }
    for (const auto& pieces : splits) {
      SCOPED_TRACE(pieces.front().size());
      LineFramer framer(c.rule, c.bound, c.cut);
      Ends got;
      // LinesEnd is read inside the callback, so it already points just past the line's end; for
      // "a\r\n" that is 3.
      auto add = [&](std::string_view line) { got.emplace_back(line, framer.LinesEnd()); };
      for (const auto& p : pieces) {
        framer.Push(p, add);
        // Between pushes, where the tail starts.
        EXPECT_EQ(framer.LinesEnd(), framer.BytesIn() - framer.Tail().size());
      }
      framer.Finish(add);
      // In the last case the CR LF swallowed after the whole cut count toward the next line:
      // "abcdef" ends at 6 and "xy" at 11.
      EXPECT_EQ(got, c.ends);
      EXPECT_EQ(framer.LinesEnd(), joined.size());
    }
  }
}

// The journal holds the received lines, each with CR LF; the import reads it back in pieces
// of any size and must find exactly those lines (the database keyed them by their bytes).
TEST(LineFramer, TheJournalReadForImportGivesBackTheReceivedLines) {
  std::string received;
  // The 200 records mix LF and CR LF ends, with CR runs every 7th and form feeds every 11th, so
  // the framer meets each kind at many piece positions.
  for (int i = 0; i < 200; ++i) {
    received += "rec" + std::to_string(i);
    if (i % 7 == 0) received += "\ra\rb\rc";  // a CR left in the line by the cleaning
    if (i % 11 == 0) received += "\f\f\fz";
    received += i % 3 == 0 ? "\n" : "\r\n";
  }
  // The live side uses the default construction; its lines, rejoined with CR LF, make up the
  // journal.
  LineFramer live;
  const Framed got = Frame(live, {received}, false);
  std::string journal;
  for (const auto& line : got.lines) journal += line + "\r\n";
  for (std::size_t piece : {1u, 2u, 3u, 64u, 4096u}) {
    SCOPED_TRACE(piece);
    // kInLine keeps a CR left inside a stored line as part of that line, so only the CR LF the
    // journal added ends it. The 1u << 20 bound with kPieces lies far above any record here.
    LineFramer import(CrRule::kInLine, 1u << 20, CutRule::kPieces);
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < journal.size(); at += piece) {
      pieces.push_back(journal.substr(at, piece));
    }
    const Framed back = Frame(import, pieces, true);
    EXPECT_EQ(back.lines, got.lines);
    // Every piece size must consume the whole journal, leaving nothing between the last line and
    // the end.
    EXPECT_EQ(import.LinesEnd(), journal.size());
  }
}

}  // namespace
}  // namespace base
