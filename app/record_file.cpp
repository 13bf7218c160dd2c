#include "app/record_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "app/environment.h"
#include "base/line_framer.h"
#include "store/file_io.h"

namespace app {

namespace {

constexpr std::size_t kChunk = 1 << 20;
constexpr auto kSyncPeriod = std::chrono::seconds(1);
// A burst (a PBX emptying its buffer after a break) is made durable every so many bytes
// as well: what a power cut could take, and what a headless collector holds in memory
// until then, stay small however fast lines come.
constexpr std::size_t kSyncBytes = 4u << 20;

// Writes all of [data, data + size); false with errno set on failure.
bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Where a rewrite must land: a journal that is a symbolic link is replaced at the link's
// target, so the link the user made stays.
std::string RealTarget(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string target = resolved;
  free(resolved);
  return target;
}

// Makes a rename or a creation inside `dir` durable. Returns 0 or an errno value: until
// it succeeds the new name may vanish with a crash.
int SyncDirectory(const std::string& dir) {
  int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int err = fsync(fd) == 0 ? 0 : errno;
  close(fd);
  return err;
}

// The mode a new journal gets, as open() with 0666 would give it under the umask (read
// without changing it: the call database may run threads of its own).
mode_t NewFileMode() {
  mode_t mask = 022;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      mask = static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
      break;
    }
  }
  return 0666 & ~mask;
}

std::string JournalBytes(const std::vector<std::string>& lines) {
  std::string data;
  for (const auto& line : lines) {
    data += line;
    data += "\r\n";
  }
  return data;
}

}  // namespace

std::string ShownPath(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path shown = std::filesystem::absolute(path, ec);
  return ec ? path : shown.string();
}

std::string SideJournalPath(const std::string& journal, std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::string dir = store::DirectoryOf(journal);
  std::error_code ec;
  const std::string shown_dir =
      dir.empty() ? std::filesystem::current_path(ec).string() : ShownPath(dir);
  // A restart within the same second takes the next counter; a hundred taken names
  // mean something else fills the directory.
  constexpr int kMaxTries = 100;
  for (int n = 1; n <= kMaxTries; ++n) {
    std::string name = std::string("PBXSMDR-") + stamp;
    if (n > 1) name += "-" + std::to_string(n);
    const std::string path = Environment::Join(dir, name + ".TXT");
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) continue;
    // A missing directory on the way is no taken name: writing there says what is wrong.
    if (errno == ENOENT || errno == ENOTDIR) return path;
    throw SideFileNameError("Cannot look for a free file name in the directory " + shown_dir +
                            " (" + std::strerror(errno) + ")");
  }
  throw SideFileNameError("No free file name in the directory " + shown_dir + " (PBXSMDR-" + stamp +
                          ".TXT and " + std::to_string(kMaxTries - 1) + " more are taken)");
}

int WriteNewFile(const std::string& path, const std::vector<std::string>& lines) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  const std::string data = JournalBytes(lines);
  int err = WriteAll(fd, data.data(), data.size()) ? 0 : errno;
  if (err == 0 && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err != 0) {
    unlink(path.c_str());
    return err;
  }
  // The file is whole; only its name may not survive a crash. It stays, and the caller
  // hears of the failure (and may keep the lines elsewhere as well).
  return SyncDirectory(store::DirectoryOf(path));
}

RecordFile::RecordFile(ui::EventLoop& loop, std::string path)
    : loop_(loop), path_(std::move(path)) {}

RecordFile::~RecordFile() {
  Flush();
  CloseAppendFile();
}

void RecordFile::CloseAppendFile() {
  if (append_fd_ >= 0) close(append_fd_);
  append_fd_ = -1;
}

std::string RecordFile::FailureText(const std::string& what, int err) const {
  // Named in full: a service's log must say which directory it means.
  return what + " " + ShownPath(path_) + " (" + std::strerror(err) + ")";
}

void RecordFile::Fail(const std::string& what, int err) {
  ++stats_.failures;
  throw RecordFileError(FailureText(what, err));
}

void RecordFile::Redirect(std::string path) {
  Flush();
  CloseAppendFile();
  path_ = std::move(path);
  known_ = Known{};
  durable_ = Mark{};
  to_sync_ = Mark{};
}

