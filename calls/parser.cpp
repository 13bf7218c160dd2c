#include "calls/parser.h"

#include <cstdio>
#include <vector>

#include "calls/calendar.h"

namespace calls {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsAlpha(char c) { return IsUpper(c) || (c >= 'a' && c <= 'z'); }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == '\r'; }

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// A run of 1..max_len digits at `pos`; advances `pos`. -1 when there is none.
int Number(std::string_view s, std::size_t& pos, std::size_t max_len) {
  std::size_t start = pos;
  int value = 0;
  while (pos < s.size() && IsDigit(s[pos]) && pos - start < max_len) {
    value = value * 10 + (s[pos] - '0');
    ++pos;
  }
  return pos == start ? -1 : value;
}

bool Expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

struct Token {
  std::string_view text;
  std::size_t begin = 0;  // column of its first character
  std::size_t End() const { return begin + text.size(); }
};

std::vector<Token> Tokens(std::string_view line) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !IsSpace(line[i])) ++i;
    if (i > start) tokens.push_back({line.substr(start, i - start), start});
  }
  return tokens;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

// Three numbers separated by '/', '.' or '-'. A two-digit year is 1970-1999 from 70 up,
// 2000-2069 below; a four-digit one 1970-2999.
bool ParseDate(std::string_view t, DateOrder order, Call& c) {
  int part[3];
  std::size_t len[3];
  std::size_t pos = 0;
  char sep = 0;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (pos >= t.size() || (t[pos] != '/' && t[pos] != '.' && t[pos] != '-')) return false;
      if (sep != 0 && t[pos] != sep) return false;
      sep = t[pos++];
    }
    std::size_t start = pos;
    part[i] = Number(t, pos, 4);
    len[i] = pos - start;
    if (part[i] < 0) return false;
  }
  if (pos != t.size()) return false;
  int y, m, d;
  std::size_t ylen;
  switch (order) {
    case DateOrder::kDMY:
      d = part[0], m = part[1], y = part[2], ylen = len[2];
      break;
    case DateOrder::kMDY:
      m = part[0], d = part[1], y = part[2], ylen = len[2];
      break;
    default:
      y = part[0], m = part[1], d = part[2], ylen = len[0];
      break;
  }
  if (ylen == 2) {
    y += y >= 70 ? 1900 : 2000;
  } else if (ylen != 4 || y < 1970 || y > 2999) {
    return false;  // no PBX printed that year
  }
  if (!IsValidDate(y, m, d)) return false;
  c.year = y, c.month = m, c.day = d;
  return true;
}

// "13:36", "1:36PM"; `suffix` is a separate "AM"/"PM" token, if any.
bool ParseTime(std::string_view t, std::string_view suffix, Call& c) {
  std::size_t pos = 0;
  int h = Number(t, pos, 2);
  if (h < 0 || !Expect(t, pos, ':')) return false;
  std::size_t mstart = pos;
  int m = Number(t, pos, 2);
  if (m < 0 || pos - mstart != 2 || m > 59) return false;
  std::string_view ampm = t.substr(pos);
  if (!ampm.empty() && !suffix.empty()) return false;
  if (ampm.empty()) ampm = suffix;
  if (ampm.empty()) {
    if (h > 23) return false;
  } else {
    const bool pm = ampm == "PM" || ampm == "pm";
    if (!pm && ampm != "AM" && ampm != "am") return false;
    if (h < 1 || h > 12) return false;
    h = h % 12 + (pm ? 12 : 0);
  }
  c.hour = h, c.minute = m;
  return true;
}

bool IsAmPm(std::string_view t) { return t == "AM" || t == "PM" || t == "am" || t == "pm"; }

// m'ss
std::optional<int> Ring(std::string_view t) {
  std::size_t pos = 0;
  int m = Number(t, pos, 3);
  if (m < 0 || !Expect(t, pos, '\'')) return std::nullopt;
  std::size_t sstart = pos;
  int s = Number(t, pos, 2);
  if (s < 0 || pos - sstart != 2 || s > 59 || pos != t.size()) return std::nullopt;
  return m * 60 + s;
}

// hh:mm'ss
std::optional<int> Duration(std::string_view t) {
  std::size_t pos = 0;
  int h = Number(t, pos, 3);
  if (h < 0 || !Expect(t, pos, ':')) return std::nullopt;
  std::size_t mstart = pos;
  int m = Number(t, pos, 2);
  if (m < 0 || pos - mstart != 2 || m > 59 || !Expect(t, pos, '\'')) return std::nullopt;
  std::size_t sstart = pos;
  int s = Number(t, pos, 2);
  if (s < 0 || pos - sstart != 2 || s > 59 || pos != t.size()) return std::nullopt;
  return h * 3600 + m * 60 + s;
}

