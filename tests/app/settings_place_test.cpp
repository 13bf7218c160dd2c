// Where the settings are found, and values that are not taken: the one answer the window's
// load gives, for the service and the commands.
#include <sys/stat.h>

#include <filesystem>

#include "app/settings_place.h"
#include "app_fixture.h"
#include "tests/common/other_user.h"

namespace app::testing {
namespace {

// Registry file header and the program's Configuration key line; each case's registry values are
// appended after it, so they land under that key.
const char kRegHeader[] =
    "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvane\\Dravik\\Configuration]\n";

// Gives three places a setting can come from: Config.ini beside the program, Config.ini in the
// work directory, and the registry file under registry_dir.
class SettingsPlaceTest : public AppTest {
 protected:
  std::string ProgramIni() const { return program_dir / "Config.ini"; }
  // The work directory is passed to Env as the current directory, so this is the Config.ini the
  // start finds there.
  std::string HereIni() const { return work_dir / "Config.ini"; }
  std::string RegFile() const { return registry_dir / "local_machine.reg"; }
};

TEST_F(SettingsPlaceTest, FoundWhereTheLoadReadsThem) {
  const struct {
    const char* name;
    // Each of the three texts is written only when non-null, so nullptr means that file is absent
    // for the case.
    const char* program_ini;  // nullptr: none
    const char* here_ini;
    const char* registry;  // values of [Configuration], nullptr: no registry file
    // Expected value of place.registry, which is true in both cases where the registry holds
    // Source=1.
    bool registry_place;
    bool holds;
    // Expected whether unused_ini names a file; true whenever the work directory's Config.ini
    // exists, even when its text is just "x".
    bool unused_named;
  } cases[] = {
      {"nothing anywhere", nullptr, nullptr, nullptr, false, false, false},
      {"beside the program", "[Configuration]\r\nMedium=1\r\n", nullptr, nullptr, false, true,
       false},
      {"only a [Web] section", "[Web]\r\nListen=127.0.0.1:0\r\n", nullptr, nullptr, false, false,
       false},
      {"only in the current directory", nullptr, "[Configuration]\r\nMedium=1\r\n", nullptr, false,
       false, true},
      {"in both: the program's is read", "[Configuration]\r\nMedium=0\r\n",
       "[Configuration]\r\nMedium=1\r\n", nullptr, false, true, true},
      {"registry chosen by Source", nullptr, nullptr, "\"Source\"=\"1\"\n\"Medium\"=\"1\"\n", true,
       true, false},
      {"Source=1 in the file read first", "[Configuration]\r\nSource=1\r\n", "x",
       "\"Source\"=\"1\"\n\"Medium\"=\"0\"\n", true, true, true},
  };
  // All three files are removed first, so a file written by an earlier case cannot change the
  // answer for a later one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(ProgramIni());
    std::filesystem::remove(HereIni());
    std::filesystem::remove(RegFile());
    if (c.program_ini) WriteFile(ProgramIni(), c.program_ini);
    if (c.here_ini) WriteFile(HereIni(), c.here_ini);
    if (c.registry) WriteFile(RegFile(), std::string(kRegHeader) + c.registry);
    const SettingsPlace place = LocateSettings(Env(work_dir.path()));
    EXPECT_EQ(place.registry, c.registry_place);
    EXPECT_EQ(place.holds_settings, c.holds);
    // unused_ini is streamed into the message, so a failure shows which file was named.
    EXPECT_EQ(!place.unused_ini.empty(), c.unused_named) << place.unused_ini;
    if (c.unused_named) {
      // The notice must name the work-directory file by its full path, not just say that some file
      // was ignored.
      EXPECT_NE(place.UnusedNotice().find(HereIni()), std::string::npos) << place.UnusedNotice();
      EXPECT_NE(place.UnusedNotice().find("not used"), std::string::npos);
    }
  }
}

// The file is made readable only by its owner, while the directory stays searchable, so the only
// thing that fails for another user is the read of the file itself.
TEST_F(SettingsPlaceTest, AFileThatCannotBeReadIsNamedWithTheReason) {
  WriteFile(ProgramIni(), "[Configuration]\r\nMedium=1\r\n");
  ASSERT_EQ(chmod(ProgramIni().c_str(), 0600), 0);
  ASSERT_EQ(chmod(program_dir.path().c_str(), 0755), 0);
  const Environment env = Env(work_dir.path());
  // The lambda's return becomes result.status: 0 only when LocateSettings throws SettingError, and
  // 1 if it returns normally.
  const auto result = test_support::RunAsNobody([&](std::string& out) {
    try {
      LocateSettings(env);
      out = "no error";
      return 1;
    } catch (const SettingError& e) {
      out = e.Message();
      return 0;
    }
  });
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find(ProgramIni()), std::string::npos) << result.output;
  // "Permission denied" is the system's text for a refused read, so the message must carry the
  // operating system's reason and not only the path.
  EXPECT_NE(result.output.find("Permission denied"), std::string::npos) << result.output;
}

