#include "tools/pbxsim/records.h"

#include <chrono>
#include <cstdio>

namespace pbxsim {
namespace {

// Column positions of each field (-1: not printed); the 120-column layout is Panasonic's,
// the 80-column one keeps the same fields less the cost, with a shorter number; the
// 80-column one with charge is Panasonic's, without the ring time.
struct Layout {
  int width;
  int date, time, ext, co, co_digits, dial, dial_width, ring, duration, cost, acc, cd;
  const char* cost_format;  // the amount's printf format, currency included
};

constexpr Layout kLayout120{120, 0, 9, 17, 23, 4, 28, 51, 79, 84, 93, 105, 116, "EUR%05d.%02d"};
constexpr Layout kLayout80{80, 0, 9, 15, 21, 3, 25, 25, 51, 56, -1, 65, 76, ""};
constexpr Layout kLayout80Charge{80, 0, 9, 17, 23, 2, 26, 20, -1, 47, 56, 67, 78, "%05d.%02dEU"};
constexpr Layout kLayout120After{120, 0,  9,  17, 23,  4,   28,
                                 51,  79, 84, 93, 105, 116, "%05d.%02dEUR"};

const Layout& LayoutOf(Format format) {
  switch (format) {
    case Format::k120:
      return kLayout120;
    case Format::k80Charge:
      return kLayout80Charge;
    case Format::k120CurrencyAfter:
      return kLayout120After;
    default:
      return kLayout80;
  }
}

// Writes text into a line of spaces at a column, never past its end.
void Put(std::string& line, int column, const std::string& text) {
  if (column < 0) return;
  for (size_t i = 0; i < text.size() && column + i < line.size(); ++i) {
    line[column + i] = text[i];
  }
}

std::string Digits(Random& random, int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s += static_cast<char>('0' + random.Between(0, 9));
  return s;
}

std::string Printf(const char* format, int a, int b, int c = 0) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, format, a, b, c);
  return buffer;
}

constexpr const char* kCrLf = "\r\n";

}  // namespace

