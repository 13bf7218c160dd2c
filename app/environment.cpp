#include "app/environment.h"

#include <unistd.h>

#include <climits>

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

std::string Environment::Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace app
