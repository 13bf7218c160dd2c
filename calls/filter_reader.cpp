/*
 * Turns named text values into a Filter and checks each one, throwing FilterError with the user's
 * own spelling of the name (prefix plus name). It also writes a list page's key as "start,id" text
 * and reads it back.
 */
#include "calls/filter_reader.h"

namespace calls {

namespace {

// A whole non-negative number of at most 18 digits.
std::optional<std::int64_t> Count(const std::string& text) {
  // The 18-digit cap keeps std::stoll within int64 range, so it cannot throw; empty text is
  // rejected too.
  if (text.empty() || text.size() > 18 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoll(text);
}

}  // namespace

Filter ReadFilter(const FilterValues& values, std::string_view prefix) {
  const std::string p(prefix);
  Filter f;
  for (const char* name : {"from", "to"}) {
    const std::optional<std::string> v = values(name);
    // An absent or empty bound leaves that end of the range open.
    if (!v || v->empty()) continue;
    auto when = NormalizeWhen(*v);
    if (!when) throw FilterError(p + name + " wants YYYY-MM-DD or YYYY-MM-DD HH:MM");
    (std::string_view(name) == "from" ? f.from : f.to) = *when;
  }
  f.ext = values("ext").value_or("");
  f.number = values("number").value_or("");
  f.condition = values("condition").value_or("");
  f.site = values("site").value_or("");
  if (const std::optional<std::string> d = values("direction"); d && !d->empty()) {
    if (*d == "in") {
      f.direction = Direction::kIn;
    } else if (*d == "out") {
      f.direction = Direction::kOut;
    } else if (*d == "internal") {
      f.direction = Direction::kInternal;
    } else {
      throw FilterError(p + "direction wants in, out or internal");
    }
  }
  const std::string u = values("unanswered").value_or("");
  // Any other value, or none, leaves unanswered off.
  f.unanswered = u == "1" || u == "on" || u == "true";
  // Unlike direction and older, an empty limit is not skipped: Count rejects it and a FilterError
  // is thrown.
  if (const std::optional<std::string> l = values("limit")) {
    const auto n = Count(*l);
    if (!n) throw FilterError(p + "limit wants a number");
    f.limit = *n;
  }
  if (const std::optional<std::string> o = values("older"); o && !o->empty()) {
    f.older_than = PageKeyFromText(*o);
    if (!f.older_than) throw FilterError(p + "older wants the key of a page's last call");
  }
  return f;
}

std::string PageKeyText(const Filter::Key& key) { return key.start + "," + std::to_string(key.id); }

std::optional<Filter::Key> PageKeyFromText(const std::string& text) {
  // rfind takes the last comma, so commas inside start survive. For example, "YYYY-MM-DD
  // HH:MM,417" gives start "YYYY-MM-DD HH:MM" and id 417. A start longer than 32 bytes is refused.
  const std::size_t comma = text.rfind(',');
  if (comma == std::string::npos || comma > 32) return std::nullopt;
  const auto id = Count(text.substr(comma + 1));
  if (!id) return std::nullopt;
  return Filter::Key{text.substr(0, comma), *id};
}

}  // namespace calls
