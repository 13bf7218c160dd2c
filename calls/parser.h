// Panasonic SMDR lines as calls.
//
// Fields are found by their shape and order, not by column: PBX models and settings shift
// the columns. A record is
//   date  time [AM|PM]  ext  [co]  [number]  [ring]  duration  [cost]  [account]  [condition]
// with the number carrying its markers (<I> caller id, <D> the DDI/DID digits dialled in).
// Column headers, rules and empty lines (what is left of a page break) are recognised as
// such; anything else that does not fit is unparsed, and its text is kept by the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace calls {

enum class DateOrder { kDMY, kMDY, kYMD };
// "DMY", "MDY" or "YMD" (any letter case).
std::optional<DateOrder> DateOrderFromText(std::string_view text);

enum class Direction { kIn, kOut, kInternal };
const char* DirectionText(Direction d);  // "in", "out", "internal"

enum class LineKind { kCall, kHeader, kRule, kBlank, kUnparsed };

struct Call {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
  std::string ext, co;
  // The other party: the digits dialled (out, internal) or the caller id (in).
  std::string number;
  std::string caller_id, ddi;
  Direction direction = Direction::kOut;
  std::optional<int> ring_s;
  int duration_s = 0;
  // Thousandths of the currency unit, so that sums stay exact.
  std::optional<std::int64_t> cost_milli;
  std::string currency, account, condition;
  bool unanswered = false;

  std::string Date() const;   // YYYY-MM-DD
  std::string Time() const;   // HH:MM
  std::string Start() const;  // YYYY-MM-DD HH:MM
};

struct ParsedLine {
  LineKind kind = LineKind::kUnparsed;
  Call call;  // meaningful for kCall only
};

ParsedLine ParseLine(std::string_view line, DateOrder order);

// A cost in thousandths as text: two decimals, three when the third is not zero.
std::string CostText(std::int64_t milli);

}  // namespace calls
