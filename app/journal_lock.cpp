#include "app/journal_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace app {

namespace {

struct flock WholeFile(short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  return fl;
}

void CloseIfOpen(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

JournalLock::JournalLock(const std::string& journal) : journal_(journal) {
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(journal, ec);
  if (!ec) journal_ = absolute.string();

  const std::string lock_file = journal_ + ".lock";
  short lock_type = F_WRLCK;
  lock_fd_ = open(lock_file.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
  if (lock_fd_ < 0) {
    // Another user's lock file, or a directory this user may not write to: a read lock
    // still meets the write lock of the collector that made it.
    lock_fd_ = open(lock_file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    lock_type = F_RDLCK;
  }
  // Never waits: a FIFO or a device in the journal's place opens at once.
  journal_fd_ = open(journal_.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);

  bool in_use = false, any = false;
  if (lock_fd_ >= 0) {
    struct flock fl = WholeFile(lock_type);
    if (fcntl(lock_fd_, F_SETLK, &fl) == 0) {
      any = true;
    } else if (errno == EACCES || errno == EAGAIN) {
      in_use = true;
      struct flock probe = WholeFile(lock_type);
      if (fcntl(lock_fd_, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK && probe.l_pid > 0) {
        holder_ = probe.l_pid;
      }
    } else {
      lock_error_ = errno;
    }
  }
  if (!in_use && journal_fd_ >= 0) {
    if (flock(journal_fd_, LOCK_EX | LOCK_NB) == 0) {
      any = true;
    } else if (errno == EWOULDBLOCK) {
      in_use = true;
    } else {
      lock_error_ = errno;
    }
  }
  if (in_use) {
    state_ = State::kInUse;
  } else if (any) {
    state_ = State::kHeld;
    // Holding the lock file for writing, the journal's lock was a probe for a collector
    // that could not open the lock file when it started: any later one meets the lock
    // file, which exists now. Not kept, so that a rewrite's old journal is not kept open.
    if (lock_type == F_WRLCK && lock_fd_ >= 0) CloseIfOpen(journal_fd_);
    return;
  }
  CloseIfOpen(lock_fd_);
  CloseIfOpen(journal_fd_);
}

JournalLock::~JournalLock() {
  CloseIfOpen(lock_fd_);
  CloseIfOpen(journal_fd_);
}

std::string JournalLock::InUseMessage() const {
  return "The journal " + journal_ + " is in use by another collector (process " +
         (holder_ > 0 ? std::to_string(holder_) : std::string("unknown")) + ").";
}

std::string JournalLock::UnavailableMessage() const {
  if (state_ != State::kUnavailable || lock_error_ == 0) return {};
  return "No lock can be taken on the journal " + journal_ + " (" + std::strerror(lock_error_) +
         "): another collector on it would not be stopped.";
}

}  // namespace app
