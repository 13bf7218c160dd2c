// The local call database's schema and the settings its connections take: for the
// files that implement calls::Database only.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "calls/parser.h"

namespace calls {

inline constexpr const char* kSchema = R"sql(
CREATE TABLE calls(
  id INTEGER PRIMARY KEY,
  start TEXT NOT NULL,          -- the PBX's local time, YYYY-MM-DD HH:MM
  ext TEXT NOT NULL,
  co TEXT NOT NULL,
  direction TEXT NOT NULL,      -- in, out, internal
  number TEXT NOT NULL,         -- the other party
  caller_id TEXT NOT NULL,
  ddi TEXT NOT NULL,
  ring_s INTEGER,
  duration_s INTEGER NOT NULL,
  cost_milli INTEGER,           -- thousandths of the currency unit
  currency TEXT NOT NULL,
  account TEXT NOT NULL,
  condition TEXT NOT NULL,
  unanswered INTEGER NOT NULL,
  line BLOB NOT NULL,           -- the line's bytes as received
  line_hash INTEGER NOT NULL,
  received TEXT                 -- when the collector received it; NULL when imported
);
CREATE TABLE unparsed(
  id INTEGER PRIMARY KEY,
  line BLOB NOT NULL,
  line_hash INTEGER NOT NULL,
  received TEXT
);
)sql";

// Added by version 2; a version 1 database gets it at its first open for writing.
inline constexpr const char* kEventsTable = R"sql(
CREATE TABLE IF NOT EXISTS events(
  id INTEGER PRIMARY KEY,
  start TEXT NOT NULL,
  ext TEXT NOT NULL,
  co TEXT NOT NULL,
  event TEXT NOT NULL,          -- as printed: "LOG IN", "Timed Reminder/Start", ...
  condition TEXT NOT NULL,
  line BLOB NOT NULL,
  line_hash INTEGER NOT NULL,
  received TEXT
);
)sql";

// The indexes: by time (covering what a report by day or month sums), by extension (also
// covering, so a report by extension reads no call's row; it replaces a narrower one), and
// by line for the copy counting of imports. Made again at every open for writing, so a
// bulk import that dropped them and was cut short leaves nothing missing.
inline constexpr const char* kIndexes = R"sql(
CREATE INDEX IF NOT EXISTS calls_start ON calls(start, unanswered, duration_s, cost_milli, currency);
CREATE INDEX IF NOT EXISTS calls_ext_totals ON calls(ext, start, unanswered, duration_s, cost_milli, currency);
DROP INDEX IF EXISTS calls_ext;
CREATE INDEX IF NOT EXISTS calls_line ON calls(line_hash);
CREATE INDEX IF NOT EXISTS unparsed_line ON unparsed(line_hash);
CREATE INDEX IF NOT EXISTS events_line ON events(line_hash);
)sql";
// The numbers' trigram index: a search for any part of a number of three or more digits
// looks up the calls that hold it instead of reading them all. Triggers keep it, so every
// writer (an older program's too) leaves it complete; made and filled at the first open for
// writing that lacks it. It keeps no copy of the text and no sizes (only MATCH is asked of
// it). A caller id that holds the number is indexed alone, as a part of the number is a
// part of it (most incoming calls are so); else the number and the caller id.
inline std::string NumberTexts(const std::string& row) {
  const std::string holds = "instr(" + row + ".caller_id, " + row + ".number) > 0";
  return "CASE WHEN " + holds + " THEN " + row + ".caller_id ELSE " + row +
         ".number END, CASE WHEN " + holds + " THEN '' ELSE " + row + ".caller_id END";
}
inline std::string NumberIndexSql() {
  return "CREATE VIRTUAL TABLE calls_numbers USING fts5(number, caller_id, content='', "
         "columnsize=0, tokenize='trigram');\n"
         "CREATE TRIGGER calls_numbers_add AFTER INSERT ON calls BEGIN\n"
         "  INSERT INTO calls_numbers(rowid, number, caller_id) VALUES (new.id, " +
         NumberTexts("new") +
         ");\n"
         "END;\n"
         "CREATE TRIGGER calls_numbers_remove AFTER DELETE ON calls BEGIN\n"
         "  INSERT INTO calls_numbers(calls_numbers, rowid, number, caller_id)\n"
         "    VALUES ('delete', old.id, " +
         NumberTexts("old") +
         ");\n"
         "END;\n"
         "CREATE TRIGGER calls_numbers_change AFTER UPDATE ON calls BEGIN\n"
         "  INSERT INTO calls_numbers(calls_numbers, rowid, number, caller_id)\n"
         "    VALUES ('delete', old.id, " +
         NumberTexts("old") +
         ");\n"
         "  INSERT INTO calls_numbers(rowid, number, caller_id) VALUES (new.id, " +
         NumberTexts("new") +
         ");\n"
         "END;\n"
         "INSERT INTO calls_numbers(rowid, number, caller_id) SELECT id, " +
         NumberTexts("calls") + " FROM calls;\n";
}
// The mark of the index's present form in its statement: an older one kept a copy.
inline constexpr const char* kNumberIndexForm = "content=''";
inline constexpr const char* kDropNumberIndex = R"sql(
DROP TRIGGER IF EXISTS calls_numbers_add;
DROP TRIGGER IF EXISTS calls_numbers_remove;
DROP TRIGGER IF EXISTS calls_numbers_change;
DROP TABLE IF EXISTS calls_numbers;
)sql";
inline constexpr const char* kDropIndexes = R"sql(
DROP INDEX IF EXISTS calls_start;
DROP INDEX IF EXISTS calls_ext;
DROP INDEX IF EXISTS calls_ext_totals;
DROP INDEX IF EXISTS calls_line;
DROP INDEX IF EXISTS unparsed_line;
DROP INDEX IF EXISTS events_line;
)sql";

