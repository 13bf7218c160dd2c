// Panasonic SMDR lines as calls.
//
// Fields are found by their shape and order, not by column: PBX models and settings shift
// the columns, and a line must parse the same when it is read again later without the page
// header it came under. A record is
//   date  [*]time [AM|PM]  ext  [co]  [dial field]  [ring]  [duration]  [cost]  [account]  [cd]
// The dial field is free text up to the ring time or duration: the digits dialled, or the
// caller's name and number after <I>, the DDI/DID name or number after <D>. The ring time
// and duration anchor the fields on their right; a record with neither is a ring (RC)
// record of the older models or an event (log in/out, check in/out, a timed reminder).
// Column headers, rules and empty lines (what is left of a page break) are recognised as
// such; anything else that does not fit is unparsed, and its text is kept by the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace calls {

enum class DateOrder { kDMY, kMDY, kYMD };
// The setting's values, for messages.
inline constexpr const char* kDateOrderNames = "DMY, MDY, YMD";
// "DMY", "MDY" or "YMD" (any letter case).
std::optional<DateOrder> DateOrderFromText(std::string_view text);

enum class Direction { kIn, kOut, kInternal };
const char* DirectionText(Direction d);  // "in", "out", "internal"

// kEvent: a record that is not a call: log in/out, check in/out, "In the office", a timed
// reminder, and the ring (RC) record that the older models follow with an answer (AN) or
// no-answer (NA) record of the same call, which is the call.
enum class LineKind { kCall, kHeader, kRule, kBlank, kUnparsed, kEvent };

struct Call {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
  std::string ext, co;
  // The other party, as one can call back: the digits dialled before a transfer mark
  // (out), the digits of the caller id (in), the extension (internal).
  std::string number;
  // As printed: the caller's name and/or number after <I>, the DDI/DID after <D>.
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
  // kCall: every field; kEvent: date, time, ext, co and condition.
  Call call;
  std::string event;  // kEvent: the event's text as printed ("LOG IN", "<I>... RC")
};

ParsedLine ParseLine(std::string_view line, DateOrder order);

// A cost in thousandths as text: two decimals, three when the third is not zero.
std::string CostText(std::int64_t milli);

}  // namespace calls
