// What list and report write: totals per currency, and the PBX's text (bytes of its code
// page) as the same UTF-8 in the table, CSV and JSON, the table aligned by display width.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>

#include "calls/database.h"
#include "calls/encoding.h"
#include "calls/import.h"
#include "calls/query.h"
#include "calls/text_stream.h"
#include "tests/common/temp_dir.h"

namespace calls {
namespace {

using test_support::Slurp;
using test_support::Spit;
using test_support::TempDir;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t e = text.find('\n', pos);
    out.push_back(text.substr(pos, e - pos));
    pos = e + 1;
  }
  return out;
}

class Output : public ::testing::Test {
 protected:
  void Load(const std::vector<std::string>& lines) {
    std::string journal;
    for (const auto& l : lines) journal += l + "\r\n";
    Spit(dir / "PBXSMDR.TXT", journal);
    Database db(dir / "PBXCALLS.db", Database::Mode::kWrite);
    Import(db, dir / "PBXSMDR.TXT", {});
  }
  std::string Run(Format format, std::optional<ReportKey> key = {},
                  Encoding encoding = Encoding::kWindows1250) {
    Database db(dir / "PBXCALLS.db", Database::Mode::kRead);
    const std::string path = dir / "out.txt";
    std::FILE* out = std::fopen(path.c_str(), "w");
    auto sink = MakeSink(format, out, encoding);
    if (key) {
      Report(db, {}, *key, *sink);
    } else {
      List(db, {}, *sink);
    }
    std::fclose(out);
    return Slurp(path);
  }
  TempDir dir;
};

TEST_F(Output, ReportSumsEachCurrencyApart) {
  Load({"06/11/13 10:00 101 0001 0612 00:01'00 EUR00001.50",
        "06/11/13 11:00 101 0001 0613 00:02'00 00002.25USD",
        "06/11/13 12:00 101 0001 0614 00:03'00 EUR00000.50",
        "07/11/13 09:00 102 0001 0615 00:01'00 00560.00EU"});
  EXPECT_EQ(Run(Format::kCsv, ReportKey::kExt),
            "ext,count,answered,unanswered,duration_s,avg_duration_s,cost,currency\r\n"
            "101,2,2,0,240,120,2.00,EUR\r\n"
            "101,1,1,0,120,120,2.25,USD\r\n"
            "102,1,1,0,60,60,560.00,EU\r\n");
  EXPECT_EQ(Run(Format::kCsv, ReportKey::kDay),
            "day,count,answered,unanswered,duration_s,avg_duration_s,cost,currency\r\n"
            "2013-11-06,2,2,0,240,120,2.00,EUR\r\n"
            "2013-11-06,1,1,0,120,120,2.25,USD\r\n"
            "2013-11-07,1,1,0,60,60,560.00,EU\r\n");
}

// Reports totalled in one pass over the calls give what SQL's GROUP BY gives, in its
// order: extensions and lines of different lengths (shorter first), several currencies,
// calls without a cost, unanswered calls, and the filters that change which index is read.
TEST_F(Output, ReportsTotalAsTheirGroupByWould) {
  Load({"06/11/13 10:00 101 0001 0612 00:01'00 EUR00001.50",
        "06/11/13 10:05 D101 01 <I>5551234 0'03 00:00'40 AN",
        "06/11/13 10:07 101B 0012 0613 00:02'00 00002.25USD",
        "06/11/13 11:00 *123 0001 0614 00:03'00 EUR00000.50",
        "06/11/13 11:30 99 0001 <I>5551234 0'09 00:00'00 NA",
        "07/11/13 09:00 102 0001 0615 00:01'00 00560.00EU",
        "07/11/13 09:01 1001 0001 0616 00:01'10 EUR00001.00",
        "07/11/13 23:59 101 0003 <I>0616 0'02 00:00'00 NA",
        "08/11/13 00:10 99 0012 0617 00:04'00 00001.25USD",
        "08/11/13 09:30 1001 0001 0618 00:00'50"});
  Database db(dir / "PBXCALLS.db", Database::Mode::kRead);
  struct Case {
    const char* name;
    Filter filter;
    const char* where;
  };
  std::vector<Case> cases = {{"all", {}, ""}};
  Filter f;
  f.ext = "101";
  cases.push_back({"ext", f, " WHERE ext = '101'"});
  f = {};
  f.from = "2013-11-06 11:00";
  f.to = "2013-11-07";
  cases.push_back({"time", f, " WHERE start >= '2013-11-06 11:00' AND start < '2013-11-07~'"});
  f = {};
  f.number = "5551234";
  cases.push_back({"number", f, " WHERE instr(number, '5551234') > 0"});
  f = {};
  f.unanswered = true;
  cases.push_back({"unanswered", f, " WHERE unanswered = 1"});
  f = {};
  f.limit = 3;
  cases.push_back({"limit", f, ""});
  const struct {
    ReportKey key;
    const char* name;
    const char* expr;
    bool by_length;
  } keys[] = {{ReportKey::kExt, "ext", "ext", true},
              {ReportKey::kCo, "co", "co", true},
              {ReportKey::kHour, "hour", "substr(start, 12, 2)", false}};
  for (const Case& c : cases) {
    for (const auto& k : keys) {
      SCOPED_TRACE(std::string(c.name) + " by " + k.name);
      const std::string order = k.by_length ? std::string("length(k), k") : "k";
      Statement s(
          db.handle(),
          std::string("SELECT ") + k.expr +
              " AS k, currency, count(*), sum(unanswered), sum(duration_s), "
              "sum(cost_milli) FROM calls" +
              c.where + " GROUP BY k, currency ORDER BY " + order + ", currency" +
              (c.filter.limit ? " LIMIT " + std::to_string(*c.filter.limit) : std::string()));
      std::string expected =
          std::string(k.name) +
          ",count,answered,unanswered,duration_s,avg_duration_s,cost,currency\r\n";
      int groups = 0;
      while (s.Step()) {
        auto num = [&](int col) { return sqlite3_column_int64(s.get(), col); };
        auto text = [&](int col) {
          const auto* t = sqlite3_column_text(s.get(), col);
          return std::string(t ? reinterpret_cast<const char*>(t) : "");
        };
        const std::int64_t answered = num(2) - num(3);
        const std::int64_t avg = answered > 0 ? (num(4) + answered / 2) / answered : 0;
        const bool costed = sqlite3_column_type(s.get(), 5) != SQLITE_NULL;
        expected += text(0) + "," + std::to_string(num(2)) + "," + std::to_string(answered) + "," +
                    std::to_string(num(3)) + "," + std::to_string(num(4)) + "," +
                    std::to_string(avg) + "," + (costed ? CostText(num(5)) : "") + "," + text(1) +
                    "\r\n";
        ++groups;
      }
      EXPECT_GE(groups, c.filter.limit ? 3 : 2);
      const std::string path = dir / "report.csv";
      std::FILE* out = std::fopen(path.c_str(), "w");
      Report(db, c.filter, k.key, *MakeSink(Format::kCsv, out));
      std::fclose(out);
      EXPECT_EQ(Slurp(path), expected);
    }
  }
}

