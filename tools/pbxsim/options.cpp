/*
 * Turns the simulator's argument list into an Options value and a one-line error. ParseOptions
 * builds one OptionReader per argument; the reader shares the loop index and the result's error
 * string, so consuming a value moves the loop forward and any failure lands directly in the
 * result. ReadOption dispatches on the option name and stores the value into Options, counting the
 * mode flags as it goes. The first failing option ends the parse, leaving the options partly
 * filled. Only after every argument is read does CombinationError reject options that cannot be
 * used together.
 */
#include "tools/pbxsim/options.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace pbxsim {
namespace {

// Base-10 strtoll: an empty text, trailing characters (for example "12x", where end points at
// 'x'), an overflow reported through errno, or a value outside [lo, hi] all fail, and `out` is
// then left untouched.
bool ParseInt(const std::string& text, int64_t lo, int64_t hi, int64_t& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but never clears it, so a stale value would make a good number
  // fail.
  errno = 0;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < lo || value > hi) return false;
  out = value;
  return true;
}

// "HOST:PORT", ":PORT" or "PORT"; the host must be a numeric IPv4 address,
// since the simulator never asks a name server.
bool ParseListen(const std::string& text, Options& options) {
  const size_t colon = text.rfind(':');
  std::string host = colon == std::string::npos ? options.listen_host : text.substr(0, colon);
  const std::string port = colon == std::string::npos ? text : text.substr(colon + 1);
  if (host.empty()) host = options.listen_host;
  in_addr address{};
  int64_t number = 0;
  // inet_pton returns 1 only for a valid dotted IPv4 address. Port 0 is allowed. Options change
  // only after both parts pass.
  if (inet_pton(AF_INET, host.c_str(), &address) != 1 || !ParseInt(port, 0, 65535, number)) {
    return false;
  }
  options.listen_host = host;
  options.listen_port = static_cast<uint16_t>(number);
  return true;
}

// One option of the command line: its name, and its value taken from "--name=value" or
// from the next argument. A missing or wrong value becomes the parse error.
class OptionReader {
 public:
  // `i` and `error` are references into ParseOptions; the option name is a copy of args[i].
  OptionReader(const std::vector<std::string>& args, size_t& i, std::string& error)
      : args_(args), i_(i), error_(error), name_(args[i]) {
    // Only arguments that start with "--" are split, at the first '='. "--format=80c" gives name
    // "--format" and value "80c". "-h=x" stays whole and later becomes an unknown option.
    if (const size_t eq = name_.find('='); name_.rfind("--", 0) == 0 && eq != std::string::npos) {
      value_ = name_.substr(eq + 1);
      name_ = name_.substr(0, eq);
      has_value_ = true;
    }
  }
  const std::string& name() const { return name_; }
  void Fail(const std::string& error) { error_ = error; }
  void BadValue(const std::string& what) { Fail("option " + name_ + " needs " + what); }
  // An inline value wins; otherwise the next argument is taken, whatever it looks like. This fails
  // only when no argument follows. "--link=" yields an empty value with success, which is why
  // callers check for empty.
  bool Need(std::string& out) {
    if (has_value_) {
      out = value_;
      return true;
    }
    if (i_ + 1 >= args_.size()) return false;
    out = args_[++i_];
    return true;
  }
  bool Integer(int64_t lo, int64_t hi, int64_t& out) {
    std::string text;
    if (!Need(text) || !ParseInt(text, lo, hi, out)) {
      BadValue("a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
      return false;
    }
    return true;
  }
  // Rejects "--names=yes" and the like by recording the error and returning false.
  bool Flag() {
    if (has_value_) Fail("option " + name_ + " takes no value");
    return !has_value_;
  }

 private:
  const std::vector<std::string>& args_;
  size_t& i_;
  std::string& error_;
  std::string name_, value_;
  bool has_value_ = false;
};

// Takes one option into `o` (`modes` counts the mode options); false once the reader
// holds the error.
bool ReadOption(OptionReader& r, Options& o, int& modes) {
  // A reference to the reader's own name, valid for the whole call.
  const std::string& name = r.name();
  int64_t number = 0;
  if (name == "--help" || name == "-h") {
    if (!r.Flag()) return false;
    o.help = true;
  } else if (name == "--telnet" || name == "--serial" || name == "--raw") {
    if (!r.Flag()) return false;
    // Each mode option overwrites the last one but is also counted, so two modes are caught later
    // by CombinationError.
    o.mode = name == "--telnet" ? Mode::kTelnet : name == "--serial" ? Mode::kSerial : Mode::kRaw;
    ++modes;
  } else if (name == "--listen") {
    std::string text;
    if (!r.Need(text) || !ParseListen(text, o)) {
      r.BadValue("an IPv4 address and port, e.g. 127.0.0.1:2300");
      return false;
    }
  } else if (name == "--link") {
    if (!r.Need(o.link) || o.link.empty()) {
      r.BadValue("a path");
      return false;
    }
  } else if (name == "--password") {
    if (!r.Need(o.password)) {
      r.BadValue("a text");
      return false;
    }
  } else if (name == "--format") {
    std::string text;
    if (!r.Need(text) || (text != "120" && text != "80" && text != "80c" && text != "120a")) {
      r.BadValue("120, 80, 80c or 120a");
      return false;
    }
    // The check above admits only four texts, so the final branch means "120a".
    o.format = text == "120"   ? Format::k120
               : text == "80"  ? Format::k80
               : text == "80c" ? Format::k80Charge
                               : Format::k120CurrencyAfter;
  } else if (name == "--page") {
    if (!r.Integer(0, 1000000, number)) return false;
    o.page = static_cast<int>(number);
  } else if (name == "--names") {
    if (!r.Flag()) return false;
    o.names = true;
  } else if (name == "--formfeed") {
    if (!r.Flag()) return false;
    o.formfeed = true;
  } else if (name == "--seed") {
    // Parsed as signed, hence the INT64_MAX ceiling, then cast to the unsigned seed.
    if (!r.Integer(0, INT64_MAX, number)) return false;
    o.seed = static_cast<uint64_t>(number);
  } else if (name == "--rate") {
    std::string text;
    char* end = nullptr;
    // `end` stays null when no value follows. The checks after this reject "1.5x", "nan", "inf"
    // and negative numbers. "--rate=0" passes and means as fast as the client takes records.
    if (r.Need(text)) o.rate = std::strtod(text.c_str(), &end);
    if (text.empty() || end == nullptr || *end != '\0' || !std::isfinite(o.rate) || o.rate < 0 ||
        o.rate > 1e6) {
      r.BadValue("a number of records per second from 0 to 1000000");
      return false;
    }
  } else if (name == "--count") {
    // These three options parse straight into their int64 fields in Options.
    if (!r.Integer(0, INT64_MAX, o.count)) return false;
  } else if (name == "--drop-every") {
    if (!r.Integer(0, INT64_MAX, o.drop_every)) return false;
  } else if (name == "--buffer") {
    if (!r.Integer(0, 10000000, o.buffer)) return false;
  } else if (name == "--split") {
    if (!r.Flag()) return false;
    o.split = true;
  } else if (name == "--noise") {
    if (!r.Flag()) return false;
    o.noise = true;
  } else if (name == "--log") {
    if (!r.Need(o.log) || o.log.empty()) {
      r.BadValue("a file name");
      return false;
    }
  } else if (name == "--log-fields") {
    if (!r.Need(o.log_fields) || o.log_fields.empty()) {
      r.BadValue("a file name");
      return false;
    }
  } else {
    r.Fail("unknown option " + name);
    return false;
  }
  return true;
}

// What a set of options cannot do together; "" when nothing.
std::string CombinationError(const Options& o, int modes) {
  // Checked first. Even "--telnet --telnet" counts as two modes.
  if (modes > 1) return "choose one of --telnet, --serial and --raw";
  // The mode defaults to telnet, so --noise on its own passes.
  if (o.noise && o.mode != Mode::kTelnet) {
    return "--noise needs --telnet (only telnet has commands to add)";
  }
  if (o.drop_every > 0 && o.mode == Mode::kSerial) {
    return "--drop-every needs a network mode (a serial line has no session to close)";
  }
  if (!o.link.empty() && o.mode != Mode::kSerial) return "--link needs --serial";
  return "";
}

}  // namespace

