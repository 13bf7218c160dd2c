// `dravik status [--dir DIR] [--critical MINUTES]`: what the collector of the journal in
// DIR (default the current directory) is doing, read from its state file, one line per
// item, with the exit status of the monitoring plug-in convention: 0 OK, 1 WARNING (quiet
// alarm, central push behind), 2 CRITICAL (not connected for longer than --critical
// minutes (default 10), login refused, journal not writable), 3 UNKNOWN (no collector
// holds the journal's lock, whatever the file says; a usage error).
//
// The same reading serves `dravik web`: its /metrics and the quiet alarm in its status.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace app {

int RunStatusCommand(const std::vector<std::string>& args);

// What the collector of `journal` (a PBXSMDR.TXT path) is doing.
struct CollectorState {
  std::string journal;
  bool running = false;                       // a process holds the journal's lock
  std::map<std::string, std::string> values;  // its state file; empty when there is none

  std::string Get(const std::string& key) const;
};
CollectorState ReadCollectorState(const std::string& journal);

// Minutes not connected after which the state is CRITICAL, unless --critical says otherwise.
inline constexpr long long kStatusCriticalMin = 10;

enum StatusLevel { kStatusOk = 0, kStatusWarning = 1, kStatusCritical = 2, kStatusUnknown = 3 };
struct StatusVerdict {
  StatusLevel level = kStatusOk;
  std::string why;  // the worst reason; empty when OK
};
// The plug-in level of a state: CRITICAL once not connected for longer than `critical_min`.
StatusVerdict JudgeState(const CollectorState& state, long long critical_min);

// The state in the Prometheus text exposition format (version 0.0.4). Without a running
// collector only that is said: the file then tells of a collector that is gone.
std::string MetricsText(const CollectorState& state, long long critical_min);

// "no record for 240 min" while a running collector has its quiet alarm raised, else "".
std::string QuietAlarmText(const CollectorState& state);

}  // namespace app
