// The extension directory (extensions.csv) and what the queries make of it.
#include "calls/directory.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>

#include "calls/query.h"
#include "tests/common/temp_dir.h"

namespace calls {
namespace {

using test_support::Slurp;
using test_support::Spit;
using test_support::TempDir;

TEST(Directory, ReadsRowsAndSkipsBadOnesByLineNumber) {
  TempDir dir;
  const std::string path = dir / kDirectoryName;
  Spit(path,
       "\xEF\xBB\xBF"
       "ext,name,department\r\n"                      // 1: header
       "101,Anna Kowalska,Sales\r\n"                  // 2
       "102,\"Smith, John\",\"R&D \"\"Lab\"\"\"\r\n"  // 3: quoted comma and quotes
       "103,Reception\r\n"                            // 4: no department
       "\r\n"                                         // 5: empty
       "abc,Nobody,Sales\r\n"                         // 6: not an extension
       "104,Too,Many,Fields\r\n"                      // 7
       "105,\"Broken\r\n"                             // 8: unclosed quote runs to the end
       "101,Again,Sales\r\n");                        // not reached as a row of its own
  const Directory d = Directory::Load(path);
  ASSERT_NE(d.Find("101"), nullptr);
  EXPECT_EQ(d.Find("101")->name, "Anna Kowalska");
  EXPECT_EQ(d.Find("101")->department, "Sales");
  ASSERT_NE(d.Find("102"), nullptr);
  EXPECT_EQ(d.Find("102")->name, "Smith, John");
  EXPECT_EQ(d.Find("102")->department, "R&D \"Lab\"");
  ASSERT_NE(d.Find("103"), nullptr);
  EXPECT_EQ(d.Find("103")->department, "");
  EXPECT_EQ(d.Find("104"), nullptr);
  EXPECT_EQ(d.Size(), 3u);
  ASSERT_EQ(d.Problems().size(), 3u);
  EXPECT_EQ(d.Problems()[0].rfind("extensions.csv line 6: ", 0), 0u) << d.Problems()[0];
  EXPECT_EQ(d.Problems()[1].rfind("extensions.csv line 7: ", 0), 0u) << d.Problems()[1];
  EXPECT_EQ(d.Problems()[2].rfind("extensions.csv line 8: a quote is not closed", 0), 0u)
      << d.Problems()[2];
}

TEST(Directory, DuplicatesAndBadTextAreSkippedAndAMissingFileIsEmpty) {
  TempDir dir;
  const std::string path = dir / kDirectoryName;
  EXPECT_EQ(Directory::Load(path).Size(), 0u);
  EXPECT_TRUE(Directory::Load(path).Problems().empty());
  Spit(path, "101,First,A\n101,Second,B\n102,Bad\xff\xfe,C\n103,Fine,C\n");
  const Directory d = Directory::Load(path);
  EXPECT_EQ(d.Find("101")->name, "First");
  EXPECT_EQ(d.Find("102"), nullptr);
  EXPECT_EQ(d.Find("103")->name, "Fine");
  ASSERT_EQ(d.Problems().size(), 2u);
  EXPECT_NE(d.Problems()[0].find("line 2: extension 101 is named twice"), std::string::npos);
  EXPECT_NE(d.Problems()[1].find("line 3: not UTF-8"), std::string::npos);
  EXPECT_EQ(Directory::PathBeside("/var/lib/dravik/PBXCALLS.db"), "/var/lib/dravik/extensions.csv");
  EXPECT_EQ(Directory::PathBeside("PBXCALLS.db"), "extensions.csv");
}

TEST(Directory, NamesTheListAndTotalsByDepartment) {
  TempDir dir;
  Database db(dir / kDatabaseName, Database::Mode::kWrite);
  db.Add({{"06/11/13 08:00 101 0001 0123 00:01'00 EUR00001.00", ""},
          {"06/11/13 08:01 102 0001 0124 00:02'00 EUR00002.00", ""},
          {"06/11/13 08:02 103 0001 <I>0125 0'05 00:00'00 NA", ""},
          {"06/11/13 08:03 104 0001 0126 00:04'00", ""}},
         DateOrder::kDMY);
  Spit(dir / kDirectoryName, "101,Anna,Sales\n102,Bob,Sales\n103,Cleo,Support\n");
  const Directory d = Directory::Load(dir / kDirectoryName);
  auto run = [&](std::optional<ReportKey> key, const Directory* names) {
    const std::string path = dir / "out.csv";
    std::FILE* out = std::fopen(path.c_str(), "w");
    auto sink = MakeSink(Format::kCsv, out);
    if (key) {
      Report(db, {}, *key, *sink, names);
    } else {
      List(db, {}, *sink, names);
    }
    std::fclose(out);
    return Slurp(path);
  };
  const std::string list = run(std::nullopt, &d);
  EXPECT_NE(list.find(",line,ext_name,department\r\n"), std::string::npos) << list;
  EXPECT_NE(list.find("EUR00001.00,Anna,Sales\r\n"), std::string::npos) << list;
  EXPECT_NE(list.find("00:04'00,,\r\n"), std::string::npos) << "an unnamed extension: " << list;
  EXPECT_EQ(run(ReportKey::kDepartment, &d),
            "department,count,answered,unanswered,duration_s,avg_duration_s,cost,currency\r\n"
            ",1,1,0,240,240,,\r\n"
            "Sales,2,2,0,180,90,3.00,EUR\r\n"
            "Support,1,0,1,0,0,,\r\n");
  // Without a directory every call is in the one unnamed department, a row per currency.
  EXPECT_EQ(run(ReportKey::kDepartment, nullptr),
            "department,count,answered,unanswered,duration_s,avg_duration_s,cost,currency\r\n"
            ",2,1,1,240,240,,\r\n"
            ",2,2,0,180,90,3.00,EUR\r\n");
}

// The directory is UTF-8 already: its names pass through every format as they are, while
// the PBX's text beside them is read in its code page.
TEST(Directory, NamesStayUtf8InEveryFormat) {
  TempDir dir;
  Database db(dir / kDatabaseName, Database::Mode::kWrite);
  db.Add({{"06/11/13 08:00 101 0001 <I>\x8aKODA 0'05 00:01'00", ""}}, DateOrder::kDMY);
  const std::string name =
      "\xc5\xbd"
      "ofie \xc4\x8c"
      "ern\xc3\xa1";  // Žofie Černá
  const std::string department =
      "\xc3\x9a\xc4\x8d"
      "t\xc3\xa1rna";  // Účtárna
  Spit(dir / kDirectoryName, "101," + name + "," + department + "\n");
  const Directory d = Directory::Load(dir / kDirectoryName);
  ASSERT_TRUE(d.Problems().empty());
  for (Format format : {Format::kCsv, Format::kJson, Format::kTable}) {
    for (bool report : {false, true}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(format)) + (report ? " report" : " list"));
      const std::string path = dir / "out.txt";
      std::FILE* out = std::fopen(path.c_str(), "w");
      auto sink = MakeSink(format, out, Encoding::kWindows1250);
      if (report) {
        Report(db, {}, ReportKey::kDepartment, *sink, &d);
      } else {
        List(db, {}, *sink, &d);
      }
      std::fclose(out);
      const std::string text = Slurp(path);
      EXPECT_NE(text.find(department), std::string::npos) << text;
      if (!report) {
        EXPECT_NE(text.find(name), std::string::npos) << text;
        EXPECT_NE(text.find("\xc5\xa0KODA"), std::string::npos) << "the PBX's text: " << text;
      }
    }
  }
}