bool RecordFile::FileIsAsKnown() const {
  struct stat st;
  if (stat(path_.c_str(), &st) != 0) return false;
  return st.st_dev == known_.dev && st.st_ino == known_.ino &&
         st.st_size == known_.base_size + static_cast<off_t>(known_.extra) &&
         st.st_mtim.tv_sec == known_.mtime.tv_sec && st.st_mtim.tv_nsec == known_.mtime.tv_nsec;
}

void RecordFile::Remember(const JournalLines& memo, int fd, bool unterminated) {
  // Whatever was appended to before is not what is known from now on.
  if (fd != append_fd_) CloseAppendFile();
  struct stat st;
  if (fstat(fd, &st) != 0) {
    known_.valid = false;
    return;
  }
  known_.valid = true;
  known_.memo = &memo;
  known_.revision = memo.Revision();
  known_.lines = memo.LineCount();
  known_.unterminated = unterminated;
  known_.base_size = st.st_size;
  known_.extra = 0;
  known_.dev = st.st_dev;
  known_.ino = st.st_ino;
  known_.mtime = st.st_mtim;
}

namespace {

// Whether the file's last byte leaves its last line open (no CR or LF after it).
bool EndsUnterminated(int fd, off_t size, int& err) {
  err = 0;
  if (size == 0) return false;
  char last = 0;
  ssize_t n;
  do {
    n = pread(fd, &last, 1, size - 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) err = errno;
  return n == 1 && last != '\r' && last != '\n';
}

}  // namespace

void RecordFile::KnowFileAsItIs() {
  CloseAppendFile();
  const JournalLines* memo = known_.memo;
  const std::size_t lines = known_.lines;
  const std::uint64_t revision = known_.revision;
  int fd = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  int err = 0;
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    known_.unterminated = EndsUnterminated(fd, st.st_size, err);
    known_.base_size = st.st_size;
    known_.dev = st.st_dev;
    known_.ino = st.st_ino;
    known_.mtime = st.st_mtim;
  } else {
    // Missing (or no file): the append makes it.
    known_.unterminated = false;
    known_.base_size = 0;
  }
  if (fd >= 0) close(fd);
  known_.valid = true;
  known_.extra = 0;
  known_.memo = memo;
  known_.lines = lines;
  known_.revision = revision;
}

void RecordFile::AttachTo(JournalLines& memo) {
  int fd = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) Fail("Cannot open file", errno);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    Fail("Cannot read file", S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  }
  int err = 0;
  const bool unterminated = EndsUnterminated(fd, st.st_size, err);
  if (err != 0) {
    close(fd);
    Fail("Cannot read file", err);
  }
  memo.Assign(ui::MemoLines{});
  Remember(memo, fd, unterminated);
  // Even should the file be unknown now, it is never rewritten from this memo.
  known_.partial = true;
  known_.memo = &memo;
  close(fd);
}

void RecordFile::ForgetWritten(JournalLines& memo) {
  if (!known_.valid || known_.memo != &memo || memo.LastRewrite() > known_.revision ||
      known_.lines != memo.LineCount() || known_.extra != 0) {
    return;
  }
  // Only lines that are durable: until their sync worked they are what a stop saves.
  if (!durable_.valid || durable_.memo != &memo || memo.LastRewrite() > durable_.revision ||
      durable_.lines != memo.LineCount()) {
    return;
  }
  memo.Clear();
  known_.revision = memo.Revision();
  known_.lines = 0;
  known_.partial = true;
  durable_ = to_sync_ = KnownMark();
}

void RecordFile::RememberFailedAppend(int fd, std::size_t pending) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < known_.base_size ||
      static_cast<std::size_t>(st.st_size - known_.base_size) > pending) {
    known_.valid = false;
    return;
  }
  // Whatever the append left is the start of what it was to write: the next append
  // goes on from there.
  known_.extra = static_cast<std::size_t>(st.st_size - known_.base_size);
  known_.mtime = st.st_mtim;
}

void RecordFile::Write(const JournalLines& memo) {
  try {
    WriteUnguarded(memo);
  } catch (const RecordFileError& e) {
    behind_ = true;
    last_error_ = e.Message();
    throw;
  }
  behind_ = false;
  last_error_.clear();
}

std::vector<std::string> RecordFile::Unwritten(const JournalLines& memo) const {
  const bool only_appended = durable_.valid && durable_.memo == &memo &&
                             memo.LastRewrite() <= durable_.revision &&
                             memo.LineCount() >= durable_.lines;
  std::vector<std::string> lines;
  for (std::size_t i = only_appended ? durable_.lines : 0; i < memo.LineCount(); ++i) {
    lines.emplace_back(memo.Line(i));
  }
  return lines;
}

