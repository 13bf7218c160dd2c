// What keeps the call database in shape beside storing: the re-parse of an earlier
// schema's rows, the indexes a bulk import drops and makes again, and the import positions.
#include <sqlite3.h>

#include "calls/database.h"
#include "calls/import.h"
#include "calls/local_schema.h"

namespace calls {

std::uint64_t Database::Upgrade(DateOrder order, const std::function<bool()>& cancelled) {
  const Use use(*this);
  if (!NeedsUpgrade()) return 0;
  struct Row {
    std::int64_t id;
    std::string line, received;
  };
  constexpr int kBatch = 5000;
  std::uint64_t changed = 0;
  Statement update(db_,
                   "UPDATE calls SET start = ?1, ext = ?2, co = ?3, direction = ?4, number = ?5, "
                   "caller_id = ?6, ddi = ?7, ring_s = ?8, duration_s = ?9, cost_milli = ?10, "
                   "currency = ?11, account = ?12, condition = ?13, unanswered = ?14 "
                   "WHERE id = ?15 AND (start IS NOT ?1 OR ext IS NOT ?2 OR co IS NOT ?3 OR "
                   "direction IS NOT ?4 OR number IS NOT ?5 OR caller_id IS NOT ?6 OR ddi IS NOT "
                   "?7 OR ring_s IS NOT ?8 OR duration_s IS NOT ?9 OR cost_milli IS NOT ?10 OR "
                   "currency IS NOT ?11 OR account IS NOT ?12 OR condition IS NOT ?13 OR "
                   "unanswered IS NOT ?14)");
  for (const bool calls_table : {true, false}) {
    const std::string table = calls_table ? "calls" : "unparsed";
    Statement select(db_, "SELECT id, line, received FROM " + table +
                              " WHERE id > ? ORDER BY id LIMIT " + std::to_string(kBatch));
    Statement remove(db_, "DELETE FROM " + table + " WHERE id = ?");
    std::int64_t after = 0;
    for (;;) {
      if (cancelled && cancelled()) throw ImportCancelled("upgrade of " + path_ + " cancelled");
      std::vector<Row> rows;
      sqlite3_bind_int64(select.get(), 1, after);
      while (select.Step()) {
        sqlite3_stmt* st = select.get();
        const auto* line = static_cast<const char*>(sqlite3_column_blob(st, 1));
        const auto* received = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
        rows.push_back(
            {sqlite3_column_int64(st, 0),
             std::string(line ? line : "", static_cast<std::size_t>(sqlite3_column_bytes(st, 1))),
             received ? received : ""});
      }
      select.Reset();
      if (rows.empty()) break;
      after = rows.back().id;
      // Rows moved to another table are written before they leave this one: a cut keeps
      // both copies only until the whole upgrade runs again, never none.
      Transaction t(*this);
      for (const Row& r : rows) {
        ParsedLine p = ParseLine(r.line, order);
        if (calls_table && p.kind == LineKind::kCall) {
          sqlite3_stmt* s = update.get();
          BindCall(s, p.call);
          sqlite3_bind_int64(s, 15, r.id);
          update.Step();
          update.Reset();
          changed += static_cast<std::uint64_t>(sqlite3_changes(db_));
          continue;
        }
        if (!calls_table && p.kind != LineKind::kCall && p.kind != LineKind::kEvent) continue;
        // A line that is no call now is kept as unparsed rather than dropped, even when
        // it reads as a header.
        if (p.kind != LineKind::kCall && p.kind != LineKind::kEvent) {
          p.kind = LineKind::kUnparsed;
        }
        Insert(r.line, p, r.received);
        sqlite3_bind_int64(remove.get(), 1, r.id);
        remove.Step();
        remove.Reset();
        ++changed;
      }
      t.Commit();
    }
  }
  Transaction t(*this);
  // Rows moved between tables got new ids, which a recorded import position would take
  // for lines stored after it: the next catch-up reads the journal whole once more.
  Exec("DELETE FROM import_position");
  Exec(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
  t.Commit();
  version_ = kSchemaVersion;
  return changed;
}

std::uint64_t Database::RowsAfter(const RowMarks& after) {
  Statement s(handle(),
              "SELECT (SELECT count(*) FROM calls WHERE id > ?1) + "
              "(SELECT count(*) FROM unparsed WHERE id > ?2) + "
              "(SELECT count(*) FROM events WHERE id > ?3)");
  sqlite3_bind_int64(s.get(), 1, after.call);
  sqlite3_bind_int64(s.get(), 2, after.unparsed);
  sqlite3_bind_int64(s.get(), 3, after.event);
  return s.Step() ? static_cast<std::uint64_t>(sqlite3_column_int64(s.get(), 0)) : 0;
}

std::uint64_t Database::FileBytes() {
  Statement pages(handle(),
                  "SELECT page_count * page_size FROM pragma_page_count, pragma_page_size");
  return pages.Step() ? static_cast<std::uint64_t>(sqlite3_column_int64(pages.get(), 0)) : 0;
}

void Database::DropIndexes() {
  Exec(kDropIndexes);
  Exec(kDropNumberIndex);
}

// A collector's cache is small, a command's large; a collector keeps temporary data in
// memory, where this sort of a million keys must not go.
void Database::MakeIndexes() {
  std::string restore = kWriterCache;
  {
    Statement s(handle(), "PRAGMA cache_size");
    if (s.Step())
      restore = "PRAGMA cache_size = " + std::to_string(sqlite3_column_int64(s.get(), 0));
  }
  {
    Statement s(handle(), "PRAGMA temp_store");
    if (s.Step())
      restore += "; PRAGMA temp_store = " + std::to_string(sqlite3_column_int64(s.get(), 0));
  }
  Exec(kIndexBuildCache);
  Exec("PRAGMA temp_store = FILE");
  try {
    Exec(kIndexes);
    EnsureNumberIndex();
  } catch (...) {
    sqlite3_exec(db_, restore.c_str(), nullptr, nullptr, nullptr);
    throw;
  }
  Exec(restore.c_str());
}

namespace {

std::int64_t MaxId(Database& db, const char* table) {
  Statement s(db.handle(), std::string("SELECT coalesce(max(id), 0) FROM ") + table);
  return s.Step() ? sqlite3_column_int64(s.get(), 0) : 0;
}

}  // namespace

std::optional<ImportPosition> Database::ReadPosition(const std::string& key) {
  // A database opened for reading may predate the table.
  Statement exists(handle(), "SELECT count(*) FROM sqlite_master WHERE name = 'import_position'");
  if (!exists.Step() || sqlite3_column_int(exists.get(), 0) == 0) return std::nullopt;
  Statement s(handle(),
              "SELECT size, head, tail, last_call, last_unparsed, last_event FROM import_position "
              "WHERE journal = ?1");
  BindText(s.get(), 1, key);
  if (!s.Step()) return std::nullopt;
  ImportPosition p;
  p.size = static_cast<std::uint64_t>(sqlite3_column_int64(s.get(), 0));
  p.head = sqlite3_column_int64(s.get(), 1);
  p.tail = sqlite3_column_int64(s.get(), 2);
  p.last.call = sqlite3_column_int64(s.get(), 3);
  p.last.unparsed = sqlite3_column_int64(s.get(), 4);
  p.last.event = sqlite3_column_int64(s.get(), 5);
  return p;
}

void Database::WritePosition(const std::string& key, std::uint64_t size, std::int64_t head,
                             std::int64_t tail) {
  Statement s(handle(),
              "INSERT OR REPLACE INTO import_position(journal, size, head, tail, last_call, "
              "last_unparsed, last_event) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  BindText(s.get(), 1, key);
  sqlite3_bind_int64(s.get(), 2, static_cast<std::int64_t>(size));
  sqlite3_bind_int64(s.get(), 3, head);
  sqlite3_bind_int64(s.get(), 4, tail);
  sqlite3_bind_int64(s.get(), 5, MaxId(*this, "calls"));
  sqlite3_bind_int64(s.get(), 6, MaxId(*this, "unparsed"));
  sqlite3_bind_int64(s.get(), 7, MaxId(*this, "events"));
  s.Step();
}

}  // namespace calls
