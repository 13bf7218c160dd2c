#include "desktop/activation_channel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace desktop {

namespace {

// False when `path` does not fit a socket address.
bool MakeAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

}  // namespace

ActivationChannel::~ActivationChannel() { Close(); }

bool ActivationChannel::Listen(const std::string& path) {
  Close();
  sockaddr_un addr;
  if (!MakeAddress(path, addr)) return false;
  // Only a socket is replaced: whatever else sits under that name is not ours to remove.
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return false;
    unlink(path.c_str());
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      chmod(path.c_str(), 0600) != 0 || listen(fd, 8) != 0) {
    close(fd);
    return false;
  }
  fd_ = fd;
  path_ = path;
  watch_ = loop_.WatchFd(fd_, ui::kIoRead, [this](unsigned) { Accept(); });
  return true;
}

void ActivationChannel::Close() {
  if (fd_ < 0) return;
  loop_.Unwatch(watch_);
  close(fd_);
  fd_ = -1;
  // Remove the name only while it is still our socket.
  struct stat st;
  if (lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path_.c_str());
  path_.clear();
}

void ActivationChannel::Accept() {
  bool requested = false;
  for (;;) {
    int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR) continue;
      break;  // EAGAIN: all taken; anything else: try again on the next readiness
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid()) {
      requested = true;
    }
    close(conn);
  }
  // Several queued requests bring the window up once.
  if (requested && OnRequest) OnRequest();
}

bool ActivationChannel::Request(const std::string& path) {
  sockaddr_un addr;
  if (!MakeAddress(path, addr)) return false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  close(fd);
  return rc == 0;
}

}  // namespace desktop
