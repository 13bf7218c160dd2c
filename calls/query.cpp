#include "calls/query.h"

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <string_view>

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
  if (!f.condition.empty()) {
    add("condition = ?");
    w.values.push_back(f.condition);
  }
  return w;
}

void Bind(Statement& s, const std::vector<std::string>& values) {
  int i = 1;
  for (const std::string& v : values) {
    sqlite3_bind_text(s.get(), i++, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
}

Cell TextCell(sqlite3_stmt* s, int col) {
  if (sqlite3_column_type(s, col) == SQLITE_NULL) return {"", true};
  const void* p = sqlite3_column_blob(s, col);
  const int n = sqlite3_column_bytes(s, col);
  return {p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : "", false};
}

Cell CostCell(sqlite3_stmt* s, int col) {
  if (sqlite3_column_type(s, col) == SQLITE_NULL) return {"", true};
  return {CostText(sqlite3_column_int64(s, col)), false};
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
    for (const Cell& c : cells) row.push_back(Printable(c.text));
    rows_.push_back(std::move(row));
  }
  void End() override {
    std::vector<std::size_t> width(columns_.size());
    for (std::size_t i = 0; i < columns_.size(); ++i) width[i] = columns_[i].size();
    for (const auto& row : rows_) {
      for (std::size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
    }
    auto print = [&](const std::vector<std::string>& row) {
      std::string line;
      for (std::size_t i = 0; i < row.size(); ++i) {
        const std::string pad(width[i] - row[i].size(), ' ');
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
    print(columns_);
    for (const auto& row : rows_) print(row);
    std::fflush(out_);
  }

 private:
  // A terminal shows control bytes as nothing or worse: '?' stands in; trailing blanks of
  // the journal line go.
  static std::string Printable(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }
  std::FILE* out_;
  std::vector<std::string> columns_;
  std::vector<bool> numeric_;
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace

std::optional<std::string> NormalizeWhen(const std::string& text) {
  if (text.size() != 10 && text.size() != 16) return std::nullopt;
  if (!Digits(text, 0, 4) || text[4] != '-' || !Digits(text, 5, 2) || text[7] != '-' ||
      !Digits(text, 8, 2)) {
    return std::nullopt;
  }
  const int y = At(text, 0, 4), m = At(text, 5, 2), d = At(text, 8, 2);
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1 || d > kDays[m - 1]) return std::nullopt;
  if (m == 2 && d == 29 && !((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return std::nullopt;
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
  if (text == "hour") return ReportKey::kHour;
  if (text == "weekday") return ReportKey::kWeekday;
  if (text == "department") return ReportKey::kDepartment;
  return std::nullopt;
}

std::unique_ptr<RowSink> MakeSink(Format format, std::FILE* out) {
  switch (format) {
    case Format::kCsv:
      return std::make_unique<CsvSink>(out);
    case Format::kJson:
      return std::make_unique<JsonSink>(out);
    default:
      return std::make_unique<TableSink>(out);
  }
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

void List(Database& db, const Filter& filter, RowSink& sink, const Directory* directory) {
  const bool number_index = !filter.number.empty() && db.HasNumberIndex();
  const Where w = BuildWhere(filter, number_index && !PageSoonerByScan(db, filter));
  std::string sql =
      "SELECT start, ext, co, direction, number, caller_id, ddi, ring_s, duration_s, "
      "cost_milli, currency, account, condition, line FROM calls" +
      w.sql + (filter.newest_first ? " ORDER BY start DESC, id DESC" : " ORDER BY start, id");
  if (filter.limit || filter.offset > 0) {
    sql += " LIMIT " + std::to_string(filter.limit.value_or(-1));
    if (filter.offset > 0) sql += " OFFSET " + std::to_string(filter.offset);
  }
  Statement s(db.handle(), sql);
  Bind(s, w.values);
  sink.Begin(
      {"date", "time", "ext", "co", "direction", "number", "caller_id", "ddi", "ring_s",
       "duration_s", "cost", "currency", "account", "condition", "line", "ext_name", "department"},
      {false, false, false, false, false, false, false, false, true, true, true, false, false,
       false, false, false, false});
  std::vector<Cell> row(17);
  while (s.Step()) {
    sqlite3_stmt* st = s.get();
    const std::string start = TextCell(st, 0).text;
    row[0] = {start.substr(0, 10), false};
    row[1] = {start.size() > 11 ? start.substr(11) : "", false};
    for (int i = 1; i <= 8; ++i) row[static_cast<std::size_t>(i + 1)] = TextCell(st, i);
    row[10] = CostCell(st, 9);
    for (int i = 10; i <= 13; ++i) row[static_cast<std::size_t>(i + 1)] = TextCell(st, i);
    const DirectoryEntry* entry = directory ? directory->Find(row[2].text) : nullptr;
    row[15] = {entry ? entry->name : "", false};
    row[16] = {entry ? entry->department : "", false};
    sink.Row(row);
  }
  sink.End();
}

void Report(Database& db, const Filter& filter, ReportKey key, RowSink& sink,
            const Directory* directory) {
  const char* name = "ext";
  std::string expr = "ext";
  std::string order = "length(k), k";
  switch (key) {
    case ReportKey::kDay:
      name = "day";
      break;
    case ReportKey::kMonth:
      name = "month";
      break;
    case ReportKey::kCo:
      name = "co", expr = "co";
      break;
    case ReportKey::kNumber:
      name = "number", expr = "number";
      break;
    case ReportKey::kHour:
      name = "hour", expr = "substr(start, 12, 2)", order = "k";
      break;
    case ReportKey::kWeekday:
      // strftime's 0 is Sunday; the week starts on Monday.
      name = "weekday", expr = "(CAST(strftime('%w', substr(start, 1, 10)) AS INTEGER) + 6) % 7",
      order = "k";
      break;
    case ReportKey::kDepartment:
      // Totalled per extension here, then per department below.
      name = "department";
      break;
    default:
      break;
  }
  const Where w = BuildWhere(filter, !filter.number.empty() && db.HasNumberIndex());
  sink.Begin({name, "count", "answered", "unanswered", "duration_s", "avg_duration_s", "cost"},
             {false, true, true, true, true, true, true});
  struct Group {
    std::string key;
    std::int64_t count = 0, unanswered = 0, duration = 0, cost = 0;
    bool costed = false;
  };
  auto emit = [&sink](const Group& g) {
    const std::int64_t answered = g.count - g.unanswered;
    const std::int64_t avg = answered > 0 ? (g.duration + answered / 2) / answered : 0;
    sink.Row({{g.key, false},
              {std::to_string(g.count), false},
              {std::to_string(answered), false},
              {std::to_string(g.unanswered), false},
              {std::to_string(g.duration), false},
              {std::to_string(avg), false},
              {g.costed ? CostText(g.cost) : "", !g.costed}});
  };
  if (key == ReportKey::kDay || key == ReportKey::kMonth) {
    // Calls come in time order from the index that holds what is summed: each day or
    // month is one run of rows, so nothing is sorted and no row looked up.
    const std::size_t key_length = key == ReportKey::kDay ? 10 : 7;
    Statement s(db.handle(), "SELECT start, unanswered, duration_s, cost_milli FROM calls" + w.sql +
                                 " ORDER BY start");
    Bind(s, w.values);
    std::optional<Group> g;
    std::int64_t groups = 0;
    while (s.Step()) {
      sqlite3_stmt* st = s.get();
      // Read in place: a million calls need no million strings.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      const std::string_view start(text ? text : "",
                                   static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
      const std::string_view k = start.substr(0, key_length);
      if (!g || g->key != k) {
        if (g) emit(*g);
        g.reset();
        if (filter.limit && groups >= *filter.limit) break;
        ++groups;
        g.emplace();
        g->key = std::string(k);
      }
      ++g->count;
      g->unanswered += sqlite3_column_int64(st, 1);
      g->duration += sqlite3_column_int64(st, 2);
      if (sqlite3_column_type(st, 3) != SQLITE_NULL) {
        g->costed = true;
        g->cost += sqlite3_column_int64(st, 3);
      }
    }
    if (g) emit(*g);
    sink.End();
    return;
  }
  const bool by_department = key == ReportKey::kDepartment;
  std::map<std::string, Group> departments;
  std::string sql = "SELECT " + expr +
                    " AS k, count(*), sum(unanswered), sum(duration_s), sum(cost_milli) FROM "
                    "calls" +
                    w.sql + " GROUP BY k ORDER BY " + order;
  if (filter.limit && !by_department) sql += " LIMIT " + std::to_string(*filter.limit);
  Statement s(db.handle(), sql);
  Bind(s, w.values);
  while (s.Step()) {
    sqlite3_stmt* st = s.get();
    Group g;
    g.key = TextCell(st, 0).text;
    if (key == ReportKey::kWeekday) {
      static const char* const kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
      const int d = sqlite3_column_int(st, 0);
      g.key = d >= 0 && d < 7 ? kDays[d] : "";
    }
    g.count = sqlite3_column_int64(st, 1);
    g.unanswered = sqlite3_column_int64(st, 2);
    g.duration = sqlite3_column_int64(st, 3);
    g.costed = sqlite3_column_type(st, 4) != SQLITE_NULL;
    g.cost = sqlite3_column_int64(st, 4);
    if (by_department) {
      const DirectoryEntry* entry = directory ? directory->Find(g.key) : nullptr;
      const std::string department = entry ? entry->department : "";
      Group& d = departments[department];
      d.key = department;
      d.count += g.count;
      d.unanswered += g.unanswered;
      d.duration += g.duration;
      d.cost += g.cost;
      d.costed = d.costed || g.costed;
    } else {
      emit(g);
    }
  }
  std::int64_t emitted = 0;
  for (const auto& [department, g] : departments) {
    if (filter.limit && emitted++ >= *filter.limit) break;
    emit(g);
  }
  sink.End();
}

}  // namespace calls