void RecordFile::WriteUnguarded(const JournalLines& memo) {
  if (known_.partial && known_.memo == &memo) {
    // Lines before those in memory are in the file only: whatever happened, append.
    if (memo.LastRewrite() > known_.revision || memo.LineCount() < known_.lines) {
      known_.lines = 0;
      known_.revision = memo.Revision();
    }
    if (!known_.valid || !FileIsAsKnown()) KnowFileAsItIs();
    if (memo.LineCount() > known_.lines) Append(memo);
    return;
  }
  bool only_appended = known_.valid && known_.memo == &memo &&
                       memo.LastRewrite() <= known_.revision && memo.LineCount() >= known_.lines;
  if (only_appended && FileIsAsKnown()) {
    if (memo.LineCount() > known_.lines) Append(memo);
    return;
  }
  Rewrite(memo);
}

void RecordFile::Append(const JournalLines& memo) {
  std::string data = known_.unterminated ? "\r\n" : "";
  for (std::size_t i = known_.lines; i < memo.LineCount(); ++i) {
    data += memo.Line(i);
    data += "\r\n";
  }
  // Only a file appended to without being read may be missing: made anew. Never waits:
  // a FIFO put in the journal's place is no journal.
  // The file of the last append is still the one at the path, as it was left (the caller
  // looked): no need to open it again.
  int fd = append_fd_;
  if (fd < 0) {
    const int create = known_.partial ? O_CREAT | O_NONBLOCK : 0;
    fd = open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | create, 0666);
    if (fd < 0) Fail("Cannot create file", errno);
  }
  append_fd_ = -1;  // kept again only once this append has worked
  const std::size_t written = data.size() - known_.extra;
  if (!WriteAll(fd, data.data() + known_.extra, written)) {
    int err = errno;
    // Cut a partial record off again; should that fail, what is left is a prefix of
    // what the next append writes.
    if (ftruncate(fd, known_.base_size) == 0) known_.extra = 0;
    RememberFailedAppend(fd, data.size());
    close(fd);
    Fail("Cannot create file", err);
  }
  append_fd_ = fd;
  unsynced_bytes_ += written;
  Remember(memo, fd);
  if (!known_.valid) CloseAppendFile();
  ++stats_.appends;
  to_sync_ = KnownMark();
  ScheduleSync();
}

void RecordFile::Rewrite(const JournalLines& memo) {
  // What is known stays true until the rename: a rewrite that fails leaves the file as
  // it was, and appending may go on from there.
  const std::string target = RealTarget(path_);
  std::string tmp;
  int fd = -1;
  if (int err = store::OpenTemporary(target, tmp, fd)) Fail("Cannot create file", err);
  auto fail = [&](int err) {
    close(fd);
    unlink(tmp.c_str());
    Fail("Cannot create file", err);
  };
  std::string chunk;
  chunk.reserve(kChunk + 4096);
  for (std::size_t i = 0; i < memo.LineCount(); ++i) {
    chunk += memo.Line(i);
    chunk += "\r\n";
    if (chunk.size() >= kChunk) {
      if (!WriteAll(fd, chunk.data(), chunk.size())) fail(errno);
      chunk.clear();
    }
  }
  if (!WriteAll(fd, chunk.data(), chunk.size())) fail(errno);
  // The new journal keeps the permissions the user gave the old one; a first one gets
  // what a plain creation would give it. Only now: until it is whole, it is private.
  struct stat old;
  const mode_t mode =
      stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode) ? old.st_mode & 07777 : NewFileMode();
  if (fchmod(fd, mode) != 0) fail(errno);
  if (fsync(fd) != 0) fail(errno);
  if (rename(tmp.c_str(), target.c_str()) != 0) fail(errno);
  Remember(memo, fd);
  close(fd);
  ++stats_.rewrites;
  // The rewrite was synced whole: an append waiting for its sync is covered.
  if (sync_timer_ != 0) loop_.CancelTimer(sync_timer_);
  sync_timer_ = 0;
  ever_synced_ = true;
  last_sync_ = loop_.Now();
  unsynced_bytes_ = 0;
  RemoveLeftovers(target);
  if (int err = SyncDirectory(store::DirectoryOf(target))) {
    // The new journal is in place but its name may not survive a crash: written again
    // next time.
    known_.valid = false;
    Fail("Cannot make durable the directory of", err);
  }
  durable_ = to_sync_ = KnownMark();
}

