// The SMDR parser: the record lines of every layout the PBX models print (the corpus file
// tests/calls/data/records.tsv) and lines written by hand: the fields each record form
// yields, and the lines that are events, headers, rules, page breaks or nothing we can read.
#include "calls/parser.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace calls {
namespace {

// What a record must give; -1 for "no ring time" / "no cost".
struct CallCase {
  // Label shown by SCOPED_TRACE, so a failing row of the table below can be found.
  const char* name;
  DateOrder order;
  std::string line;
  const char* start;
  const char* ext;
  const char* co;
  Direction direction;
  // The number the call is reckoned by: for an incoming call it is the caller id after <I>, so a
  // record with only <D>100 gives an empty number and ddi "100".
  const char* number;
  const char* caller_id;
  const char* ddi;
  int ring_s;
  int duration_s;
  // Thousandths of the currency unit: "EUR00000.45" gives 450 and "USD12.5" gives 12500.
  long long cost_milli;
  const char* currency;
  const char* account;
  const char* condition;
  bool unanswered;
};

// Pads to the 120 columns of the Panasonic layout, as the PBX sends it.
std::string Wide(std::string s) {
  // resize pads with spaces and would also cut a longer line down to 120 characters.
  s.resize(120, ' ');
  return s;
}

// "\\xNN" in the corpus is the byte NN.
std::string Unescape(const std::string& s) {
  // Example: the six characters a\x8aB become the three bytes 'a', 0x8A, 'B'; a backslash without
  // three more characters after it is copied as it stands.
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
      out += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16));
      // Together with the loop's own ++i this skips all four characters of the escape.
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::map<std::string, std::string>> ReadCorpus() {
  // Binary mode, so no newline translation changes the record bytes before Unescape sees them.
  std::ifstream in(DRAVIK_SOURCE_DIR "/tests/calls/data/records.tsv", std::ios::binary);
  std::vector<std::map<std::string, std::string>> rows;
  std::vector<std::string> columns;
  std::string line;
  while (std::getline(in, line)) {
    // Lines starting with # are comments in the corpus; a record line can therefore never begin
    // with #.
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> cells;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, '\t')) cells.push_back(Unescape(cell));
    // getline on '\t' yields no cell for a trailing tab, so the empty last cell is added back;
    // without it a row ending in an empty column would be one cell short.
    if (line.back() == '\t') cells.emplace_back();
    // The first kept line is the header; its cells name the keys of every later row.
    if (columns.empty()) {
      columns = cells;
      continue;
    }
    // A row with the wrong cell count is reported but still kept, with only the columns it has; a
    // later r.at() on a missing column then throws.
    EXPECT_EQ(cells.size(), columns.size()) << line;
    std::map<std::string, std::string> row;
    for (std::size_t i = 0; i < columns.size() && i < cells.size(); ++i) row[columns[i]] = cells[i];
    rows.push_back(row);
  }
  return rows;
}

