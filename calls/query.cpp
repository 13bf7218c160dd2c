#include "calls/query.h"

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <string_view>

#include "calls/calendar.h"
#include "calls/encoding.h"

namespace calls {

namespace {

bool Digits(const std::string& s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return false;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

int At(const std::string& s, std::size_t pos, std::size_t n) { return std::stoi(s.substr(pos, n)); }

// The WHERE clause of a filter and its values, bound in order.
struct Where {
  std::string sql;
  std::vector<std::string> values;
};

// A phrase for the trigram index: the text in double quotes, its own doubled.
std::string Phrase(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// `number_index`: the database has the numbers' trigram index, which finds a part of
// three or more characters; shorter ones are looked for in every call.
Where BuildWhere(const Filter& f, bool number_index = false) {
  Where w;
  auto add = [&w](const std::string& cond) {
    w.sql += (w.sql.empty() ? " WHERE " : " AND ") + cond;
  };
  if (!f.from.empty()) {
    add("start >= ?");
    w.values.push_back(f.from);
  }
  if (!f.to.empty()) {
    if (f.to.size() == 10) {
      // A date alone includes the whole day.
      add("start < ?");
      w.values.push_back(f.to + "~");
    } else {
      add("start <= ?");
      w.values.push_back(f.to);
    }
  }
  if (!f.ext.empty()) {
    add("ext = ?");
    w.values.push_back(f.ext);
  }
  if (f.number.size() >= 3 && number_index) {
    add("id IN (SELECT rowid FROM calls_numbers WHERE calls_numbers MATCH ?)");
    w.values.push_back(Phrase(f.number));
  } else if (!f.number.empty()) {
    add("(instr(number, ?) > 0 OR instr(caller_id, ?) > 0)");
    w.values.push_back(f.number);
    w.values.push_back(f.number);
  }
  if (f.direction) {
    add("direction = ?");
    w.values.push_back(DirectionText(*f.direction));
  }
  if (f.unanswered) add("unanswered = 1");
  if (!f.site.empty()) {
    add("site = ?");
    w.values.push_back(f.site);
  }
  if (!f.condition.empty()) {
    add("condition = ?");
    w.values.push_back(f.condition);
  }
  return w;
}

class SqliteRows : public ResultRows {
 public:
  SqliteRows(Database& db, const std::string& sql, const std::vector<std::string>& values)
      : s_(db.handle(), sql) {
    int i = 1;
    for (const std::string& v : values) {
      sqlite3_bind_text(s_.get(), i++, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
  }
  bool Next() override { return s_.Step(); }
  bool IsNull(int col) override { return sqlite3_column_type(s_.get(), col) == SQLITE_NULL; }
  std::string Text(int col) override {
    const void* p = sqlite3_column_blob(s_.get(), col);
    const int n = sqlite3_column_bytes(s_.get(), col);
    return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : "";
  }
  std::int64_t Int(int col) override { return sqlite3_column_int64(s_.get(), col); }

 private:
  Statement s_;
};

Cell TextCell(ResultRows& r, int col) {
  if (r.IsNull(col)) return {"", true};
  return {r.Text(col), false};
}

Cell CostCell(ResultRows& r, int col) {
  if (r.IsNull(col)) return {"", true};
  return {CostText(r.Int(col)), false};
}

// Over a central database without a site filter, rows of several sites mix.
void RequireSites(const QuerySource& source, const Filter& filter) {
  if (!filter.site.empty() && !source.HasSites()) {
    throw NeedsSitesError("--site needs a central database (--db postgresql://...)");
  }
}

void AppendUtf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The length of a well-formed UTF-8 sequence at `i`, 0 when there is none.
std::size_t Utf8Length(const std::string& s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned c = b(i);
  std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  }
  if (n == 3 && ((c == 0xE0 && b(i + 1) < 0xA0) || (c == 0xED && b(i + 1) >= 0xA0))) return 0;
  if (n == 4 && ((c == 0xF0 && b(i + 1) < 0x90) || (c == 0xF4 && b(i + 1) >= 0x90))) return 0;
  return n;
}

class CsvSink : public RowSink {
 public:
  explicit CsvSink(std::FILE* out) : out_(out) {}
  void Begin(const std::vector<std::string>& columns, const std::vector<bool>&) override {
    Write(columns);
  }
  void Row(const std::vector<Cell>& cells) override {
    std::vector<std::string> texts;
    texts.reserve(cells.size());
    for (const Cell& c : cells) texts.push_back(c.text);
    Write(texts);
  }
  void End() override { std::fflush(out_); }

 private:
  void Write(const std::vector<std::string>& fields) {
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) line += ',';
      line += CsvField(fields[i]);
    }
    line += "\r\n";
    std::fwrite(line.data(), 1, line.size(), out_);
  }
  std::FILE* out_;
};

class JsonSink : public RowSink {
 public:
  explicit JsonSink(std::FILE* out) : out_(out) {}
  void Begin(const std::vector<std::string>& columns, const std::vector<bool>& numeric) override {
    columns_ = columns;
    numeric_ = numeric;
  }
  void Row(const std::vector<Cell>& cells) override {
    std::string line = "{";
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i > 0) line += ",";
      line += JsonString(columns_[i]) + ":";
      if (cells[i].null) {
        line += "null";
      } else if (numeric_[i]) {
        line += cells[i].text;
      } else {
        line += JsonString(cells[i].text);
      }
    }
    line += "}\n";
    std::fwrite(line.data(), 1, line.size(), out_);
  }
  void End() override { std::fflush(out_); }

