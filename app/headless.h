// Headless service mode: the same collector core without a window.
//
// The poll() loop drives it; message boxes and status changes become one line each on
// standard error with a timestamp. Settings are loaded as the window loads them; it always
// connects at start and always writes the journal after received data, whatever "Connect
// on start application" and "Write data to file after any Rx" say; Reconnect is honoured
// as set. Without any settings, with a settings file it cannot read or a value it cannot
// take, it connects nowhere: it says where to put them, or names the file or the value,
// and ends with status 2 (settings_place.h says where they are looked for). A journal that another
// collector uses: one line naming it and that process, and status 3. SIGTERM or SIGINT: disconnect,
// make the journal durable, end with status 0 without saving the settings (as every ending but Exit
// does). Records the journal could not take by then go to a new file beside it or in the user's
// state directory, named in the log; when none can be written, one line says how many were lost and
// why, and the status is 4. No side file can be named for a journal it cannot use: status 2.
#pragma once

#include "app/environment.h"

namespace app {

// The status of a collector that stopped collecting with Reconnect off: none of the
// error kinds' statuses (base/error.h), so that a service manager can tell it apart.
inline constexpr int kExitNotCollecting = 5;

// Runs the collector headless until a termination signal, or until it stops collecting
// with Reconnect off (status 5, after a line saying why); returns the exit status.
// `verbose` logs every status change, also each attempt of a spell of failures.
int RunHeadless(const Environment& env, bool verbose = false);

}  // namespace app
