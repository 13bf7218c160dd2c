// "dravik calls ...": the call database from the command line (import, list, report).
// Runs without Qt, without the single-instance check and without the journal's lock.
#pragma once

#include <string>
#include <vector>

#include "app/environment.h"

namespace app {

// `args` are the words after "calls". Returns the exit status: 0 done, 1 failed (a
// journal or database error), 2 a bad option, no database, or one of a newer format.
int RunCallsCommand(const std::vector<std::string>& args, const Environment& env);

}  // namespace app