 private:
  std::FILE* out_;
  std::vector<std::string> columns_;
  std::vector<bool> numeric_;
};

class TableSink : public RowSink {
 public:
  explicit TableSink(std::FILE* out) : out_(out) {}
  void Begin(const std::vector<std::string>& columns, const std::vector<bool>& numeric) override {
    columns_ = columns;
    numeric_ = numeric;
  }
  void Row(const std::vector<Cell>& cells) override {
    std::vector<std::string> row;
    row.reserve(cells.size());
    for (const Cell& c : cells) {
      row.push_back(Printable(c.text));
      widths_.push_back(DisplayWidth(row.back()));  // measured once, used twice
    }
    rows_.push_back(std::move(row));
  }
  void End() override {
    // Aligned by the columns the text takes on the terminal, not by its bytes.
    std::vector<std::size_t> width(columns_.size());
    for (std::size_t i = 0; i < columns_.size(); ++i) width[i] = columns_[i].size();
    const std::size_t* w = widths_.data();
    for (const auto& row : rows_) {
      for (std::size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], *w++);
    }
    w = widths_.data();
    auto print = [&](const std::vector<std::string>& row, bool header) {
      std::string line;
      for (std::size_t i = 0; i < row.size(); ++i) {
        const std::string pad(width[i] - (header ? DisplayWidth(row[i]) : *w++), ' ');
        if (i > 0) line += "  ";
        const bool last = i + 1 == row.size();
        if (numeric_[i]) {
          line += pad + row[i];
        } else {
          line += row[i];
          if (!last) line += pad;
        }
      }
      line += '\n';
      std::fwrite(line.data(), 1, line.size(), out_);
    };
    print(columns_, true);
    for (const auto& row : rows_) print(row, false);
    std::fflush(out_);
  }

 private:
  // A terminal shows control bytes as nothing or worse: '?' stands in; trailing blanks of
  // the journal line go.
  static std::string Printable(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c < 0x20 || c == 0x7f) {
        out += '?';
      } else if (c == 0xC2 && i + 1 < text.size() &&
                 static_cast<unsigned char>(text[i + 1]) < 0xA0) {
        out += '?';  // a C1 control character (U+0080-U+009F)
        ++i;
      } else {
        out += static_cast<char>(c);
      }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }
  std::FILE* out_;
  std::vector<std::string> columns_;
  std::vector<bool> numeric_;
  std::vector<std::vector<std::string>> rows_;
  std::vector<std::size_t> widths_;  // of every cell of rows_, in order
};

// The PBX's text as UTF-8 for every format, so that table, CSV and JSON of a call carry
// the same characters.
class ConvertingSink : public RowSink {
 public:
  ConvertingSink(std::unique_ptr<RowSink> inner, Encoding encoding)
      : inner_(std::move(inner)), encoding_(encoding) {}
  void Begin(const std::vector<std::string>& columns, const std::vector<bool>& numeric) override {
    inner_->Begin(columns, numeric);
  }
  void Row(const std::vector<Cell>& cells) override {
    converted_.resize(cells.size());
    for (std::size_t i = 0; i < cells.size(); ++i) {
      converted_[i] = {ToUtf8(cells[i].text, encoding_), cells[i].null};
    }
    inner_->Row(converted_);
  }
  void End() override { inner_->End(); }

