#include "app/environment.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace app {

Environment Environment::FromProcess() {
  Environment env;
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    std::string exe(buf, static_cast<std::size_t>(n));
    auto slash = exe.rfind('/');
    env.program_dir = slash == std::string::npos ? "." : exe.substr(0, slash);
  } else {
    env.program_dir = ".";
  }
  // The journal is named without a folder: it follows the current directory.
  env.work_dir.clear();
  return env;
}

std::string Environment::StateDir() const {
  if (!state_dir.empty()) return state_dir;
  // Only an absolute XDG_STATE_HOME counts, as the base directory rules say.
  const char* xdg = std::getenv("XDG_STATE_HOME");
  if (xdg != nullptr && xdg[0] == '/') return Join(xdg, "dravik");
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return Join(Join(home, ".local/state"), "dravik");
  return {};
}

std::string Environment::Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace app