TEST_F(Output, CodePageTextIsTheSameUtf8InEveryFormat) {
  // "<I>ŠKODA AUTO ..." as a Windows-1250 PBX sends it, beside a name of as many letters.
  Load({"14/03/24 09:18 101 02 <I>\x8aKODA AUTO 326811111 0'03 00:00'45 AN",
        "14/03/24 09:19 101 02 <I>SKODA AUTO 326811112 0'03 00:00'45 AN"});
  const std::string name = "\xc5\xa0KODA AUTO 326811111";  // Š in UTF-8
  const std::string csv = Run(Format::kCsv);
  const std::string json = Run(Format::kJson);
  const std::string table = Run(Format::kTable);
  EXPECT_NE(csv.find("," + name + ","), std::string::npos) << csv;
  EXPECT_NE(json.find("\"caller_id\":\"" + name + "\""), std::string::npos) << json;
  EXPECT_NE(table.find("  " + name + "  "), std::string::npos) << table;
  EXPECT_EQ(csv.find('\x8a'), std::string::npos);
  EXPECT_EQ(json.find("\xc2\x8a"), std::string::npos);  // not read as Latin-1

  // Every row's last column (the line) starts where its header does, counted in columns.
  const auto lines = Lines(table);
  ASSERT_EQ(lines.size(), 3u);
  const std::size_t header = lines[0].find("line");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t at = lines[i].find("14/03/24");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(DisplayWidth(lines[i].substr(0, at)), header) << lines[i];
  }

  // Another code page reads the same byte as its own letter.
  EXPECT_NE(Run(Format::kCsv, {}, Encoding::kWindows1252).find("\xc5\xa0KODA"), std::string::npos);
  EXPECT_NE(Run(Format::kCsv, {}, Encoding::kUtf8).find("\xef\xbf\xbdKODA"), std::string::npos);
}

