#include "calls/parser.h"

#include <cstdio>
#include <vector>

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

std::vector<std::string_view> Tokens(std::string_view line) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !IsSpace(line[i])) ++i;
    if (i > start) tokens.push_back(line.substr(start, i - start));
  }
  return tokens;
}

bool ValidDate(int y, int m, int d) {
  if (m < 1 || m > 12 || d < 1) return false;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

// Three numbers separated by '/', '.' or '-'; a two-digit year is in 2000-2099, a
// four-digit one in 1970-2999.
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
    y += 2000;
  } else if (ylen != 4 || y < 1970 || y > 2999) {
    return false;  // no PBX printed that year
  }
  if (!ValidDate(y, m, d)) return false;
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

// An optional currency prefix of letters, then an amount: "EUR00000.45", "12.50",
// "JPY120". Without a prefix the amount needs a decimal point, or it reads as an account
// code.
bool ParseCost(std::string_view t, Call& c) {
  std::size_t pos = 0;
  while (pos < t.size() && IsAlpha(t[pos]) && pos < 4) ++pos;
  std::string_view currency = t.substr(0, pos);
  std::size_t istart = pos;
  std::int64_t units = 0;
  while (pos < t.size() && IsDigit(t[pos]) && pos - istart < 12)
    units = units * 10 + (t[pos++] - '0');
  if (pos == istart) return false;
  std::int64_t milli = units * 1000;
  bool point = false;
  if (pos < t.size() && t[pos] == '.') {
    point = true;
    ++pos;
    std::int64_t scale = 100;
    std::size_t fstart = pos;
    while (pos < t.size() && IsDigit(t[pos]) && pos - fstart < 3) {
      milli += (t[pos++] - '0') * scale;
      scale /= 10;
    }
    if (pos == fstart) return false;
  }
  if (pos != t.size()) return false;
  if (currency.empty() && !point) return false;
  c.currency = std::string(currency);
  c.cost_milli = milli;
  return true;
}

bool IsCondition(std::string_view t) { return t.size() == 2 && IsUpper(t[0]) && IsUpper(t[1]); }

// The number field: leading digits dialled, then <X>digits segments.
bool ParseNumber(std::string_view t, Call& c) {
  std::size_t pos = 0;
  std::string dialled;
  bool marked = false;
  while (pos < t.size()) {
    if (t[pos] == '<') {
      if (pos + 2 >= t.size() || t[pos + 2] != '>') return false;
      const char marker = t[pos + 1];
      pos += 3;
      std::size_t start = pos;
      while (pos < t.size() && t[pos] != '<') ++pos;
      std::string digits(t.substr(start, pos - start));
      if (marker == 'I') {
        c.caller_id = digits;
      } else if (marker == 'D') {
        c.ddi = digits;
      } else {
        return false;  // a marker we do not know: keep the line as it is
      }
      marked = true;
    } else {
      if (marked) return false;  // digits after a marker belong to it
      dialled += t[pos++];
    }
  }
  if (marked && !dialled.empty()) return false;
  c.number = marked ? c.caller_id : dialled;
  return true;
}

bool LooksLikeHeader(const std::vector<std::string_view>& tokens) {
  bool date = false, time = false;
  for (auto t : tokens) {
    if (t == "Date" || t == "DATE") date = true;
    if (t == "Time" || t == "TIME") time = true;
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
  std::size_t i = 0;
  auto next = [&]() -> std::string_view { return i < tokens.size() ? tokens[i] : ""; };
  if (!ParseDate(next(), order, c)) return out;
  ++i;
  std::string_view time = next();
  ++i;
  std::string_view suffix;
  if (IsAmPm(next())) suffix = tokens[i++];
  if (!ParseTime(time, suffix, c)) return out;
  if (!AllDigits(next())) return out;
  c.ext = std::string(tokens[i++]);

  // CO line and number: whatever stands before the ring time or duration. A number that
  // fills its field runs into the ring time (one digit of minutes) without a space.
  std::vector<std::string_view> middle;
  std::optional<int> glued_ring;
  while (i < tokens.size() && !Ring(tokens[i]) && !Duration(tokens[i])) {
    std::string_view t = tokens[i++];
    if (t.size() > 4 && i < tokens.size() && Duration(tokens[i])) {
      if (auto r = Ring(t.substr(t.size() - 4))) {
        glued_ring = r;
        t.remove_suffix(4);
      }
    }
    middle.push_back(t);
  }
  if (middle.size() > 2) return out;
  std::string_view co, number;
  if (middle.size() == 2) {
    co = middle[0], number = middle[1];
  } else if (middle.size() == 1) {
    // A CO line is a short, zero-padded digit string; an extension never starts with 0.
    if (AllDigits(middle[0]) && middle[0].size() <= 4 && middle[0][0] == '0') {
      co = middle[0];
    } else {
      number = middle[0];
    }
  }
  if (!co.empty() && !AllDigits(co)) return out;
  c.co = std::string(co);
  if (!ParseNumber(number, c)) return out;

  c.ring_s = glued_ring;
  if (!glued_ring && i < tokens.size()) {
    if (auto r = Ring(tokens[i])) {
      c.ring_s = *r;
      ++i;
    }
  }
  auto d = i < tokens.size() ? Duration(tokens[i]) : std::nullopt;
  if (!d) return out;
  c.duration_s = *d;
  ++i;

  std::vector<std::string_view> rest(tokens.begin() + static_cast<std::ptrdiff_t>(i), tokens.end());
  if (!rest.empty() && ParseCost(rest.front(), c)) rest.erase(rest.begin());
  if (!rest.empty() && IsCondition(rest.back())) {
    c.condition = std::string(rest.back());
    rest.pop_back();
  }
  if (rest.size() > 1) return out;
  if (rest.size() == 1) c.account = std::string(rest.front());

  const bool marked = number.find('<') != std::string_view::npos;
  if (marked) {
    c.direction = Direction::kIn;
  } else if (c.co.empty() && AllDigits(c.number) && c.number.size() == c.ext.size()) {
    c.direction = Direction::kInternal;
  } else {
    c.direction = Direction::kOut;
  }
  c.unanswered = c.direction == Direction::kIn && (c.duration_s == 0 || c.condition == "NA");
  out.kind = LineKind::kCall;
  return out;
}

}  // namespace calls
