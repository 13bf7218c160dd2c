// Arbitrary bytes as an SMDR line in each date order. Whatever the line, the parser ends,
// and a line it takes for a call yields a real date and time and fields that fit their
// kinds; the output encoders take any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "calls/parser.h"
#include "calls/query.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool Digits(const std::string& s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  for (calls::DateOrder order :
       {calls::DateOrder::kDMY, calls::DateOrder::kMDY, calls::DateOrder::kYMD}) {
    const calls::ParsedLine p = calls::ParseLine(line, order);
    if (p.kind != calls::LineKind::kCall) continue;
    const calls::Call& c = p.call;
    Check(c.year >= 1970 && c.year <= 2999);
    Check(c.month >= 1 && c.month <= 12 && c.day >= 1 && c.day <= 31);
    Check(c.hour >= 0 && c.hour <= 23 && c.minute >= 0 && c.minute <= 59);
    Check(c.Start().size() == 16);
    Check(!c.ext.empty() && Digits(c.ext) && Digits(c.co));
    Check(c.duration_s >= 0 && (!c.ring_s || *c.ring_s >= 0));
    Check(!c.cost_milli || *c.cost_milli >= 0);
    Check(!c.unanswered || c.direction == calls::Direction::kIn);
    Check(c.direction != calls::Direction::kInternal || c.co.empty());
    Check(c.condition.empty() || c.condition.size() == 2);
    // The same line parses the same way again.
    const calls::ParsedLine again = calls::ParseLine(line, order);
    Check(again.kind == p.kind && again.call.Start() == c.Start() &&
          again.call.number == c.number && again.call.duration_s == c.duration_s);
  }
  const std::string text(line);
  const std::string json = calls::JsonString(text);
  Check(json.size() >= 2 && json.front() == '"' && json.back() == '"');
  for (char ch : json) Check(static_cast<unsigned char>(ch) >= 0x20);
  const std::string csv = calls::CsvField(text);
  Check(csv == text || (csv.front() == '"' && csv.back() == '"'));
  return 0;
}
