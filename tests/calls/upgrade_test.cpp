// A call database written by the previous version (schema 1, its parser's rows) is parsed
// again at its first open for writing: unparsed rows of the layouts it did not know become
// calls or events, wrong fields are corrected, and the schema version goes up. Records
// that are not calls are rows of their own, which import counts and never adds twice.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "calls/database.h"
#include "calls/import.h"
#include "calls/writer.h"
#include "tests/common/temp_dir.h"

namespace calls {
namespace {

using test_support::Spit;
using test_support::TempDir;

// Version 1's tables, as that version made them.
constexpr const char* kSchema1 = R"sql(
PRAGMA journal_mode = WAL;
CREATE TABLE calls(id INTEGER PRIMARY KEY, start TEXT NOT NULL, ext TEXT NOT NULL,
  co TEXT NOT NULL, direction TEXT NOT NULL, number TEXT NOT NULL, caller_id TEXT NOT NULL,
  ddi TEXT NOT NULL, ring_s INTEGER, duration_s INTEGER NOT NULL, cost_milli INTEGER,
  currency TEXT NOT NULL, account TEXT NOT NULL, condition TEXT NOT NULL,
  unanswered INTEGER NOT NULL, line BLOB NOT NULL, line_hash INTEGER NOT NULL, received TEXT);
CREATE TABLE unparsed(id INTEGER PRIMARY KEY, line BLOB NOT NULL, line_hash INTEGER NOT NULL,
  received TEXT);
CREATE INDEX calls_start ON calls(start, unanswered, duration_s, cost_milli);
CREATE INDEX calls_ext ON calls(ext, start);
CREATE INDEX calls_line ON calls(line_hash);
CREATE INDEX unparsed_line ON unparsed(line_hash);
PRAGMA user_version = 1;
)sql";

// Lines the previous parser could not read, and one it read wrong (the condition code D0
// as a cost in currency "D").
const std::string kName =
    "14/03/24   09:12  1017 03 <I>JAN NOVAK 602123456   0'07 00:03'10            TR ";
const std::string kAnswer =
    "25/06/96   02:15PM   104 02 <I> 5553412 ANN LEE       0'12                     AN ";
const std::string kLogIn = "14/03/24   09:20  1017    LOG IN";
const std::string kWrong = "14/03/24 09:30 112 0002 0612 00:05'03 D0";
const std::string kGarbage = "garbage";

std::int64_t Scalar(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
  std::int64_t v = -1;
  if (sqlite3_step(s) == SQLITE_ROW) v = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  return v;
}

std::string Text(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
  std::string v = "(none)";
  if (sqlite3_step(s) == SQLITE_ROW) {
    const auto* t = sqlite3_column_text(s, 0);
    v = t ? reinterpret_cast<const char*>(t) : "NULL";
  }
  sqlite3_finalize(s);
  return v;
}

void MakeVersion1(const std::string& path) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, kSchema1, nullptr, nullptr, nullptr), SQLITE_OK);
  auto unparsed = [&](const std::string& line, const char* received) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO unparsed(line, line_hash, received) VALUES (?,?,?)", -1, &s,
                       nullptr);
    sqlite3_bind_blob(s, 1, line.data(), static_cast<int>(line.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 2, LineHash(line));
    if (received) sqlite3_bind_text(s, 3, received, -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
    sqlite3_finalize(s);
  };
  unparsed(kName, "2024-03-14 09:12:40");
  unparsed(kAnswer, nullptr);
  unparsed(kLogIn, nullptr);
  unparsed(kGarbage, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO calls(start, ext, co, direction, number, caller_id, ddi, "
                     "ring_s, duration_s, cost_milli, currency, account, condition, unanswered, "
                     "line, line_hash, received) VALUES ('2024-03-14 09:30', '112', '0002', "
                     "'out', '0612', '', '', NULL, 303, 0, 'D', '', '', 0, ?, ?, NULL)",
                     -1, &s, nullptr);
  sqlite3_bind_blob(s, 1, kWrong.data(), static_cast<int>(kWrong.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(s, 2, LineHash(kWrong));
  EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
  sqlite3_finalize(s);
  sqlite3_close(db);
}

TEST(Upgrade, TheWorkerParsesAnOldDatabaseAgain) {
  TempDir dir;
  const std::string path = dir / "PBXCALLS.db";
  ASSERT_NO_FATAL_FAILURE(MakeVersion1(path));
  {
    // A reader of this version reads it as it is before the upgrade.
    Database old(path, Database::Mode::kRead);
    EXPECT_EQ(Scalar(old.handle(), "SELECT count(*) FROM calls"), 1);
  }
  const std::string live = "14/03/24 10:00 113 0002 0613 00:01'00";
  {
    WriterOptions o;
    o.database = path;
    o.journal = dir / "PBXSMDR.TXT";  // none: the catch-up has nothing to do
    o.order = DateOrder::kDMY;
    Writer w(o);
    w.CatchUp(0);
    w.Offer(live, "2024-03-14 10:00:02");
    w.Drain();
    EXPECT_EQ(w.Error(), "");
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(Scalar(db, "PRAGMA user_version"), kSchemaVersion);
  EXPECT_EQ(Scalar(db, "SELECT count(*) FROM calls"), 4);
  EXPECT_EQ(Scalar(db, "SELECT count(*) FROM unparsed"), 1);
  EXPECT_EQ(Text(db, "SELECT line FROM unparsed"), kGarbage);
  EXPECT_EQ(Scalar(db, "SELECT count(*) FROM events"), 1);
  EXPECT_EQ(Text(db, "SELECT event FROM events"), "LOG IN");
  EXPECT_EQ(Text(db,
                 "SELECT number || '|' || caller_id || '|' || received FROM calls WHERE "
                 "ext = '1017'"),
            "602123456|JAN NOVAK 602123456|2024-03-14 09:12:40");
  EXPECT_EQ(Text(db,
                 "SELECT start || '|' || ring_s || '|' || unanswered FROM calls WHERE "
                 "ext = '104'"),
            "1996-06-25 14:15|12|0");
  EXPECT_EQ(Text(db,
                 "SELECT quote(cost_milli) || '|' || currency || '|' || condition FROM calls "
                 "WHERE ext = '112'"),
            "NULL||D0");
  EXPECT_EQ(Scalar(db, "SELECT count(*) FROM calls WHERE ext = '113'"), 1);
  // The time index covers the currency now.
  EXPECT_NE(Text(db, "SELECT sql FROM sqlite_master WHERE name = 'calls_start'").find("currency"),
            std::string::npos);
  sqlite3_close(db);

  // Opening again parses nothing again.
  Database again(path, Database::Mode::kWrite);
  EXPECT_FALSE(again.NeedsUpgrade());
  EXPECT_EQ(again.Upgrade(DateOrder::kDMY), 0u);
}

TEST(Upgrade, EventsAreCountedAndNotAddedTwice) {
  TempDir dir;
  const std::string journal = dir / "PBXSMDR.TXT";
  Spit(journal, kLogIn + "\r\n" + kName + "\r\n" + kLogIn + "\r\n");
  Database db(dir / "PBXCALLS.db", Database::Mode::kWrite);
  ImportOptions o;
  const ImportCounts first = Import(db, journal, o);
  EXPECT_EQ(first.events, 2u);
  EXPECT_EQ(first.calls, 1u);
  EXPECT_EQ(first.unparsed, 0u);
  const ImportCounts second = Import(db, journal, o);
  EXPECT_EQ(second.events, 0u);
  EXPECT_EQ(second.held, 3u);
  EXPECT_EQ(db.Copies(kLogIn), 2u);
}

}  // namespace
}  // namespace calls
