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

// The extension field's forms in the makers' descriptions: digits, a doorphone (Dxxx), a
// TIE line (Txxx), a verified code (*xxx), a CO-to-CO call through DISA (C-xx), a call
// answered by the voice message feature (xxxB).
bool ExtensionForm(const std::string& s) {
  if (s.empty()) return false;
  if (Digits(s)) return true;
  if (s.size() > 1 && (s[0] == 'D' || s[0] == 'T' || s[0] == '*') && Digits(s.substr(1))) {
    return true;
  }
  if (s.size() > 2 && s.compare(0, 2, "C-") == 0 && Digits(s.substr(2))) return true;
  return s.size() > 1 && s.back() == 'B' && Digits(s.substr(0, s.size() - 1));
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
    Check(ExtensionForm(c.ext) && Digits(c.co));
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
