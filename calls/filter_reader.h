// One reader of a search's filter from named text values, for the command line (--from,
// --ext, ...) and the web view (from=, ext=, ...): the same names, checks and messages.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "calls/query.h"

namespace calls {

// A value that is no filter's: the message names it as the user wrote it.
class FilterError : public base::Error {
 public:
  using base::Error::Error;
};

// The value given for a name (from, to, ext, number, direction, unanswered, condition,
// limit, site, older), nullopt when it is not given. A flag given is "1".
using FilterValues = std::function<std::optional<std::string>(const std::string& name)>;

// `prefix` is how the user writes a name ("--" on the command line), for the messages.
// unanswered is on for "1", "on" or "true"; older is a list page's key as PageKeyText
// wrote it. Throws FilterError.
Filter ReadFilter(const FilterValues& values, std::string_view prefix);

// A list page's last row as text for the next page's `older`, and back.
std::string PageKeyText(const Filter::Key& key);
std::optional<Filter::Key> PageKeyFromText(const std::string& text);

}  // namespace calls