TEST(Parser, CorpusOfEveryLayout) {
  const auto rows = ReadCorpus();
  // A corpus file that fails to open yields no rows at all, so this bound stops the test from
  // passing on nothing.
  ASSERT_GT(rows.size(), 50u);
  std::map<std::string, int> calls_per_layout;
  for (const auto& r : rows) {
    const std::string& line = r.at("line");
    SCOPED_TRACE(r.at("layout") + ": [" + line + "]");
    // Dereferenced unchecked: every corpus row must carry an order text that DateOrderFromText
    // accepts.
    const DateOrder order = *DateOrderFromText(r.at("order"));
    const ParsedLine p = ParseLine(line, order);
    const std::string& kind = r.at("kind");
    const std::map<std::string, LineKind> kinds = {
        {"call", LineKind::kCall}, {"event", LineKind::kEvent}, {"header", LineKind::kHeader},
        {"rule", LineKind::kRule}, {"blank", LineKind::kBlank}, {"unparsed", LineKind::kUnparsed}};
    // kinds.at() throws on a kind text not in the map; ASSERT ends the test at the first row whose
    // kind differs, since later field checks would be meaningless.
    ASSERT_EQ(p.kind, kinds.at(kind));
    if (kind != "call") continue;
    ++calls_per_layout[r.at("layout")];
    const Call& c = p.call;
    EXPECT_EQ(c.Start(), r.at("start"));
    EXPECT_EQ(c.ext, r.at("ext"));
    EXPECT_EQ(c.co, r.at("co"));
    EXPECT_STREQ(DirectionText(c.direction), r.at("direction").c_str());
    EXPECT_EQ(c.number, r.at("number"));
    EXPECT_EQ(c.caller_id, r.at("caller_id"));
    EXPECT_EQ(c.ddi, r.at("ddi"));
    // ring_s is optional: an empty corpus cell means no ring time, while a present 0 is written
    // "0".
    EXPECT_EQ(c.ring_s ? std::to_string(*c.ring_s) : "", r.at("ring_s"));
    EXPECT_EQ(std::to_string(c.duration_s), r.at("duration_s"));
    // cost_milli follows the same rule, compared as thousandths, e.g. 450 for 0.45.
    EXPECT_EQ(c.cost_milli ? std::to_string(*c.cost_milli) : "", r.at("cost"));
    EXPECT_EQ(c.currency, r.at("currency"));
    EXPECT_EQ(c.account, r.at("account"));
    EXPECT_EQ(c.condition, r.at("condition"));
    EXPECT_EQ(c.unanswered ? "1" : "0", r.at("unanswered"));
  }
  // operator[] gives 0 for a layout with no call rows, so a layout missing from the corpus fails
  // here rather than being skipped.
  for (const char* layout : {"A", "B", "C", "TD", "TA", "pbxsim"}) {
    EXPECT_GE(calls_per_layout[layout], 3) << layout;
  }
}

TEST(Parser, EventsKeepTheirText) {
  // An event still fills ext and the start: 3:35PM becomes 15:35 and the month-first date 01/02/02
  // becomes 2002-01-02.
  const ParsedLine login = ParseLine("01/02/02  3:35PM  1234    LOG OUT", DateOrder::kMDY);
  ASSERT_EQ(login.kind, LineKind::kEvent);
  EXPECT_EQ(login.event, "LOG OUT");
  EXPECT_EQ(login.call.ext, "1234");
  EXPECT_EQ(login.call.Start(), "2002-01-02 15:35");
  // A ring record: the answer or no-answer record that follows is the call.
  const ParsedLine ring =
      ParseLine("06/24/96 10:03AM   103 03 <I> 1234567890 MARY WARD                            RC ",
                DateOrder::kMDY);
  ASSERT_EQ(ring.kind, LineKind::kEvent);
  // The event text is the caller part with its padding trimmed, while the trailing RC goes to the
  // condition instead.
  EXPECT_EQ(ring.event, "<I> 1234567890 MARY WARD");
  EXPECT_EQ(ring.call.condition, "RC");
  // A name ending in two capitals, one space from it, is not a condition code.
  EXPECT_EQ(ParseLine("06/24/96 10:03AM   103 03 <I> 1234567890 MARY JO", DateOrder::kMDY).kind,
            LineKind::kUnparsed);
}

// Two-digit years 70 to 99 map to 19xx and 00 to 69 to 20xx, so 69 gives 2069 and 70 gives 1970.
TEST(Parser, TwoDigitYearsPivotAt70) {
  const struct {
    const char* date;
    int year;
  } cases[] = {{"01/01/69", 2069}, {"01/01/70", 1970}, {"31/12/99", 1999}, {"01/01/00", 2000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date);
    const ParsedLine p =
        ParseLine(std::string(c.date) + " 10:00 108 0003 0612345 00:00'09", DateOrder::kDMY);
    ASSERT_EQ(p.kind, LineKind::kCall);
    EXPECT_EQ(p.call.year, c.year);
  }
}