// An amount with a decimal point and the currency before or after it: "EUR00000.45",
// "00560.00EU", "00560.00EUR", "12.50". The point is what tells a cost from an account or
// condition code.
bool ParseCost(std::string_view t, Call& c) {
  std::size_t pos = 0;
  while (pos < t.size() && IsAlpha(t[pos]) && pos < 4) ++pos;
  std::string_view currency = t.substr(0, pos);
  std::size_t istart = pos;
  std::int64_t units = 0;
  while (pos < t.size() && IsDigit(t[pos]) && pos - istart < 12)
    units = units * 10 + (t[pos++] - '0');
  if (pos == istart || pos >= t.size() || t[pos] != '.') return false;
  std::int64_t milli = units * 1000;
  ++pos;
  std::int64_t scale = 100;
  std::size_t fstart = pos;
  while (pos < t.size() && IsDigit(t[pos]) && pos - fstart < 3) {
    milli += (t[pos++] - '0') * scale;
    scale /= 10;
  }
  if (pos == fstart) return false;
  std::string_view after = t.substr(pos);
  if (!after.empty()) {
    if (!currency.empty() || after.size() > 3) return false;
    for (char ch : after) {
      if (!IsAlpha(ch)) return false;
    }
    currency = after;
  }
  c.currency = std::string(currency);
  c.cost_milli = milli;
  return true;
}

// Two characters: letters, or a letter and a digit (TR, FW, NA, D0 ...).
bool IsCondition(std::string_view t) {
  return t.size() == 2 && IsUpper(t[0]) && (IsUpper(t[1]) || IsDigit(t[1]));
}

// Digits, a doorphone (Dxxx), a TIE line (Txxx), a verified code (*xxx), a CO-to-CO call
// through DISA (C-xx), a call answered by the voice message feature (xxxB).
bool IsExtension(std::string_view t) {
  if (AllDigits(t)) return true;
  if (t.size() > 1 && (t[0] == 'D' || t[0] == 'T' || t[0] == '*') && AllDigits(t.substr(1))) {
    return true;
  }
  if (t.size() > 2 && t[0] == 'C' && t[1] == '-' && AllDigits(t.substr(2))) return true;
  return t.size() > 1 && t.back() == 'B' && AllDigits(t.substr(0, t.size() - 1));
}

// What the dial field of an outgoing call may hold: digits, pause (P), flash (F), a host
// PBX access (=), secret (.) and privacy (X) digits, * and #, and a transfer mark (-)
// followed by the digits entered after it.
bool IsDialled(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    if (!IsDigit(c) && c != 'P' && c != 'F' && c != '=' && c != '.' && c != 'X' && c != '*' &&
        c != '#' && c != '-') {
      return false;
    }
  }
  return true;
}

// The longest run of digits (the first of equal ones): the number in a caller id that may
// hold a name before or after it.
std::string DigitsOf(std::string_view t) {
  std::string_view best;
  for (std::size_t i = 0; i < t.size();) {
    if (!IsDigit(t[i])) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < t.size() && IsDigit(t[i])) ++i;
    if (i - start > best.size()) best = t.substr(start, i - start);
  }
  return std::string(best);
}

// Texts of records that are not calls, as the dial field prints them.
bool IsEventText(std::string_view text) {
  // Every event starts with a letter; calls (digits, '<') are turned away cheaply.
  if (text.empty() || !IsAlpha(text.front())) return false;
  static const char* const kEvents[] = {"LOG IN",        "LOG OUT",       "LOGIN",    "LOGOUT",
                                        "CHECK IN",      "CHECK OUT",     "CHECK-IN", "CHECK-OUT",
                                        "IN THE OFFICE", "TIMED REMINDER"};
  const std::string up = Upper(text);
  for (const char* e : kEvents) {
    const std::string_view ev(e);
    if (up.compare(0, ev.size(), ev) == 0 &&
        (up.size() == ev.size() || up[ev.size()] == '/' || up[ev.size()] == ' ')) {
      return true;
    }
  }
  return false;
}

