/*
 * Answers `dravik status` and feeds `dravik web` from one reading. ReadCollectorState checks the
 * journal's lock and reads the state file only while a process holds it. JudgeState turns the
 * values into a plug-in level and the worst reason, and MetricsText renders them as Prometheus
 * text. RunStatusCommand parses the options, prints the verdict line and the known keys, and exits
 * with the level. Times in the file are local times, turned into Unix time here.
 */
#include "app/status_command.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "app/environment.h"
#include "app/state_file.h"

namespace app {

namespace {

const char kUsage[] =
    "Usage: dravik status [--dir DIR] [--critical MINUTES]\n"
    "\n"
    "Says what the collector of DIR/PBXSMDR.TXT (default: the current directory) is doing,\n"
    "from PBXSMDR.TXT.state, which it rewrites every second, one line per item. Exit status\n"
    "as monitoring plug-ins give it: 0 OK; 1 WARNING (no record for [Calls] QuietAlarm\n"
    "minutes, the central push behind); 2 CRITICAL (not connected for longer than\n"
    "MINUTES, default 10; the PBX refused the login; the journal cannot be written);\n"
    "3 UNKNOWN (no collector runs on that journal; a usage error).\n";

// Whether a process holds a lock on `lock_file` (the collectors' lock); this takes none.
bool LockHeld(const std::string& lock_file) {
  // Opened read-only, with no lock taken; a missing or unopenable lock file counts as no
  // collector.
  const int fd = ::open(lock_file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  // F_GETLK asks whether a write lock over the whole file (start and length zero) could be placed;
  // a lock held by another process turns l_type away from F_UNLCK.
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  const bool held = fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

// A "YYYY-MM-DD HH:MM:SS" local time as a time, or -1 when it is none.
std::time_t LocalTime(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  // Trailing text after the seconds, or an empty string, gives -1.
  if (end == nullptr || *end != '\0') return -1;
  // -1 lets mktime decide whether daylight saving time was in force at that moment.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// Seconds since a "YYYY-MM-DD HH:MM:SS" local time; -1 when it is none.
long long SecondsSince(const std::string& text) {
  const std::time_t then = LocalTime(text);
  // A time 725 seconds ago gives 725; an unparseable one gives -1, which JudgeState never counts
  // as long enough to be critical.
  return then < 0 ? -1 : static_cast<long long>(std::time(nullptr) - then);
}

// One family of the exposition: its help, its type and its samples.
class Exposition {
 public:
  void Family(const char* name, const char* help, const char* type = "gauge") {
    text_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }
  void Sample(const std::string& name, const std::string& labels, const std::string& value) {
    text_ += name + (labels.empty() ? "" : "{" + labels + "}") + " " + value + "\n";
  }
  // `key="value"` with the value escaped; bytes that are no printable ASCII (a PBX's code
  // page) become '?', since the format is UTF-8.
  static std::string Label(const char* key, const std::string& value) {
    std::string out = std::string(key) + "=\"";
    for (const char c : value) {
      if (c == '\\' || c == '"') {
        out += '\\';
        out += c;
      } else if (c == '\n') {
        out += "\\n";
      } else {
        // Where char is signed, bytes from 0x80 up are negative and fall under c < 0x20; tabs and
        // carriage returns also become '?'.
        out += (c < 0x20 || c > 0x7e) ? '?' : c;
      }
    }
    return out + "\"";
  }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// A number of the state file as it is, when it is a whole number.
bool WholeNumber(const std::string& text) {
  // Digits only, at most 18 of them, so the value fits in a 64-bit number; a sign, spaces or an
  // empty string make it no number.
  return !text.empty() && text.size() < 19 &&
         text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

std::string CollectorState::Get(const std::string& key) const {
  auto it = values.find(key);
  // A missing key reads as "", so for JudgeState a missing "connected" counts as not connected and
  // a missing flag as not raised.
  return it == values.end() ? std::string() : it->second;
}

CollectorState ReadCollectorState(const std::string& journal) {
  CollectorState state;
  state.journal = journal;
  // The state file is read only while the lock is held, so a file left by a collector that is gone
  // is ignored.
  state.running = LockHeld(journal + ".lock");
  if (state.running) state.values = StateFile::Read(journal + ".state");
  return state;
}

StatusVerdict JudgeState(const CollectorState& state, long long critical_min) {
  if (!state.running) return {kStatusUnknown, "no collector runs on " + state.journal};
  // A running collector with an empty or unreadable state file is also UNKNOWN.
  if (state.values.empty()) return {kStatusUnknown, "no state in " + state.journal + ".state yet"};
  StatusVerdict verdict;
  // Only a strictly higher level replaces the verdict, so among reasons of one level the first one
  // checked is named, and a WARNING never hides a CRITICAL.
  const auto raise = [&](StatusLevel level, const std::string& text) {
    if (level > verdict.level) verdict = {level, text};
  };
  if (state.Get("connected") != "1") {
    const long long down_s = SecondsSince(state.Get("since"));
    // With --critical 10 the limit is 600 s: down for 725 s gives "not connected for 12 min"; a
    // missing or unparseable "since" gives -1 and never passes.
    if (down_s > critical_min * 60) {
      raise(kStatusCritical, "not connected for " + std::to_string(down_s / 60) + " min");
    }
  }
  if (state.Get("login_failed") == "1") raise(kStatusCritical, "the PBX refused the login");
  if (state.Get("journal_writable") == "0") raise(kStatusCritical, "the journal cannot be written");
  if (state.Get("quiet_alarm") == "1")
    raise(kStatusWarning, "no record for a long while (QuietAlarm)");
  if (state.Get("central_lagging") == "1") raise(kStatusWarning, "the central push is behind");
  return verdict;
}

std::string QuietAlarmText(const CollectorState& state) {
  if (!state.running || state.Get("quiet_alarm") != "1") return "";
  const std::string min = state.Get("quiet_alarm_min");
  return WholeNumber(min) ? "no record for " + min + " min" : "no record for a long while";
}

std::string MetricsText(const CollectorState& state, long long critical_min) {
  Exposition out;
  out.Family("dravik_collector_running",
             "Whether a collector holds the journal's lock (1); without one nothing else is said.");
  out.Sample("dravik_collector_running", "", state.running ? "1" : "0");
  const StatusVerdict verdict = JudgeState(state, critical_min);
  out.Family("dravik_check_level",
             "What dravik status would exit with: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN.");
  out.Sample("dravik_check_level", "", std::to_string(verdict.level));
  // Without a running collector, or with nothing in its file, only the two families above are
  // emitted.
  if (!state.running || state.values.empty()) return out.Text();

  // A flag of the file (0 or 1) as a gauge, when the collector has said it.
  const auto flag = [&](const char* name, const char* key, const char* help) {
    const std::string v = state.Get(key);
    // Values other than "0" or "1", and missing keys, leave the family out altogether.
    if (v != "0" && v != "1") return;
    out.Family(name, help);
    out.Sample(name, "", v);
  };
  const auto number = [&](const char* name, const char* key, const char* help) {
    const std::string v = state.Get(key);
    if (!WholeNumber(v)) return;
    out.Family(name, help);
    out.Sample(name, "", v);
  };
  const auto stamp = [&](const char* name, const char* key, const char* help) {
    const std::time_t t = LocalTime(state.Get(key));
    if (t < 0) return;
    out.Family(name, help);
    out.Sample(name, "", std::to_string(static_cast<long long>(t)));
  };
  // Always emitted, with an empty label value when the key is missing; the sample value 1 only
  // carries the label.
  const auto info = [&](const char* name, const char* label, const char* key, const char* help) {
    out.Family(name, help);
    out.Sample(name, Exposition::Label(label, state.Get(key)), "1");
  };
  flag("dravik_connected", "connected", "Whether the collector is connected to the PBX.");
  stamp("dravik_connected_changed_timestamp_seconds", "since",
        "When the collector last connected or lost its connection (Unix time).");
  info("dravik_status_info", "status", "status", "The collector's status line.");
  info("dravik_last_error_info", "error", "last_error",
       "The last reason it was not collecting; empty once it collects again.");
  flag("dravik_login_failed", "login_failed", "Whether the PBX refused the login.");
  stamp("dravik_last_record_timestamp_seconds", "last_record",
        "When the last record came (Unix time).");
  number("dravik_records_today", "records_today", "Records received on the PBX's current day.");
  flag("dravik_quiet_alarm", "quiet_alarm",
       "Whether no record came for [Calls] QuietAlarm minutes while connected.");
  flag("dravik_journal_writable", "journal_writable", "Whether the journal can be written.");
  number("dravik_database_lag_records", "database_lag",
         "Records received but not yet in the call database.");
  // Unlike the other info families, these two appear only when the collector wrote the key.
  if (state.values.count("database_error") != 0) {
    info("dravik_database_error_info", "error", "database_error",
         "Why the call database is not written; empty when it is.");
  }
  flag("dravik_central_lagging", "central_lagging",
       "Whether the push to the central database is behind.");
  if (state.values.count("central_error") != 0) {
    info("dravik_central_error_info", "error", "central_error",
         "Why the push to the central database fails; empty when it works.");
  }
  return out.Text();
}

int RunStatusCommand(const std::vector<std::string>& args) {
  std::string dir;
  long long critical_min = kStatusCriticalMin;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return kStatusOk;
    }
    // A value option given as the last argument has no value and falls through to the
    // unknown-option error.
    if ((a == "--dir" || a == "--critical") && i + 1 < args.size()) {
      const std::string& value = args[++i];
      if (a == "--dir") {
        dir = value;
        continue;
      }
      char* end = nullptr;
      // strtoll must consume the whole value: "10m", "" and negative numbers are refused with
      // UNKNOWN; 0 makes any disconnection with a known start time critical.
      critical_min = std::strtoll(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || critical_min < 0) {
        std::fprintf(stderr, "dravik status: --critical wants a number of minutes\n");
        return kStatusUnknown;
      }
      continue;
    }
    std::fprintf(stderr, "dravik status: unknown option %s (see dravik status --help)\n",
                 a.c_str());
    return kStatusUnknown;
  }
  const CollectorState state = ReadCollectorState(Environment::Join(dir, "PBXSMDR.TXT"));
  const StatusVerdict verdict = JudgeState(state, critical_min);
  // Empty values mean either no lock or an empty file; the verdict's reason says which.
  if (state.values.empty()) {
    std::printf("UNKNOWN: %s\n", verdict.why.c_str());
    return kStatusUnknown;
  }
  // Indexed by the level, whose values 0 to 3 follow the enumeration.
  static const char* const kNames[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
  std::printf("%s%s%s\n", kNames[verdict.level], verdict.why.empty() ? "" : ": ",
              verdict.why.c_str());
  // Printed in this fixed order, and only the keys the file holds; other keys in the file are not
  // shown.
  for (const char* key :
       {"status", "connected", "since", "last_error", "login_failed", "last_record", "pbx_day",
        "records_today", "quiet_alarm", "journal_writable", "database_lag", "database_error",
        "central_lagging", "central_error", "pid"}) {
    if (state.values.count(key) != 0) std::printf("%s: %s\n", key, state.Get(key).c_str());
  }
  return verdict.level;
}

}  // namespace app