 private:
  std::unique_ptr<RowSink> inner_;
  Encoding encoding_;
  std::vector<Cell> converted_;
};

}  // namespace

std::optional<std::string> NormalizeWhen(const std::string& text) {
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

std::unique_ptr<RowSink> MakeSink(Format format, std::FILE* out, Encoding encoding) {
  std::unique_ptr<RowSink> sink;
  switch (format) {
    case Format::kCsv:
      sink = std::make_unique<CsvSink>(out);
      break;
    case Format::kJson:
      sink = std::make_unique<JsonSink>(out);
      break;
    default:
      sink = std::make_unique<TableSink>(out);
      break;
  }
  return std::make_unique<ConvertingSink>(std::move(sink), encoding);
}

std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      out += b;
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (std::size_t n = Utf8Length(text, i)) {
      out.append(text, i, n);
      i += n;
    } else {
      // A byte that is not UTF-8 is read as Latin-1, so no byte is lost.
      AppendUtf8(out, c);
      ++i;
    }
  }
  return out + "\"";
}

void List(Database& db, const Filter& filter, RowSink& sink, const Directory* directory) {
  SqliteSource source(db);
  List(source, filter, sink, directory);
}

void Report(Database& db, const Filter& filter, ReportKey key, RowSink& sink,
            const Directory* directory) {
  SqliteSource source(db);
  Report(source, filter, key, sink, directory);
}

namespace {

// Whether a page of a list is found sooner by reading calls in time order until it is
// full than by fetching every call the trigram index names: so when the number part is
// common (a page of a three-digit part in a million calls needs a few thousand calls read
// in order, but its matches are tens of thousands of look-ups).
bool PageSoonerByScan(Database& db, const Filter& f) {
  if (!f.limit || f.number.size() < 3) return false;
  const std::int64_t wanted = *f.limit + f.offset;
  std::int64_t calls = 0, matches = 0;
  {
    Statement s(db.handle(), "SELECT coalesce(max(id), 0) FROM calls");
    if (s.Step()) calls = sqlite3_column_int64(s.get(), 0);
  }
  // Counting stops where the answer is clear.
  const std::int64_t enough = 20000;
  Statement s(db.handle(),
              "SELECT count(*) FROM (SELECT rowid FROM calls_numbers WHERE calls_numbers MATCH ? "
              "LIMIT " +
                  std::to_string(enough) + ")");
  const std::string phrase = Phrase(f.number);
  sqlite3_bind_text(s.get(), 1, phrase.data(), static_cast<int>(phrase.size()), SQLITE_TRANSIENT);
  if (s.Step()) matches = sqlite3_column_int64(s.get(), 0);
  if (matches == 0) return false;
  // Calls read in order to fill the page, against look-ups (about ten times a read each).
  const double in_order =
      static_cast<double>(wanted) * static_cast<double>(calls) / static_cast<double>(matches);
  return in_order < 10.0 * static_cast<double>(matches);
}

// The weekday of a "YYYY-MM-DD" date, 0 for Monday; -1 when it is no date.
int WeekdayOf(const std::string& date) {
  if (date.size() < 10) return -1;
  int y = 0, m = 0, d = 0;
  if (std::sscanf(date.c_str(), "%4d-%2d-%2d", &y, &m, &d) != 3 || m < 1 || m > 12) return -1;
  // Sakamoto's method: 0 is Sunday.
  static const int kOffsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  if (m < 3) y -= 1;
  const int sunday_first = (y + y / 4 - y / 100 + y / 400 + kOffsets[m - 1] + d) % 7;
  return (sunday_first + 6) % 7;
}

// A report the central database's daily summary answers: whole days, and filters on
// what the summary is kept by.
bool SummaryServes(const QuerySource& source, const Filter& f, ReportKey key) {
  if (!source.HasDaySummary()) return false;
  if (key == ReportKey::kCo || key == ReportKey::kNumber || key == ReportKey::kHour) return false;
  if (f.from.size() > 10 || f.to.size() > 10) return false;
  return f.number.empty() && !f.unanswered && f.condition.empty();
}

}  // namespace

