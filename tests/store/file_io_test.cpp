// The settings files on disk: what a replacement leaves others to read, and that no read or
// write ever waits on something at the path that is not a regular file.
#include "store/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "store/ini_file.h"
#include "store/registry.h"
#include "tests/common/fifo_guard.h"
#include "tests/common/temp_dir.h"

namespace store {
namespace {

using test_support::Slurp;
using test_support::Spit;
using test_support::TempDir;

unsigned ModeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0xFFFF;
  return st.st_mode & 07777;
}

// Sets the process umask for a scope.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(ReplaceFile, NewFilesArePrivateExistingOnesKeepTheirMode) {
  Umask umask(022);  // the usual one, which alone would leave a new file 0644
  TempDir dir;
  struct Case {
    const char* what;
    int existing_mode;  // -1: no file yet
    unsigned expected;
  } cases[] = {
      {"new file", -1, 0600},
      {"existing 0644", 0644, 0644},
      {"existing 0600", 0600, 0600},
      {"existing 0640", 0640, 0640},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = dir.File(c.what);
    if (c.existing_mode >= 0) {
      Spit(file, "old");
      ASSERT_EQ(::chmod(file.c_str(), static_cast<mode_t>(c.existing_mode)), 0);
    }
    ASSERT_EQ(ReplaceFile(file, "new"), 0);
    EXPECT_EQ(Slurp(file), "new");
    EXPECT_EQ(ModeOf(file), c.expected);
  }
}

// Whoever opens the temporary file while it is being written keeps reading it whatever mode
// it gets afterwards: it must be private from the moment it exists. A watcher sees the file
// created in the directory and opens it at once, while a large content is written. A
// watcher too slow to find it before the rename saw nothing: the replacement runs again.
TEST(ReplaceFile, TheTemporaryFileIsPrivateFromItsCreation) {
  Umask umask(022);
  TempDir dir;
  const std::string file = dir.File("Config.ini");
  Spit(file, "old");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);

  const std::string content(12 * 1024 * 1024, 'x');
  unsigned seen_mode = 0xFFFF;
  for (int attempt = 0; attempt < 20 && seen_mode == 0xFFFF; ++attempt) {
    int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_CREATE), 0);
    std::thread watcher([&] {
      alignas(inotify_event) char buf[4096];
      ssize_t n = ::read(watch, buf, sizeof buf);
      if (n <= 0) return;
      const auto* ev = reinterpret_cast<const inotify_event*>(buf);
      if (ev->len == 0) return;
      // Opened, not looked up: what it reads is the file as created, or nothing at all.
      const int fd = ::open(dir.File(ev->name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return;
      struct stat st;
      if (::fstat(fd, &st) == 0 && st.st_size < static_cast<off_t>(content.size())) {
        seen_mode = st.st_mode & 07777;
      }
      ::close(fd);
    });
    ASSERT_EQ(ReplaceFile(file, content), 0);
    watcher.join();
    ::close(watch);
  }
  ASSERT_NE(seen_mode, 0xFFFFu) << "the watcher never caught the temporary file in 20 tries";
  EXPECT_EQ(seen_mode, 0600u);
  EXPECT_EQ(ModeOf(file), 0600u);
}

// The helper that both the settings files and the journal make their temporary files with:
// private, new, and never through a link planted at the name it picks.
TEST(TemporaryFile, IsPrivateNewAndNeverOpenedThroughALink) {
  Umask umask(022);
  TempDir dir;
  const std::string file = dir.File("PBXSMDR.TXT");
  std::string first;
  int fd = -1;
  ASSERT_EQ(OpenTemporary(file, first, fd), 0);
  struct stat st;
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ::close(fd);
  EXPECT_TRUE(IsTemporaryOf(first.substr(first.rfind('/') + 1), "PBXSMDR.TXT"));

  // The name after it: "<file>.tmp.<pid>.<counter + 1>".
  const std::size_t dot = first.rfind('.');
  const std::string next =
      first.substr(0, dot + 1) + std::to_string(std::stoul(first.substr(dot + 1)) + 1);
  const std::string victim = dir.File("victim");
  Spit(victim, "someone else's");
  ASSERT_EQ(::symlink(victim.c_str(), next.c_str()), 0);
  std::string second;
  ASSERT_EQ(OpenTemporary(file, second, fd), 0);
  EXPECT_NE(second, next);
  EXPECT_NE(second, first) << "never over an existing file";
  ASSERT_EQ(::write(fd, "x", 1), 1);
  ::close(fd);
  EXPECT_EQ(Slurp(victim), "someone else's");
  EXPECT_EQ(Slurp(second), "x");
}

// A FIFO (or a device) under a settings file's name reads as an unreadable file and is
// never replaced: start-up goes on with the defaults instead of waiting for a writer.
TEST(SettingsFiles, NothingWaitsOnAFifoAtTheirName) {
  TempDir dir;
  const std::string fifo = dir.File("Config.ini");
  test_support::MakeFifo(fifo);
  Registry registry(dir.path());
  const std::string reg_fifo = registry.FileFor(ConfigRegRoot::rpLocalMachine);
  test_support::MakeFifo(reg_fifo);

  struct Case {
    const char* what;
    std::string fifo;
    std::function<void()> call;
  } cases[] = {
      {"whole-file read", fifo,
       [&] {
         std::string content;
         EXPECT_EQ(ReadWholeFile(fifo, content), ReadResult::kFailed);
       }},
      {"INI read", fifo, [&] { EXPECT_EQ(ReadIniValue(fifo, "S", "k"), std::nullopt); }},
      {"INI write", fifo, [&] { EXPECT_THROW(WriteIniValue(fifo, "S", "k", "v"), IniFileError); }},
      {"registry read", reg_fifo,
       [&] {
         EXPECT_EQ(registry.ReadString(ConfigRegRoot::rpLocalMachine, "K", "v"), std::nullopt);
       }},
      {"registry write", reg_fifo,
       [&] {
         EXPECT_THROW(registry.WriteString(ConfigRegRoot::rpLocalMachine, "K", "v", "1"),
                      RegistryError);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::StuckOpenGuard guard(c.fifo);
    c.call();
    guard.Stop();
    EXPECT_FALSE(guard.Released()) << "waited for a writer";
    struct stat st;
    ASSERT_EQ(::lstat(c.fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "replaced";
  }

  // A device reads the same way, and is not even opened.
  std::string content = "x";
  EXPECT_EQ(ReadWholeFile("/dev/zero", content), ReadResult::kFailed);
  EXPECT_EQ(content, "");
}

}  // namespace
}  // namespace store
