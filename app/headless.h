// Headless service mode: the same collector core without a window.
//
// The poll() loop drives it; message boxes and status changes become one line each on
// standard error with a timestamp. Settings are loaded as the window loads them; it always
// connects at start and always writes the journal after received data, whatever "Connect
// on start application" and "Write data to file after any Rx" say; Reconnect is honoured
// as set. Without any settings it connects nowhere: it says where to put them and ends
// with status 2. A journal that another collector uses: one line naming it and that
// process, and status 3. SIGTERM or SIGINT: disconnect, make the journal durable, end with
// status 0 without saving the settings (as every ending but Exit does). Records the journal
// could not take by then go to a new file beside it or in the user's state directory, named
// in the log; when none can be written, one line says how many were lost and why, and the
// status is 4. No side file can be named for a journal it cannot use: status 2.
#pragma once

#include "app/environment.h"

namespace app {

// Whether settings exist for this environment: "Config.ini" beside the program or in the
// working directory, or the program's key in the registry file.
bool SettingsExist(const Environment& env);

// Runs the collector headless until a termination signal; returns the exit status.
int RunHeadless(const Environment& env);

}  // namespace app
