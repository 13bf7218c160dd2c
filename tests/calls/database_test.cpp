// The call database: schema and its version, import with copy counting, the worker that
// the collector feeds, and the queries' output.
#include "calls/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "calls/query.h"
#include "calls/writer.h"
#include "tests/common/temp_dir.h"

namespace calls {
namespace {

using test_support::Slurp;
using test_support::Spit;
using test_support::TempDir;
using namespace std::chrono_literals;

const std::string kA = "06/11/13 13:36     108 0003 <D>581234567<I>876543210  0'00 00:00'51 TR";
const std::string kB = "06/11/13 13:41     112 0002 0048225551234 00:05'03 EUR00000.45 1234 AN";
const std::string kC = "07/11/13 09:00     101 0001 0612 00:01'00 EUR00000.10";
const std::string kHeader = "Date     Time    Ext   CO   Dial Number   Ring Duration";
const std::string kRule = "-------------------------------------";

std::string Journal(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\r\n";
  return s;
}

std::int64_t Scalar(Database& db, const char* sql) {
  Statement s(db.handle(), sql);
  return s.Step() ? sqlite3_column_int64(s.get(), 0) : -1;
}

class DatabaseTest : public ::testing::Test {
 protected:
  std::string DbPath() const { return dir / "PBXCALLS.db"; }
  std::string JournalPath() const { return dir / "PBXSMDR.TXT"; }
  ImportCounts ImportJournal(const ImportOptions& o = {}) {
    Database db(DbPath(), Database::Mode::kWrite);
    return Import(db, JournalPath(), o);
  }
  std::int64_t Count(const char* sql) {
    Database db(DbPath(), Database::Mode::kRead);
    return Scalar(db, sql);
  }
  TempDir dir;
};

TEST_F(DatabaseTest, ImportCountsCopiesOfEachLine) {
  // Identical lines are separate calls; headers, rules and empty lines are no rows; a line
  // that is none of these is kept as an unparsed row.
  Spit(JournalPath(), Journal({kHeader, kRule, kA, kA, kB, "", "garbage", kA}));
  ImportCounts first = ImportJournal();
  EXPECT_EQ(first.lines, 8u);
  EXPECT_EQ(first.calls, 4u);
  EXPECT_EQ(first.unparsed, 1u);
  EXPECT_EQ(first.skipped, 3u);
  EXPECT_EQ(Count("SELECT count(*) FROM calls"), 4);
  EXPECT_EQ(Count("SELECT count(*) FROM unparsed WHERE line = CAST('garbage' AS BLOB)"), 1);

  // The same journal again adds nothing.
  ImportCounts second = ImportJournal();
  EXPECT_EQ(second.calls + second.unparsed, 0u);
  EXPECT_EQ(second.held, 5u);
  EXPECT_EQ(Count("SELECT count(*) FROM calls"), 4);

  // One more copy of a line already held, and a new line: only those two are added.
  Spit(JournalPath(), Journal({kHeader, kRule, kA, kA, kB, "", "garbage", kA, kB, kC}));
  ImportCounts third = ImportJournal();
  EXPECT_EQ(third.calls, 2u);
  Database db(DbPath(), Database::Mode::kRead);
  EXPECT_EQ(db.Copies(kA), 3u);
  EXPECT_EQ(db.Copies(kB), 2u);
  EXPECT_EQ(db.Copies(kC), 1u);
  EXPECT_EQ(db.Copies("garbage"), 1u);
}

TEST_F(DatabaseTest, LargeImportIntoAnEmptyDatabaseKeepsCountsAndIndexes) {
  // Big enough for the bulk path, which makes the indexes at the end.
  std::vector<std::string> lines;
  for (int i = 0; i < 80000; ++i) {
    std::string l = "06/11/13 13:36 " + std::to_string(100 + i % 900) + " 0003 0" +
                    std::to_string(1000000 + i) + " 00:00'09";
    l.resize(120, ' ');
    lines.push_back(l);
  }
  lines.push_back(lines[5]);  // a second copy
  Spit(JournalPath(), Journal(lines));
  ASSERT_GT(std::filesystem::file_size(JournalPath()), 8u << 20);
  EXPECT_EQ(ImportJournal().calls, lines.size());
  EXPECT_EQ(Count("SELECT count(*) FROM sqlite_master WHERE type = 'index'"), 4);
  Database db(DbPath(), Database::Mode::kWrite);
  EXPECT_EQ(db.Copies(lines[5]), 2u);
  ImportCounts again = Import(db, JournalPath(), {});
  EXPECT_EQ(again.calls, 0u);
  EXPECT_EQ(again.held, lines.size());
}

TEST_F(DatabaseTest, CancelledImportKeepsWhatWasCommittedAndGoesOnLater) {
  std::vector<std::string> lines;
  for (int i = 0; i < 50000; ++i) lines.push_back(kC + " " + std::to_string(i % 1000));
  Spit(JournalPath(), Journal(lines));
  ImportOptions o;
  int asked = 0;
  o.cancelled = [&asked] { return ++asked > 8; };  // after 8 x 4096 lines
  {
    Database db(DbPath(), Database::Mode::kWrite);
    EXPECT_THROW(Import(db, JournalPath(), o), ImportCancelled);
    EXPECT_EQ(Scalar(db, "SELECT count(*) FROM calls"), 20000);  // the first batch
  }
  ImportCounts rest = ImportJournal();
  EXPECT_EQ(rest.calls, 30000u);
  EXPECT_EQ(rest.held, 20000u);
}

TEST_F(DatabaseTest, ImportSkipsTheOpeningTextOnlyWhenTheJournalStartsWithIt) {
  const std::vector<std::string> preamble = {"Welcome", "", kA};
  ImportOptions o;
  o.preamble = preamble;
  Spit(JournalPath(), Journal({"Welcome", "", kA, kB}));
  EXPECT_EQ(ImportJournal(o).calls, 1u);  // kB only
  Spit(dir / "other.txt", Journal({"Welcome", "x", kA, kB}));
  Database db(DbPath(), Database::Mode::kWrite);
  ImportCounts c = Import(db, dir / "other.txt", o);
  EXPECT_EQ(c.calls, 1u);     // kA, now a line of the journal; kB is held
  EXPECT_EQ(c.unparsed, 2u);  // "Welcome", "x"
}

TEST_F(DatabaseTest, ImportWithALimitTakesWholeLinesBeforeIt) {
  const std::string bytes = Journal({kA, kB, kC});
  Spit(JournalPath(), bytes);
  ImportOptions o;
  o.limit = Journal({kA, kB}).size() + 5;  // into kC
  EXPECT_EQ(ImportJournal(o).calls, 2u);
  EXPECT_EQ(Count("SELECT count(*) FROM calls WHERE ext = '101'"), 0);
  // A journal without a line end at its end: the last line counts when read whole.
  Spit(JournalPath(), bytes + kC);
  EXPECT_EQ(ImportJournal().calls, 2u);
}

TEST_F(DatabaseTest, LinesKeepTheirBytes) {
  const std::string odd = std::string("06/11/13 13:36 108 0003 0612 00:00'09 \xe9\x01", 41);
  const std::string nul = std::string("abc\0def", 7);
  Database db(DbPath(), Database::Mode::kWrite);
  db.Add({{odd, "2024-01-01 10:00:00"}, {nul, ""}}, DateOrder::kDMY);
  EXPECT_EQ(db.Copies(odd), 1u);
  EXPECT_EQ(db.Copies(nul), 1u);
  EXPECT_EQ(db.Copies("abc"), 0u);
}

TEST_F(DatabaseTest, NewerSchemaIsRefusedAndLeftUntouched) {
  { Database db(DbPath(), Database::Mode::kWrite); }
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(DbPath().c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "PRAGMA journal_mode=DELETE; PRAGMA user_version = 9", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  const std::string before = Slurp(DbPath());
  EXPECT_THROW(Database(DbPath(), Database::Mode::kWrite), SchemaTooNewError);
  EXPECT_THROW(Database(DbPath(), Database::Mode::kRead), SchemaTooNewError);
  EXPECT_EQ(Slurp(DbPath()), before);
  EXPECT_FALSE(std::filesystem::exists(DbPath() + "-wal"));
}

TEST_F(DatabaseTest, OtherFilesAreNoCallDatabase) {
  EXPECT_THROW(Database(DbPath(), Database::Mode::kRead), NoDatabaseError);
  EXPECT_FALSE(std::filesystem::exists(DbPath()));
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(DbPath().c_str(), &raw), SQLITE_OK);
    sqlite3_exec(raw, "CREATE TABLE t(x)", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
  }
  EXPECT_THROW(Database(DbPath(), Database::Mode::kWrite), DatabaseError);
  Spit(dir / "text.db", "not a database at all, just text that is long enough to look odd");
  EXPECT_THROW(Database(dir / "text.db", Database::Mode::kWrite), DatabaseError);
}

TEST_F(DatabaseTest, WriterWaitsOutAnotherWriter) {
  Database other(DbPath(), Database::Mode::kWrite);
  other.Begin();  // holds the write lock, as an import's batch does
  Writer w({DbPath(), JournalPath(), DateOrder::kDMY, {}, 100});
  w.CatchUp(0);
  ASSERT_TRUE(w.Offer(kA, "2024-01-01 10:00:00"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(w.Stored(), 0u);
  other.Commit();
  w.Drain();
  EXPECT_EQ(w.Stored(), 1u);
  EXPECT_EQ(w.Error(), "");
  EXPECT_FALSE(w.Behind());
}

TEST_F(DatabaseTest, WriterCatchesUpFromTheJournalAfterAFailure) {
  // A directory where the database belongs: nothing can be stored.
  std::filesystem::create_directory(DbPath());
  Writer w({DbPath(), JournalPath(), DateOrder::kDMY, {}, 100});
  Spit(JournalPath(), Journal({kA, kB}));
  w.CatchUp(Journal({kA, kB}).size());
  w.Offer(kC, "");
  w.Drain();
  EXPECT_TRUE(w.Behind());
  EXPECT_NE(w.Error(), "");
  Spit(JournalPath(), Journal({kA, kB, kC, kA}));

  std::filesystem::remove(DbPath());
  w.CatchUp(Journal({kA, kB, kC, kA}).size());
  w.Drain();
  EXPECT_FALSE(w.Behind());
  EXPECT_EQ(w.Error(), "");
  Database db(DbPath(), Database::Mode::kRead);
  EXPECT_EQ(db.Copies(kA), 2u);
  EXPECT_EQ(db.Copies(kB), 1u);
  EXPECT_EQ(db.Copies(kC), 1u);
}

TEST_F(DatabaseTest, CatchUpImportsOnlyWhatWasJournaledWhenItWasAsked) {
  // The journal already holds kC, which is still on its way through the queue: the
  // catch-up must not import it as well.
  Writer w({DbPath(), JournalPath(), DateOrder::kDMY, {}, 100});
  Spit(JournalPath(), Journal({kA, kB, kC}));
  w.CatchUp(Journal({kA, kB}).size());
  w.Offer(kC, "2024-01-01 10:00:00");
  w.Drain();
  Database db(DbPath(), Database::Mode::kRead);
  EXPECT_EQ(db.Copies(kA), 1u);
  EXPECT_EQ(db.Copies(kC), 1u);
  EXPECT_EQ(Scalar(db, "SELECT count(*) FROM calls WHERE received IS NOT NULL"), 1);
}

TEST_F(DatabaseTest, WriterRefusesANewerDatabaseAndLeavesIt) {
  { Database db(DbPath(), Database::Mode::kWrite); }
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(DbPath().c_str(), &raw), SQLITE_OK);
    sqlite3_exec(raw, "PRAGMA journal_mode=DELETE; PRAGMA user_version = 5", nullptr, nullptr,
                 nullptr);
    sqlite3_close(raw);
  }
  const std::string before = Slurp(DbPath());
  Spit(JournalPath(), Journal({kA}));
  {
    Writer w({DbPath(), JournalPath(), DateOrder::kDMY, {}, 100});
    w.CatchUp(Journal({kA}).size());
    w.Offer(kB, "");
    w.Drain();
    EXPECT_TRUE(w.Behind());
    EXPECT_NE(w.Error().find("newer"), std::string::npos) << w.Error();
  }
  EXPECT_EQ(Slurp(DbPath()), before);
}

TEST_F(DatabaseTest, FullQueueIsCaughtUpFromTheJournal) {
  Writer w({DbPath(), JournalPath(), DateOrder::kDMY, {}, 3});
  w.CatchUp(0);
  w.Drain();
  Database other(DbPath(), Database::Mode::kWrite);
  other.Begin();  // the worker stalls on its next batch
  std::vector<std::string> lines;
  int refused = 0;
  for (int i = 0; i < 50; ++i) {
    lines.push_back("06/11/13 13:36 108 0003 0612 00:00'" + std::string(i < 10 ? "0" : "") +
                    std::to_string(i));
    Spit(JournalPath(), Journal(lines));
    if (!w.Offer(lines.back(), "")) ++refused;
  }
  EXPECT_GT(refused, 0);
  EXPECT_EQ(w.Overflows(), static_cast<std::uint64_t>(refused));
  EXPECT_TRUE(w.Behind());
  other.Commit();
  w.CatchUp(Slurp(JournalPath()).size());
  w.Drain();
  EXPECT_FALSE(w.Behind());
  EXPECT_EQ(Scalar(other, "SELECT count(*) FROM calls"), 50);
  EXPECT_EQ(Scalar(other, "SELECT count(DISTINCT line) FROM calls"), 50);
}

TEST_F(DatabaseTest, QueriesFilterAndFormat) {
  Spit(JournalPath(), Journal({kA, kB, kC, "06/11/13 23:59 108 0003 <I>0612,\"9\" 0'01 00:00'00 NA",
                               "06/11/13 13:47 108 123 00:00'37"}));
  ImportJournal();
  Database db(DbPath(), Database::Mode::kRead);
  auto run = [&](const Filter& f, Format format, std::optional<ReportKey> key = {}) {
    std::string path = dir / "out.txt";
    std::FILE* out = std::fopen(path.c_str(), "w");
    auto sink = MakeSink(format, out);
    if (key) {
      Report(db, f, *key, *sink);
    } else {
      List(db, f, *sink);
    }
    std::fclose(out);
    return Slurp(path);
  };
  Filter by_ext;
  by_ext.ext = "112";
  EXPECT_EQ(run(by_ext, Format::kCsv),
            "date,time,ext,co,direction,number,caller_id,ddi,ring_s,duration_s,cost,currency,"
            "account,condition,line,ext_name,department\r\n"
            "2013-11-06,13:41,112,0002,out,0048225551234,,,,303,0.45,EUR,1234,AN," +
                kB + ",,\r\n");

  Filter unanswered;
  unanswered.unanswered = true;
  EXPECT_EQ(run(unanswered, Format::kJson),
            "{\"date\":\"2013-11-06\",\"time\":\"23:59\",\"ext\":\"108\",\"co\":\"0003\","
            "\"direction\":\"in\",\"number\":\"0612,\\\"9\\\"\",\"caller_id\":\"0612,\\\"9\\\"\","
            "\"ddi\":\"\",\"ring_s\":1,\"duration_s\":0,\"cost\":null,\"currency\":\"\","
            "\"account\":\"\",\"condition\":\"NA\",\"line\":\"06/11/13 23:59 108 0003 "
            "<I>0612,\\\"9\\\" 0'01 00:00'00 NA\",\"ext_name\":\"\",\"department\":\"\"}\n");
  // CSV quotes a field with a comma or quote, doubling the quote.
  EXPECT_NE(run(unanswered, Format::kCsv).find(",\"0612,\"\"9\"\"\","), std::string::npos);

  Filter window;
  window.from = "2013-11-06 13:40";
  window.to = "2013-11-06";
  window.direction = Direction::kOut;
  const std::string csv = run(window, Format::kCsv);
  EXPECT_NE(csv.find(",112,"), std::string::npos) << csv;
  EXPECT_EQ(csv.find(",101,"), std::string::npos) << csv;  // the next day
  EXPECT_EQ(csv.find(",in,"), std::string::npos) << csv;

  Filter number;
  number.number = "0612";
  number.limit = 1;
  const std::string limited = run(number, Format::kCsv);
  EXPECT_EQ(std::count(limited.begin(), limited.end(), '\n'), 2) << limited;

  EXPECT_EQ(run({}, Format::kCsv, ReportKey::kDay),
            "day,count,answered,unanswered,duration_s,avg_duration_s,cost\r\n"
            "2013-11-06,4,3,1,391,130,0.45\r\n"
            "2013-11-07,1,1,0,60,60,0.10\r\n");
  EXPECT_EQ(run({}, Format::kTable, ReportKey::kExt),
            "ext  count  answered  unanswered  duration_s  avg_duration_s  cost\n"
            "101      1         1           0          60              60  0.10\n"
            "108      3         2           1          88              44      \n"
            "112      1         1           0         303             303  0.45\n");
}

TEST(Query, WhenAndJson) {
  EXPECT_EQ(NormalizeWhen("2013-11-06"), "2013-11-06");
  EXPECT_EQ(NormalizeWhen("2013-11-06T08:05"), "2013-11-06 08:05");
  EXPECT_FALSE(NormalizeWhen("2013-02-29"));
  EXPECT_FALSE(NormalizeWhen("2013-11-06 24:00"));
  EXPECT_FALSE(NormalizeWhen("06/11/13"));
  // Bytes that are not UTF-8 come out as their Latin-1 letters; control bytes escaped.
  EXPECT_EQ(JsonString(std::string("a\xe9\x01\xc3\xa9\\", 6)), "\"a\xc3\xa9\\u0001\xc3\xa9\\\\\"");
}

}  // namespace
}  // namespace calls
