// Reports: totals per key and currency. One function chooses how they are totalled (see
// OpenReport); each way yields the same groups in the same order.
#include <algorithm>
#include <deque>
#include <map>

#include "calls/query.h"
#include "calls/query_plan.h"

namespace calls {

namespace {

struct Group {
  std::string key, currency;
  std::int64_t count = 0, unanswered = 0, duration = 0, cost = 0;
  bool costed = false;

  void Add(const Group& g) {
    count += g.count;
    unanswered += g.unanswered;
    duration += g.duration;
    cost += g.cost;
    costed = costed || g.costed;
  }
  // One call of a row (unanswered, duration_s, cost_milli) read from column `col`.
  void AddCall(ResultRows& r, int col) {
    ++count;
    unanswered += r.Int(col);
    duration += r.Int(col + 1);
    if (!r.IsNull(col + 2)) {
      costed = true;
      cost += r.Int(col + 2);
    }
  }
};

// Groups in the report's order: by key (see KeyOf), then currency.
class Groups {
 public:
  virtual ~Groups() = default;
  virtual bool Next(Group& g) = 0;
};

// A key: its column's name, its SQL over the calls or a summary, and whether shorter
// keys go first (numbers of different lengths).
struct KeySql {
  const char* name;
  std::string expr;
  bool by_length;
  // Written out rather than by the alias, which PostgreSQL takes in ORDER BY only alone.
  std::string Order() const { return by_length ? "length(" + expr + "), " + expr : expr; }
};

KeySql KeyOf(ReportKey key, TimeColumn time) {
  const std::string t = time.name;
  const std::string date = time.date_only ? t : "substr(" + t + ", 1, 10)";
  switch (key) {
    case ReportKey::kDay:
      return {"day", date, false};
    case ReportKey::kMonth:
      return {"month", "substr(" + t + ", 1, 7)", false};
    case ReportKey::kCo:
      return {"co", "co", true};
    case ReportKey::kNumber:
      return {"number", "number", true};
    case ReportKey::kSite:
      return {"site", "site", false};
    case ReportKey::kHour:
      return {"hour", "substr(" + t + ", 12, 2)", false};
    case ReportKey::kWeekday:
      // Totalled per day first, then per weekday (Regrouped): the same on both backends.
      return {"weekday", date, false};
    case ReportKey::kDepartment:
      // Totalled per extension first, then per department.
      return {"department", "ext", true};
    case ReportKey::kExt:
      break;
  }
  return {"ext", "ext", true};
}

// The local database by day or month: calls come in time order from the index that holds
// what is summed, each day or month one run of rows, so nothing is sorted and no row
// looked up.
class RunTotals : public Groups {
 public:
  RunTotals(QuerySource& source, const Where& w, const KeySql& key)
      : rows_(source.Run("SELECT " + key.expr +
                             ", unanswered, duration_s, cost_milli, currency FROM calls" + w.sql +
                             " ORDER BY start",
                         w.values)) {}
  bool Next(Group& g) override {
    while (ready_.empty() && !ended_) Read();
    if (ready_.empty()) return false;
    g = std::move(ready_.front());
    ready_.pop_front();
    return true;
  }

