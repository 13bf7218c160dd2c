#include "app/status_command.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <map>

#include "app/environment.h"
#include "app/state_file.h"

namespace app {

namespace {

constexpr int kOk = 0, kWarning = 1, kCritical = 2, kUnknown = 3;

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
  const int fd = ::open(lock_file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  const bool held = fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

// Seconds since a "YYYY-MM-DD HH:MM:SS" local time; -1 when it is none.
long long SecondsSince(const std::string& text) {
  std::tm tm{};
  if (strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm) == nullptr) return -1;
  tm.tm_isdst = -1;
  const std::time_t then = std::mktime(&tm);
  return static_cast<long long>(std::time(nullptr) - then);
}

}  // namespace

int RunStatusCommand(const std::vector<std::string>& args) {
  std::string dir;
  long long critical_min = 10;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return kOk;
    }
    if ((a == "--dir" || a == "--critical") && i + 1 < args.size()) {
      const std::string& value = args[++i];
      if (a == "--dir") {
        dir = value;
        continue;
      }
      char* end = nullptr;
      critical_min = std::strtoll(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || critical_min < 0) {
        std::fprintf(stderr, "dravik status: --critical wants a number of minutes\n");
        return kUnknown;
      }
      continue;
    }
    std::fprintf(stderr, "dravik status: unknown option %s (see dravik status --help)\n",
                 a.c_str());
    return kUnknown;
  }
  const std::string journal = Environment::Join(dir, "PBXSMDR.TXT");
  if (!LockHeld(journal + ".lock")) {
    std::printf("UNKNOWN: no collector runs on %s\n", journal.c_str());
    return kUnknown;
  }
  std::map<std::string, std::string> state = StateFile::Read(journal + ".state");
  if (state.empty()) {
    std::printf("UNKNOWN: no state in %s.state yet\n", journal.c_str());
    return kUnknown;
  }
  const auto get = [&](const char* key) {
    auto it = state.find(key);
    return it == state.end() ? std::string() : it->second;
  };

  int status = kOk;
  std::string why;
  const auto raise = [&](int level, const std::string& text) {
    if (level > status) {
      status = level;
      why = text;
    }
  };
  if (get("connected") != "1") {
    const long long down_s = SecondsSince(get("since"));
    if (down_s > critical_min * 60) {
      raise(kCritical, "not connected for " + std::to_string(down_s / 60) + " min");
    }
  }
  if (get("login_failed") == "1") raise(kCritical, "the PBX refused the login");
  if (get("journal_writable") == "0") raise(kCritical, "the journal cannot be written");
  if (get("quiet_alarm") == "1") raise(kWarning, "no record for a long while (QuietAlarm)");
  if (get("central_lagging") == "1") raise(kWarning, "the central push is behind");

  static const char* const kNames[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
  std::printf("%s%s%s\n", kNames[status], why.empty() ? "" : ": ", why.c_str());
  for (const char* key :
       {"status", "connected", "since", "last_error", "login_failed", "last_record", "pbx_day",
        "records_today", "quiet_alarm", "journal_writable", "database_lag", "database_error",
        "central_lagging", "central_error", "pid"}) {
    if (state.count(key) != 0) std::printf("%s: %s\n", key, state[key].c_str());
  }
  return status;
}

}  // namespace app
