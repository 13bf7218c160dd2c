#include "store/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace store {
namespace {

int CloseChecked(int fd) {
  // close() may report a deferred write error (NFS and friends); EINTR still closed it.
  if (::close(fd) != 0 && errno != EINTR) return errno;
  return 0;
}

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// The path the content really belongs to: the target of a symbolic link, when it resolves.
std::string RealTarget(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string result(resolved);
  std::free(resolved);
  return result;
}

void SyncDirectory(const std::string& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // best effort: the rename itself has already succeeded
  ::close(fd);
}

}  // namespace

ReadResult ReadWholeFile(const std::string& path, std::string& content) {
  content.clear();
  // Only a regular file is ever opened: opening a FIFO waits for a writer, and opening a
  // device may wait for its line or act on it. The open does not wait either, should the
  // name be replaced between the two steps; the check after it catches that.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return (errno == ENOENT || errno == ENOTDIR) ? ReadResult::kMissing : ReadResult::kFailed;
  }
  if (!S_ISREG(st.st_mode)) return ReadResult::kFailed;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return (errno == ENOENT || errno == ENOTDIR) ? ReadResult::kMissing : ReadResult::kFailed;
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::size_t>(st.st_size) > kMaxFileSize) {
    ::close(fd);
    return ReadResult::kFailed;
  }
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      content.clear();
      return ReadResult::kFailed;
    }
    if (n == 0) break;
    if (content.size() + static_cast<std::size_t>(n) > kMaxFileSize) {
      ::close(fd);
      content.clear();
      return ReadResult::kFailed;
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ReadResult::kOk;
}

int ReplaceFile(const std::string& path, std::string_view content) {
  const std::string target = RealTarget(path);
  std::string temp;
  int fd = -1;
  if (int err = OpenTemporary(target, temp, fd)) return err;

  int err = WriteAll(fd, content);
  struct stat old;
  if (err == 0 && ::stat(target.c_str(), &old) == 0) {
    // Keep the owner where we may (root rewriting a user's file); failure is harmless: the
    // file simply becomes the writer's. The owner first, since a change of owner may
    // clear mode bits.
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
      // not ours to change
    }
    if (::fchmod(fd, old.st_mode & 07777) != 0) err = errno;
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  int close_err = CloseChecked(fd);
  if (err == 0) err = close_err;
  if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return err;
  }
  SyncDirectory(DirectoryOf(target));
  return 0;
}

int OpenTemporary(const std::string& path, std::string& temp, int& fd) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
    // O_EXCL: never through a link left at the name, never over another writer's file.
    // Private from its creation: it may hold the scrambled password or the calls, and a
    // reader who opens it before it gets its final mode would keep reading what is written.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return 0;
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

bool IsTemporaryOf(std::string_view name, std::string_view base) {
  if (name.size() <= base.size() + 5 || name.substr(0, base.size()) != base) return false;
  name.remove_prefix(base.size());
  if (name.substr(0, 5) != ".tmp.") return false;
  name.remove_prefix(5);
  // "<pid>.<counter>"
  const std::size_t dot = name.find('.');
  auto digits = [](std::string_view d) {
    return !d.empty() && d.find_first_not_of("0123456789") == std::string_view::npos;
  };
  return dot != std::string_view::npos && digits(name.substr(0, dot)) &&
         digits(name.substr(dot + 1));
}

int MakeDirectories(const std::string& dir) {
  if (dir.empty()) return 0;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  std::string parent = DirectoryOf(dir);
  if (!parent.empty() && parent != dir) {
    if (int err = MakeDirectories(parent)) return err;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return errno;
  return 0;
}

std::string DirectoryOf(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  std::size_t slash = trimmed.rfind('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return trimmed.substr(0, slash);
}

std::string_view NewlineOf(std::string_view text, std::string_view fallback) {
  std::size_t brk = text.find_first_of("\r\n");
  if (brk == std::string_view::npos) return fallback;
  if (text[brk] == '\n') return "\n";
  return (brk + 1 < text.size() && text[brk + 1] == '\n') ? "\r\n" : "\r";
}

}  // namespace store