 private:
  // Reads the next run into ready_ (a few groups at most, one per currency).
  void Read() {
    while (!(ended_ = !rows_->Next())) {
      // Cut by SQLite: a day or a month is short enough to need no memory of its own.
      std::string k = rows_->Text(0);
      const bool new_run = run_.empty() || run_key_ != k;
      if (new_run) Flush();
      run_key_ = std::move(k);
      const std::string currency = rows_->Text(4);
      auto it = std::find_if(run_.begin(), run_.end(),
                             [&](const Group& g) { return g.currency == currency; });
      if (it == run_.end()) {
        run_.push_back({run_key_, currency});
        it = run_.end() - 1;
      }
      it->AddCall(*rows_, 1);
      if (new_run && !ready_.empty()) return;
    }
    Flush();
  }
  void Flush() {
    std::sort(run_.begin(), run_.end(),
              [](const Group& a, const Group& b) { return a.currency < b.currency; });
    for (Group& g : run_) ready_.push_back(std::move(g));
    run_.clear();
  }
  std::unique_ptr<ResultRows> rows_;
  std::string run_key_;
  std::vector<Group> run_;
  std::deque<Group> ready_;
  bool ended_ = false;
};

// The local database by a key of few values: totalled here in one pass over a covering
// index (the table for the CO line). A GROUP BY with the currency would sort every call
// first, in memory of its own.
class PassTotals : public Groups {
 public:
  PassTotals(QuerySource& source, const Where& w, ReportKey key, const KeySql& sql) {
    const bool by_ext = key == ReportKey::kExt || key == ReportKey::kDepartment;
    const std::string column = by_ext ? "ext" : key == ReportKey::kCo ? "co" : "start";
    std::unique_ptr<ResultRows> r = source.Run(
        "SELECT " + column + ", unanswered, duration_s, cost_milli, currency FROM calls" + w.sql,
        w.values);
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
        auto [it, fresh] = groups_.try_emplace({k, currency});
        if (fresh) {
          it->second.key = std::move(k);
          it->second.currency = std::move(currency);
        }
        last = &it->second;
      }
      last->AddCall(*r, 1);
    }
    for (const auto& [k, g] : groups_) ordered_.push_back(&g);
    if (sql.by_length) {
      // As SQLite's length(): characters, not bytes.
      auto length = [](const std::string& text) {
        return std::count_if(text.begin(), text.end(),
                             [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
      };
      std::stable_sort(ordered_.begin(), ordered_.end(), [&](const Group* a, const Group* b) {
        return length(a->key) < length(b->key);
      });
    }
  }
  bool Next(Group& g) override {
    if (next_ == ordered_.size()) return false;
    g = *ordered_[next_++];
    return true;
  }

 private:
  std::map<std::pair<std::string, std::string>, Group> groups_;
  std::vector<const Group*> ordered_;
  std::size_t next_ = 0;
};

// Totals the database groups: rows of key, currency, count, unanswered, duration_s and
// cost_milli (null when no call had a cost).
class SqlTotals : public Groups {
 public:
  SqlTotals(QuerySource& source, const std::string& sql, const std::vector<std::string>& values)
      : rows_(source.Run(sql, values)) {}
  bool Next(Group& g) override {
    if (!rows_->Next()) return false;
    ResultRows& r = *rows_;
    g.key = TextCell(r, 0).text;
    g.currency = TextCell(r, 1).text;
    g.count = r.Int(2);
    g.unanswered = r.Int(3);
    g.duration = r.Int(4);
    g.costed = !r.IsNull(5);
    g.cost = g.costed ? r.Int(5) : 0;
    return true;
  }

