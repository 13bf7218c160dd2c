#include "calls/query_plan.h"

#include <sqlite3.h>

namespace calls {

Where BuildWhere(const Filter& f, TimeColumn time, bool number_index) {
  Where w;
  auto add = [&w](const std::string& cond) {
    w.sql += (w.sql.empty() ? " WHERE " : " AND ") + cond;
  };
  const std::string column = time.name;
  if (!f.from.empty()) {
    add(column + " >= ?");
    w.values.push_back(f.from);
  }
  if (!f.to.empty()) {
    if (f.to.size() == 10) {
      // A date alone includes the whole day.
      add(column + " < ?");
      w.values.push_back(f.to + "~");
    } else {
      add(column + " <= ?");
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

std::string Phrase(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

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

bool UseNumberIndex(QuerySource& source, const Filter& f) {
  Database* db = source.Local();
  return !f.number.empty() && db && db->HasNumberIndex();
}

// So when the number part is common: a page of a three-digit part in a million calls
// needs a few thousand calls read in order, but its matches are tens of thousands of
// look-ups.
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

bool SummaryServes(const QuerySource& source, const Filter& f, ReportKey key) {
  if (!source.HasDaySummary()) return false;
  if (key == ReportKey::kCo || key == ReportKey::kNumber || key == ReportKey::kHour) return false;
  if (f.from.size() > 10 || f.to.size() > 10) return false;
  return f.number.empty() && !f.unanswered && f.condition.empty();
}

}  // namespace calls