std::string UsageText() {
  return R"(Usage: pbxsim [--telnet | --serial | --raw] [options]
Simulates the SMDR port of a Panasonic PBX: it sends call records over a
telnet session (after the PBX login), a plain TCP stream or a pseudo-terminal.

Modes:
  --telnet            telnet server with the PBX login (default): prompt "-",
                      command SMDR, then the password
  --raw               the same records on plain TCP, no negotiation, no login
  --serial            a pseudo-terminal; prints the device the collector opens
Where:
  --listen HOST:PORT  address to listen on (default 127.0.0.1:2300); port 0
                      takes a free port; the port in use is printed
  --link PATH         serial: also make PATH a symbolic link to the device
Login:
  --password TEXT     the SMDR password (default KVTPNRD)
Records:
  --format F          record layout (default 120): 120 columns with the cost
                      (EUR00000.00); 80 columns without cost; 80c: 80 columns
                      with the cost (00000.00EU), no ring time; 120a: 120
                      columns with the currency after the cost (00000.00EUR)
  --names             some callers send a name with spaces before the number
  --page N            a page header before every N records (default 0: none)
  --formfeed          a form feed before every page header but the first
  --seed N            content seed; the same seed sends the same records
  --rate R            records per second (default 1; 0 = as fast as they go)
  --count N           stop after N records, once the client has them all
  --log FILE          append every line sent (records and headers) to FILE
  --log-fields FILE   append one JSON object per record sent to FILE: the
                      fields the record was made of (date, time, ext, co,
                      dialled, caller_id (the digits), caller_name (what
                      stands before them), ddi, ring_s, duration_s, cost,
                      currency, account, condition, incoming, answered)
Faults:
  --drop-every K      close the session after every K records; records made
                      while nobody is logged in are kept and sent first
  --buffer N          records kept while nobody is logged in (default 200;
                      the oldest is dropped when full)
  --split             send each line in several writes, cut at random points
  --noise             telnet commands without data between records
  --help              this text
The listening address or device goes to standard output; progress and
errors go to standard error. Exit status: 0 done, 1 failure, 2 bad usage.
)";
}

ParseResult ParseOptions(const std::vector<std::string>& args) {
  ParseResult result;
  int modes = 0;
  // The reader may advance `i` past the value it consumed, and the loop's ++i then steps beyond
  // it. An empty list yields all defaults and no error.
  for (size_t i = 0; i < args.size(); ++i) {
    OptionReader reader(args, i, result.error);
    if (!ReadOption(reader, result.options, modes)) return result;
  }
  // result.error is still empty here, because the loop returns early on any failure, so assigning
  // to it loses nothing.
  result.error = CombinationError(result.options, modes);
  return result;
}

}  // namespace pbxsim
