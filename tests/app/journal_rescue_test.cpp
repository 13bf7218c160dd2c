// Records the journal could not take at the moment the collector stops: they go to the
// journal, else a new file beside it, else one in the user's state directory, and only
// when nothing can be written are they reported lost. The window program asks instead.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app_fixture.h"
#include "tests/common/other_user.h"

namespace app::testing {
namespace {

using test_support::FileSizeLimit;
using test_support::kNobody;

std::string Record(int n) {
  std::string r = "06/11/13 13:36     108 0003 <D>58123456" + std::to_string(n % 10);
  r.resize(120, ' ');
  return r;
}

// The files "PBXSMDR-*" in `dir`.
std::vector<std::string> SideFiles(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("PBXSMDR-", 0) == 0) found.push_back(e.path().string());
  }
  return found;
}

class RescueTest : public AppTest {
 protected:
  RescueTest() {
    for (int i = 0; i < 50; ++i) old += Record(i) + "\r\n";
    WriteFile(JournalPath(), old);
    env_state_dir = state_parent / "state";
  }
  Environment Env(const std::string& dir) {
    Environment env = AppTest::Env(dir);
    env.state_dir = env_state_dir;
    return env;
  }
  TesselForm& MakeRescueForm() {
    form = std::make_unique<TesselForm>(application, Env(work_dir.path()));
    return *form;
  }
  // A collector that received two records while the disk was full.
  TesselForm& CollectOnAFullDisk(std::optional<FileSizeLimit>& limit) {
    TesselForm& f = MakeRescueForm();
    f.FormCreate();
    f.WriteRecordCheckBox.SetChecked(true);
    limit.emplace(old.size() + 10);
    f.AppendReceived(Record(100) + "\r\n" + Record(101) + "\r\n");
    return f;
  }

  std::string old;
  TempDir state_parent;
  std::string env_state_dir;
  const std::string owed = Record(100) + "\r\n" + Record(101) + "\r\n";
};

TEST_F(RescueTest, StopSavesWhatTheJournalCouldNotTake) {
  // As root: the disk has room again at stop.
  {
    std::optional<FileSizeLimit> limit;
    TesselForm& f = CollectOnAFullDisk(limit);
    ASSERT_EQ(dialogs.notices.count(kRecordFileNotice), 1u);
    limit.reset();
    const auto saved = f.SaveUnwrittenAtStop();
    EXPECT_EQ(saved.outcome, TesselForm::StopSave::Outcome::kJournal);
    EXPECT_EQ(saved.lines, 2u);
    EXPECT_EQ(ReadFile(JournalPath()), old + owed);
    EXPECT_TRUE(SideFiles(work_dir.path()).empty());
    // Nothing is owed any more: a second stop has nothing to say.
    EXPECT_EQ(f.SaveUnwrittenAtStop().outcome, TesselForm::StopSave::Outcome::kNothingOwed);
  }
  // As root: the disk is still full, a new small file fits.
  {
    WriteFile(JournalPath(), old);
    std::optional<FileSizeLimit> limit;
    TesselForm& f = CollectOnAFullDisk(limit);
    const auto saved = f.SaveUnwrittenAtStop();
    limit.reset();
    EXPECT_EQ(saved.outcome, TesselForm::StopSave::Outcome::kElsewhere);
    EXPECT_EQ(saved.lines, 2u);
    const auto side = SideFiles(work_dir.path());
    ASSERT_EQ(side.size(), 1u);
    EXPECT_EQ(saved.path, side[0]);
    EXPECT_EQ(ReadFile(side[0]), owed);
    EXPECT_NE(saved.message.find(side[0]), std::string::npos) << saved.message;
    EXPECT_NE(saved.message.find("2 records"), std::string::npos) << saved.message;
    EXPECT_EQ(ReadFile(JournalPath()), old);
    std::filesystem::remove(side[0]);
  }
}

