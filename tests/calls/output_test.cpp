// What list and report write: totals per currency, and the PBX's text (bytes of its code
// page) as the same UTF-8 in the table, CSV and JSON, the table aligned by display width.
#include <gtest/gtest.h>

#include <algorithm>

#include "calls/database.h"
#include "calls/encoding.h"
#include "calls/query.h"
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