TEST(Query, ReportsByHourAndWeekdayAndFiltersByCondition) {
  TempDir dir;
  Database db(dir / kDatabaseName, Database::Mode::kWrite);
  db.Add({{"04/11/13 08:10 101 0001 0123 00:01'00", ""},  // Monday
          {"04/11/13 09:10 101 0001 0123 00:01'00 TR", ""},
          {"10/11/13 08:59 101 0001 0123 00:01'00 TR", ""}},  // Sunday
         DateOrder::kDMY);
  auto run = [&](const Filter& f, ReportKey key) {
    const std::string path = dir / "out.csv";
    std::FILE* out = std::fopen(path.c_str(), "w");
    auto sink = MakeSink(Format::kCsv, out);
    Report(db, f, key, *sink);
    std::fclose(out);
    const std::string text = Slurp(path);
    return text.substr(text.find("\r\n") + 2);
  };
  EXPECT_EQ(run({}, ReportKey::kHour), "08,2,2,0,120,60,,\r\n09,1,1,0,60,60,,\r\n");
  EXPECT_EQ(run({}, ReportKey::kWeekday), "Mon,2,2,0,120,60,,\r\nSun,1,1,0,60,60,,\r\n");
  Filter tr;
  tr.condition = "TR";
  EXPECT_EQ(run(tr, ReportKey::kHour), "08,1,1,0,60,60,,\r\n09,1,1,0,60,60,,\r\n");
  EXPECT_EQ(ReportKeyFromText("department"), ReportKey::kDepartment);
  EXPECT_EQ(ReportKeyFromText("hour"), ReportKey::kHour);
  EXPECT_EQ(ReportKeyFromText("weekday"), ReportKey::kWeekday);
}

}  // namespace
}  // namespace calls

