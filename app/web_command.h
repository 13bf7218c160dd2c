// "dravik web ...": the call database served to browsers (web/). Runs without Qt, without
// the single-instance check and without the journal's lock; SIGTERM or SIGINT ends it.
#pragma once

#include <string>
#include <vector>

#include "app/environment.h"

namespace app {

// `args` are the words after "web". Returns the exit status: 0 ended by a signal or done,
// 1 failed (cannot listen, settings not writable), 2 a bad option or an address that needs
// a password.
int RunWebCommand(const std::vector<std::string>& args, const Environment& env);

}  // namespace app