void List(QuerySource& source, const Filter& filter, RowSink& sink, const Directory* directory) {
  RequireSites(source, filter);
  const bool sites = source.HasSites();
  Database* db = source.Local();
  const bool number_index = !filter.number.empty() && db && db->HasNumberIndex();
  const Where w = BuildWhere(filter, number_index && !PageSoonerByScan(*db, filter));
  const std::string order =
      filter.newest_first
          ? (sites ? " ORDER BY start DESC, site DESC, id DESC" : " ORDER BY start DESC, id DESC")
          : (sites ? " ORDER BY start, site, id" : " ORDER BY start, id");
  std::string sql = std::string("SELECT ") + (sites ? "site, " : "") +
                    "start, ext, co, direction, number, caller_id, ddi, ring_s, duration_s, "
                    "cost_milli, currency, account, condition, line FROM calls" +
                    w.sql + order;
  if (filter.limit || filter.offset > 0) {
    sql += " LIMIT " +
           (filter.limit ? std::to_string(*filter.limit) : std::string(sites ? "ALL" : "-1"));
    if (filter.offset > 0) sql += " OFFSET " + std::to_string(filter.offset);
  }
  std::unique_ptr<ResultRows> r = source.Run(sql, w.values);
  std::vector<std::string> columns = {"date",     "time",      "ext",     "co",        "direction",
                                      "number",   "caller_id", "ddi",     "ring_s",    "duration_s",
                                      "cost",     "currency",  "account", "condition", "line",
                                      "ext_name", "department"};
  std::vector<bool> numeric = {false, false, false, false, false, false, false, false, true,
                               true,  true,  false, false, false, false, false, false};
  if (sites) {
    columns.insert(columns.begin(), "site");
    numeric.insert(numeric.begin(), false);
  }
  sink.Begin(columns, numeric);
  const int o = sites ? 1 : 0;  // the first column of the local layout
  std::vector<Cell> row(columns.size());
  while (r->Next()) {
    if (sites) row[0] = TextCell(*r, 0);
    const std::string start = TextCell(*r, o).text;
    row[o + 0] = {start.substr(0, 10), false};
    row[o + 1] = {start.size() > 11 ? start.substr(11) : "", false};
    for (int i = 1; i <= 8; ++i) row[static_cast<std::size_t>(o + i + 1)] = TextCell(*r, o + i);
    row[o + 10] = CostCell(*r, o + 9);
    for (int i = 10; i <= 13; ++i) row[static_cast<std::size_t>(o + i + 1)] = TextCell(*r, o + i);
    const DirectoryEntry* entry = directory ? directory->Find(row[o + 2].text) : nullptr;
    row[o + 15] = {entry ? entry->name : "", false};
    row[o + 16] = {entry ? entry->department : "", false};
    sink.Row(row);
  }
  sink.End();
}