 private:
  std::unique_ptr<ResultRows> rows_;
};

// The central database's daily summaries: the same filter over their columns, the day
// standing for the time.
std::unique_ptr<Groups> SummaryTotals(QuerySource& source, const Filter& filter, ReportKey key,
                                      bool limited) {
  Filter f = filter;
  f.limit.reset();
  const Where w = BuildWhere(f, kSummaryDay);
  // Without an extension to filter or group by, the summary per site and day has far
  // fewer rows to add up.
  const bool by_ext = !f.ext.empty() || key == ReportKey::kExt || key == ReportKey::kDepartment;
  const std::string summary = !by_ext && source.HasSiteDaySummary() ? "site_days" : "call_days";
  const KeySql k = KeyOf(key, kSummaryDay);
  std::string sql = "SELECT " + k.expr +
                    " AS k, currency, sum(count), sum(unanswered), sum(duration_s), "
                    "CASE WHEN sum(costed) > 0 THEN sum(cost_milli) END FROM " +
                    summary + w.sql + " GROUP BY k, currency HAVING sum(count) > 0 ORDER BY " +
                    k.Order() + ", currency";
  if (limited) sql += " LIMIT " + std::to_string(*filter.limit);
  return std::make_unique<SqlTotals>(source, sql, w.values);
}

std::unique_ptr<Groups> GroupByTotals(QuerySource& source, const Where& w, const KeySql& k,
                                      const Filter& filter, bool limited) {
  std::string sql = "SELECT " + k.expr +
                    " AS k, currency, count(*), sum(unanswered), sum(duration_s), "
                    "sum(cost_milli) FROM calls" +
                    w.sql + " GROUP BY k, currency ORDER BY " + k.Order() + ", currency";
  if (limited) sql += " LIMIT " + std::to_string(*filter.limit);
  return std::make_unique<SqlTotals>(source, sql, w.values);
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

// Days totalled again per weekday (Monday first), extensions per department.
class Regrouped : public Groups {
 public:
  Regrouped(Groups& inner, ReportKey key, const Directory* directory) {
    Group g;
    while (inner.Next(g)) {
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
      Group& t = groups_[{k, g.currency}];
      t.key = key == ReportKey::kWeekday && !k.empty() ? k.substr(1) : k;
      t.currency = g.currency;
      t.Add(g);
    }
    next_ = groups_.begin();
  }
  bool Next(Group& g) override {
    if (next_ == groups_.end()) return false;
    g = (next_++)->second;
    return true;
  }

 private:
  std::map<std::pair<std::string, std::string>, Group> groups_;
  std::map<std::pair<std::string, std::string>, Group>::iterator next_;
};

// The groups as rows, `limit` of them at most.
class ReportRows : public RowCursor {
 public:
  ReportRows(std::unique_ptr<Groups> inner, std::unique_ptr<Groups> outer, const KeySql& key,
             bool directory_key, std::optional<std::int64_t> limit)
      : inner_(std::move(inner)), outer_(std::move(outer)), limit_(limit) {
    // Sums of different currencies never mix: a row per key and currency.
    columns_ = {{key.name, false, !directory_key},
                {"count", true},
                {"answered", true},
                {"unanswered", true},
                {"duration_s", true},
                {"avg_duration_s", true},
                {"cost", true},
                {"currency"}};
  }
  const std::vector<Column>& Columns() const override { return columns_; }
  bool Next(std::vector<Cell>& row) override {
    Group g;
    if ((limit_ && rows_ >= *limit_) || !(outer_ ? outer_ : inner_)->Next(g)) return false;
    ++rows_;
    const std::int64_t answered = g.count - g.unanswered;
    const std::int64_t avg = answered > 0 ? (g.duration + answered / 2) / answered : 0;
    row = {{g.key, false},
           {std::to_string(g.count), false},
           {std::to_string(answered), false},
           {std::to_string(g.unanswered), false},
           {std::to_string(g.duration), false},
           {std::to_string(avg), false},
           {g.costed ? CostText(g.cost) : "", !g.costed},
           {g.currency, false}};
    return true;
  }

 private:
  std::unique_ptr<Groups> inner_, outer_;
  std::optional<std::int64_t> limit_;
  std::int64_t rows_ = 0;
  std::vector<Column> columns_;
};

}  // namespace

std::unique_ptr<RowCursor> OpenReport(QuerySource& source, const Filter& filter, ReportKey key,
                                      const Directory* directory) {
  RequireSites(source, filter);
  if (key == ReportKey::kSite && !source.HasSites()) {
    throw NeedsSitesError("--by site needs a central database (--db postgresql://...)");
  }
  const bool local = !source.HasSites();
  const bool regroup = key == ReportKey::kWeekday || key == ReportKey::kDepartment;
  // A limit the database can apply: of rows that are not totalled again here.
  const bool limited = filter.limit && !regroup;
  const KeySql k = KeyOf(key, kCallStart);
  const Where w = BuildWhere(filter, kCallStart, UseNumberIndex(source, filter));
  std::unique_ptr<Groups> groups;
  if (local && (key == ReportKey::kDay || key == ReportKey::kMonth)) {
    groups = std::make_unique<RunTotals>(source, w, k);
  } else if (local && key != ReportKey::kNumber) {
    groups = std::make_unique<PassTotals>(source, w, key, k);
  } else if (SummaryServes(source, filter, key)) {
    groups = SummaryTotals(source, filter, key, limited);
  } else {
    groups = GroupByTotals(source, w, k, filter, limited);
  }
  std::unique_ptr<Groups> regrouped;
  if (regroup) regrouped = std::make_unique<Regrouped>(*groups, key, directory);
  return std::make_unique<ReportRows>(std::move(groups), std::move(regrouped), k,
                                      key == ReportKey::kDepartment, filter.limit);
}

void Report(QuerySource& source, const Filter& filter, ReportKey key, RowSink& sink,
            const Directory* directory) {
  Drain(*OpenReport(source, filter, key, directory), sink);
}

void Report(Database& db, const Filter& filter, ReportKey key, RowSink& sink,
            const Directory* directory) {
  SqliteSource source(db);
  Report(source, filter, key, sink, directory);
}

}  // namespace calls
