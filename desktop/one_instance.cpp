#include "desktop/one_instance.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

namespace desktop {

namespace {

// The "Default" locks this process holds, by path: held until the process ends, like the
// mutex handle they stand for.
std::mutex g_held_mutex;
std::map<std::string, int>& HeldLocks() {
  static auto* held = new std::map<std::string, int>;
  return *held;
}

// Opens (creating) a lock file; -1 on failure. Never follows a symbolic link, so a link
// planted under the name cannot point the lock somewhere else.
int OpenLockFile(const std::string& path) {
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Takes an exclusive lock without waiting; false when another holds it (or on error).
bool TryLock(int fd) {
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

std::string ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

std::string DefaultLockDirectory() {
  // A runtime directory we cannot use (left over from another user after su, say) would
  // make every start look like a second copy.
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  struct stat st;
  if (dir && dir[0] == '/' && stat(dir, &st) == 0 && S_ISDIR(st.st_mode) &&
      access(dir, W_OK | X_OK) == 0) {
    return dir;
  }
  return "/tmp";
}

OneInstance::OneInstance(ui::Application& app)
    : app_(app), lock_dir_(DefaultLockDirectory()), channel_(app.Loop()) {
  channel_.OnRequest = [this] {
    if (OnActivate) {
      OnActivate();
    } else {
      app_.GetPlatform().RestoreMainWindow();
    }
  };
}

std::string OneInstance::InstanceName() const {
  std::string name = app_.Title();
  if (exe_name_as_identifier_) {
    name = ExecutablePath();
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  name += identifier_ + ".OneInstance.";
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  return name;
}

bool IsSharedDirectory(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return false;
  return st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

std::string OneInstance::PathOf(const std::string& suffix) const {
  std::string file = InstanceName();
  // Lock files stay behind their process and belong to its user: in a directory others
  // use too, another user's leftovers must not read as a running copy (they cannot even
  // be opened), so each user has names of their own there.
  if (IsSharedDirectory(lock_dir_)) file += std::to_string(geteuid()) + ".";
  file += suffix;
  for (char& c : file) {
    if (c == '/' || c == '\0') c = '_';
  }
  return lock_dir_ + "/" + file;
}

bool OneInstance::AnotherInstanceRunning() {
  const std::string default_path = PathOf("Default");
  std::lock_guard<std::mutex> held_lock(g_held_mutex);
  if (HeldLocks().count(default_path)) return false;

  int critical = OpenLockFile(PathOf("CriticalSection"));
  if (critical < 0) return true;
  if (!TryLock(critical)) {
    close(critical);  // another copy is in its check right now
    return true;
  }
  bool another = true;
  int def = OpenLockFile(default_path);
  if (def >= 0) {
    if (TryLock(def)) {
      HeldLocks()[default_path] = def;  // kept open for the life of the process
      another = false;
    } else {
      close(def);
    }
  }
  flock(critical, LOCK_UN);
  close(critical);
  return another;
}

bool OneInstance::Check() {
  if (!AnotherInstanceRunning()) {
    // A failed listen costs only the activation; this copy runs all the same.
    if (!channel_.Listening()) channel_.Listen(PathOf("Activate"));
    return false;
  }
  terminate_ = true;
  if (show_message_) ShowInstanceMessage();
  if (activate_prev_instance_) ActivateOtherCopy();
  if (terminate_) app_.Terminate();
  return terminate_;
}

void OneInstance::ShowInstanceMessage() {
  if (OnShowMessage) {
    OnShowMessage(terminate_);
    return;
  }
  std::string text = message_;
  if (text.empty()) text = "Application \"" + app_.Title() + "\" is already running.";
  app_.ShowMessage(text, {}, ui::MessageIcon::kWarning);
}

void OneInstance::ActivateOtherCopy() { ActivationChannel::Request(PathOf("Activate")); }

}  // namespace desktop