void Report(QuerySource& source, const Filter& filter, ReportKey key, RowSink& sink,
            const Directory* directory) {
  RequireSites(source, filter);
  if (key == ReportKey::kSite && !source.HasSites()) {
    throw NeedsSitesError("--by site needs a central database (--db postgresql://...)");
  }
  const char* name = "ext";
  std::string expr = "ext";
  // Keys that are numbers of different lengths sort by length first. Written out rather
  // than by the alias, which PostgreSQL takes in ORDER BY only alone.
  bool by_length = true;
  switch (key) {
    case ReportKey::kDay:
      name = "day", expr = "substr(start, 1, 10)", by_length = false;
      break;
    case ReportKey::kMonth:
      name = "month", expr = "substr(start, 1, 7)", by_length = false;
      break;
    case ReportKey::kCo:
      name = "co", expr = "co";
      break;
    case ReportKey::kNumber:
      name = "number", expr = "number";
      break;
    case ReportKey::kSite:
      name = "site", expr = "site", by_length = false;
      break;
    case ReportKey::kHour:
      name = "hour", expr = "substr(start, 12, 2)", by_length = false;
      break;
    case ReportKey::kWeekday:
      // Totalled per day here, then per weekday below: the same on both backends.
      name = "weekday", expr = "substr(start, 1, 10)", by_length = false;
      break;
    case ReportKey::kDepartment:
      // Totalled per extension here, then per department below.
      name = "department";
      break;
    default:
      break;
  }
  auto order = [by_length](const std::string& e) {
    return by_length ? "length(" + e + "), " + e : e;
  };
  Database* db = source.Local();
  const Where w = BuildWhere(filter, !filter.number.empty() && db && db->HasNumberIndex());
  // Sums of different currencies never mix: a row per key and currency.
  sink.Begin(
      {name, "count", "answered", "unanswered", "duration_s", "avg_duration_s", "cost", "currency"},
      {false, true, true, true, true, true, true, false});
  struct Group {
    std::string key, currency;
    std::int64_t count = 0, unanswered = 0, duration = 0, cost = 0;
    bool costed = false;
  };
  std::int64_t rows = 0;
  auto emit = [&](const Group& g) {
    if (filter.limit && rows >= *filter.limit) return false;
    ++rows;
    const std::int64_t answered = g.count - g.unanswered;
    const std::int64_t avg = answered > 0 ? (g.duration + answered / 2) / answered : 0;
    sink.Row({{g.key, false},
              {std::to_string(g.count), false},
              {std::to_string(answered), false},
              {std::to_string(g.unanswered), false},
              {std::to_string(g.duration), false},
              {std::to_string(avg), false},
              {g.costed ? CostText(g.cost) : "", !g.costed},
              {g.currency, false}});
    return true;
  };
  if ((key == ReportKey::kDay || key == ReportKey::kMonth) && !source.HasSites()) {
    // Calls come in time order from the index that holds what is summed: each day or
    // month is one run of rows, so nothing is sorted and no row looked up.
    const std::size_t key_length = key == ReportKey::kDay ? 10 : 7;
    std::unique_ptr<ResultRows> r =
        source.Run("SELECT substr(start, 1, " + std::to_string(key_length) +
                       "), unanswered, duration_s, cost_milli, currency FROM calls" + w.sql +
                       " ORDER BY start",
                   w.values);
    std::string run_key;
    std::vector<Group> run;  // the run's groups, one per currency (a few at most)
    auto flush = [&] {
      std::sort(run.begin(), run.end(),
                [](const Group& a, const Group& b) { return a.currency < b.currency; });
      bool more = true;
      for (const Group& g : run) more = more && emit(g);
      run.clear();
      return more;
    };
    while (r->Next()) {
      // Cut by SQLite: a day or a month is short enough to need no memory of its own.
      std::string k = r->Text(0);
      if (run.empty() || run_key != k) {
        if (!flush()) break;
        run_key = std::move(k);
      }
      const std::string currency = r->Text(4);
      auto it = std::find_if(run.begin(), run.end(),
                             [&](const Group& g) { return g.currency == currency; });
      if (it == run.end()) {
        run.emplace_back();
        it = run.end() - 1;
        it->key = run_key;
        it->currency = currency;
      }
      Group& g = *it;
      ++g.count;
      g.unanswered += r->Int(1);
      g.duration += r->Int(2);
      if (!r->IsNull(3)) {
        g.costed = true;
        g.cost += r->Int(3);
      }
    }
    flush();
    sink.End();
    return;
  }
  // Keys that are totalled again here, after the database's rows: by weekday and by
  // department, each with its currency.
  const bool regroup = key == ReportKey::kWeekday || key == ReportKey::kDepartment;
  std::map<std::pair<std::string, std::string>, Group> regrouped;
  auto take = [&](Group g) {
    if (!regroup) return emit(g);
    std::string k;
    if (key == ReportKey::kWeekday) {
      static const char* const kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
      const int d = WeekdayOf(g.key);
      // Sorted Monday first: the map's key carries the day's number.
      k = d >= 0 ? std::to_string(d) + kDays[d] : "";
    } else {
      const DirectoryEntry* entry = directory ? directory->Find(g.key) : nullptr;
      k = entry ? entry->department : "";
    }
    Group& t = regrouped[{k, g.currency}];
    t.key = key == ReportKey::kWeekday && !k.empty() ? k.substr(1) : k;
    t.currency = g.currency;
    t.count += g.count;
    t.unanswered += g.unanswered;
    t.duration += g.duration;
    t.cost += g.cost;
    t.costed = t.costed || g.costed;
    return true;
  };
  std::string sql;
  if (!source.HasSites() && key != ReportKey::kNumber) {
    // Keys of few values over the local file are totalled here in one pass over a covering
    // index (the table for the CO line): a GROUP BY with the currency would sort every
    // call first, in memory of its own.
    const bool by_ext = key == ReportKey::kExt || key == ReportKey::kDepartment;
    const std::string column = by_ext ? "ext" : key == ReportKey::kCo ? "co" : "start";
    std::unique_ptr<ResultRows> r = source.Run(
        "SELECT " + column + ", unanswered, duration_s, cost_milli, currency FROM calls" + w.sql,
        w.values);
    std::map<std::pair<std::string, std::string>, Group> groups;
    Group* last = nullptr;
    while (r->Next()) {
      std::string k = r->Text(0);
      if (key == ReportKey::kHour) {
        k = k.size() > 11 ? k.substr(11, 2) : "";
      } else if (key == ReportKey::kWeekday) {
        k.resize(std::min<std::size_t>(k.size(), 10));
      }
      std::string currency = r->Text(4);
      if (last == nullptr || last->key != k || last->currency != currency) {
        auto [it, fresh] = groups.try_emplace({k, currency});
        if (fresh) {
          it->second.key = std::move(k);
          it->second.currency = std::move(currency);
        }
        last = &it->second;
      }
      ++last->count;
      last->unanswered += r->Int(1);
      last->duration += r->Int(2);
      if (!r->IsNull(3)) {
        last->costed = true;
        last->cost += r->Int(3);
      }
    }
    std::vector<const Group*> ordered;
    for (const auto& [k, g] : groups) ordered.push_back(&g);
    if (by_length) {
      // As SQLite's length(): characters, not bytes.
      auto length = [](const std::string& text) {
        return std::count_if(text.begin(), text.end(),
                             [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
      };
      std::stable_sort(ordered.begin(), ordered.end(), [&](const Group* a, const Group* b) {
        return length(a->key) < length(b->key);
      });
    }
    for (const Group* g : ordered) {
      if (!take(*g)) break;
    }
  } else if (SummaryServes(source, filter, key)) {
    // The same filter over the summary's columns: its day stands for start.
    Filter f = filter;
    f.limit.reset();
    Where sw = BuildWhere(f);
    std::string where = sw.sql;
    for (std::size_t p = 0; (p = where.find("start", p)) != std::string::npos; p += 3) {
      where.replace(p, 5, "day");
    }
    // Without an extension to filter or group by, the summary per site and day has far
    // fewer rows to add up.
    const bool by_ext = !f.ext.empty() || key == ReportKey::kExt || key == ReportKey::kDepartment;
    const std::string summary = !by_ext && source.HasSiteDaySummary() ? "site_days" : "call_days";
    std::string sexpr = expr;
    if (key == ReportKey::kDay || key == ReportKey::kWeekday) sexpr = "day";
    if (key == ReportKey::kMonth) sexpr = "substr(day, 1, 7)";
    sql = "SELECT " + sexpr +
          " AS k, currency, sum(count), sum(unanswered), sum(duration_s), "
          "CASE WHEN sum(costed) > 0 THEN sum(cost_milli) END FROM " +
          summary + where + " GROUP BY k, currency HAVING sum(count) > 0 ORDER BY " + order(sexpr) +
          ", currency";
    if (filter.limit && !regroup) sql += " LIMIT " + std::to_string(*filter.limit);
    std::unique_ptr<ResultRows> r = source.Run(sql, sw.values);
    while (r->Next()) {
      Group g;
      g.key = r->Text(0);
      g.currency = r->Text(1);
      g.count = r->Int(2);
      g.unanswered = r->Int(3);
      g.duration = r->Int(4);
      g.costed = !r->IsNull(5);
      g.cost = g.costed ? r->Int(5) : 0;
      if (!take(g)) break;
    }
  } else {
    sql = "SELECT " + expr +
          " AS k, currency, count(*), sum(unanswered), sum(duration_s), sum(cost_milli) FROM "
          "calls" +
          w.sql + " GROUP BY k, currency ORDER BY " + order(expr) + ", currency";
    if (filter.limit && !regroup) sql += " LIMIT " + std::to_string(*filter.limit);
    std::unique_ptr<ResultRows> r = source.Run(sql, w.values);
    while (r->Next()) {
      Group g;
      g.key = TextCell(*r, 0).text;
      g.currency = TextCell(*r, 1).text;
      g.count = r->Int(2);
      g.unanswered = r->Int(3);
      g.duration = r->Int(4);
      g.costed = !r->IsNull(5);
      g.cost = g.costed ? r->Int(5) : 0;
      if (!take(g)) break;
    }
  }
  for (const auto& [k, g] : regrouped) {
    if (!emit(g)) break;
  }
  sink.End();
}

}  // namespace calls
