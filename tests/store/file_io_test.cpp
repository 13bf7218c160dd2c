// The settings files on disk: what a replacement leaves others to read, and that no read or
// write ever waits on something at the path that is not a regular file.
#include "store/file_io.h"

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
// created in the directory and looks at its mode at once, while a large content is written.
// (A slow watcher may only miss a fault: a private file is 0600 from start to end.)
TEST(ReplaceFile, TheTemporaryFileIsPrivateFromItsCreation) {
  Umask umask(022);
  TempDir dir;
  const std::string file = dir.File("Config.ini");
  Spit(file, "old");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);

  int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_CREATE), 0);
  std::atomic<unsigned> seen_mode{0xFFFF};
  std::thread watcher([&] {
    alignas(inotify_event) char buf[4096];
    ssize_t n = ::read(watch, buf, sizeof buf);
    if (n <= 0) return;
    const auto* ev = reinterpret_cast<const inotify_event*>(buf);
    if (ev->len > 0) seen_mode = ModeOf(dir.File(ev->name));
  });
  ASSERT_EQ(ReplaceFile(file, std::string(12 * 1024 * 1024, 'x')), 0);
  watcher.join();
  ::close(watch);
  EXPECT_EQ(seen_mode.load(), 0600u);
  EXPECT_EQ(ModeOf(file), 0600u);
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