// How far each journal was imported; see ImportPosition. A table of its own, made when
// missing, so that it needs no schema version.
inline constexpr const char* kPositionTable = R"sql(
CREATE TABLE IF NOT EXISTS import_position(
  journal TEXT PRIMARY KEY,
  size INTEGER NOT NULL,
  head INTEGER NOT NULL,
  tail INTEGER NOT NULL,
  last_call INTEGER NOT NULL,
  last_unparsed INTEGER NOT NULL,
  last_event INTEGER NOT NULL DEFAULT 0
);
)sql";

inline constexpr auto kDefaultBusyWait = std::chrono::minutes(10);
// The write-ahead log is checkpointed at about 1 MB and cut back to it afterwards.
inline constexpr int kWalCheckpointPages = 256;
inline constexpr const char* kWalSizeLimit = "PRAGMA journal_size_limit = 1048576";
// A writer's page cache: an import over a million calls touches a lot of pages.
inline constexpr const char* kWriterCache = "PRAGMA cache_size = -65536";
// While the indexes of a bulk import are made: SQLite sorts in runs of the cache's size,
// and small runs sort faster (they stay in the processor's caches) than one of 64 MB.
inline constexpr const char* kIndexBuildCache = "PRAGMA cache_size = -2048";

inline void BindText(sqlite3_stmt* s, int i, std::string_view v) {
  sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

// A call's fields as parameters 1 to 14 (after `base` more), in the order of the calls
// table's columns: the insert and the re-parse's update both take them so.
inline void BindCall(sqlite3_stmt* s, const Call& c, int base = 0) {
  BindText(s, base + 1, c.Start());
  BindText(s, base + 2, c.ext);
  BindText(s, base + 3, c.co);
  BindText(s, base + 4, DirectionText(c.direction));
  BindText(s, base + 5, c.number);
  BindText(s, base + 6, c.caller_id);
  BindText(s, base + 7, c.ddi);
  if (c.ring_s) sqlite3_bind_int(s, base + 8, *c.ring_s);
  sqlite3_bind_int(s, base + 9, c.duration_s);
  if (c.cost_milli) sqlite3_bind_int64(s, base + 10, *c.cost_milli);
  BindText(s, base + 11, c.currency);
  BindText(s, base + 12, c.account);
  BindText(s, base + 13, c.condition);
  sqlite3_bind_int(s, base + 14, c.unanswered ? 1 : 0);
}

}  // namespace calls
