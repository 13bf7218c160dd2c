// What the central push reads and keeps in the local database.
#include <sqlite3.h>

#include "calls/database.h"

namespace calls {

namespace {

// Copies a column's bytes whatever its type. A NULL column and a zero-length value both give an
// empty string, because SQLite returns a null blob pointer for each. The size is read after the
// pointer, in the order SQLite requires.
std::string Bytes(sqlite3_stmt* s, int col) {
  const void* p = sqlite3_column_blob(s, col);
  const int n = sqlite3_column_bytes(s, col);
  return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : "";
}

// Keeps NULL apart from an empty value, which Bytes alone cannot do.
std::optional<std::string> TextOrNull(sqlite3_stmt* s, int col) {
  if (sqlite3_column_type(s, col) == SQLITE_NULL) return std::nullopt;
  return Bytes(s, col);
}

std::optional<std::int64_t> IntOrNull(sqlite3_stmt* s, int col) {
  if (sqlite3_column_type(s, col) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(s, col);
}

// Length -1 makes SQLite read up to the first NUL byte, so a key holding a NUL is cut there.
// SQLITE_TRANSIENT makes SQLite keep its own copy, so `text` need not outlive the call.
void BindText(Statement& s, int n, const std::string& text) {
  sqlite3_bind_text(s.get(), n, text.c_str(), -1, SQLITE_TRANSIENT);
}

}  // namespace

int Database::SchemaVersion() {
  Statement s(handle(), "PRAGMA user_version");
  return s.Step() ? sqlite3_column_int(s.get(), 0) : 0;
}

// True when calls or unparsed holds a row past its mark; events are not consulted. A step that
// yields no row also answers true.
bool Database::HasRowsAfter(const RowMarks& marks) {
  Statement s(handle(),
              "SELECT EXISTS(SELECT 1 FROM calls WHERE id > ?1) OR "
              "EXISTS(SELECT 1 FROM unparsed WHERE id > ?2)");
  sqlite3_bind_int64(s.get(), 1, marks.call);
  sqlite3_bind_int64(s.get(), 2, marks.unparsed);
  return !s.Step() || sqlite3_column_int(s.get(), 0) != 0;
}

// Keeps one mark per pair of central and site. The primary key is what the upsert in WritePushMark
// conflicts on, so the table must exist before ReadPushMark or WritePushMark prepares its
// statement.
void Database::EnsurePushMarks() {
  Exec(
      "CREATE TABLE IF NOT EXISTS central_push(central TEXT NOT NULL, site TEXT NOT NULL, "
      "schema INTEGER NOT NULL, calls_id INTEGER NOT NULL, unparsed_id INTEGER NOT NULL, "
      "PRIMARY KEY (central, site))");
}

std::optional<PushMark> Database::ReadPushMark(const std::string& central,
                                               const std::string& site) {
  Statement s(handle(),
              "SELECT schema, calls_id, unparsed_id FROM central_push WHERE central = ?1 AND "
              "site = ?2");
  BindText(s, 1, central);
  BindText(s, 2, site);
  // No row means no mark has been written yet for this pair.
  if (!s.Step()) return std::nullopt;
  PushMark mark;
  mark.schema = sqlite3_column_int(s.get(), 0);
  mark.sent.call = sqlite3_column_int64(s.get(), 1);
  mark.sent.unparsed = sqlite3_column_int64(s.get(), 2);
  return mark;
}

void Database::WritePushMark(const std::string& central, const std::string& site,
                             const PushMark& mark) {
  // Inserts the mark or, for a pair already present, overwrites all three values, so a pair never
  // has two rows.
  Statement w(handle(),
              "INSERT INTO central_push VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (central, site) "
              "DO UPDATE SET schema = excluded.schema, calls_id = excluded.calls_id, "
              "unparsed_id = excluded.unparsed_id");
  BindText(w, 1, central);
  BindText(w, 2, site);
  sqlite3_bind_int(w.get(), 3, mark.schema);
  sqlite3_bind_int64(w.get(), 4, mark.sent.call);
  sqlite3_bind_int64(w.get(), 5, mark.sent.unparsed);
  w.Step();
}

// Passes rows with id above `after` to `each`, at most `limit` of them and in ascending id, so the
// caller can continue from the last id it got. A row's `copy` counts earlier rows in the same
// table with the same hash and line. Identical lines at ids 4, 9 and 12 get copy 0, 1 and 2.
void Database::ReadRowsAfter(bool calls, std::int64_t after, std::size_t limit,
                             const std::function<void(const StoredRow&)>& each) {
  const std::string table = calls ? "calls" : "unparsed";
  // Each column's position in this text is the index read below, so adding or moving a column
  // means changing both.
  Statement rows(handle(), calls ? "SELECT id, line, received, line_hash, start, ext, co, "
                                   "direction, number, caller_id, ddi, ring_s, duration_s, "
                                   "cost_milli, currency, account, condition, unanswered "
                                   "FROM calls WHERE id > ?1 ORDER BY id LIMIT ?2"
                                 : "SELECT id, line, received, line_hash FROM unparsed "
                                   "WHERE id > ?1 ORDER BY id LIMIT ?2");
  sqlite3_bind_int64(rows.get(), 1, after);
  sqlite3_bind_int64(rows.get(), 2, static_cast<sqlite3_int64>(limit));
  // Prepared once and reused for every row, with the table chosen like the main query.
  Statement copies(handle(), "SELECT count(*) FROM " + table +
                                 " WHERE line_hash = ?1 AND line = ?2 AND id < ?3");
  while (rows.Step()) {
    sqlite3_stmt* s = rows.get();
    StoredRow row;
    row.id = sqlite3_column_int64(s, 0);
    row.line = Bytes(s, 1);
    row.received = TextOrNull(s, 2);
    sqlite3_bind_int64(copies.get(), 1, sqlite3_column_int64(s, 3));
    // A non-null pointer binds a zero-length blob. A null pointer would bind NULL, which `line =
    // ?2` never matches.
    sqlite3_bind_blob(copies.get(), 2, row.line.empty() ? "" : row.line.data(),
                      static_cast<int>(row.line.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(copies.get(), 3, row.id);
    row.copy = copies.Step() ? sqlite3_column_int64(copies.get(), 0) : 0;
    // Resetting lets the next row rebind and step the count again.
    copies.Reset();
    if (calls) {
      StoredRow::CallFields c;
      // Text fields are read through Bytes, so a NULL in any of them becomes an empty string.
      for (auto [field, col] : {std::pair{&c.start, 4},
                                {&c.ext, 5},
                                {&c.co, 6},
                                {&c.direction, 7},
                                {&c.number, 8},
                                {&c.caller_id, 9},
                                {&c.ddi, 10},
                                {&c.currency, 14},
                                {&c.account, 15},
                                {&c.condition, 16}}) {
        *field = Bytes(s, col);
      }
      // Only ring and cost keep NULL. Duration and unanswered read a NULL as 0.
      c.ring_s = IntOrNull(s, 11);
      c.duration_s = sqlite3_column_int64(s, 12);
      c.cost_milli = IntOrNull(s, 13);
      c.unanswered = sqlite3_column_int64(s, 17);
      // The unparsed query has no call columns, so `call` stays unset for those rows.
      row.call = std::move(c);
    }
    each(row);
  }
}

}  // namespace calls
