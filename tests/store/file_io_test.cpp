// The settings files on disk: what a replacement leaves others to read, and that no read or
// write ever waits on something at the path that is not a regular file.
#include "store/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>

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

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
#error "no audit architecture for this machine"
#endif

// Runs `work` on a thread of its own that stops before each of its system calls until
// `between` has run here: an observer that looks at the world between any two calls of
// `work`, however fast or slow either thread runs. The thread asks the kernel to hand
// each of its calls to us first (a seccomp filter with a listener, which needs no
// privileges) and we let each one go on unchanged. `between` runs while `work` may hold
// allocator locks: it must not allocate. Returns "" or why it could not run.
std::string RunCallByCall(const std::function<void()>& work, const std::function<void()>& between) {
  struct Shared {
    const std::function<void()>* work;
    std::atomic<int> listener{-1};
    std::atomic<int> error{0};
  } shared;
  shared.work = &work;
  auto thread_main = [](void* arg) -> void* {
    auto* sh = static_cast<Shared*>(arg);
    static const sock_filter kFilter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
    };
    sock_fprog program = {static_cast<unsigned short>(std::size(kFilter)),
                          const_cast<sock_filter*>(kFilter)};
    // Both apply to this thread only.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
      sh->error = errno;
      return nullptr;
    }
    const long fd =
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
    if (fd < 0) {
      sh->error = errno;
      return nullptr;
    }
    sh->listener = static_cast<int>(fd);
    (*sh->work)();
    return nullptr;
  };

  struct seccomp_notif_sizes sizes = {};
  if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0)
    return std::string("seccomp: ") + std::strerror(errno);
  alignas(std::max_align_t) unsigned char request[1024];
  alignas(std::max_align_t) unsigned char response[1024];
  if (sizes.seccomp_notif > sizeof request || sizes.seccomp_notif_resp > sizeof response)
    return "seccomp: notification records larger than expected";

  pthread_t thread;
  if (int err = ::pthread_create(&thread, nullptr, thread_main, &shared))
    return std::string("pthread_create: ") + std::strerror(err);
  // Served until the thread has ended: its exit makes calls too.
  while (::pthread_tryjoin_np(thread, nullptr) != 0) {
    const int fd = shared.listener;
    struct pollfd p = {fd, POLLIN, 0};
    if (fd < 0 || ::poll(&p, 1, 10) <= 0 || !(p.revents & POLLIN)) continue;
    std::memset(request, 0, sizes.seccomp_notif);
    if (::ioctl(fd, SECCOMP_IOCTL_NOTIF_RECV, request) != 0) continue;
    between();
    std::memset(response, 0, sizes.seccomp_notif_resp);
    auto* resp = reinterpret_cast<seccomp_notif_resp*>(response);
    resp->id = reinterpret_cast<const seccomp_notif*>(request)->id;
    resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    ::ioctl(fd, SECCOMP_IOCTL_NOTIF_SEND, response);
  }
  if (shared.listener >= 0) ::close(shared.listener);
  if (shared.error != 0) return std::string("seccomp filter: ") + std::strerror(shared.error);
  return "";
}

// Whoever opens the temporary file while it is being written keeps reading it whatever mode
// it gets afterwards: it must be private from the moment it exists. An observer that sees
// it created in the directory opens it before the writer's next system call and looks at
// its mode again before every later one.
TEST(ReplaceFile, TheTemporaryFileIsPrivateFromItsCreation) {
  Umask umask(022);
  TempDir dir;
  const std::string file = dir.File("Config.ini");
  Spit(file, "old");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);

  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_CREATE), 0);
  const int dir_fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  int result = -1;
  int created = 0;  // files seen created
  int temp = -1;    // the temporary file, opened as soon as it was seen
  off_t first_size = -1;
  unsigned modes = 0;  // every mode bit it had while the writer ran
  const std::string why =
      RunCallByCall([&] { result = ReplaceFile(file, "new content"); },
                    [&] {
                      alignas(inotify_event) char buf[4096];
                      if (temp < 0 && ::read(watch, buf, sizeof buf) > 0) {
                        ++created;
                        const auto* ev = reinterpret_cast<const inotify_event*>(buf);
                        if (ev->len > 0)
                          temp = ::openat(dir_fd, ev->name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
                      }
                      struct stat st;
                      if (temp < 0 || ::fstat(temp, &st) != 0) return;
                      if (first_size < 0) first_size = st.st_size;
                      modes |= st.st_mode & 07777;
                    });
  if (temp >= 0) ::close(temp);
  ::close(dir_fd);
  ::close(watch);
  ASSERT_EQ(why, "");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(created, 1) << "one temporary file";
  ASSERT_GE(temp, 0) << "the temporary file could not be opened";
  EXPECT_EQ(first_size, 0) << "seen as created, before anything was written";
  EXPECT_EQ(modes, 0600u);
  EXPECT_EQ(Slurp(file), "new content");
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