// The dial field of a call: sets number, caller_id, ddi and direction. False when it is
// nothing a PBX prints there.
bool ParseDialField(std::string_view text, const std::string& ext_digits, bool has_co, Call& c) {
  text = Trim(text);
  if (text.empty()) {
    c.direction = Direction::kOut;
    return true;
  }
  if (text.front() == '<') {
    // The older models' incoming calls without caller id.
    const std::string up = Upper(text);
    if (up == "< INCOMING >" || up == "<INCOMING>" || up == "<DISA INCOMING>") {
      c.direction = Direction::kIn;
      return true;
    }
    // <I> and <D> segments, each running to the next marker.
    std::size_t pos = 0;
    bool caller = false;
    while (pos < text.size()) {
      if (pos + 3 > text.size() || text[pos] != '<' || text[pos + 2] != '>') return false;
      const char marker = text[pos + 1];
      if (marker != 'I' && marker != 'D') return false;  // a marker we do not know
      pos += 3;
      std::size_t end = pos;
      while (end < text.size() &&
             !(text[end] == '<' && end + 2 < text.size() && text[end + 2] == '>')) {
        ++end;
      }
      const std::string value(Trim(text.substr(pos, end - pos)));
      if (value.find_first_of("<>") != std::string::npos) return false;
      (marker == 'I' ? c.caller_id : c.ddi) = value;
      caller = caller || marker == 'I';
      pos = end;
    }
    c.direction = Direction::kIn;
    c.number = caller ? DigitsOf(c.caller_id) : "";
    return true;
  }
  // An intercom call: the other extension with EXT before or after it.
  auto is_ext = [](std::string_view t) { return Upper(t) == "EXT"; };
  const bool ext_first = text.size() > 3 && IsAlpha(text.front()) && is_ext(text.substr(0, 3));
  if (ext_first ||
      (text.size() > 3 && IsAlpha(text.back()) && is_ext(text.substr(text.size() - 3)))) {
    const std::string_view digits =
        Trim(ext_first ? text.substr(3) : text.substr(0, text.size() - 3));
    // An intercom call uses no CO line: one printed with a line is no record we know.
    if (!AllDigits(digits) || has_co) return false;
    c.number = std::string(digits);
    c.direction = Direction::kInternal;
    return true;
  }
  if (IsDialled(text)) {
    c.number = std::string(text.substr(0, text.find('-')));
    c.direction = !has_co && AllDigits(c.number) && c.number.size() == ext_digits.size()
                      ? Direction::kInternal
                      : Direction::kOut;
    return true;
  }
  // A number dialled by its speed-dial name: the name, then the digits.
  std::size_t digits = text.size();
  while (digits > 0 && IsDigit(text[digits - 1])) --digits;
  if (digits == text.size() || digits == 0) return false;
  for (char ch : text.substr(0, digits)) {
    if (!IsAlpha(ch) && ch != ' ' && ch != '.' && ch != '&' && ch != '\'' && ch != '-' &&
        static_cast<unsigned char>(ch) < 0x80) {
      return false;
    }
  }
  c.number = std::string(text.substr(digits));
  c.direction = Direction::kOut;
  return true;
}

bool LooksLikeHeader(const std::vector<Token>& tokens) {
  bool date = false, time = false;
  for (const Token& t : tokens) {
    if (t.text == "Date" || t.text == "DATE") date = true;
    if (t.text == "Time" || t.text == "TIME") time = true;
  }
  return date && time;
}

bool LooksLikeRule(std::string_view line) {
  std::size_t marks = 0;
  for (char c : line) {
    if (c == '-' || c == '=' || c == '_') {
      ++marks;
    } else if (!IsSpace(c)) {
      return false;
    }
  }
  return marks >= 3;
}

}  // namespace

std::optional<DateOrder> DateOrderFromText(std::string_view text) {
  std::string up;
  for (char c : text) up += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  if (up == "DMY") return DateOrder::kDMY;
  if (up == "MDY") return DateOrder::kMDY;
  if (up == "YMD") return DateOrder::kYMD;
  return std::nullopt;
}

const char* DirectionText(Direction d) {
  switch (d) {
    case Direction::kIn:
      return "in";
    case Direction::kInternal:
      return "internal";
    default:
      return "out";
  }
}

std::string Call::Date() const {
  char b[16];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d", year, month, day);
  return b;
}

std::string Call::Time() const {
  char b[8];
  std::snprintf(b, sizeof b, "%02d:%02d", hour, minute);
  return b;
}

std::string Call::Start() const { return Date() + " " + Time(); }