// What a spreadsheet would run as a formula reaches it as text; control bytes never reach
// it; the line as received and the numbers stay as they are.
TEST(CsvOutput, CellsASpreadsheetWouldRunAreText) {
  const struct {
    const char* text;
    const char* csv;  // the caller_id cell as written
  } cases[] = {
      {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
      {"+420 123", "'+420 123"},
      {"-2+3", "'-2+3"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tTAB", "'\tTAB"},
      {"\r=1", "\"'\r=1\""},
      {"a=1", "a=1"},
      {"\x01=2", "'=2"},  // a control byte dropped first, then the formula seen
      {"ok\x02\x1b[31m", "ok[31m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir dir;
    const std::string path = dir / "out.csv";
    std::FILE* out = std::fopen(path.c_str(), "w");
    auto sink = MakeSink(Format::kCsv, out);
    sink->Begin({{"caller_id"}, {"line"}, {"cost", true}});
    sink->Row({{c.text}, {c.text}, {"-1.50"}});
    sink->End();
    std::fclose(out);
    const std::string text = Slurp(path);
    const std::string header = "caller_id,line,cost\r\n";
    ASSERT_EQ(text.substr(0, header.size()), header);
    const std::string row = text.substr(header.size());
    EXPECT_EQ(row.substr(0, std::strlen(c.csv) + 1), std::string(c.csv) + ",") << row;
    // The line keeps a leading =, + ... (it is the record as received), not control bytes.
    const std::string line = row.substr(std::strlen(c.csv) + 1);
    EXPECT_EQ(line.find('\''), std::string(c.text).find('\''));
    EXPECT_TRUE(line.ends_with(",-1.50\r\n")) << line;
  }
  // A NUL inside a cell is dropped, not written.
  TempDir dir;
  const std::string path = dir / "out.csv";
  std::FILE* out = std::fopen(path.c_str(), "w");
  auto sink = MakeSink(Format::kCsv, out);
  sink->Begin({{"account"}});
  sink->Row(
      {{std::string("12\0"
                    "34",
                    5)}});
  sink->End();
  std::fclose(out);
  EXPECT_EQ(Slurp(path), "account\r\n1234\r\n");
}

// A result pulled piece by piece is the text the file sinks write, cut at rows into pieces
// of about the size asked, whatever the number of rows.
TEST_F(Output, StreamedTextIsTheFilesTextInPieces) {
  std::vector<std::string> lines;
  for (int i = 0; i < 3000; ++i) {
    char line[96];
    std::snprintf(line, sizeof line, "06/11/13 %02d:%02d 1%02d 0001 0%07d 00:01'00 EUR00001.50",
                  i / 60 % 24, i % 60, i % 50, 5500000 + i);
    lines.push_back(line);
  }
  Load(lines);
  Database db(dir / "PBXCALLS.db", Database::Mode::kRead);
  SqliteSource source(db);
  const struct {
    std::optional<ReportKey> key;
    TextFormat format;
    std::optional<Format> file;  // the file sink that writes the same
  } cases[] = {{std::nullopt, TextFormat::kCsv, Format::kCsv},
               {ReportKey::kNumber, TextFormat::kCsv, Format::kCsv},
               {ReportKey::kNumber, TextFormat::kJsonLines, Format::kJson},
               {ReportKey::kDay, TextFormat::kJsonDocument, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.format));
    auto open = [&]() -> std::unique_ptr<RowCursor> {
      if (c.key) return OpenReport(source, {}, *c.key);
      return OpenList(source, {});
    };
    TextStream stream(open(), c.format, Encoding::kWindows1250);
    std::string text, chunk;
    int pieces = 0;
    while (stream.Next(chunk, 16 * 1024)) {
      ++pieces;
      EXPECT_LT(chunk.size(), 16u * 1024 + 1024) << "a piece is about the size asked";
      text += chunk;
    }
    EXPECT_FALSE(stream.Next(chunk));
    if (c.file) {
      EXPECT_GT(pieces, 5);
      const std::string path = dir / "out.txt";
      std::FILE* out = std::fopen(path.c_str(), "w");
      auto sink = MakeSink(*c.file, out);
      Drain(*open(), *sink);
      std::fclose(out);
      EXPECT_TRUE(text == Slurp(path));
    } else {
      EXPECT_TRUE(text.starts_with("{\"columns\":[\"day\",\"count\",\"")) << text;
      EXPECT_NE(text.find("],\"rows\":[[\"2013-11-06\",\"3000\""), std::string::npos) << text;
      EXPECT_TRUE(text.ends_with("]]}")) << text;
    }
  }
}

TEST(Encoding, BytesAndWidths) {
  const struct {
    Encoding encoding;
    const char* utf8;
  } cases[] = {
      {Encoding::kWindows1250, "\xc4\x85"},                                      // ą
      {Encoding::kWindows1252, "\xc2\xb9"},                                      // ¹
      {Encoding::kIso8859_1, "\xc2\xb9"},   {Encoding::kIso8859_2, "\xc5\xa1"},  // š
      {Encoding::kUtf8, "\xef\xbf\xbd"},  // not UTF-8: the replacement character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToUtf8("a\xb9z", c.encoding), std::string("a") + c.utf8 + "z");
  }
  EXPECT_EQ(ToUtf8("\x81", Encoding::kWindows1252), "\xef\xbf\xbd");  // undefined there
  EXPECT_EQ(ToUtf8("\xc5\xa1", Encoding::kUtf8), "\xc5\xa1");
  EXPECT_EQ(EncodingFromText("Windows-1250"), Encoding::kWindows1250);
  EXPECT_FALSE(EncodingFromText("cp1250"));
  EXPECT_EQ(DisplayWidth("\xc5\xa0KODA"), 5u);
  EXPECT_EQ(DisplayWidth("\xe4\xb8\xad"), 2u);  // a CJK character
  EXPECT_EQ(DisplayWidth("e\xcc\x81"), 1u);     // e and a combining acute
}

}  // namespace
}  // namespace calls