uint64_t Random::Next() {
  uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

int Random::Between(int lo, int hi) {
  return lo + static_cast<int>(Next() % static_cast<uint64_t>(hi - lo + 1));
}

RecordGenerator::RecordGenerator(uint64_t seed, Format format, int page, bool formfeed, bool names)
    : random_(seed), format_(format), page_(page), formfeed_(formfeed), names_(names) {}

std::string RecordGenerator::HeaderText(Format format) {
  if (format == Format::k120 || format == Format::k120CurrencyAfter) {
    return "Date     Time    Ext   CO   Dial Number                                        Ring "
           "Duration Cost        Acc code   CD  ";
  }
  const Layout& l = LayoutOf(format);
  std::string line(l.width, ' ');
  Put(line, l.date, "Date");
  Put(line, l.time, "Time");
  Put(line, l.ext + 2, "Ext");
  Put(line, l.co, "CO");
  Put(line, l.dial, "Dial Number");
  Put(line, l.ring, "Ring");
  Put(line, l.duration, "Duration");
  Put(line, l.cost, "Cost");
  Put(line, l.acc, "Acc code");
  Put(line, l.cd, "CD");
  return line;
}

std::string RecordGenerator::RuleText(Format format) {
  return std::string(LayoutOf(format).width, '-');
}

Line RecordGenerator::Next() {
  if (page_ > 0 && records_ % page_ == 0 && paged_at_ != records_) {
    // A new page starts: its two header lines go out before its first record.
    if (!rule_next_) {
      rule_next_ = true;
      const std::string feed = (formfeed_ && records_ > 0) ? "\f" : "";
      return {feed + HeaderText(format_) + kCrLf, false, {}};
    }
    rule_next_ = false;
    paged_at_ = records_;
    return {RuleText(format_) + kCrLf, false, {}};
  }
  std::string fields;
  std::string record = Record(fields);
  ++records_;
  return {record + kCrLf, true, std::move(fields)};
}

std::string RecordGenerator::Record(std::string& fields) {
  using namespace std::chrono;
  const Layout& l = LayoutOf(format_);
  Random& r = random_;

  minutes_ += r.Between(0, 4);
  const sys_days start = year{2013} / November / day{6};
  const int64_t minute_of_log = 8 * 60 + minutes_;  // the log starts at 08:00
  const year_month_day date{start + days{minute_of_log / (24 * 60)}};
  const int minute_of_day = static_cast<int>(minute_of_log % (24 * 60));

  std::string line(l.width, ' ');
  Put(line, l.date,
      Printf("%02d/%02d/%02d", static_cast<int>(static_cast<unsigned>(date.day())),
             static_cast<int>(static_cast<unsigned>(date.month())),
             static_cast<int>(date.year()) % 100));
  Put(line, l.time, Printf("%02d:%02d", minute_of_day / 60, minute_of_day % 60));
  const int ext = r.Chance(85) ? r.Between(101, 199) : r.Between(1001, 1050);
  Put(line, l.ext, Printf("%5d", ext, 0));
  const std::string co = Printf("%0*d", l.co_digits, r.Between(1, 24));
  Put(line, l.co, co);

  const bool incoming = r.Chance(45);
  const bool answered = !incoming || r.Chance(80);
  std::string dial;
  std::string cd = "  ";
  std::string dialled, caller_id, caller_name, ddi;
  if (incoming) {
    // Direct dial-in digits and the caller's number, as the PBX marks them.
    if (r.Chance(60)) {
      ddi = Digits(r, r.Between(3, 9));
      dial = "<D>" + ddi;
    }
    caller_id = Digits(r, r.Between(6, 10));
    if (names_ && r.Chance(50)) {
      // As printed before the number: with a space, or run into it.
      static const char* const kNames[] = {"JANA NOVA ", "ABC COMPANY", "ANN LEE ", "MARY WARD ",
                                           "Q COMPANY"};
      caller_name = kNames[r.Between(0, 4)];
    }
    // What does not fit the number field is left out, so the fields logged are the ones
    // sent: the DDI first, then the name.
    if (static_cast<int>(dial.size() + 3 + caller_name.size() + caller_id.size()) > l.dial_width) {
      ddi.clear();
      dial.clear();
    }
    if (static_cast<int>(3 + caller_name.size() + caller_id.size()) > l.dial_width) {
      caller_name.clear();
    }
    dial += "<I>" + caller_name + caller_id;
    static const char* const kIncoming[] = {"AN", "TR", "FW"};
    cd = answered ? kIncoming[r.Between(0, 2)] : "NA";
  } else {
    dialled = (r.Chance(30) ? "00" : "0") + Digits(r, r.Between(6, 11));
    dial = dialled;
    if (r.Chance(10)) cd = "TR";
  }
  // The longest number (<D>, 9 digits, <I>, 10 digits) fills the 80-column field exactly,
  // so the fields logged are the ones sent.
  Put(line, l.dial, dial.substr(0, l.dial_width));

  int ring = -1;
  if (incoming) {
    ring = r.Between(0, 45);
    Put(line, l.ring, Printf("%d'%02d", 0, ring));
    if (l.ring < 0) ring = -1;  // drawn all the same, so the stream stays as it was
  }
  const int seconds = answered ? r.Between(1, 1800) : 0;
  Put(line, l.duration, Printf("%02d:%02d'%02d", seconds / 3600, seconds / 60 % 60, seconds % 60));
  std::string cost = "null", currency;
  if (l.cost >= 0) {
    const int cents = incoming ? 0 : seconds * r.Between(0, 3);
    Put(line, l.cost, Printf(l.cost_format, cents / 100, cents % 100));
    cost = "\"" + Printf("%d.%02d", cents / 100, cents % 100) + "\"";
    currency = format_ == Format::k80Charge ? "EU" : "EUR";
  }
  std::string account;
  if (r.Chance(10)) {
    account = Digits(r, r.Between(4, 10));
    Put(line, l.acc, account);
  }
  Put(line, l.cd, cd);

  auto text = [](const std::string& s) { return "\"" + s + "\""; };
  const std::string condition = cd == "  " ? "" : cd;
  fields = "{\"date\":" +
           text(Printf("%04d-%02d-%02d", static_cast<int>(date.year()),
                       static_cast<int>(static_cast<unsigned>(date.month())),
                       static_cast<int>(static_cast<unsigned>(date.day())))) +
           ",\"time\":" + text(Printf("%02d:%02d", minute_of_day / 60, minute_of_day % 60)) +
           ",\"ext\":" + text(std::to_string(ext)) + ",\"co\":" + text(co) +
           ",\"dialled\":" + text(dialled) + ",\"caller_id\":" + text(caller_id) +
           ",\"caller_name\":" + text(caller_name) + ",\"ddi\":" + text(ddi) +
           ",\"ring_s\":" + (ring < 0 ? "null" : std::to_string(ring)) +
           ",\"duration_s\":" + std::to_string(seconds) + ",\"cost\":" + cost +
           ",\"currency\":" + text(currency) + ",\"account\":" + text(account) +
           ",\"condition\":" + text(condition) + ",\"incoming\":" + (incoming ? "true" : "false") +
           ",\"answered\":" + (answered ? "true" : "false") + "}";
  return line;
}

}  // namespace pbxsim
