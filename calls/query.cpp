/*
 * Turns a Filter into SQL over the calls table and reads the result back as list rows; it also
 * parses the short text values a query takes. ListRows does the work. Its constructor builds the
 * WHERE clause, the `older_than` continuation, the order and LIMIT/OFFSET, then runs the SQL
 * through the QuerySource. Each Next() splits the start into date and time, reads the cost as
 * money and adds the directory's name and department. SqliteRows serves a SQLite statement as
 * ResultRows, binding every value as text in order. OpenList and List wrap ListRows, and Drain
 * feeds any cursor into a sink from Begin to End.
 */
#include "calls/query.h"

#include <sqlite3.h>

#include "calls/calendar.h"
#include "calls/query_plan.h"

namespace calls {

namespace {

// True only when n characters exist from `pos` and each is an ASCII digit, so "12a4" at 0 for 4 is
// false, and so is a string too short.
bool Digits(const std::string& s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return false;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Callers check Digits first, so stoi only ever sees digits here.
int At(const std::string& s, std::size_t pos, std::size_t n) { return std::stoi(s.substr(pos, n)); }

class SqliteRows : public ResultRows {
 public:
  SqliteRows(Database& db, const std::string& sql, const std::vector<std::string>& values)
      : s_(db.handle(), sql) {
    // SQLite numbers parameters from 1. SQLITE_TRANSIENT makes SQLite copy each value, so the
    // strings need not outlive the binding.
    int i = 1;
    for (const std::string& v : values) {
      sqlite3_bind_text(s_.get(), i++, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
  }
  bool Next() override { return s_.Step(); }
  bool IsNull(int col) override { return sqlite3_column_type(s_.get(), col) == SQLITE_NULL; }
  std::string Text(int col) override {
    // Read as a blob so the PBX's bytes come back unconverted, embedded zeros included; a NULL
    // column gives "".
    const void* p = sqlite3_column_blob(s_.get(), col);
    const int n = sqlite3_column_bytes(s_.get(), col);
    return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : "";
  }
  std::int64_t Int(int col) override { return sqlite3_column_int64(s_.get(), col); }

 private:
  Statement s_;
};

// A list's rows as they come from the database: the time split into date and time, the
// cost as money, the directory's name and department for the extension.
class ListRows : public ListCursor {
 public:
  ListRows(QuerySource& source, const Filter& filter, const Directory* directory)
      : directory_(directory), sites_(source.HasSites()) {
    RequireSites(source, filter);
    Database* db = source.Local();
    if (filter.older_than && !db) {
      throw DatabaseError("a list goes on after a row only over the local database");
    }
    const bool number_index = UseNumberIndex(source, filter);
    // The number index is asked for only when UseNumberIndex allows it and PageSoonerByScan does
    // not prefer a scan.
    Where w = BuildWhere(filter, kCallStart, number_index && !PageSoonerByScan(*db, filter));
    if (filter.older_than) {
      // The row-value comparison puts the next page strictly after the last row given, in the same
      // (start, id) order. The start is appended to `values` last, matching the last '?'.
      w.sql += std::string(w.sql.empty() ? " WHERE " : " AND ") + "(start, id) < (?, " +
               std::to_string(filter.older_than->id) + ")";
      w.values.push_back(filter.older_than->start);
    }
    // Ties on start are broken by site and id, so the order is total and a page boundary is never
    // ambiguous.
    const std::string order = filter.newest_first
                                  ? (sites_ ? " ORDER BY start DESC, site DESC, id DESC"
                                            : " ORDER BY start DESC, id DESC")
                                  : (sites_ ? " ORDER BY start, site, id" : " ORDER BY start, id");
    std::string sql = std::string("SELECT ") + (sites_ ? "site, " : "") +
                      "start, ext, co, direction, number, caller_id, ddi, ring_s, duration_s, "
                      "cost_milli, currency, account, condition, line, id FROM calls" +
                      w.sql + order;
    // An offset without a limit still needs a LIMIT clause. SQLite takes -1 and PostgreSQL takes
    // ALL for "no limit", so offset 20 locally gives " LIMIT -1 OFFSET 20".
    if (filter.limit || filter.offset > 0) {
      sql += " LIMIT " +
             (filter.limit ? std::to_string(*filter.limit) : std::string(sites_ ? "ALL" : "-1"));
      if (filter.offset > 0) sql += " OFFSET " + std::to_string(filter.offset);
    }
    rows_ = source.Run(sql, w.values);
    const char* names[] = {"date",   "time",      "ext",     "co",        "direction",
                           "number", "caller_id", "ddi",     "ring_s",    "duration_s",
                           "cost",   "currency",  "account", "condition", "line"};
    if (sites_) columns_.push_back({"site"});
    for (const char* n : names) columns_.push_back({n});
    for (const char* n : {"ring_s", "duration_s", "cost"}) {
      for (Column& c : columns_) c.numeric = c.numeric || c.name == n;
    }
    // The directory's text is UTF-8 already.
    columns_.push_back({"ext_name", false, false});
    columns_.push_back({"department", false, false});
  }
  const std::vector<Column>& Columns() const override { return columns_; }
  Filter::Key LastKey() const override { return last_; }

  bool Next(std::vector<Cell>& row) override {
    if (!rows_->Next()) return false;
    ResultRows& r = *rows_;
    row.resize(columns_.size());
    // With sites, every local column index moves one to the right.
    const int o = sites_ ? 1 : 0;  // the first column of the local layout
    if (sites_) row[0] = TextCell(r, 0);
    const std::string start = TextCell(r, o).text;
    // A start of "YYYY-MM-DD HH:MM" gives its first 10 characters as the date and what follows
    // index 11 as the time; a date alone leaves the time empty.
    row[o + 0] = {start.substr(0, 10), false};
    row[o + 1] = {start.size() > 11 ? start.substr(11) : "", false};
    // Date and time fill two cells from one result column, so result columns o+1..o+8 land one
    // cell later. cost_milli (o+9) becomes cost (o+10), and the id (o+14) only feeds `last_`.
    for (int i = 1; i <= 8; ++i) row[static_cast<std::size_t>(o + i + 1)] = TextCell(r, o + i);
    row[o + 10] = CostCell(r, o + 9);
    for (int i = 10; i <= 13; ++i) row[static_cast<std::size_t>(o + i + 1)] = TextCell(r, o + i);
    // Looked up by the extension's text, which is cell o+2.
    const DirectoryEntry* entry = directory_ ? directory_->Find(row[o + 2].text) : nullptr;
    row[o + 15] = {entry ? entry->name : "", false};
    row[o + 16] = {entry ? entry->department : "", false};
    last_ = {start, r.Int(o + 14)};
    return true;
  }

 private:
  const Directory* directory_;
  bool sites_;
  std::unique_ptr<ResultRows> rows_;
  std::vector<Column> columns_;
  Filter::Key last_;
};

}  // namespace

std::optional<std::string> NormalizeWhen(const std::string& text) {
  // Only the two lengths can match, 10 for a date and 16 for a date with a time.
  if (text.size() != 10 && text.size() != 16) return std::nullopt;
  if (!Digits(text, 0, 4) || text[4] != '-' || !Digits(text, 5, 2) || text[7] != '-' ||
      !Digits(text, 8, 2)) {
    return std::nullopt;
  }
  const int y = At(text, 0, 4), m = At(text, 5, 2), d = At(text, 8, 2);
  if (!IsValidDate(y, m, d)) return std::nullopt;
  if (text.size() == 10) return text;
  if ((text[10] != ' ' && text[10] != 'T') || !Digits(text, 11, 2) || text[13] != ':' ||
      !Digits(text, 14, 2) || At(text, 11, 2) > 23 || At(text, 14, 2) > 59) {
    return std::nullopt;
  }
  // A 'T' separator is replaced by a space, so both accepted forms come out alike.
  return text.substr(0, 10) + " " + text.substr(11);
}

std::optional<Format> FormatFromText(const std::string& text) {
  if (text == "table") return Format::kTable;
  if (text == "csv") return Format::kCsv;
  if (text == "json") return Format::kJson;
  return std::nullopt;
}

std::optional<ReportKey> ReportKeyFromText(const std::string& text) {
  if (text == "ext") return ReportKey::kExt;
  if (text == "day") return ReportKey::kDay;
  if (text == "month") return ReportKey::kMonth;
  if (text == "co") return ReportKey::kCo;
  if (text == "number") return ReportKey::kNumber;
  if (text == "site") return ReportKey::kSite;
  if (text == "hour") return ReportKey::kHour;
  if (text == "weekday") return ReportKey::kWeekday;
  if (text == "department") return ReportKey::kDepartment;
  return std::nullopt;
}

std::unique_ptr<ResultRows> SqliteSource::Run(const std::string& sql,
                                              const std::vector<std::string>& values) {
  return std::make_unique<SqliteRows>(db_, sql, values);
}

void Drain(RowCursor& cursor, RowSink& sink) {
  sink.Begin(cursor.Columns());
  // The row is sized once and reused for every Next().
  std::vector<Cell> row(cursor.Columns().size());
  while (cursor.Next(row)) sink.Row(row);
  sink.End();
}

std::unique_ptr<ListCursor> OpenList(QuerySource& source, const Filter& filter,
                                     const Directory* directory) {
  return std::make_unique<ListRows>(source, filter, directory);
}

void List(QuerySource& source, const Filter& filter, RowSink& sink, const Directory* directory) {
  Drain(*OpenList(source, filter, directory), sink);
}

void List(Database& db, const Filter& filter, RowSink& sink, const Directory* directory) {
  SqliteSource source(db);
  List(source, filter, sink, directory);
}

}  // namespace calls
