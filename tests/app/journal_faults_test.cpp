// The journal under rights and links it did not expect: a journal it may read but not
// write, a link planted where a rewrite makes its temporary file, a directory it may list
// but not search, and syncs that fail.
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "app_fixture.h"
#include "tests/common/other_user.h"

namespace app::testing {
namespace {

using test_support::kNobody;

std::string Notices(const ui::RecordingDialogs& dialogs) {
  std::string s;
  for (const auto& [key, text] : dialogs.notices) s += "notice " + key + ": " + text + "\n";
  return s;
}

// The side file's name for a start at the fixture's wall clock.
std::string SideName() {
  const std::time_t start = 1'700'000'000;
  std::tm local{};
  localtime_r(&start, &local);
  char name[64];
  std::strftime(name, sizeof name, "PBXSMDR-%Y%m%d-%H%M%S.TXT", &local);
  return name;
}

class JournalFaultsTest : public AppTest {
 protected:
  void OpenDirs(mode_t work_mode) {
    for (const auto& d : {program_dir.path(), registry_dir.path()}) {
      ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
    }
    ASSERT_EQ(::chmod(work_dir.path().c_str(), work_mode), 0);
  }
};

TEST_F(JournalFaultsTest, JournalItMayReadButNotWriteGetsTheSideFile) {
  const std::string old = "old1\r\nold2\r\n";
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
  };
  const Case cases[] = {{"mode 0444", 0444, kNobody}, {"another user's, 0644", 0644, 0}};
  OpenDirs(0777);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(JournalPath(), old);
    ASSERT_EQ(::chown(JournalPath().c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(JournalPath().c_str(), c.mode), 0);
    const auto run = test_support::RunAsNobody([&](std::string& out) {
      TesselForm& f = MakeForm();
      f.FormCreate();
      out += "window lines: " + std::to_string(f.Memo1.LineCount()) + "\n";
      f.WriteRecordCheckBox.SetChecked(true);
      f.AppendReceived("r1\r\nr2\r\n");
      out += Notices(dialogs);
      return 0;
    });
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(ReadFile(JournalPath()), old);
    const std::string side = work_dir / SideName();
    EXPECT_EQ(ReadFile(side), "r1\r\nr2\r\n") << run.output;
    EXPECT_NE(run.output.find("window lines: 0\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("notice " + std::string(kJournalNotLoadedNotice) +
                              ": Cannot write file " + JournalPath() + " (Permission denied)"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find(side), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find(kRecordFileNotice), std::string::npos) << run.output;
    std::filesystem::remove(side);
  }
}

TEST_F(JournalFaultsTest, RewriteNeverFollowsALinkAtTheTemporaryName) {
  WriteFile(JournalPath(), "old\r\n");
  const std::string victim = program_dir / "victim";
  WriteFile(victim, "not the journal's\n");
  std::filesystem::create_symlink(victim, JournalPath() + ".tmp");
  TesselForm& f = MakeForm();
  f.FormCreate();
  f.Memo1.UserSetLines({"edited"});  // an edit needs a whole rewrite
  f.WriteRecordFile();
  EXPECT_EQ(ReadFile(victim), "not the journal's\n");
  EXPECT_FALSE(std::filesystem::is_symlink(JournalPath()));
  EXPECT_EQ(ReadFile(JournalPath()), "edited\r\n");
  EXPECT_EQ(f.GetRecordFile().GetStats().rewrites, 1u);
}

TEST_F(JournalFaultsTest, DirectoryThatCannotBeSearchedEndsTheSideFileSearch) {
  // Listable, not searchable: every lstat in it fails with EACCES.
  OpenDirs(0744);
  const auto run = test_support::RunAsNobody([&](std::string& out) {
    alarm(20);  // a search that never ends fails the test instead of hanging it
    TesselForm& f = MakeForm();
    try {
      f.FormCreate();
    } catch (const SideFileNameError& e) {
      out = e.Message();
      return 2;
    }
    return 0;
  });
  EXPECT_EQ(run.status, 2) << run.output;
  EXPECT_NE(run.output.find(work_dir.path()), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Permission denied"), std::string::npos) << run.output;
}

TEST_F(JournalFaultsTest, FailedSyncsAreWriteFailuresAndAreRetried) {
  struct Case {
    const char* name;
    mode_t journal_mode;
    mode_t dir_mode;
    bool edit;  // an edit, so that the write is a rewrite (and syncs the directory)
    const char* notice;
  };
  const Case cases[] = {
      {"journal cannot be opened to sync", 0200, 0777, false, "Cannot make durable the file"},
      {"directory cannot be opened to sync", 0600, 0333, true,
       "Cannot make durable the directory of"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenDirs(c.dir_mode);
    WriteFile(JournalPath(), "a\r\n");
    ASSERT_EQ(::chown(JournalPath().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(JournalPath().c_str(), 0600), 0);
    const auto run = test_support::RunAsNobody([&](std::string& out) {
      TesselForm& f = MakeForm();
      f.FormCreate();  // loads while it may still read it
      if (::chmod(JournalPath().c_str(), c.journal_mode) != 0) return 3;
      f.WriteRecordCheckBox.SetChecked(true);
      if (c.edit) f.Memo1.UserSetLines({"a", "edited"});
      out += "in use\n";
      f.AppendReceived("r1\r\n");
      loop.ProcessMessages();  // the sync's turn
      const auto& stats = f.GetRecordFile().GetStats();
      out += Notices(dialogs);
      out += "syncs " + std::to_string(stats.syncs) + " behind " +
             std::to_string(f.GetRecordFile().Behind()) + "\n";
      // The next block writes again, whole.
      const auto rewrites = stats.rewrites;
      f.AppendReceived("r2\r\n");
      out += "rewritten " + std::to_string(stats.rewrites - rewrites) + "\n";
      return 0;
    });
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("notice " + std::string(kRecordFileNotice) + ": " + c.notice),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("syncs 0 behind 1\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("rewritten 1\n"), std::string::npos) << run.output;
    ASSERT_EQ(::chmod(work_dir.path().c_str(), 0777), 0);
  }
}

}  // namespace
}  // namespace app::testing