// Each value the program cannot take is named once with its section and key; the default
// is used, and Exit does not overwrite what the user wrote unless a setting was changed.
TEST_F(SettingsPlaceTest, ValuesNotTakenAreNamedAndTheFileIsKeptAtExit) {
  const struct {
    const char* section;
    const char* line;
  } cases[] = {
      {"Configuration", "Medium=2"},        {"Configuration", "Reconnect=1 ; on"},
      {"Communication", "TimeStep=2000ms"}, {"Communication", "HostPort=70000"},
      {"Communication", "HostPort=0"},      {"Calls", "Site=lyon    ; required"},
      {"Calls", "Site=lyon west"},          {"Calls", "Site=abcdefghijabcdefghijabcdefghijabc"},
      {"Calls", "CentralLagNotice=300s"},   {"Calls", "FreeSpaceReserve=64MB"},
      {"Calls", "QuietAlarm=-5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The first [Configuration] section is the one read: the line goes into it.
    const bool configuration = std::string(c.section) == "Configuration";
    // A Medium case replaces the default Medium=1 line, so the section never holds two Medium
    // keys; "Medium=2" gives "[Configuration]\r\nMedium=2\r\n".
    const std::string medium = std::string(c.line).rfind("Medium", 0) == 0 ? "" : "Medium=1\r\n";
    // For another section the default Medium sits under [Configuration] first: "HostPort=70000"
    // gives "[Configuration]\r\nMedium=1\r\n[Communication]\r\nHostPort=70000\r\n".
    const std::string ini = configuration ? "[Configuration]\r\n" + medium + c.line + "\r\n"
                                          : std::string("[Configuration]\r\nMedium=1\r\n[") +
                                                c.section + "]\r\n" + c.line + "\r\n";
    WriteFile(ProgramIni(), ini);
    // Cleared so the count of one message below belongs to this case alone.
    dialogs.messages.clear();
    TesselForm& f = MakeForm();
    f.FormCreate();
    // Exactly one problem: the header and the Medium=1 line must not add any.
    ASSERT_EQ(f.SettingProblems.size(), 1u);
    const std::string want = std::string("[") + c.section + "] " + c.line;
    EXPECT_NE(f.SettingProblems[0].find(want), std::string::npos) << f.SettingProblems[0];
    ASSERT_EQ(dialogs.messages.size(), 1u);
    EXPECT_NE(dialogs.messages[0].text.find(want), std::string::npos);
    f.SaveConfigBitBtnClick();
    // A byte-for-byte compare, so even a reordered or re-spaced line counts as overwriting.
    EXPECT_EQ(ReadFile(ProgramIni()), ini) << "overwritten though nothing was changed";
    // The form is dropped so the next MakeForm loads the new file into a fresh window.
    form.reset();
  }
  // A change by the user is saved, with the defaults the window showed.
  WriteFile(ProgramIni(), "[Configuration]\r\nMedium=1\r\n[Communication]\r\nTimeStep=2s\r\n");
  TesselForm& f = MakeForm();
  f.FormCreate();
  // Changing the host is what allows the save; the rejected "2s" is then replaced by the default
  // 2000 shown in the window.
  f.HostNameEdit.SetText("127.0.0.1");
  f.SaveConfigBitBtnClick();
  const std::string saved = ReadFile(ProgramIni());
  EXPECT_NE(saved.find("TimeStep=2000\r\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("HostIP=127.0.0.1\r\n"), std::string::npos) << saved;
}

// HostPort=65535 is the top of the port range, and the site name mixes a hyphen, an underscore and
// a dot, all of which must be accepted.
TEST_F(SettingsPlaceTest, GoodValuesAreTaken) {
  WriteFile(ProgramIni(),
            "[Configuration]\r\nMedium=1\r\nReconnect=1\r\n[Communication]\r\nHostPort=65535\r\n"
            "TimeStep=500\r\n[Calls]\r\nSite=lyon-2_b.x\r\nQuietAlarm=240\r\n");
  TesselForm& f = MakeForm();
  f.FormCreate();
  // The streamed text is built only when the check fails, so [0] is read only when the list is not
  // empty.
  EXPECT_TRUE(f.SettingProblems.empty()) << f.SettingProblems[0];
  EXPECT_TRUE(dialogs.messages.empty());
  EXPECT_EQ(f.PortEdit.Text(), "65535");
  EXPECT_EQ(f.TimeSpinEdit.Value(), 500);
  EXPECT_EQ(f.CallsCentral.site, "lyon-2_b.x");
  EXPECT_EQ(f.CallsQuietAlarmMin, 240);
}

}  // namespace
}  // namespace app::testing
