// Planning a search: a filter as the WHERE clause of a table's time column, and the
// choices that depend on the database (the numbers' trigram index, a central database's
// daily summaries). Shared by lists and reports; not for use outside calls/.
#pragma once

#include <string>
#include <vector>

#include "calls/query.h"

namespace calls {

// The column a filter's from and to compare with: `start` of the calls ("YYYY-MM-DD
// HH:MM") or `day` of a daily summary ("YYYY-MM-DD"), which holds the date alone.
struct TimeColumn {
  const char* name;
  bool date_only;
};
inline constexpr TimeColumn kCallStart{"start", false};
inline constexpr TimeColumn kSummaryDay{"day", true};

// The WHERE clause of a filter and its values, bound in order.
struct Where {
  std::string sql;
  std::vector<std::string> values;
};

// `number_index`: the number part is looked for through the trigram index (three or more
// characters; shorter ones are looked for in every call). A list's page key is not part
// of it (see List).
Where BuildWhere(const Filter& f, TimeColumn time = kCallStart, bool number_index = false);

// A phrase for the trigram index: the text in double quotes, its own doubled.
std::string Phrase(const std::string& text);

// A column's text (null when the database has none), and a cost in thousandths as money.
Cell TextCell(ResultRows& r, int col);
Cell CostCell(ResultRows& r, int col);

// Over a source without sites, a site filter is refused (NeedsSitesError).
void RequireSites(const QuerySource& source, const Filter& filter);

// Whether the number part is best looked for through the trigram index.
bool UseNumberIndex(QuerySource& source, const Filter& f);

// Whether a page of a list is found sooner by reading calls in time order until it is
// full than by fetching every call the trigram index names.
bool PageSoonerByScan(Database& db, const Filter& f);

// A report the central database's daily summary answers: whole days, and filters on
// what the summary is kept by.
bool SummaryServes(const QuerySource& source, const Filter& f, ReportKey key);

}  // namespace calls
