#include "app/journal_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace app {

namespace {

flock WholeFile(short type) {
  flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  return fl;
}

}  // namespace

JournalLock::JournalLock(const std::string& journal) : journal_(journal) {
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(journal, ec);
  if (!ec) journal_ = absolute.string();

  // The lock file: a process-owned record lock, whose holder the kernel names.
  fd_ = open((journal_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  int set_cmd = F_SETLK, get_cmd = F_GETLK;
  if (fd_ < 0) {
    // The journal itself: an open-file lock, as the writer opens and closes the journal
    // in this process too (which would drop a process-owned lock).
    fd_ = open(journal_.c_str(), O_RDWR | O_CLOEXEC);
    set_cmd = F_OFD_SETLK;
    get_cmd = F_OFD_GETLK;
  }
  if (fd_ < 0) return;

  flock fl = WholeFile(F_WRLCK);
  if (fcntl(fd_, set_cmd, &fl) == 0) {
    state_ = State::kHeld;
    return;
  }
  const int err = errno;
  if (err == EACCES || err == EAGAIN) {
    state_ = State::kInUse;
    flock probe = WholeFile(F_WRLCK);
    if (fcntl(fd_, get_cmd, &probe) == 0 && probe.l_type != F_UNLCK && probe.l_pid > 0) {
      holder_ = probe.l_pid;
    }
  }
  close(fd_);
  fd_ = -1;
}

JournalLock::~JournalLock() {
  if (fd_ >= 0) close(fd_);
}

std::string JournalLock::InUseMessage() const {
  return "The journal " + journal_ + " is in use by another collector (process " +
         (holder_ > 0 ? std::to_string(holder_) : std::string("unknown")) + ").";
}

}  // namespace app
