// The lock that keeps a second collector off a journal: held by one process at a time,
// named holder, gone with its process, and kept while the journal is rewritten.
#include "app/journal_lock.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "tests/common/other_user.h"
#include "tests/common/temp_dir.h"

namespace app {
namespace {

using test_support::TempDir;

// A child process that takes the lock for `journal` (as user 65534 when `as_nobody`) and
// holds it until killed, opening and closing the journal meanwhile as the writer does;
// returns its pid once it holds it (-1 when it could not).
pid_t HoldInChild(const std::string& journal, bool as_nobody = false) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (as_nobody &&
        (setgroups(0, nullptr) != 0 ||
         setresgid(test_support::kNobody, test_support::kNobody, test_support::kNobody) != 0 ||
         setresuid(test_support::kNobody, test_support::kNobody, test_support::kNobody) != 0)) {
      _exit(1);
    }
    JournalLock lock(journal);
    const int fd = open(journal.c_str(), O_RDONLY);
    if (fd >= 0) close(fd);
    const char state = lock.GetState() == JournalLock::State::kHeld ? 'H' : 'x';
    if (write(fds[1], &state, 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(fds[1]);
  char state = 0;
  const bool held = read(fds[0], &state, 1) == 1 && state == 'H';
  close(fds[0]);
  if (!held && pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

void Reap(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST(JournalLockTest, SecondTakerLearnsTheHolderUntilTheHolderDies) {
  for (bool dir_writable : {true, false}) {
    SCOPED_TRACE(dir_writable ? "lock file beside the journal" : "lock on the journal itself");
    TempDir dir;
    const std::string journal = dir / "PBXSMDR.TXT";
    test_support::Spit(journal, "a\r\n");
    if (!dir_writable) {
      // A directory where the lock file must be: it cannot be created or opened.
      std::filesystem::create_directory(journal + ".lock");
    }
    const pid_t holder = HoldInChild(journal);
    ASSERT_GT(holder, 0);
    {
      JournalLock second(journal);
      EXPECT_EQ(second.GetState(), JournalLock::State::kInUse);
      const std::string message = second.InUseMessage();
      EXPECT_NE(message.find(journal), std::string::npos) << message;
      if (dir_writable) {
        EXPECT_EQ(second.Holder(), holder);
        EXPECT_NE(message.find("process " + std::to_string(holder)), std::string::npos) << message;
      }
    }
    Reap(holder);
    JournalLock after(journal);
    EXPECT_EQ(after.GetState(), JournalLock::State::kHeld);
  }
}

// Root's collector may write the lock file; another user's, in a directory it may not
// write to, cannot: each takes the locks it can, and they still meet, whichever starts
// first, as do two collectors that both could not write the lock file.
TEST(JournalLockTest, CollectorsTakingDifferentLocksExcludeEachOther) {
  struct Case {
    const char* name;
    bool first_as_nobody, second_as_nobody;
    bool lock_file_exists;
  };
  const Case cases[] = {
      {"root holds the lock file, then another user", false, true, true},
      {"another user first, then root", true, false, false},
      {"another user first, then root, lock file left by an earlier run", true, false, true},
      {"two other users", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);  // not writable for user 65534
    const std::string journal = dir / "PBXSMDR.TXT";
    test_support::Spit(journal, "a\r\n");
    ASSERT_EQ(chmod(journal.c_str(), 0644), 0);
    if (c.lock_file_exists) {
      test_support::Spit(journal + ".lock", "");
      ASSERT_EQ(chmod((journal + ".lock").c_str(), 0644), 0);
    }
    const pid_t holder = HoldInChild(journal, c.first_as_nobody);
    ASSERT_GT(holder, 0);
    if (c.second_as_nobody) {
      const auto second = test_support::RunAsNobody([&](std::string& out) {
        JournalLock lock(journal);
        out = std::to_string(lock.Holder());
        return static_cast<int>(lock.GetState());
      });
      EXPECT_EQ(second.status, static_cast<int>(JournalLock::State::kInUse)) << second.output;
      // The lock file names the holder where the holder could lock it.
      if (!c.first_as_nobody || c.lock_file_exists) {
        EXPECT_EQ(second.output, std::to_string(holder));
      }
    } else {
      JournalLock lock(journal);
      EXPECT_EQ(lock.GetState(), JournalLock::State::kInUse);
      if (c.lock_file_exists) {
        EXPECT_EQ(lock.Holder(), holder);
      }
    }
    Reap(holder);
  }
}

TEST(JournalLockTest, LockOutlivesARewriteOfTheJournal) {
  TempDir dir;
  const std::string journal = dir / "PBXSMDR.TXT";
  test_support::Spit(journal, "a\r\n");
  const pid_t holder = HoldInChild(journal);
  ASSERT_GT(holder, 0);
  // A rewrite renames a new file over the journal.
  test_support::Spit(journal + ".tmp", "b\r\n");
  ASSERT_EQ(std::rename((journal + ".tmp").c_str(), journal.c_str()), 0);
  JournalLock second(journal);
  EXPECT_EQ(second.GetState(), JournalLock::State::kInUse);
  Reap(holder);
}

TEST(JournalLockTest, NothingToOpenIsNoHolder) {
  JournalLock lock("/nonexistent-dir-for-dravik-test/PBXSMDR.TXT");
  EXPECT_EQ(lock.GetState(), JournalLock::State::kUnavailable);
  EXPECT_EQ(lock.Holder(), 0);
}

}  // namespace
}  // namespace app
