// The call database: schema and its version, import with copy counting, the worker that
// the collector feeds, and the queries' output.
#include "calls/database.h"
#include "calls/import.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "calls/query.h"
#include "calls/writer.h"
#include "tests/common/other_user.h"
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

// Polls `done` for up to 20 s.
bool WaitFor(const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
    if (done()) return true;
  }
  return done();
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
  // The bulk path ran: while the rows went in, no index was there to keep up to date.
  std::int64_t indexes_meanwhile = -1;
  ImportOptions o;
  o.check = [&] {
    if (indexes_meanwhile < 0) {
      indexes_meanwhile = Count(
          "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND "
          "tbl_name IN ('calls', 'unparsed', 'events')");
    }
  };
  EXPECT_EQ(ImportJournal(o).calls, lines.size());
  EXPECT_EQ(indexes_meanwhile, 0);
  EXPECT_EQ(Count("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND "
                  "tbl_name IN ('calls', 'unparsed', 'events')"),
            5);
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
  o.cancelled = [&asked] { return ++asked > 30000; };  // asked at every line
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
  // It waits on the lock, asking whether to go on, and has given nothing up.
  ASSERT_TRUE(WaitFor([&] { return w.BusyWaits() >= 3; }));
  EXPECT_EQ(w.Stored(), 0u);
  EXPECT_EQ(w.Error(), "");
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

  // Once one line was refused, so are the next until a catch-up is asked, even with room:
  // the catch-up then finds them all in the journal, not scattered among stored copies.
  other.Begin();
  refused = 0;
  for (int i = 0; i < 12; ++i) {
    lines.push_back("06/11/13 13:37 108 0003 0612 00:01'" + std::to_string(10 + i));
    Spit(JournalPath(), Journal(lines));
    if (i < 10 && !w.Offer(lines.back(), "")) ++refused;
  }
  EXPECT_GT(refused, 0);
  other.Commit();
  w.Drain();
  EXPECT_FALSE(w.Offer(lines[60], ""));
  w.CatchUp(Journal(std::vector<std::string>(lines.begin(), lines.begin() + 61)).size());
  EXPECT_TRUE(w.Offer(lines[61], ""));
  w.Drain();
  EXPECT_FALSE(w.Behind());
  EXPECT_EQ(Scalar(other, "SELECT count(*) FROM calls"), 62);
  EXPECT_EQ(Scalar(other, "SELECT count(DISTINCT line) FROM calls"), 62);
}

TEST_F(DatabaseTest, WaitingLinesAreBoundedByTheirMemoryToo) {
  WriterOptions o{DbPath(), JournalPath(), DateOrder::kDMY, {}, 1000};
  o.capacity_bytes = 4096;
  Writer w(o);
  w.CatchUp(0);
  w.Drain();
  Database other(DbPath(), Database::Mode::kWrite);
  other.Begin();  // the worker stalls on its next batch
  int taken = 0;
  for (int i = 0; i < 100; ++i) {
    if (w.Offer(kA + " " + std::to_string(i), "2024-01-01 10:00:00")) ++taken;
  }
  // Far fewer than the 1000 lines allowed: what waits and what is on its way to the
  // database, counted by the bytes of the lines and their times alone, fits.
  EXPECT_GT(taken, 0);
  EXPECT_LE(taken * static_cast<int>(kA.size() + 3 + 19), 4096);
  EXPECT_EQ(w.Overflows(), static_cast<std::uint64_t>(100 - taken));
  other.Commit();
}

