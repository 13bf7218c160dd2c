// SMDR call records as a Panasonic PBX prints them on its SMDR port.
//
// The generator produces an endless, deterministic stream of lines: every
// record and every page header is a function of the seed and of its place in
// the stream, so two runs with the same options send identical bytes. Each
// line is a fixed-width text (120 or 80 columns) followed by CR LF; a page
// header (column titles and a rule) precedes the first record and then every
// `page` records, and with form feeds on, every header but the first starts
// with a form feed, as a printer-style SMDR output would.
#pragma once

#include <cstdint>
#include <string>

namespace pbxsim {

// A small, fully specified pseudo-random source (splitmix64), so the content
// does not depend on the standard library's distributions.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t Next();
  // A value in [lo, hi].
  int Between(int lo, int hi);
  bool Chance(int percent) { return Between(1, 100) <= percent; }

 private:
  uint64_t state_;
};

// 120 and 80 columns; 80 columns with the charge and without the ring time (the cost's
// currency after it in two letters); 120 columns with the currency after the cost.
enum class Format { k120, k80, k80Charge, k120CurrencyAfter };

struct Line {
  std::string bytes;  // exactly as sent, CR LF included
  bool is_record = false;
  // A record's fields as one JSON object (no line end); empty for other lines.
  std::string fields;
};

class RecordGenerator {
 public:
  // page == 0: no page headers at all. With `names`, some callers send a name (with
  // spaces) before their number.
  RecordGenerator(uint64_t seed, Format format, int page, bool formfeed, bool names = false);

  Line Next();

  // The column header and the rule under it, without line ends.
  static std::string HeaderText(Format format);
  static std::string RuleText(Format format);

 private:
  std::string Record(std::string& fields);

  Random random_;
  Format format_;
  int page_;
  bool formfeed_;
  bool names_;
  int64_t records_ = 0;     // records produced so far
  int64_t paged_at_ = -1;   // record count at which the last page header went out
  bool rule_next_ = false;  // the header line is out, its rule is not
  int64_t minutes_ = 0;     // simulated time since the start of the log
};

}  // namespace pbxsim