std::string CostText(std::int64_t milli) {
  const bool negative = milli < 0;
  std::uint64_t m = negative ? 0 - static_cast<std::uint64_t>(milli) : milli;
  char b[40];
  if (m % 10 == 0) {
    std::snprintf(b, sizeof b, "%s%llu.%02llu", negative ? "-" : "",
                  static_cast<unsigned long long>(m / 1000),
                  static_cast<unsigned long long>(m % 1000 / 10));
  } else {
    std::snprintf(b, sizeof b, "%s%llu.%03llu", negative ? "-" : "",
                  static_cast<unsigned long long>(m / 1000),
                  static_cast<unsigned long long>(m % 1000));
  }
  return b;
}

ParsedLine ParseLine(std::string_view line, DateOrder order) {
  ParsedLine out;
  const auto tokens = Tokens(line);
  if (tokens.empty()) {
    out.kind = LineKind::kBlank;
    return out;
  }
  if (LooksLikeRule(line)) {
    out.kind = LineKind::kRule;
    return out;
  }
  if (LooksLikeHeader(tokens)) {
    out.kind = LineKind::kHeader;
    return out;
  }
  Call& c = out.call;
  const std::size_t n = tokens.size();
  std::size_t i = 0;
  auto text = [&](std::size_t k) -> std::string_view { return k < n ? tokens[k].text : ""; };
  if (!ParseDate(text(i++), order, c)) return out;
  // The older models mark a transferred call with a '*' before the time.
  std::string_view time = text(i++);
  if (time == "*") {
    time = text(i++);
  } else if (time.size() > 1 && time[0] == '*') {
    time.remove_prefix(1);
  }
  std::string_view suffix;
  if (IsAmPm(text(i))) suffix = text(i++);
  if (!ParseTime(time, suffix, c)) return out;
  if (!IsExtension(text(i))) return out;
  c.ext = std::string(text(i++));

  // The ring time or duration, whichever comes first, ends the dial field.
  std::size_t anchor = i;
  while (anchor < n && !Ring(text(anchor)) && !Duration(text(anchor))) ++anchor;
  std::size_t field_end = anchor;  // tokens [i, field_end) are the CO line and dial field
  std::size_t glued = 0;           // characters of a ring time run into the dial field
  std::vector<std::string_view> rest;
  if (anchor < n) {
    std::size_t k = anchor;
    if (auto r = Ring(text(k))) {
      c.ring_s = *r;
      ++k;
    } else if (k > i && text(k - 1).size() > 4) {
      // A dial field filled to its last column runs into a one-digit-minute ring time.
      const std::string_view t = text(k - 1);
      if (auto g = Ring(t.substr(t.size() - 4))) {
        c.ring_s = *g;
        glued = 4;
      }
    }
    if (auto d = Duration(text(k))) {
      c.duration_s = *d;
      ++k;
    }
    for (; k < n; ++k) rest.push_back(text(k));
  } else if (n - i >= 2 && IsCondition(text(n - 1)) &&
             tokens[n - 1].begin >= tokens[n - 2].End() + 2) {
    // No time at all: what stands apart at the end is a condition code.
    c.condition = std::string(text(n - 1));
    field_end = n - 1;
  }

  // The CO line: a short run of digits, zero-padded, or followed by the dial field.
  if (i < field_end && AllDigits(text(i)) && text(i).size() <= 4 &&
      (text(i)[0] == '0' || field_end - i > 1)) {
    c.co = std::string(text(i++));
  }
  std::string_view dial;
  if (i < field_end) {
    const std::size_t begin = tokens[i].begin;
    dial = line.substr(begin, tokens[field_end - 1].End() - glued - begin);
  }

  if (IsEventText(dial) || (anchor == n && c.condition == "RC")) {
    out.event = std::string(dial);
    out.kind = LineKind::kEvent;
    return out;
  }
  if (anchor == n) return out;
  if (!ParseDialField(dial, c.ext, !c.co.empty(), c)) return out;

  if (!rest.empty() && ParseCost(rest.front(), c)) rest.erase(rest.begin());
  if (!rest.empty() && rest.back().find_first_not_of('.') == std::string_view::npos) {
    rest.pop_back();  // the older models' empty code
  } else if (!rest.empty() && IsCondition(rest.back())) {
    c.condition = std::string(rest.back());
    rest.pop_back();
  }
  if (rest.size() > 1) return out;
  if (rest.size() == 1) c.account = std::string(rest.front());

  // An answer record of the older models has the ring time and no duration.
  c.unanswered = c.direction == Direction::kIn &&
                 (c.condition == "NA" || (c.duration_s == 0 && c.condition != "AN"));
  out.kind = LineKind::kCall;
  return out;
}

}  // namespace calls
