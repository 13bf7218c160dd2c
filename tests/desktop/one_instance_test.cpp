#include "desktop/one_instance.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <string>

#include "ui/dialogs.h"
#include "ui/poll_loop.h"

namespace {

namespace fs = std::filesystem;

// One application of the test process: title "Dravik", recording dialogs, no desktop.
struct TestApp {
  TestApp() { app.SetTitle("Dravik"); }
  ui::PollLoop loop;
  ui::RecordingDialogs dialogs;
  ui::HeadlessPlatform platform;
  ui::Application app{loop, dialogs, platform};
};

// A child process that reports single bytes on a pipe and ends when told (or killed).
class Child {
 public:
  // `body` runs in the child with the report descriptor and the "go away" descriptor.
  explicit Child(const std::function<void(int report, int quit)>& body) {
    int report[2], quit[2];
    if (pipe2(report, O_CLOEXEC) != 0 || pipe2(quit, O_CLOEXEC) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      close(report[0]);
      close(quit[1]);
      body(report[1], quit[0]);
      _exit(0);
    }
    close(report[1]);
    close(quit[0]);
    report_ = report[0];
    quit_ = quit[1];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) Kill();
    close(report_);
    if (quit_ >= 0) close(quit_);
  }

  // The next byte the child reports, or 0 after 10 s or when the child is gone.
  char Next() {
    pollfd p{report_, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return 0;
    char c = 0;
    return read(report_, &c, 1) == 1 ? c : 0;
  }
  // True when the child reports nothing for `ms`.
  bool Quiet(int ms) {
    pollfd p{report_, POLLIN, 0};
    return poll(&p, 1, ms) == 0;
  }
  // Lets the child end on its own and waits for it; returns its exit status.
  int Finish() {
    close(quit_);
    quit_ = -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void Kill() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  static void Report(int fd, char c) {
    if (write(fd, &c, 1) != 1) _exit(3);
  }
  // Blocks until the parent closes its end.
  static void WaitQuit(int fd) {
    char c;
    while (read(fd, &c, 1) > 0) {
    }
  }

 private:
  pid_t pid_ = -1;
  int report_ = -1, quit_ = -1;
};

class OneInstanceTest : public ::testing::Test {
 protected:
  OneInstanceTest() {
    char tmpl[] = "/tmp/dravik-one-XXXXXX";
    dir = mkdtemp(tmpl);
    guard.SetLockDirectory(dir);
  }
  ~OneInstanceTest() override { fs::remove_all(dir); }

  // A child that takes the instance lock through its own guard; with `listen` it runs Check
  // and serves activation requests ('A' for each), else it only holds the lock.
  Child RunningCopy(bool listen) {
    std::string lock_dir = dir;
    return Child([lock_dir, listen](int report, int quit) {
      TestApp copy;
      desktop::OneInstance first(copy.app);
      first.SetLockDirectory(lock_dir);
      if (!listen) {
        Child::Report(report, first.AnotherInstanceRunning() ? 'E' : 'R');
        Child::WaitQuit(quit);
        return;
      }
      first.OnActivate = [report] { Child::Report(report, 'A'); };
      Child::Report(report, first.Check() ? 'E' : 'R');
      bool quit_now = false;
      copy.loop.WatchFd(quit, ui::kIoRead, [&](unsigned) { quit_now = true; });
      copy.loop.RunUntil([&] { return quit_now; }, ui::Millis(20000));
    });
  }

  std::string dir;
  TestApp t;
  desktop::OneInstance guard{t.app};
};

TEST_F(OneInstanceTest, LockFileNames) {
  EXPECT_EQ(guard.InstanceName(), "Dravik.OneInstance.");
  EXPECT_EQ(guard.PathOf("Default"), dir + "/Dravik.OneInstance.Default");
  EXPECT_EQ(guard.PathOf("CriticalSection"), dir + "/Dravik.OneInstance.CriticalSection");

  guard.SetIdentifier("a\\b/c");
  EXPECT_EQ(guard.InstanceName(), "Dravika/b/c.OneInstance.");
  EXPECT_EQ(guard.PathOf("Default"), dir + "/Dravika_b_c.OneInstance.Default");

  guard.SetIdentifier("");
  guard.SetExeNameAsIdentifier(true);
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  for (char& c : exe) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(guard.InstanceName(), exe + ".OneInstance.");
  EXPECT_EQ(guard.PathOf("Default").find('/', dir.size() + 1), std::string::npos);
}

// In a directory other users write to as well (/tmp), the names carry the user id.
TEST_F(OneInstanceTest, LockFileNamesInASharedDirectoryCarryTheUserId) {
  const std::string uid = std::to_string(geteuid());
  struct Case {
    const char* what;
    mode_t mode;
    uid_t owner;
    bool shared;
  } cases[] = {
      {"private", 0700, geteuid(), false},
      {"readable by all", 0755, geteuid(), false},
      {"sticky, writable by all", 01777, geteuid(), true},
      {"writable by the group", 0770, geteuid(), true},
      {"another user's", 0755, 65534, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string sub = dir + "/" + c.what;
    ASSERT_EQ(mkdir(sub.c_str(), c.mode), 0);
    ASSERT_EQ(chmod(sub.c_str(), c.mode), 0);
    ASSERT_EQ(chown(sub.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    guard.SetLockDirectory(sub);
    EXPECT_EQ(desktop::IsSharedDirectory(sub), c.shared);
    const std::string infix = c.shared ? uid + "." : "";
    EXPECT_EQ(guard.PathOf("Default"), sub + "/Dravik.OneInstance." + infix + "Default");
    EXPECT_EQ(guard.PathOf("Activate"), sub + "/Dravik.OneInstance." + infix + "Activate");
  }
}

TEST(OneInstanceDirectory, RuntimeDirElseTmp) {
  const char* saved = getenv("XDG_RUNTIME_DIR");
  std::string keep = saved ? saved : "";
  char tmpl[] = "/tmp/dravik-run-XXXXXX";
  std::string runtime = mkdtemp(tmpl);
  struct Case {
    const char* value;  // nullptr: unset
    std::string dir;
  } cases[] = {
      {runtime.c_str(), runtime},
      {"relative", "/tmp"},
      {"/nonexistent/dravik", "/tmp"},  // unusable: never "another copy" because of it
      {"", "/tmp"},
      {nullptr, "/tmp"},
  };
  for (const Case& c : cases) {
    if (c.value) {
      setenv("XDG_RUNTIME_DIR", c.value, 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
    EXPECT_EQ(desktop::DefaultLockDirectory(), c.dir) << (c.value ? c.value : "(unset)");
  }
  if (saved) {
    setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
  } else {
    unsetenv("XDG_RUNTIME_DIR");
  }
  fs::remove_all(runtime);
}

TEST_F(OneInstanceTest, SecondHolderSeesAnotherCopyUntilTheFirstEnds) {
  Child first = RunningCopy(false);
  ASSERT_EQ(first.Next(), 'R');
  EXPECT_TRUE(guard.AnotherInstanceRunning());
  EXPECT_EQ(first.Finish(), 0);
  EXPECT_FALSE(guard.AnotherInstanceRunning());
  // Held for the life of this process now: asking again changes nothing.
  EXPECT_FALSE(guard.AnotherInstanceRunning());
  desktop::OneInstance again(t.app);
  again.SetLockDirectory(dir);
  EXPECT_FALSE(again.AnotherInstanceRunning());
}

TEST_F(OneInstanceTest, KilledCopyBlocksNothing) {
  Child first = RunningCopy(true);
  ASSERT_EQ(first.Next(), 'R');
  ASSERT_TRUE(fs::exists(dir + "/Dravik.OneInstance.Default"));
  ASSERT_TRUE(fs::is_socket(dir + "/Dravik.OneInstance.Activate"));
  first.Kill();

  // The files stay behind; the locks and the dead socket do not count.
  EXPECT_FALSE(guard.Check());
  EXPECT_FALSE(t.app.Terminated());
  int activations = 0;
  guard.OnActivate = [&] { ++activations; };
  EXPECT_TRUE(desktop::ActivationChannel::Request(guard.PathOf("Activate")));
  t.loop.RunUntil([&] { return activations > 0; }, ui::Millis(5000));
  EXPECT_EQ(activations, 1);
}

// A copy that ran in /tmp left its lock files there, private to its user. A copy started
// later by another user runs; two copies of that user still exclude each other.
TEST_F(OneInstanceTest, AnotherUsersLeftoverLocksInASharedDirectoryBlockNothing) {
  ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
  {
    Child first = RunningCopy(true);
    ASSERT_EQ(first.Next(), 'R');
    EXPECT_EQ(first.Finish(), 0);
  }
  std::string lock_dir = dir;
  auto other_user_copy = [lock_dir](int report, int quit) {
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0) {
      Child::Report(report, 'U');
      return;
    }
    TestApp copy;
    desktop::OneInstance guard(copy.app);
    guard.SetLockDirectory(lock_dir);
    Child::Report(report, guard.AnotherInstanceRunning() ? 'E' : 'R');
    Child::WaitQuit(quit);
  };
  Child other(other_user_copy);
  EXPECT_EQ(other.Next(), 'R');
  Child same_user_again(other_user_copy);
  EXPECT_EQ(same_user_again.Next(), 'E');
}

TEST_F(OneInstanceTest, CopyInsideItsCheckCountsAsRunning) {
  std::string critical = guard.PathOf("CriticalSection");
  Child checking([critical](int report, int quit) {
    int fd = open(critical.c_str(), O_RDONLY | O_CREAT, 0600);
    Child::Report(report, flock(fd, LOCK_EX) == 0 ? 'R' : 'E');
    Child::WaitQuit(quit);
  });
  ASSERT_EQ(checking.Next(), 'R');
  EXPECT_TRUE(guard.AnotherInstanceRunning());
  checking.Finish();
  EXPECT_FALSE(guard.AnotherInstanceRunning());
}

// Locks that cannot be taken count as another copy: the new copy ends.
TEST_F(OneInstanceTest, UnusableLockCountsAsRunning) {
  fs::create_symlink(dir + "/elsewhere", guard.PathOf("CriticalSection"));
  EXPECT_TRUE(guard.AnotherInstanceRunning());
  EXPECT_FALSE(fs::exists(dir + "/elsewhere"));  // the link was not followed

  desktop::OneInstance nowhere(t.app);
  nowhere.SetLockDirectory(dir + "/missing");
  EXPECT_TRUE(nowhere.AnotherInstanceRunning());
}

TEST_F(OneInstanceTest, SecondCopyShowsMessageActivatesFirstAndEnds) {
  Child first = RunningCopy(true);
  ASSERT_EQ(first.Next(), 'R');

  guard.SetShowMessage(true);
  guard.SetMessage("Only one instance of Dravik is available !");
  bool quiet_while_box_open = false;
  t.dialogs.on_message = [&](const ui::RecordingDialogs::Message&) {
    quiet_while_box_open = first.Quiet(200);
  };
  EXPECT_TRUE(guard.Check());
  EXPECT_TRUE(t.app.Terminated());
  ASSERT_EQ(t.dialogs.messages.size(), 1u);
  EXPECT_EQ(t.dialogs.messages[0].text, "Only one instance of Dravik is available !");
  EXPECT_EQ(t.dialogs.messages[0].caption, "Dravik");
  EXPECT_EQ(t.dialogs.messages[0].icon, ui::MessageIcon::kWarning);
  EXPECT_TRUE(quiet_while_box_open);  // the first copy is asked after the box is answered
  EXPECT_EQ(first.Next(), 'A');
  EXPECT_EQ(first.Finish(), 0);
  EXPECT_FALSE(fs::exists(dir + "/Dravik.OneInstance.Activate"));  // removed on a clean end
}

TEST_F(OneInstanceTest, MessageVariants) {
  Child first = RunningCopy(false);
  ASSERT_EQ(first.Next(), 'R');

  // No message text: the standard one; without ShowMessage: no box at all.
  guard.SetShowMessage(true);
  guard.SetActivatePrevInstance(false);
  EXPECT_TRUE(guard.Check());
  ASSERT_EQ(t.dialogs.messages.size(), 1u);
  EXPECT_EQ(t.dialogs.messages[0].text, "Application \"Dravik\" is already running.");

  TestApp quiet;
  desktop::OneInstance silent(quiet.app);
  silent.SetLockDirectory(dir);
  EXPECT_TRUE(silent.Check());
  EXPECT_TRUE(quiet.dialogs.messages.empty());
  EXPECT_TRUE(quiet.app.Terminated());

  // The handler replaces the box and may keep the copy alive.
  TestApp kept;
  desktop::OneInstance keep(kept.app);
  keep.SetLockDirectory(dir);
  keep.SetShowMessage(true);
  bool preset = false;
  keep.OnShowMessage = [&](bool& terminate) {
    preset = terminate;
    terminate = false;
  };
  EXPECT_FALSE(keep.Check());
  EXPECT_TRUE(preset);
  EXPECT_TRUE(kept.dialogs.messages.empty());
  EXPECT_FALSE(kept.app.Terminated());
}

TEST_F(OneInstanceTest, ActivationNeedsAListener) {
  EXPECT_FALSE(desktop::ActivationChannel::Request(dir + "/nobody"));
  EXPECT_FALSE(desktop::ActivationChannel::Request(dir + "/" + std::string(200, 'x')));

  // A file that is not a socket is left alone and not listened on.
  std::string path = dir + "/plain";
  close(open(path.c_str(), O_WRONLY | O_CREAT, 0600));
  desktop::ActivationChannel channel(t.loop);
  EXPECT_FALSE(channel.Listen(path));
  EXPECT_TRUE(fs::is_regular_file(path));

  ASSERT_TRUE(channel.Listen(dir + "/sock"));
  struct stat st;
  ASSERT_EQ(stat((dir + "/sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(OneInstanceTest, WithoutHandlerActivationRestoresTheWindow) {
  ASSERT_FALSE(guard.Check());
  t.platform.window_state = "minimized";
  ASSERT_TRUE(desktop::ActivationChannel::Request(guard.PathOf("Activate")));
  t.loop.RunUntil([&] { return t.platform.window_state == "shown"; }, ui::Millis(5000));
  EXPECT_EQ(t.platform.window_state, "shown");
}

}  // namespace