TEST_F(DatabaseTest, WriterRecordsHowFarTheJournalIsStored) {
  // The journal's length as the owner gives it, once every line offered is in it. Where
  // the stored lines fill it exactly, that is the recorded position; where the journal
  // holds more (a line the collector added itself, not offered), a catch-up to there
  // brings that in first. Either way the next catch-up starts at the end.
  const std::string kTx = "TX(10:00:00): AT";
  struct Case {
    const char* name;
    std::vector<std::string> journal;  // after the lines offered
    std::uint64_t unparsed;
  };
  for (const Case& c :
       std::vector<Case>{{"exact", {kA, kB, kC, kA}, 0}, {"more", {kA, kB, kC, kTx, kA}, 1}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(DbPath());
    Spit(JournalPath(), Journal({kA, kB}));
    {
      Writer w({DbPath(), JournalPath(), DateOrder::kDMY, {}, 100});
      w.CatchUp(Journal({kA, kB}).size());
      w.Drain();
      w.Offer(kC, "2024-01-01 10:00:00");
      w.Offer(kA, "2024-01-01 10:00:01");
      Spit(JournalPath(), Journal(c.journal));
      w.Journaled(Journal(c.journal).size());
      w.Drain();
      EXPECT_FALSE(w.Behind());
      EXPECT_EQ(w.PositionsRecorded(), c.unparsed == 0 ? 1u : 0u);
    }
    Database db(DbPath(), Database::Mode::kWrite);
    auto position = ReadImportPosition(db, JournalPath());
    ASSERT_TRUE(position);
    EXPECT_EQ(position->size, Journal(c.journal).size());
    EXPECT_EQ(db.Copies(kA), 2u);
    EXPECT_EQ(db.Copies(kC), 1u);
    EXPECT_EQ(Scalar(db, "SELECT count(*) FROM unparsed"), static_cast<std::int64_t>(c.unparsed));
    ImportOptions o;
    o.resume = true;
    const ImportCounts next = Import(db, JournalPath(), o);
    EXPECT_EQ(next.from, Journal(c.journal).size());
    EXPECT_EQ(next.lines, 0u);
  }
}

TEST_F(DatabaseTest, ErrorsCarryTheFaultSQLiteReported) {
  { Database db(DbPath(), Database::Mode::kWrite); }
  auto thrown = [](const std::function<void()>& f) -> DatabaseError {
    try {
      f();
    } catch (const DatabaseError& e) {
      return e;
    }
    ADD_FAILURE() << "nothing thrown";
    return DatabaseError("");
  };
  {
    Database holder(DbPath(), Database::Mode::kWrite);
    holder.Begin();
    Database other(DbPath(), Database::Mode::kWrite);
    other.SetBusyWait([] { return false; });
    const DatabaseError e = thrown([&] { other.Begin(); });
    EXPECT_TRUE(e.Busy()) << e.Code();
    EXPECT_FALSE(e.Full() || e.Corrupt() || e.ReadOnly());
  }
  {
    Database reader(DbPath(), Database::Mode::kRead);
    const DatabaseError e = thrown([&] { reader.Add({{kA, ""}}, DateOrder::kDMY); });
    EXPECT_TRUE(e.ReadOnly()) << e.Code() << " " << e.what();
    EXPECT_FALSE(e.Busy() || e.Full() || e.Corrupt());
  }
  {
    Database db(DbPath(), Database::Mode::kWrite);
    db.Exec("PRAGMA max_page_count = 40");
    std::vector<ReceivedLine> many(2000, {kA, ""});
    const DatabaseError e = thrown([&] { db.Add(many, DateOrder::kDMY); });
    EXPECT_TRUE(e.Full()) << e.Code() << " " << e.what();
    EXPECT_FALSE(e.Busy() || e.Corrupt() || e.ReadOnly());
    EXPECT_EQ(Scalar(db, "SELECT count(*) FROM calls"), 0);  // rolled back whole
  }
  Spit(dir / "garbage.db", std::string(8192, 'x'));
  for (auto mode : {Database::Mode::kRead, Database::Mode::kWrite}) {
    try {
      Database db(dir / "garbage.db", mode);
      ADD_FAILURE() << "opened";
    } catch (const NotADatabaseError& e) {
      EXPECT_TRUE(e.Corrupt()) << e.Code() << " " << e.what();
    }
  }
  EXPECT_EQ(Slurp(dir / "garbage.db"), std::string(8192, 'x'));
  EXPECT_FALSE(std::filesystem::exists(dir / "garbage.db-wal"));
  EXPECT_FALSE(std::filesystem::exists(dir / "garbage.db-shm"));
}

TEST_F(DatabaseTest, AFailedInsertLeavesNothingToTheNext) {
  // A row refused halfway through a batch: the batch is rolled back whole, and the next
  // call, which has no ring time, does not take the refused one's.
  const std::string refused = "06/11/13 13:36     999 0003 <I>876543210  0'17 00:00'51 AN";
  Database db(DbPath(), Database::Mode::kWrite);
  db.Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON calls WHEN NEW.ext = '999' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_THROW(db.Add({{kC, ""}, {refused, ""}}, DateOrder::kDMY), DatabaseError);
  EXPECT_EQ(Scalar(db, "SELECT count(*) FROM calls"), 0);
  db.Add({{kB, ""}}, DateOrder::kDMY);
  EXPECT_EQ(Scalar(db, "SELECT count(*) FROM calls WHERE ring_s IS NULL AND ext = '112'"), 1);
  EXPECT_EQ(Scalar(db, "SELECT count(*) FROM calls"), 1);
}

TEST_F(DatabaseTest, ManyCallsInOneBatchAreStoredInOrderAndIndexed) {
  // Calls are written several to a statement: more than two statements' worth, with a
  // remainder and unparsed lines between them, must all arrive in order and be found by
  // their numbers; a batch refused on a late call leaves none of it behind.
  std::vector<ReceivedLine> batch;
  std::vector<std::string> calls;
  for (int i = 0; i < 301; ++i) {
    if (i % 50 == 7) {
      batch.push_back({"no call " + std::to_string(i), ""});
      continue;
    }
    std::string l =
        "06/11/13 13:41     112 0002 " + std::to_string(4822550000 + i) + " 00:05'03 EUR00000.45";
    calls.push_back(l);
    batch.push_back({l, "2013-11-06 13:41:10"});
  }
  Database db(DbPath(), Database::Mode::kWrite);
  db.Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON calls WHEN NEW.number = '4822550290' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_THROW(db.Add(batch, DateOrder::kDMY), DatabaseError);
  EXPECT_EQ(Scalar(db, "SELECT count(*) FROM calls"), 0);
  EXPECT_EQ(Scalar(db, "SELECT count(*) FROM unparsed"), 0);

  db.Exec("DROP TRIGGER refuse");
  const AddCounts added = db.Add(batch, DateOrder::kDMY);
  EXPECT_EQ(added.calls, calls.size());
  EXPECT_EQ(added.unparsed, batch.size() - calls.size());
  std::vector<std::string> stored;
  Statement s(db.handle(), "SELECT line FROM calls ORDER BY id");
  while (s.Step()) {
    stored.emplace_back(static_cast<const char*>(sqlite3_column_blob(s.get(), 0)),
                        static_cast<std::size_t>(sqlite3_column_bytes(s.get(), 0)));
  }
  EXPECT_EQ(stored, calls);
  EXPECT_EQ(Scalar(db, "SELECT count(*) FROM calls WHERE received = '2013-11-06 13:41:10'"),
            static_cast<std::int64_t>(calls.size()));
  EXPECT_EQ(Scalar(db,
                   "SELECT count(*) FROM calls c WHERE c.id IN (SELECT rowid FROM calls_numbers "
                   "WHERE calls_numbers MATCH '\"' || c.number || '\"')"),
            static_cast<std::int64_t>(calls.size()));
  EXPECT_EQ(db.Copies(calls.back()), 1u);
}

TEST_F(DatabaseTest, LinesEndAtLineFeedWithOneCarriageReturnRemoved) {
  // A journal begun with LF line ends and appended to with CR LF, as the collector does.
  Spit(JournalPath(), kA + "\n" + kHeader + "\n" + kB + "\r\n" + "noise\r\r\n" + kA + "\r\n");
  ImportCounts c = ImportJournal();
  EXPECT_EQ(c.lines, 5u);
  EXPECT_EQ(c.calls, 3u);     // kA twice, kB
  EXPECT_EQ(c.unparsed, 1u);  // with one CR left over
  EXPECT_EQ(c.skipped, 1u);
  Database db(DbPath(), Database::Mode::kRead);
  EXPECT_EQ(db.Copies(kA), 2u);
  EXPECT_EQ(db.Copies(kB), 1u);
  EXPECT_EQ(db.Copies("noise\r"), 1u);
}

TEST_F(DatabaseTest, TheOpeningTextIsSkippedWholeWhereverItStands) {
  const std::vector<std::string> block = {"Welcome", "", kC};
  const struct {
    const char* name;
    std::vector<std::string> journal;
    std::uint64_t calls, unparsed;
  } cases[] = {
      {"at the start", {"Welcome", "", kC, kA}, 1, 0},
      {"in the middle, twice", {kA, "Welcome", "", kC, kB, "Welcome", "", kC}, 2, 0},
      {"after a false start", {"Welcome", "Welcome", "", kC, kA}, 1, 1},
      {"cut short", {kA, "Welcome", "", kB}, 2, 1},
      {"cut short at the end", {kA, "Welcome", ""}, 1, 1},
      {"its call without the rest", {kC, kA}, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(DbPath());
    Spit(JournalPath(), Journal(c.journal));
    ImportOptions o;
    o.preamble = block;
    const ImportCounts counts = ImportJournal(o);
    EXPECT_EQ(counts.calls, c.calls);
    EXPECT_EQ(counts.unparsed, c.unparsed);
    EXPECT_EQ(counts.lines, c.journal.size());
  }
}

TEST_F(DatabaseTest, ResumedImportReadsOnlyWhatFollowsThePosition) {
  ImportOptions o;
  o.resume = true;
  const std::string first = Journal({kA, kB, kA});
  Spit(JournalPath(), first);
  Database db(DbPath(), Database::Mode::kWrite);
  ImportCounts c = Import(db, JournalPath(), o);
  EXPECT_EQ(c.from, 0u);
  EXPECT_EQ(c.to, first.size());
  EXPECT_EQ(c.calls, 3u);

  // A line stored live after the position, then journaled: it is held, not added again.
  db.Add({{kC, "2024-01-01 10:00:00"}}, DateOrder::kDMY);
  Spit(JournalPath(), first + Journal({kC, kA}));
  c = Import(db, JournalPath(), o);
  EXPECT_EQ(c.from, first.size());
  EXPECT_EQ(c.lines, 2u);
  EXPECT_EQ(c.held, 1u);
  EXPECT_EQ(c.calls, 1u);
  EXPECT_EQ(db.Copies(kA), 3u);
  EXPECT_EQ(db.Copies(kC), 1u);

  // Nothing new: nothing read.
  c = Import(db, JournalPath(), o);
  EXPECT_EQ(c.lines, 0u);

  // A journal that no longer matches the position is read whole again, with copy
  // counting: replaced (other first bytes), rewritten before the position, cut shorter.
  const struct {
    const char* name;
    std::string journal;
    std::uint64_t calls;
  } changed[] = {
      {"replaced", Journal({kB, kB, kA, kC, kA, kA}), 1},
      {"rewritten near the end", Journal({kB, kB, kA, kC, kA, kC, kA}), 1},
      {"cut shorter", Journal({kB}), 0},
  };
  for (const auto& ch : changed) {
    SCOPED_TRACE(ch.name);
    Spit(JournalPath(), ch.journal);
    c = Import(db, JournalPath(), o);
    EXPECT_EQ(c.from, 0u);
    EXPECT_EQ(c.calls, ch.calls);
    EXPECT_EQ(c.to, ch.journal.size());
  }
  EXPECT_EQ(db.Copies(kA), 3u);
  EXPECT_EQ(db.Copies(kB), 2u);
  EXPECT_EQ(db.Copies(kC), 2u);
  // A long journal whose last bytes before the position were rewritten.
  std::vector<std::string> many;
  for (int i = 0; i < 3000; ++i) many.push_back(kC + " " + std::to_string(10000 + i));
  Spit(JournalPath(), Journal(many));
  ASSERT_GT(Journal(many).size(), 2u * (64u << 10));
  Import(db, JournalPath(), o);
  many[2998] = kC + " 99999";
  many.push_back(kB);
  Spit(JournalPath(), Journal(many));
  c = Import(db, JournalPath(), o);
  EXPECT_EQ(c.from, 0u);
  EXPECT_EQ(c.calls, 1u);  // the rewritten line; kB is held
  EXPECT_EQ(db.Copies(kC + " 99999"), 1u);
  // A plain import neither uses nor moves the position.
  auto before = ReadImportPosition(db, JournalPath());
  ASSERT_TRUE(before);
  Spit(JournalPath(), Journal({kB}));
  Import(db, JournalPath(), {});
  EXPECT_EQ(ReadImportPosition(db, JournalPath())->size, before->size);
}

TEST_F(DatabaseTest, CancelledResumedImportGoesOnFromItsLastBatch) {
  // Large enough for several pieces of reading and batches; every line is asked about,
  // held lines too.
  std::vector<std::string> lines;
  for (int i = 0; i < 50000; ++i) lines.push_back(kC + " " + std::to_string(i));
  const std::string text = Journal(lines);
  Spit(JournalPath(), text);
  ImportOptions o;
  o.resume = true;
  std::uint64_t asked = 0;
  o.cancelled = [&asked] { return ++asked > 30000; };
  Database db(DbPath(), Database::Mode::kWrite);
  EXPECT_THROW(Import(db, JournalPath(), o), ImportCancelled);
  EXPECT_EQ(asked, 30001u);
  EXPECT_EQ(Scalar(db, "SELECT count(*) FROM calls"), 20000);
  o.cancelled = {};
  ImportCounts rest = Import(db, JournalPath(), o);
  EXPECT_EQ(rest.from,
            Journal(std::vector<std::string>(lines.begin(), lines.begin() + 20000)).size());
  EXPECT_EQ(rest.calls, 30000u);
  EXPECT_EQ(Scalar(db, "SELECT count(DISTINCT line) FROM calls"), 50000);

  // A plain import of the same journal skips every line as held, and still stops at once.
  asked = 0;
  o = {};
  o.cancelled = [&asked] { return ++asked > 100; };
  EXPECT_THROW(Import(db, JournalPath(), o), ImportCancelled);
  EXPECT_EQ(asked, 101u);
}

TEST_F(DatabaseTest, WriterStoresNothingBelowTheFreeSpaceReserve) {
  WriterOptions options{DbPath(), JournalPath(), DateOrder::kDMY, {}, 100};
  options.free_space_reserve = std::uint64_t{1} << 62;  // more than any disk has
  Spit(JournalPath(), Journal({kA}));
  Writer w(options);
  w.CatchUp(Journal({kA}).size());
  w.Offer(kB, "");
  w.Drain();
  EXPECT_EQ(w.Stored(), 0u);
  EXPECT_TRUE(w.Behind());
  EXPECT_NE(w.Error().find("kept free for the journal"), std::string::npos) << w.Error();
  EXPECT_FALSE(std::filesystem::exists(DbPath()));
}

TEST_F(DatabaseTest, DatabaseHasItsWriteAheadLogBounded) {
  Database db(DbPath(), Database::Mode::kWrite);
  EXPECT_EQ(Scalar(db, "PRAGMA journal_size_limit"), 1 << 20);
  EXPECT_LE(Scalar(db, "PRAGMA wal_autocheckpoint"), 256);
  for (int i = 0; i < 3000; ++i) {
    db.Add({{kA + " " + std::to_string(i), ""}}, DateOrder::kDMY);
  }
  EXPECT_LE(std::filesystem::file_size(DbPath() + "-wal"), (1u << 20) + (64u << 10));
}

// A database replaced or overwritten under the writer, or found damaged when opened: moved
// aside with its -wal and -shm, said once, and made anew from the journal.
TEST_F(DatabaseTest, DamagedDatabaseIsMovedAsideAndRebuilt) {
  const struct {
    const char* name;
    std::function<void(const std::string& path)> damage;
  } cases[] = {
      {"overwritten in place", [](const std::string& p) { Spit(p, std::string(20000, 'g')); }},
      {"replaced by another file",
       [](const std::string& p) {
         Spit(p + ".new", std::string(20000, 'g'));
         std::filesystem::rename(p + ".new", p);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string db_path = d / "PBXCALLS.db", journal = d / "PBXSMDR.TXT";
    std::vector<std::string> lines = {kA, kB};
    Spit(journal, Journal(lines));
    Writer w({db_path, journal, DateOrder::kDMY, {}, 100});
    w.CatchUp(Journal(lines).size());
    w.Drain();
    ASSERT_FALSE(w.Behind());
    EXPECT_EQ(w.Stored(), 2u);
    EXPECT_EQ(w.TakeRebuildMessage(), "");

    c.damage(db_path);
    lines.push_back(kC);
    Spit(journal, Journal(lines));
    w.Offer(kC, "2024-01-01 10:00:00");
    w.Drain();
    // Behind until a catch-up, which the owner asks once it sees that.
    ASSERT_TRUE(WaitFor([&] {
      w.CatchUp(Journal(lines).size());
      w.Drain();
      return !w.Behind();
    }));
    const std::string said = w.TakeRebuildMessage();
    EXPECT_NE(said.find("moved to " + db_path + ".corrupt-"), std::string::npos) << said;
    EXPECT_EQ(w.TakeRebuildMessage(), "");
    int aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(d.path())) {
      const std::string name = e.path().filename();
      if (name.rfind("PBXCALLS.db.corrupt-", 0) == 0 && name.find("-wal") == std::string::npos &&
          name.find("-shm") == std::string::npos) {
        ++aside;
      }
    }
    EXPECT_EQ(aside, 1);
    Database db(db_path, Database::Mode::kRead);
    EXPECT_EQ(db.Copies(kA), 1u);
    EXPECT_EQ(db.Copies(kB), 1u);
    EXPECT_EQ(db.Copies(kC), 1u);
    EXPECT_EQ(db.RowCount(), 3u);
  }
}

// Overwritten while no line comes, but the owner's position records keep the worker busy
// (they come about every second): the damage is still found within seconds, not at the
// next call.
TEST_F(DatabaseTest, DamageIsFoundWhileOnlyPositionRecordsCome) {
  TempDir d;
  const std::string db_path = d / "PBXCALLS.db", journal = d / "PBXSMDR.TXT";
  Spit(journal, Journal({kA, kB}));
  Writer w({db_path, journal, DateOrder::kDMY, {}, 100});
  w.CatchUp(Journal({kA, kB}).size());
  w.Drain();
  ASSERT_EQ(w.Stored(), 2u);
  Spit(db_path, std::string(20000, 'g'));
  std::string said;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (said.empty() && std::chrono::steady_clock::now() < deadline) {
    w.Journaled(Journal({kA, kB}).size());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    said = w.TakeRebuildMessage();
  }
  EXPECT_NE(said.find("moved to " + db_path + ".corrupt-"), std::string::npos) << said;
}

// A user who may read the database and its directory but write neither lists and
// reports, whether a collector has the database open or not.
TEST_F(DatabaseTest, AReaderWithoutWriteRightsCanQuery) {
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  Spit(JournalPath(), Journal({kA, kB, kC}));
  ImportJournal();
  ASSERT_FALSE(std::filesystem::exists(DbPath() + "-wal"));
  auto query = [&] {
    return test_support::RunAsNobody([&](std::string& out) {
      Database db(DbPath(), Database::Mode::kRead);
      std::FILE* devnull = std::fopen("/dev/null", "w");
      auto sink = MakeSink(Format::kCsv, devnull);
      List(db, {}, *sink);
      Report(db, {}, ReportKey::kExt, *sink);
      std::fclose(devnull);
      out = std::to_string(Scalar(db, "SELECT count(*) FROM calls"));
      return 0;
    });
  };
  auto alone = query();
  EXPECT_EQ(alone.status, 0) << alone.output;
  EXPECT_EQ(alone.output, "3");
  EXPECT_FALSE(std::filesystem::exists(DbPath() + "-wal"));

  Database collector(DbPath(), Database::Mode::kWrite);
  collector.Add({{kA, ""}}, DateOrder::kDMY);
  auto beside = query();
  EXPECT_EQ(beside.status, 0) << beside.output;
  EXPECT_EQ(beside.output, "4");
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
            "\"direction\":\"in\",\"number\":\"0612\",\"caller_id\":\"0612,\\\"9\\\"\","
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
            "day,count,answered,unanswered,duration_s,avg_duration_s,cost,currency\r\n"
            "2013-11-06,3,2,1,88,44,,\r\n"
            "2013-11-06,1,1,0,303,303,0.45,EUR\r\n"
            "2013-11-07,1,1,0,60,60,0.10,EUR\r\n");
  EXPECT_EQ(run({}, Format::kTable, ReportKey::kExt),
            "ext  count  answered  unanswered  duration_s  avg_duration_s  cost  currency\n"
            "101      1         1           0          60              60  0.10  EUR\n"
            "108      3         2           1          88              44        \n"
            "112      1         1           0         303             303  0.45  EUR\n");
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