namespace calls {
namespace {

// The trigram index finds what a scan of every call finds, for parts long enough for it;
// a database without the index (an older writer's) gets it at the next open for writing.
std::int64_t Scalar(Database& db, const std::string& sql) {
  Statement s(db.handle(), sql);
  return s.Step() ? sqlite3_column_int64(s.get(), 0) : -1;
}

TEST(Query, NumberSearchByIndexFindsWhatAScanFinds) {
  TempDir dir;
  const std::string path = dir / kDatabaseName;
  {
    Database db(path, Database::Mode::kWrite);
    std::vector<ReceivedLine> lines;
    for (int i = 0; i < 300; ++i) {
      char line[128];
      if (i % 3 == 0) {
        std::snprintf(line, sizeof line,
                      "06/11/13 08:%02d 101 0001 <D>58%03d<I>6%07d 0'05 00:01'00", i % 60, i,
                      i * 7919 % 10000000);
      } else {
        std::snprintf(line, sizeof line, "06/11/13 08:%02d 102 0001 00%09d 00:01'00", i % 60,
                      i * 104729 % 1000000000);
      }
      lines.push_back({line, ""});
    }
    db.Add(lines, DateOrder::kDMY);
    EXPECT_TRUE(db.HasNumberIndex());
  }
  auto csv = [&](Database& db, const std::string& number) {
    const std::string out_path = dir / "out.csv";
    std::FILE* out = std::fopen(out_path.c_str(), "w");
    auto sink = MakeSink(Format::kCsv, out);
    Filter f;
    f.number = number;
    List(db, f, *sink);
    std::fclose(out);
    return Slurp(out_path);
  };
  const std::vector<std::string> parts = {"123",  "000",  "6000", "58012", "729",
                                          "9\"9", "0047", "12",   "7"};
  std::vector<std::string> indexed;
  {
    Database db(path, Database::Mode::kRead);
    ASSERT_TRUE(db.HasNumberIndex());
    for (const std::string& p : parts) indexed.push_back(csv(db, p));
  }
  {
    // The same database without the index: every search is a scan.
    Database db(path, Database::Mode::kWrite);
    db.Exec(
        "DROP TRIGGER calls_numbers_add; DROP TRIGGER calls_numbers_remove; "
        "DROP TRIGGER calls_numbers_change; DROP TABLE calls_numbers;");
    ASSERT_FALSE(db.HasNumberIndex());
    for (std::size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(csv(db, parts[i]), indexed[i]) << parts[i];
      if (parts[i] == "000") {  // the comparison must not be between empty results
        EXPECT_GT(std::count(indexed[i].begin(), indexed[i].end(), '\n'), 2) << parts[i];
      }
    }
    db.Add({{"07/11/13 09:00 101 0001 0099123 00:01'00", ""}}, DateOrder::kDMY);
  }
  Database db(path, Database::Mode::kWrite);
  EXPECT_TRUE(db.HasNumberIndex()) << "made again at the next open for writing";
  EXPECT_NE(csv(db, "99123").find("0099123"), std::string::npos)
      << "calls stored while it was missing are in it";
}

}  // namespace
}  // namespace calls

