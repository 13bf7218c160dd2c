// Searches and reports over the call database, and their output as an aligned table,
// CSV (RFC 4180, with a header row) or JSON (one object per row, one row per line).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "calls/database.h"
#include "calls/directory.h"
#include "calls/encoding.h"

namespace calls {

struct Filter {
  std::string from, to;  // "YYYY-MM-DD" or "YYYY-MM-DD HH:MM"; empty: open
  std::string ext;
  std::string number;  // a part of the dialled or caller number
  std::optional<Direction> direction;
  bool unanswered = false;
  std::string condition;  // the condition code, exactly (e.g. "NA", "TR")
  std::optional<std::int64_t> limit;
  std::string site;  // central database only
  // A list's rows newest first (a live view's page), and the rows it skips.
  bool newest_first = false;
  std::int64_t offset = 0;
  // A list newest first goes on after this row, (its start, its id), however many calls
  // arrived since: a page that follows another never repeats its rows. Local database only.
  struct Key {
    std::string start;
    std::int64_t id = 0;
    bool operator==(const Key&) const = default;
  };
  std::optional<Key> older_than;
};

// "YYYY-MM-DD", "YYYY-MM-DD HH:MM" or "YYYY-MM-DDTHH:MM" as "YYYY-MM-DD[ HH:MM]";
// nullopt when it is none of these or no real date or time.
std::optional<std::string> NormalizeWhen(const std::string& text);

enum class Format { kTable, kCsv, kJson };
std::optional<Format> FormatFromText(const std::string& text);

enum class ReportKey { kExt, kDay, kMonth, kCo, kNumber, kSite, kHour, kWeekday, kDepartment };
std::optional<ReportKey> ReportKeyFromText(const std::string& text);

// A cell; `null` is an absent value (empty in CSV and the table, null in JSON).
struct Cell {
  std::string text;
  bool null = false;
};

// A column of a result. `pbx` text is the PBX's bytes (its code page), converted for
// output; other text (the directory's names and departments) is UTF-8 already.
struct Column {
  std::string name;
  bool numeric = false;
  bool pbx = true;
};

// Receives a result row by row.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual void Begin(const std::vector<Column>& columns) = 0;
  virtual void Row(const std::vector<Cell>& cells) = 0;
  virtual void End() = 0;
};

// Writes to `out` in the format, the PBX's text converted from its code page to UTF-8;
// the table is kept until End() to align its columns. CSV cells that a spreadsheet would
// take for a formula (beginning with =, +, -, @, tab or CR) get a leading ', except the
// line as received; control bytes other than tab, CR and LF are dropped.
std::unique_ptr<RowSink> MakeSink(Format format, std::FILE* out,
                                  Encoding encoding = Encoding::kWindows1250);

// A result read on demand, one row per Next(): what a reply streamed at the client's pace
// pulls. Throws DatabaseError as the query runs.
class RowCursor {
 public:
  virtual ~RowCursor() = default;
  virtual const std::vector<Column>& Columns() const = 0;
  // The next row into `row` (sized to the columns); false at the end.
  virtual bool Next(std::vector<Cell>& row) = 0;
};

// Every row of the cursor into the sink, Begin() to End().
void Drain(RowCursor& cursor, RowSink& sink);

// A result read row by row.
class ResultRows {
 public:
  virtual ~ResultRows() = default;
  virtual bool Next() = 0;
  virtual bool IsNull(int col) = 0;
  // A text or blob column's bytes.
  virtual std::string Text(int col) = 0;
  virtual std::int64_t Int(int col) = 0;
};

// Where searches run: the local SQLite file or the central PostgreSQL database. Both take
// the same SQL: '?' placeholders bound as text in order, tables `calls` and `unparsed`
// with the same columns (the central ones add `site`), functions both know.
class QuerySource {
 public:
  virtual ~QuerySource() = default;
  virtual std::unique_ptr<ResultRows> Run(const std::string& sql,
                                          const std::vector<std::string>& values) = 0;
  // Rows carry a `site` column.
  virtual bool HasSites() const { return false; }
  // A table `call_days` holds per site, day, ext, direction and currency: count, unanswered,
  // duration_s, cost_milli (sum) and costed (calls with a cost).
  virtual bool HasDaySummary() const { return false; }
  // A table `site_days` holds the same per site, day, direction and currency.
  virtual bool HasSiteDaySummary() const { return false; }
  // The local database behind it, for what only SQLite has (the numbers' trigram index);
  // null for the central one.
  virtual Database* Local() { return nullptr; }
};

// The local database as a query source.
class SqliteSource : public QuerySource {
 public:
  explicit SqliteSource(Database& db) : db_(db) {}
  Database* Local() override { return &db_; }
  std::unique_ptr<ResultRows> Run(const std::string& sql,
                                  const std::vector<std::string>& values) override;

 private:
  Database& db_;
};

// The filter or report key needs a central database (a site) and the source is local.
class NeedsSitesError : public DatabaseError {
 public:
  explicit NeedsSitesError(const std::string& message)
      : DatabaseError(message, 0, base::ErrorKind::kUsage) {}
};

// The columns of a list: (site,) date, time, ext, co, direction, number, caller_id, ddi,
// ring_s, duration_s, cost, currency, account, condition, line, ext_name, department (the
// last two from the directory, empty without one).
class ListCursor : public RowCursor {
 public:
  // The order key of the row Next() gave last: where the next page goes on.
  virtual Filter::Key LastKey() const = 0;
};
// The cursor reads through `source` and `directory`, which outlive it.
std::unique_ptr<ListCursor> OpenList(QuerySource& source, const Filter& filter,
                                     const Directory* directory = nullptr);
void List(Database& db, const Filter& filter, RowSink& sink, const Directory* directory = nullptr);
void List(QuerySource& source, const Filter& filter, RowSink& sink,
          const Directory* directory = nullptr);

// The key's column (hour: "00".."23", weekday: "Mon".."Sun", Monday first), count,
// answered, unanswered, duration_s, avg_duration_s (of the answered calls), cost, currency:
// one row per key and currency; `limit` counts rows. By department, extensions the
// directory lacks count under an empty department. Throws NeedsSitesError for a site
// (filter or key) over a source without sites.
std::unique_ptr<RowCursor> OpenReport(QuerySource& source, const Filter& filter, ReportKey key,
                                      const Directory* directory = nullptr);
void Report(Database& db, const Filter& filter, ReportKey key, RowSink& sink,
            const Directory* directory = nullptr);
void Report(QuerySource& source, const Filter& filter, ReportKey key, RowSink& sink,
            const Directory* directory = nullptr);

// Text for CSV and JSON output.
std::string CsvField(const std::string& text);
std::string JsonString(const std::string& text);

}  // namespace calls
