// The window's hand-off to the call database: every cut line, while the journal is
// written, unless the settings turn the database off; the date order comes from the
// settings too.
#include <filesystem>
#include <thread>

#include <sqlite3.h>

#include "app_fixture.h"
#include "calls/database.h"

namespace app::testing {
namespace {

constexpr const char* kRecord = "03/04/13 10:00     108 0003 0612345 00:00'09";

TEST_F(AppTest, CutLinesReachTheCallDatabaseAsTheSettingsSay) {
  const struct {
    const char* name;
    const char* calls_section;  // the values of [Calls] in Config.ini
    bool write_record;
    const char* date;  // of the stored call; nullptr: no database at all
  } cases[] = {
      {"defaults, journal on", "", true, "2013-04-03"},
      {"date order from the settings", "DateOrder=MDY\r\n", true, "2013-03-04"},
      {"journal off: no database", "", false, nullptr},
      {"turned off", "Database=0\r\n", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(program_dir / "Config.ini", std::string("[Configuration]\r\nWriteRecord=") +
                                              (c.write_record ? "1" : "0") + "\r\n[Calls]\r\n" +
                                              c.calls_section);
    // A clock no real run would show: the received time can only come from it.
    stopped_wall_clock = LocalTime(2031, 7, 9, 21, 43, 17);
    TesselForm& f = MakeForm(dir.path());
    f.FormCreate();
    ASSERT_EQ(f.WriteRecordCheckBox.Checked(), c.write_record);
    f.AppendReceived(std::string(kRecord) + "\r\nnot a record\r\n");
    const std::string db_path = dir / "PBXCALLS.db";
    if (c.date == nullptr) {
      EXPECT_EQ(f.GetCallFeed().GetWriter(), nullptr);
      form.reset();
      EXPECT_FALSE(std::filesystem::exists(db_path));
      continue;
    }
    ASSERT_NE(f.GetCallFeed().GetWriter(), nullptr);
    f.GetCallFeed().GetWriter()->Drain();
    calls::Database db(db_path, calls::Database::Mode::kRead);
    calls::Statement s(db.handle(), "SELECT start, received FROM calls");
    ASSERT_TRUE(s.Step());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0))),
              std::string(c.date) + " 10:00");
    // The time it was received: the wall clock of the environment, local time.
    ASSERT_EQ(sqlite3_column_type(s.get(), 1), SQLITE_TEXT);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 1))),
              "2031-07-09 21:43:17");
    EXPECT_FALSE(s.Step());
    EXPECT_EQ(db.Copies("not a record"), 1u);
    EXPECT_TRUE(dialogs.notices.empty());
    form.reset();
  }
}

// "[Calls] FreeSpaceReserve=" in bytes: a reserve above the disk's free space keeps the
// database from storing anything (one notice); a value that is no number keeps the
// default, which a test machine's disk has.
TEST_F(AppTest, FreeSpaceReserveComesFromTheSettings) {
  const struct {
    const char* value;
    bool stored;
  } cases[] = {{"9000000000000000000", false}, {"64MB", true}, {"1024", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    TempDir dir;
    WriteFile(program_dir / "Config.ini",
              std::string("[Configuration]\r\nWriteRecord=1\r\n[Calls]\r\nFreeSpaceReserve=") +
                  c.value + "\r\n");
    TesselForm& f = MakeForm(dir.path());
    f.FormCreate();
    f.AppendReceived(std::string(kRecord) + "\r\n");
    ASSERT_NE(f.GetCallFeed().GetWriter(), nullptr);
    f.GetCallFeed().GetWriter()->Drain();
    f.GetCallFeed().Check();
    EXPECT_EQ(f.GetCallFeed().GetWriter()->Stored(), c.stored ? 1u : 0u);
    EXPECT_EQ(dialogs.notices.count(kCallDatabaseNotice), c.stored ? 0u : 1u);
    if (!c.stored) {
      EXPECT_NE(dialogs.notices[kCallDatabaseNotice].find("kept free for the journal"),
                std::string::npos)
          << dialogs.notices[kCallDatabaseNotice];
    }
    form.reset();
    dialogs.notices.clear();
  }
}

// A journal that could not be loaded is left alone and this run's lines go to a file beside
// it: the lines the database missed are caught up from that file, not from the old one.
TEST_F(AppTest, CatchUpReadsTheFileThisRunJournalsInto) {
  std::filesystem::create_directory(JournalPath());  // exists, cannot be loaded
  WriteFile(program_dir / "Config.ini", "[Configuration]\r\nWriteRecord=0\r\n");
  TesselForm& f = MakeForm();
  f.FormCreate();
  f.AppendReceived(std::string(kRecord) + "\r\n");  // not journaled now: missed
  f.WriteRecordCheckBox.SetChecked(true);
  f.AppendReceived("second line\r\n");  // the whole window goes to the new file
  f.GetCallFeed().Check();
  ASSERT_NE(f.GetCallFeed().GetWriter(), nullptr);
  f.GetCallFeed().GetWriter()->Drain();
  calls::Database db(work_dir / "PBXCALLS.db", calls::Database::Mode::kRead);
  EXPECT_EQ(db.Copies(kRecord), 1u);
  EXPECT_EQ(db.Copies("second line"), 1u);
  EXPECT_EQ(dialogs.notices.count(kCallDatabaseNotice), 0u);
}

}  // namespace
}  // namespace app::testing