namespace calls {
namespace {

// A page of a list finds the same calls whichever way it is looked for: by the trigram
// index (rare parts) or by reading calls in order (common ones).
TEST(Query, NumberPagesAreTheSameByIndexOrInOrder) {
  TempDir dir;
  Database db(dir / kDatabaseName, Database::Mode::kWrite);
  std::vector<ReceivedLine> lines;
  for (int i = 0; i < 2000; ++i) {
    char line[128];
    // Every call's number holds "555"; one in a hundred holds "98765".
    std::snprintf(line, sizeof line, "%02d/11/13 %02d:%02d 101 0001 00555%05d 00:01'00",
                  1 + i / 1440, i / 60 % 24, i % 60, i % 100 == 0 ? 98765 : i);
    lines.push_back({line, ""});
  }
  db.Add(lines, DateOrder::kDMY);
  for (const std::string number : {"555", "98765", "0055"}) {
    std::string pages;
    for (std::int64_t offset : {0, 50, 1990}) {
      const std::string out_path = dir / "out.csv";
      std::FILE* out = std::fopen(out_path.c_str(), "w");
      auto sink = MakeSink(Format::kCsv, out);
      Filter f;
      f.number = number;
      f.newest_first = true;
      f.limit = 51;
      f.offset = offset;
      List(db, f, *sink);
      std::fclose(out);
      pages += Slurp(out_path);
    }
    // The same pages cut from the whole list, read without the index.
    Filter all;
    all.number = number;
    const std::string out_path = dir / "all.csv";
    std::FILE* out = std::fopen(out_path.c_str(), "w");
    auto sink = MakeSink(Format::kCsv, out);
    List(db, all, *sink);
    std::fclose(out);
    std::vector<std::string> rows;
    std::string text = Slurp(out_path), header = text.substr(0, text.find("\r\n") + 2);
    for (std::size_t p = header.size(); p < text.size();) {
      const std::size_t e = text.find("\r\n", p) + 2;
      rows.push_back(text.substr(p, e - p));
      p = e;
    }
    std::reverse(rows.begin(), rows.end());
    std::string expected;
    for (std::size_t offset : {0u, 50u, 1990u}) {
      expected += header;
      for (std::size_t i = offset; i < std::min(rows.size(), offset + 51); ++i) expected += rows[i];
    }
    EXPECT_EQ(pages, expected) << number;
    EXPECT_GT(rows.size(), 10u) << number;
  }
}

// The index holds what the calls hold through every change to them: when a database's
// index of an older form (with a copy of the texts) is made again in the present one, and
// when calls are changed (as a new parser's upgrade does) or removed. Caller ids with a
// name and the number, with no number, and calls without a caller id.
TEST(Query, NumberIndexFollowsEveryChangeOfTheCalls) {
  TempDir dir;
  const std::string path = dir / kDatabaseName;
  const std::vector<std::string> parts = {"555", "5551234",   "LEE",  "lee", "061",
                                          "612", "ANN LEE 5", "0700", "999"};
  // Row ids found by the index and by reading every call, for each part.
  auto compare = [&](Database& db, const std::string& when) {
    for (const std::string& p : parts) {
      SCOPED_TRACE(when + ": " + p);
      auto ids = [&](const std::string& sql, const std::string& value) {
        Statement s(db.handle(), sql);
        sqlite3_bind_text(s.get(), 1, value.data(), static_cast<int>(value.size()),
                          SQLITE_TRANSIENT);
        std::vector<std::int64_t> out;
        while (s.Step()) out.push_back(sqlite3_column_int64(s.get(), 0));
        return out;
      };
      const auto scanned =
          ids("SELECT id FROM calls WHERE instr(upper(number), upper(?1)) > 0 "
              "OR instr(upper(caller_id), upper(?1)) > 0 ORDER BY id",
              p);
      const auto indexed =
          ids("SELECT rowid FROM calls_numbers WHERE calls_numbers MATCH ?1 ORDER BY rowid",
              "\"" + p + "\"");
      EXPECT_EQ(indexed, scanned);
    }
  };
  {
    Database db(path, Database::Mode::kWrite);
    // The form an older program made: a copy of both columns, kept by triggers.
    db.Exec(
        "DROP TRIGGER calls_numbers_add; DROP TRIGGER calls_numbers_remove; "
        "DROP TRIGGER calls_numbers_change; DROP TABLE calls_numbers;"
        "CREATE VIRTUAL TABLE calls_numbers USING fts5(number, caller_id, content='calls', "
        "content_rowid='id', tokenize='trigram');"
        "CREATE TRIGGER calls_numbers_add AFTER INSERT ON calls BEGIN "
        "INSERT INTO calls_numbers(rowid, number, caller_id) "
        "VALUES (new.id, new.number, new.caller_id); END;");
    ASSERT_TRUE(db.HasNumberIndex());
    ASSERT_FALSE(db.HasCurrentNumberIndex());
    db.Add({{"06/11/13 10:00 101 0001 <I>ANN LEE 5551234 0'05 00:01'00 AN", ""},
            {"06/11/13 10:01 102 0001 <D>58012<I>0612345 0'05 00:01'00 AN", ""},
            {"06/11/13 10:02 103 0001 <I> 0'05 00:00'00 NA", ""},
            {"06/11/13 10:03 104 0001 0061255512 00:02'00", ""},
            {"06/11/13 10:04 105 0001 0700999 00:02'00", ""}},
           DateOrder::kDMY);
    ASSERT_EQ(Scalar(db, "SELECT count(*) FROM calls"), 5);
    ASSERT_EQ(Scalar(db,
                     "SELECT count(*) FROM calls WHERE caller_id = 'ANN LEE 5551234' AND "
                     "number = '5551234'"),
              1);
    compare(db, "older form");
  }
  Database db(path, Database::Mode::kWrite);
  EXPECT_TRUE(db.HasCurrentNumberIndex()) << "made again at the next open for writing";
  compare(db, "made again");
  db.Exec("UPDATE calls SET number = '0700111', caller_id = '' WHERE ext = '101'");
  db.Exec("UPDATE calls SET caller_id = 'LEE 999' WHERE ext = '104'");
  db.Exec("DELETE FROM calls WHERE ext = '102'");
  compare(db, "changed");
  db.Add({{"07/11/13 09:00 106 0001 <I>ANN LEE 5551234 0'05 00:01'00 AN", ""}}, DateOrder::kDMY);
  compare(db, "added");
}

}  // namespace
}  // namespace calls
