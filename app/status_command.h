// `dravik status [--dir DIR] [--critical MINUTES]`: what the collector of the journal in
// DIR (default the current directory) is doing, read from its state file, one line per
// item, with the exit status of the monitoring plug-in convention: 0 OK, 1 WARNING (quiet
// alarm, central push behind), 2 CRITICAL (not connected for longer than --critical
// minutes (default 10), login refused, journal not writable), 3 UNKNOWN (no collector
// holds the journal's lock, whatever the file says; a usage error).
#pragma once

#include <string>
#include <vector>

namespace app {

int RunStatusCommand(const std::vector<std::string>& args);

}  // namespace app