TEST(Parser, AConditionCodeIsNeverACost) {
  // D0 after the duration once read as a cost of 0 in currency "D".
  const ParsedLine p = ParseLine("06/11/13 13:41 112 0002 0612 00:05'03 D0", DateOrder::kDMY);
  ASSERT_EQ(p.kind, LineKind::kCall);
  // The cost stays absent and the currency empty; D0 goes to the condition field only.
  EXPECT_FALSE(p.call.cost_milli);
  EXPECT_EQ(p.call.currency, "");
  EXPECT_EQ(p.call.condition, "D0");
}

TEST(Parser, RecordsGiveTheirFields) {
  // Short aliases keep each row of the case table on as few lines as possible.
  const auto kIn = Direction::kIn;
  const auto kOut = Direction::kOut;
  const auto kInt = Direction::kInternal;
  const auto DMY = DateOrder::kDMY;
  // Durations are h:mm'ss in seconds, so 00:05'03 is 303; ring times are m'ss, so 0'07 is 7. These
  // cases also show NA makes a call unanswered only when it is incoming: the CO-line-alone record
  // with NA is outgoing and stays answered.
  const CallCase cases[] = {
      {"DDI and caller id, 120 columns", DMY,
       Wide("06/11/13 13:36     108 0003 <D>581234567<I>876543210                           0'00 "
            "00:00'51 EUR00000.00            TR"),
       "2013-11-06 13:36", "108", "0003", kIn, "876543210", "876543210", "581234567", 0, 51, 0,
       "EUR", "", "TR", false},
      {"caller id first, then DDI", DMY,
       "06/11/13 13:36 108 0003 <I>876543210<D>5812 0'07 00:01'00 AN", "2013-11-06 13:36", "108",
       "0003", kIn, "876543210", "876543210", "5812", 7, 60, -1, "", "", "AN", false},
      {"dialled out, cost and account code", DMY,
       Wide("06/11/13 13:41     112 0002 0048225551234                                      0'00 "
            "00:05'03 EUR00000.45 1234       AN"),
       "2013-11-06 13:41", "112", "0002", kOut, "0048225551234", "", "", 0, 303, 450, "EUR", "1234",
       "AN", false},
      {"12-hour time, month first", DateOrder::kMDY,
       "11/06/13 01:36PM  108 0003 0048225551234      00:05'03 EUR00000.45", "2013-11-06 13:36",
       "108", "0003", kOut, "0048225551234", "", "", -1, 303, 450, "EUR", "", "", false},
      {"12-hour time with a separate AM: midnight", DMY,
       "06/11/13 12:05 AM 108 0003 0612345 00:00'09", "2013-11-06 00:05", "108", "0003", kOut,
       "0612345", "", "", -1, 9, -1, "", "", "", false},
      {"12:00PM is noon", DMY, "06/11/13 12:00PM 108 0003 0612345 00:00'09", "2013-11-06 12:00",
       "108", "0003", kOut, "0612345", "", "", -1, 9, -1, "", "", "", false},
      {"24-hour midnight", DMY, "07/11/13 00:00  101 01 <I>612345678 0'05 00:02'14",
       "2013-11-07 00:00", "101", "01", kIn, "612345678", "612345678", "", 5, 134, -1, "", "", "",
       false},
      {"shifted columns of an 80-column layout, no cost", DMY,
       "06/11/13 08:00   1017 012 0053007042                 00:29'16 987654    TR",
       "2013-11-06 08:00", "1017", "012", kOut, "0053007042", "", "", -1, 1756, -1, "", "987654",
       "TR", false},
      {"internal: another extension, no CO line", DMY,
       Wide("06/11/13 13:47     108      123                                                0'00 "
            "00:00'37"),
       "2013-11-06 13:47", "108", "", kInt, "123", "", "", 0, 37, -1, "", "", "", false},
      {"a longer number without a CO line is dialled out", DMY,
       "06/11/13 13:47 108 61234567 00:00'37", "2013-11-06 13:47", "108", "", kOut, "61234567", "",
       "", -1, 37, -1, "", "", "", false},
      {"not answered: NA", DMY,
       Wide("06/11/13 13:44     105 0004 <I>221234567                                       0'12 "
            "00:00'00                        NA"),
       "2013-11-06 13:44", "105", "0004", kIn, "221234567", "221234567", "", 12, 0, -1, "", "",
       "NA", true},
      {"not answered: zero duration without a code", DMY,
       "06/11/13 13:44 105 0004 <D>100 0'20 00:00'00", "2013-11-06 13:44", "105", "0004", kIn, "",
       "", "100", 20, 0, -1, "", "", "", true},
      {"NA wins over a duration", DMY, "06/11/13 13:44 105 0004 <I>22 0'20 00:00'03 NA",
       "2013-11-06 13:44", "105", "0004", kIn, "22", "22", "", 20, 3, -1, "", "", "NA", true},
      {"an outgoing call of zero duration is not 'unanswered'", DMY,
       "06/11/13 13:44 105 0004 0221 00:00'00", "2013-11-06 13:44", "105", "0004", kOut, "0221", "",
       "", -1, 0, -1, "", "", "", false},
      {"empty number field: CO line alone", DMY, "06/11/13 13:44 105 0004 0'20 00:00'00 NA",
       "2013-11-06 13:44", "105", "0004", kOut, "", "", "", 20, 0, -1, "", "", "NA", false},
      {"a number that fills its field runs into the ring time", DMY,
       "06/11/13 13:52 103 0003 <D>58123456789012345678901234567890<I>1234567890120'03 "
       "00:11'26 EUR00001.20 TR",
       "2013-11-06 13:52", "103", "0003", kIn, "123456789012", "123456789012",
       "58123456789012345678901234567890", 3, 686, 1200, "EUR", "", "TR", false},
      {"year boundary, last minute", DMY, "31/12/13 23:59 108 0003 0612345 00:00'09",
       "2013-12-31 23:59", "108", "0003", kOut, "0612345", "", "", -1, 9, -1, "", "", "", false},
      {"year boundary, first minute, four-digit year first", DateOrder::kYMD,
       "2014/01/01 00:00 108 0003 0612345 00:00'09", "2014-01-01 00:00", "108", "0003", kOut,
       "0612345", "", "", -1, 9, -1, "", "", "", false},
      {"leap day", DMY, "29.02.16 10:00 108 0003 0612345 01:00'00 USD12.5", "2016-02-29 10:00",
       "108", "0003", kOut, "0612345", "", "", -1, 3600, 12500, "USD", "", "", false},
      {"cost without currency, three decimals", DMY,
       "06/11/13 13:41 112 0002 0048225551234 00:05'03 0.125 FW", "2013-11-06 13:41", "112", "0002",
       kOut, "0048225551234", "", "", -1, 303, 125, "", "", "FW", false},
  };
  for (const CallCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedLine p = ParseLine(c.line, c.order);
    ASSERT_EQ(p.kind, LineKind::kCall);
    const Call& call = p.call;
    EXPECT_EQ(call.Start(), c.start);
    EXPECT_EQ(call.ext, c.ext);
    EXPECT_EQ(call.co, c.co);
    EXPECT_EQ(call.direction, c.direction);
    EXPECT_EQ(call.number, c.number);
    EXPECT_EQ(call.caller_id, c.caller_id);
    EXPECT_EQ(call.ddi, c.ddi);
    // value_or(-1) maps an absent ring time or cost onto the table's -1 convention.
    EXPECT_EQ(call.ring_s.value_or(-1), c.ring_s);
    EXPECT_EQ(call.duration_s, c.duration_s);
    EXPECT_EQ(call.cost_milli.value_or(-1), c.cost_milli);
    EXPECT_EQ(call.currency, c.currency);
    EXPECT_EQ(call.account, c.account);
    EXPECT_EQ(call.condition, c.condition);
    EXPECT_EQ(call.unanswered, c.unanswered);
  }
}