TEST_F(RescueTest, StopFallsBackToTheStateDirectoryThenSaysWhatWasLost) {
  // The collector's user owns the journal, not its directory: no side file there.
  ASSERT_EQ(::chown(JournalPath().c_str(), kNobody, kNobody), 0);
  for (const auto& d : {program_dir.path(), registry_dir.path(), work_dir.path()}) {
    ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  }
  ASSERT_EQ(::chmod(state_parent.path().c_str(), 0777), 0);

  for (const bool state_writable : {true, false}) {
    SCOPED_TRACE(state_writable ? "state directory writable" : "nothing writable");
    if (!state_writable) {
      std::filesystem::remove_all(env_state_dir);
      ASSERT_EQ(::chmod(state_parent.path().c_str(), 0755), 0);
    }
    WriteFile(JournalPath(), old);
    const auto run = test_support::RunAsNobody([&](std::string& out) {
      std::optional<FileSizeLimit> limit;
      TesselForm& f = CollectOnAFullDisk(limit);
      const auto saved = f.SaveUnwrittenAtStop();
      out =
          std::to_string(static_cast<int>(saved.outcome)) + "|" + saved.path + "|" + saved.message;
      return 0;
    });
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(ReadFile(JournalPath()), old);
    EXPECT_TRUE(SideFiles(work_dir.path()).empty());
    if (state_writable) {
      ASSERT_EQ(run.output.substr(0, 2),
                std::to_string(static_cast<int>(TesselForm::StopSave::Outcome::kElsewhere)) + "|")
          << run.output;
      const auto kept = SideFiles(env_state_dir);
      ASSERT_EQ(kept.size(), 1u) << run.output;
      EXPECT_EQ(ReadFile(kept[0]), owed);
      EXPECT_NE(run.output.find(kept[0]), std::string::npos) << run.output;
    } else {
      EXPECT_EQ(run.output.substr(0, 2),
                std::to_string(static_cast<int>(TesselForm::StopSave::Outcome::kLost)) + "|")
          << run.output;
      EXPECT_NE(run.output.find("2 records lost"), std::string::npos) << run.output;
      EXPECT_NE(run.output.find("Permission denied"), std::string::npos) << run.output;
      EXPECT_FALSE(std::filesystem::exists(env_state_dir));
    }
  }
}

TEST_F(RescueTest, ExitAsksRetrySaveElsewhereOrExitWithout) {
  const std::string chosen = state_parent / "kept.TXT";
  struct Case {
    const char* name;
    std::vector<int> answers;
    bool room_on_retry;  // the disk has room again once the question is asked
    bool exits;
    std::string journal;  // what the journal holds then
    bool saved_elsewhere;
    std::size_t left_unsaved;
  };
  // The first case ends nothing: the application is still running for it.
  const Case cases[] = {
      {"box closed: the program goes on", {}, false, false, old, false, 0},
      {"retry once there is room", {0}, true, true, old + owed, false, 0},
      {"save elsewhere", {1}, false, true, old, true, 0},
      {"exit without them", {2}, false, true, old, false, 2},
      {"retry on a full disk asks again", {0, 2}, false, true, old, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(JournalPath(), old);
    std::filesystem::remove(chosen);
    dialogs.questions.clear();
    dialogs.answers = c.answers;
    dialogs.save_names = {chosen};
    std::optional<FileSizeLimit> limit;
    TesselForm& f = CollectOnAFullDisk(limit);
    // The user makes room while the question is open.
    dialogs.on_question = [&] {
      if (c.room_on_retry) limit.reset();
    };
    const bool exits = f.ExitProcedure();
    limit.reset();
    EXPECT_EQ(exits, c.exits);
    EXPECT_EQ(application.Terminated(), c.exits);
    EXPECT_EQ(ReadFile(JournalPath()), c.journal);
    EXPECT_EQ(std::filesystem::exists(chosen), c.saved_elsewhere);
    if (c.saved_elsewhere) {
      EXPECT_EQ(ReadFile(chosen), owed);
    }
    EXPECT_EQ(f.LinesLeftUnsaved(), c.left_unsaved);
    {
      ASSERT_GE(dialogs.questions.size(), 1u);
      const auto& q = dialogs.questions[0];
      EXPECT_EQ(q.buttons,
                (std::vector<std::string>{"Retry", "Save elsewhere...", "Exit without them"}));
      EXPECT_NE(q.message.text.find("2 records"), std::string::npos) << q.message.text;
      EXPECT_NE(q.message.text.find(JournalPath()), std::string::npos) << q.message.text;
      EXPECT_EQ(dialogs.questions.size(), std::max<std::size_t>(c.answers.size(), 1));
    }
    form.reset();
  }
}

TEST_F(RescueTest, NothingIsAskedWhenTheJournalWasNeverBehind) {
  TesselForm& f = MakeRescueForm();
  f.FormCreate();
  // Received while "Write data to file after any Rx" is off: never meant for the journal.
  f.AppendReceived(Record(1) + "\r\n");
  EXPECT_TRUE(f.ExitProcedure());
  EXPECT_TRUE(dialogs.questions.empty());
  EXPECT_EQ(ReadFile(JournalPath()), old);
}

}  // namespace
}  // namespace app::testing