void RecordFile::RemoveLeftovers(const std::string& target) {
  const std::string dir = store::DirectoryOf(target);
  const std::string base = target.substr(dir.empty() ? 0 : target.rfind('/') + 1);
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return;
  // Only this collector writes the journal (it holds its lock): a temporary file of it
  // is what a killed rewrite left, a partial copy of the journal taking space.
  std::vector<std::string> leftovers;
  while (const dirent* e = readdir(d)) {
    if (store::IsTemporaryOf(e->d_name, base)) leftovers.push_back(e->d_name);
  }
  closedir(d);
  for (const auto& name : leftovers) unlink(Environment::Join(dir, name).c_str());
}

void RecordFile::ScheduleSync() {
  const bool burst = unsynced_bytes_ >= kSyncBytes;
  if (sync_timer_ != 0) {
    if (!burst || sync_at_once_) return;  // the waiting sync covers this append too
    loop_.CancelTimer(sync_timer_);
  }
  auto now = loop_.Now();
  ui::Millis delay{0};
  if (!burst && ever_synced_ && last_sync_ + kSyncPeriod > now) {
    delay = std::chrono::ceil<ui::Millis>(last_sync_ + kSyncPeriod - now);
  }
  sync_at_once_ = delay.count() == 0;
  sync_timer_ = loop_.AddTimer(delay, false, [this] {
    sync_timer_ = 0;
    if (!SyncNow()) {
      if (OnSyncFailure) OnSyncFailure(last_error_);
    } else if (OnDurable) {
      OnDurable();
    }
  });
}

bool RecordFile::SyncNow() {
  ever_synced_ = true;
  last_sync_ = loop_.Now();
  unsynced_bytes_ = 0;
  int err = 0;
  const int fd = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
  } else {
    if (fdatasync(fd) != 0) err = errno;
    close(fd);
  }
  if (err != 0) {
    // What the appends since the last durable point wrote may never reach the disk (a
    // failed fdatasync does not fail twice): the next write makes the whole file again.
    ++stats_.failures;
    known_.valid = false;
    behind_ = true;
    last_error_ = FailureText("Cannot make durable the file", err);
    return false;
  }
  ++stats_.syncs;
  durable_ = to_sync_;
  return true;
}

void RecordFile::Flush() {
  if (sync_timer_ == 0) return;
  loop_.CancelTimer(sync_timer_);
  sync_timer_ = 0;
  SyncNow();
}

void RecordFile::LoadInto(JournalLines& memo) {
  // Never waits: a FIFO or a device in the journal's place is no journal.
  int fd = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) Fail("Cannot open file", errno);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    Fail("Cannot read file", S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  }
  ui::MemoLines lines;
  // Every line end a file may hold, and no bound: the file holds its lines already.
  base::LineFramer framer(base::LineFramer::CrRule::kEndsLine, std::string::npos);
  auto add = [&lines](std::string_view line) { lines.push_back(line); };
  std::vector<char> buf(kChunk);
  bool reserved = false;
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      Fail("Cannot read file", err);
    }
    if (n == 0) break;
    if (!reserved) {
      // The index is made once, big enough for the whole journal as its first piece
      // suggests, with room to spare: grown step by step, a large journal's old and new
      // index would be held at once. Room never used is never touched, so it costs no
      // memory; a first piece unlike the rest only means the index grows after all.
      reserved = true;
      const auto in_piece = std::count(buf.data(), buf.data() + n, '\n');
      if (in_piece > 0 && st.st_size > n) {
        const double estimate = static_cast<double>(in_piece) * static_cast<double>(st.st_size) /
                                static_cast<double>(n) * 1.25;
        try {
          lines.reserve(static_cast<std::size_t>(
              std::min(estimate, static_cast<double>(st.st_size) / 2 + 4096)));
        } catch (const std::exception&) {
          // Grown as lines come, then.
        }
      }
    }
    framer.Push(std::string_view(buf.data(), static_cast<std::size_t>(n)), add);
  }
  const bool unterminated = framer.Finish(add);
  memo.Assign(std::move(lines));
  // Whatever its line ends, the file holds these lines: new ones can be appended.
  Remember(memo, fd, unterminated);
  close(fd);
  durable_ = to_sync_ = KnownMark();
}

}  // namespace app