TEST(Parser, OtherLinesAreRecognisedOrKeptUnparsed) {
  const struct {
    std::string line;
    LineKind kind;
  } cases[] = {
      {Wide("Date     Time    Ext   CO   Dial Number                                        Ring "
            "Duration Cost        Acc code   CD"),
       LineKind::kHeader},
      {"  Date    Time   Ext  CO  Dial Number   Ring Duration  Acc code  CD", LineKind::kHeader},
      {std::string(120, '-'), LineKind::kRule},
      {"=========  ======", LineKind::kRule},
      {"", LineKind::kBlank},
      {"   \f  ", LineKind::kBlank},
      {"Dravik - SMDR call record collector for Panasonic PBX", LineKind::kUnparsed},
      {"31/02/13 13:36 108 0003 0612345 00:00'09", LineKind::kUnparsed},  // no such day
      {"06/11/13 24:00 108 0003 0612345 00:00'09", LineKind::kUnparsed},  // no such hour
      {"06/11/13 13:60 108 0003 0612345 00:00'09", LineKind::kUnparsed},  // no such minute
      {"06/11/13 13:00PM 108 0003 0612345 00:00'09", LineKind::kUnparsed},
      {"06/11/13 13:36 108 0003 0612345 00:00'60", LineKind::kUnparsed},
      {"06/11/13 13:36 108 0003 0612345 0'99 00:00'09", LineKind::kUnparsed},
      {"06/11/13 13:36 108 0003 0612345", LineKind::kUnparsed},            // no duration
      {"06/11/13 13:36 108 0003 061 2345 00:00'09", LineKind::kUnparsed},  // one word too many
      {"06/11/13 13:36 108 0003 <X>0612345 00:00'09", LineKind::kUnparsed},
      {"06/11/13 13:36 108 0003 <I>06<I 00:00'09", LineKind::kUnparsed},
      {"06/11/13 13:36 108 0003 <I>0612345 00:00'09 EUR1.00 12 34 AN", LineKind::kUnparsed},
      {"06/11/13 13:36 1O8 0003 0612345 00:00'09", LineKind::kUnparsed},  // letter O
      {"06/11/1 13:36 108 0003 0612345 00:00'09", LineKind::kUnparsed},
      {"15.02.1270 13:36 108 0003 0612345 00:00'09", LineKind::kUnparsed},
      {std::string("06/11/13 13:36 108 0003 06\0 00:00'09", 37), LineKind::kUnparsed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Every case here is read as day-month-year.
    EXPECT_EQ(ParseLine(c.line, DateOrder::kDMY).kind, c.kind);
  }
}

TEST(Parser, DateOrderDecidesTheDate) {
  // 03/04/05 gives three different dates depending on the order: 3 April 2005, 4 March 2005, or 5
  // April 2003.
  const std::string line = "03/04/05 10:00 108 0003 0612345 00:00'09";
  EXPECT_EQ(ParseLine(line, DateOrder::kDMY).call.Date(), "2005-04-03");
  EXPECT_EQ(ParseLine(line, DateOrder::kMDY).call.Date(), "2005-03-04");
  EXPECT_EQ(ParseLine(line, DateOrder::kYMD).call.Date(), "2003-04-05");
  // The lowercase text "mdy" is accepted, while an incomplete order such as "DM" gives an empty
  // optional.
  EXPECT_EQ(DateOrderFromText("mdy"), DateOrder::kMDY);
  EXPECT_FALSE(DateOrderFromText("DM"));
}

// CostText writes thousandths with at least two decimals and a third only when it is non-zero:
// 17560 gives 17.56, 125 gives 0.125, and -1500 gives -1.50.
TEST(Parser, CostText) {
  EXPECT_EQ(CostText(0), "0.00");
  EXPECT_EQ(CostText(17560), "17.56");
  EXPECT_EQ(CostText(125), "0.125");
  EXPECT_EQ(CostText(-1500), "-1.50");
}

}  // namespace
}  // namespace calls
