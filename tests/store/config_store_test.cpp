/*
 * Exercises ConfigStore, which reads and writes string, integer and boolean values by section and
 * identifier in whichever backend SetTarget selects: an INI file on disk, a registry kept as text
 * files under the registry directory, or an in-memory copy of the INI file that reaches disk only
 * through UpdateFile. The fixture builds a Locations set that points every directory the store
 * resolves into one temporary tree, so each file the store touches can be read back with Slurp.
 * When Encoded is set, strings pass through EncodeString and DecodeString in the mode SetCryptMode
 * picks. Failed writes raise IniFileError or RegistryError.
 */
#include "store/config_store.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <random>

#include "tests/common/temp_dir.h"

namespace store {
namespace {

using test_support::Slurp;
using test_support::Spit;
using test_support::TempDir;
using T = ConfigTarget;

// A store set up as the collector's main window sets it up, in its own directories.
class ConfigStoreTest : public ::testing::Test {
 protected:
  ConfigStoreTest() : store_(MakeLocations()) {
    std::filesystem::create_directory(dir_.File("prog"));
    store_.SetIniFile("Config.ini");
    store_.SetIniPrefix(ConfigPathPrefix::ppProgram);
    store_.SetRegPath("SOFTWARE\\Orvane\\Dravik");
    store_.SetRegRoot(ConfigRegRoot::rpLocalMachine);
    store_.SetTarget(T::itIniFile);
    store_.SetEncKey(7492);
  }

  Locations MakeLocations() {
    Locations l;
    l.program_file = dir_.File("prog/dravik");
    l.windows_dir = dir_.File("windows");
    l.system_dir = dir_.File("system");
    l.registry_dir = dir_.File("registry");
    l.working_dir = dir_.File("work");
    return l;
  }

  // These are the paths the fixture's settings resolve to: ppProgram with "Config.ini", and the
  // registry file for rpLocalMachine.
  std::string IniPath() const { return dir_.File("prog/Config.ini"); }
  std::string RegPath() const { return dir_.File("registry/local_machine.reg"); }
  std::string IniText() const { return Slurp(IniPath()); }
  std::string RegText() const { return Slurp(RegPath()); }

  // The text stored for a value, as the store reads it without scrambling.
  std::string Raw(const std::string& section, const std::string& ident) {
    // Encoded is switched off only for this one read and then restored, so the store's mode is
    // unchanged for the caller. The "<missing>" default makes an absent value show up in a
    // comparison.
    bool encoded = store_.Encoded();
    store_.SetEncoded(false);
    std::string raw = store_.ReadString(section, ident, "<missing>");
    store_.SetEncoded(encoded);
    return raw;
  }

  // dir_ must be declared before store_, because members are built in declaration order and the
  // constructor's MakeLocations call reads dir_.
  TempDir dir_;
  ConfigStore store_;
};

constexpr T kBackends[] = {T::itIniFile, T::itRegistry, T::itMemIniFile};

TEST_F(ConfigStoreTest, EveryTypeRoundTripsThroughEveryBackend) {
  for (T target : kBackends) {
    // The trace prints the target's enum value, so a failure names the backend it came from.
    SCOPED_TRACE(static_cast<int>(target));
    store_.SetTarget(target);
    store_.WriteString("Communication", "HostIP", "192.168.0.101");
    store_.WriteString("Communication", "Empty", "");
    store_.WriteInteger("Communication", "TimeStep", 2000);
    store_.WriteInteger("Communication", "Min", INT32_MIN);
    store_.WriteInteger("Communication", "Max", INT32_MAX);
    store_.WriteBool("Configuration", "Reconnect", true);
    store_.WriteBool("Configuration", "WriteRecord", false);
    EXPECT_EQ(store_.ReadString("Communication", "HostIP", ""), "192.168.0.101");
    EXPECT_EQ(store_.ReadString("Communication", "Empty", "default"), "");
    EXPECT_EQ(store_.ReadInteger("Communication", "TimeStep", 0), 2000);
    EXPECT_EQ(store_.ReadInteger("Communication", "Min", 0), INT32_MIN);
    EXPECT_EQ(store_.ReadInteger("Communication", "Max", 0), INT32_MAX);
    EXPECT_TRUE(store_.ReadBool("Configuration", "Reconnect", false));
    EXPECT_FALSE(store_.ReadBool("Configuration", "WriteRecord", true));
    EXPECT_EQ(Raw("Configuration", "Reconnect"), "1");
    EXPECT_EQ(Raw("Configuration", "WriteRecord"), "0");
    // Booleans are stored as "1" and "0", and INT32_MIN is stored as plain decimal text in every
    // backend.
    EXPECT_EQ(Raw("Communication", "Min"), "-2147483648");
  }
  // Only the itIniFile pass can have written the INI file, since the in-memory pass never calls
  // UpdateFile. INI lines end in CRLF, while registry lines end in LF.
  EXPECT_NE(IniText().find("[Configuration]\r\nReconnect=1\r\nWriteRecord=0\r\n"),
            std::string::npos);
  EXPECT_NE(RegText().find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvane\\Dravik\\Configuration]\n"
                           "\"Reconnect\"=\"1\"\n\"WriteRecord\"=\"0\"\n"),
            std::string::npos);
}

TEST_F(ConfigStoreTest, MissingFileSectionOrKeyGivesTheDefault) {
  for (T target : kBackends) {
    SCOPED_TRACE(static_cast<int>(target));
    store_.SetTarget(target);
    // Both boolean defaults are checked, so a fixed false or true result cannot pass as the
    // caller's default.
    auto expect_defaults = [&](const std::string& section) {
      EXPECT_EQ(store_.ReadString(section, "Key", "dflt"), "dflt");
      EXPECT_EQ(store_.ReadInteger(section, "Key", -5), -5);
      EXPECT_TRUE(store_.ReadBool(section, "Key", true));
      EXPECT_FALSE(store_.ReadBool(section, "Key", false));
    };
    expect_defaults("Communication");  // no file at all
    store_.WriteString("Other", "Key", "1");
    expect_defaults("Communication");  // no such section
    store_.WriteString("Communication", "Else", "1");
    expect_defaults("Communication");  // no such key
  }
  // The default prefix is ppWindows, but this fixture uses ppProgram, so no read or write should
  // ever create the windows directory.
  EXPECT_FALSE(std::filesystem::exists(dir_.File("windows")));
}

// The INI and registry backends parse integers differently. The INI parser accepts a 0x or 0X
// prefix and wraps a full 32-bit pattern, so "0xFFFFFFFF" reads as -1, while "0x100000000" falls
// back to 99. The registry parser accepts only signed decimal, so "0x1F" reads 31 from INI but the
// default 99 from the registry. Trailing junk, spaces after the sign, fractions and decimals
// outside int32 give the default in both.
TEST_F(ConfigStoreTest, IntegerAndBoolConversions) {
  struct Case {
    const char* stored;
    std::int32_t from_ini;
    std::int32_t from_registry;
  } cases[] = {
      {"12", 12, 12},          {"-12", -12, -12},       {"+7", 7, 7},
      {"12abc", 99, 99},       {"abc", 99, 99},         {"", 99, 99},
      {"0x1F", 31, 99},        {"0X1f", 31, 99},        {"0x", 99, 99},
      {"0xFFFFFFFF", -1, 99},  {"0x100000000", 99, 99}, {"2147483648", 99, 99},
      {"-2147483649", 99, 99}, {"1.5", 99, 99},         {"- 1", 99, 99},
  };
  for (const Case& c : cases) {
    store_.SetTarget(T::itIniFile);
    store_.WriteString("S", "K", c.stored);
    EXPECT_EQ(store_.ReadInteger("S", "K", 99), c.from_ini) << c.stored;
    store_.SetTarget(T::itRegistry);
    store_.WriteString("S", "K", c.stored);
    EXPECT_EQ(store_.ReadInteger("S", "K", 99), c.from_registry) << c.stored;
  }
  for (T target : kBackends) {
    store_.SetTarget(target);
    // Any integer other than zero reads as true, including -1 and 2. Text that is not a number,
    // such as "yes", gives back whichever default the caller passed.
    for (const char* text : {"2", "-1", "1"}) {
      store_.WriteString("S", "B", text);
      EXPECT_TRUE(store_.ReadBool("S", "B", false)) << text;
    }
    store_.WriteString("S", "B", "0");
    EXPECT_FALSE(store_.ReadBool("S", "B", true));
    store_.WriteString("S", "B", "yes");
    EXPECT_TRUE(store_.ReadBool("S", "B", true));
    EXPECT_FALSE(store_.ReadBool("S", "B", false));
  }
}

// Each backend keeps its own data: switching the target copies nothing, and a value written to one
// backend is absent from the other.
TEST_F(ConfigStoreTest, SwitchingTargetSendsTheNextValueToTheOtherBackend) {
  store_.WriteString("Communication", "HostIP", "ini value");
  store_.SetTarget(T::itRegistry);
  store_.WriteString("Communication", "HostIP", "registry value");
  store_.WriteString("Communication", "OnlyReg", "x");
  EXPECT_EQ(store_.ReadString("Communication", "HostIP", ""), "registry value");
  store_.SetTarget(T::itIniFile);
  EXPECT_EQ(store_.ReadString("Communication", "HostIP", ""), "ini value");
  EXPECT_EQ(store_.ReadString("Communication", "OnlyReg", "none"), "none");
  EXPECT_EQ(IniText().find("registry value"), std::string::npos);
  EXPECT_EQ(RegText().find("ini value"), std::string::npos);

  // itAuto reaches the registry's data, yet Target still reports itAuto rather than the backend it
  // resolved to.
  store_.SetTarget(T::itAuto);  // acts as the registry
  EXPECT_EQ(store_.Target(), T::itAuto);
  EXPECT_EQ(store_.ReadString("Communication", "HostIP", ""), "registry value");
}

// Random bytes, every length up to 16, through each backend and each built-in mode: every
// value that is stored reads back, including the scrambled forms that need escaping.
TEST_F(ConfigStoreTest, ScrambledPasswordsOfRandomBytesRoundTrip) {
  // The fixed seed makes the random passwords the same on every run.
  std::mt19937 rng(2024);
  int escaped = 0;
  for (T target : {T::itIniFile, T::itRegistry}) {
    store_.SetTarget(target);
    for (ConfigCryptMode mode : {ConfigCryptMode::icmKey, ConfigCryptMode::icmTextKey}) {
      store_.SetCryptMode(mode);
      for (std::size_t length = 0; length <= 16; ++length) {
        for (int round = 0; round < 6; ++round) {
          std::string password(length, '\0');
          for (char& c : password) c = static_cast<char>(rng());
          store_.SetEncoded(true);
          store_.WriteString("Communication", "HostPassData", password);
          EXPECT_EQ(store_.ReadString("Communication", "HostPassData", "x"), password);
          store_.SetEncoded(false);
          // EncodeString is called with Encoded off, so this compares the stored text against the
          // scrambled form itself, not against a round trip.
          std::string scrambled = store_.EncodeString(password);
          EXPECT_EQ(Raw("Communication", "HostPassData"), scrambled);
          // A scrambled value that contains control bytes or edge spaces is quoted or escaped by
          // IniEncodeValue; the count shows how often that path ran.
          if (target == T::itIniFile && IniEncodeValue(scrambled) != scrambled) ++escaped;
        }
      }
    }
  }
  EXPECT_GT(escaped, 5) << escaped;  // the escaped forms really were exercised
}

TEST_F(ConfigStoreTest, ScrambledStoredFormAndDefaults) {
  store_.SetEncoded(true);
  store_.WriteString("Communication", "HostPassData", "KVTPNRD");
  std::string raw = Raw("Communication", "HostPassData");
  ASSERT_EQ(raw.size(), 7u);
  for (std::size_t i = 0; i < raw.size(); ++i) EXPECT_NE(raw[i], "KVTPNRD"[i]) << i;
  // The cipher's state follows the scrambled bytes, so the first four bytes of "KVTPNRD" scramble
  // exactly as "KVTP" does.
  EXPECT_EQ(raw.substr(0, 4), std::string("\x56\x89\x40\x33", 4));  // the cipher's known answer
  // Integers and booleans are never scrambled.
  store_.WriteInteger("Communication", "TimeStep", 2000);
  store_.WriteBool("Communication", "HostPass", true);
  EXPECT_EQ(Raw("Communication", "TimeStep"), "2000");
  EXPECT_EQ(Raw("Communication", "HostPass"), "1");
  EXPECT_EQ(store_.ReadInteger("Communication", "TimeStep", 0), 2000);
  // Absent values give the caller's default back, in every mode.
  for (ConfigCryptMode mode :
       {ConfigCryptMode::icmKey, ConfigCryptMode::icmTextKey, ConfigCryptMode::icmCustom}) {
    store_.SetCryptMode(mode);
    // Only icmTextKey armours its output, and the armour of nothing is "0:". In every mode,
    // decoding the encoded empty string gives "" again.
    EXPECT_EQ(store_.EncodeString(""), mode == ConfigCryptMode::icmTextKey ? "0:" : "");
    EXPECT_EQ(store_.DecodeString(store_.EncodeString("")), "");
    EXPECT_EQ(store_.ReadString("Communication", "Absent", "dflt"), "dflt");
  }
  store_.SetCryptMode(ConfigCryptMode::icmKey);
  EXPECT_EQ(store_.EncodeString(""), "");
  store_.WriteString("Communication", "EmptyPass", "");
  EXPECT_EQ(Raw("Communication", "EmptyPass"), "");
}

TEST_F(ConfigStoreTest, CustomScramblingUsesTheHandlers) {
  store_.SetEncoded(true);
  store_.SetCryptMode(ConfigCryptMode::icmCustom);
  // In icmCustom mode with no handlers set, text is stored unchanged.
  store_.WriteString("S", "Plain", "as is");  // no handlers: unchanged
  EXPECT_EQ(Raw("S", "Plain"), "as is");
  store_.OnEncodeString = [](std::string& data) { data = "<" + data + ">"; };
  // The handlers change the string in place. This decoder strips the first and last characters,
  // undoing the encoder's brackets.
  store_.OnDecodeString = [](std::string& data) { data = data.substr(1, data.size() - 2); };
  store_.WriteString("S", "K", "secret");
  EXPECT_EQ(Raw("S", "K"), "<secret>");
  EXPECT_EQ(store_.ReadString("S", "K", ""), "secret");
  EXPECT_EQ(store_.ReadString("S", "Missing", "dflt"), "dflt");
}

// Overriding NetUserName lets SetNetUser pick a fixed suffix, "alice", instead of whatever the
// host reports.
class NamedStore : public ConfigStore {
 public:
  using ConfigStore::ConfigStore;
  std::string NetUserName() override { return "alice"; }
};

TEST_F(ConfigStoreTest, SectionResolution) {
  // A blank section before any other means "Common"; afterwards the last one resolved.
  store_.WriteString("", "A", "1");
  store_.WriteString("Configuration", "B", "2");
  // A section that is only spaces counts as blank, so C goes to Configuration, the last section
  // resolved.
  store_.WriteString("  ", "C", "3");
  EXPECT_EQ(IniText(), "[Common]\r\nA=1\r\n\r\n[Configuration]\r\nB=2\r\nC=3\r\n");

  NamedStore named(MakeLocations());
  named.SetIniFile("Config.ini");
  named.SetIniPrefix(ConfigPathPrefix::ppProgram);
  named.SetRegRoot(ConfigRegRoot::rpLocalMachine);
  named.SetRegPath("SOFTWARE\\Orvane\\Dravik\\");
  named.SetTarget(T::itIniFile);
  // With Common off, each INI section takes the user suffix: first the SetUser name, then the net
  // user's name once SetNetUser is on.
  named.SetCommon(false);
  named.SetUser("bob");
  named.WriteString("Configuration", "D", "4");
  named.SetNetUser(true);
  named.WriteString("Configuration", "E", "5");
  named.WriteString("", "F", "6");  // the last resolved name, not suffixed again
  EXPECT_NE(IniText().find("[Configuration.bob]\r\nD=4\r\n"), std::string::npos);
  EXPECT_NE(IniText().find("[Configuration.alice]\r\nE=5\r\nF=6\r\n"), std::string::npos);

  // The registry takes no user suffix; "#ROOT" means the program's key itself.
  named.SetTarget(T::itRegistry);
  named.WriteString("Configuration", "G", "7");
  named.WriteString("#ROOT", "H", "8");
  EXPECT_EQ(named.ReadString("#ROOT", "H", ""), "8");
  EXPECT_NE(RegText().find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvane\\Dravik]\n\"H\"=\"8\"\n"),
            std::string::npos);
  EXPECT_NE(RegText().find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvane\\Dravik\\Configuration]\n"
                           "\"G\"=\"7\"\n"),
            std::string::npos);
}

// ppProgram, ppWindows and ppSystem keep only the file-name part of the setting and place it in
// their own directory. ppFixed resolves a relative path against working_dir and leaves an absolute
// one as it is. A name with no extension gains ".INI", and an empty name becomes the program's
// stem plus ".INI" under any prefix.
TEST_F(ConfigStoreTest, IniFileNameRules) {
  struct Case {
    const char* ini_file;
    ConfigPathPrefix prefix;
    std::string expected;
  } cases[] = {
      {"Config.ini", ConfigPathPrefix::ppProgram, dir_.File("prog/Config.ini")},
      {"/elsewhere/Config.ini", ConfigPathPrefix::ppProgram, dir_.File("prog/Config.ini")},
      {"Config", ConfigPathPrefix::ppProgram, dir_.File("prog/Config.INI")},
      {"my.cfg", ConfigPathPrefix::ppWindows, dir_.File("windows/my.cfg")},
      {"sub/my.cfg", ConfigPathPrefix::ppSystem, dir_.File("system/my.cfg")},
      {"sub/my.cfg", ConfigPathPrefix::ppFixed, dir_.File("work/sub/my.cfg")},
      {"/abs/my.cfg", ConfigPathPrefix::ppFixed, "/abs/my.cfg"},
      {"", ConfigPathPrefix::ppProgram, dir_.File("prog/dravik.INI")},
      {"", ConfigPathPrefix::ppFixed, dir_.File("prog/dravik.INI")},
  };
  for (const Case& c : cases) {
    store_.SetIniFile(c.ini_file);
    store_.SetIniPrefix(c.prefix);
    EXPECT_EQ(store_.IniFileName(), c.expected) << c.ini_file;
  }

  // The ".exe" extension is replaced, not kept, and the default registry key is "Software\"
  // followed by the program's stem.
  Locations exe_named;
  exe_named.program_file = "/opt/dravik/Dravik.exe";
  ConfigStore windows_like(exe_named);
  windows_like.SetIniPrefix(ConfigPathPrefix::ppProgram);
  EXPECT_EQ(windows_like.IniFileName(), "/opt/dravik/Dravik.INI");
  EXPECT_EQ(windows_like.IniFile(), "/opt/dravik/Dravik.INI");
  EXPECT_EQ(windows_like.RegistryKey(), "Software\\Dravik");

  // Without a seam the program's directory comes from /proc/self/exe (a name only).
  ConfigStore real;
  real.SetIniFile("Config.ini");
  real.SetIniPrefix(ConfigPathPrefix::ppProgram);
  EXPECT_EQ(real.IniFileName(),
            std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/Config.ini");
  EXPECT_EQ(real.IniPrefix(), ConfigPathPrefix::ppProgram);
  // The defaults a fresh store starts with: itAuto, ppWindows, rpCurrentUser and Common on.
  ConfigStore defaults;
  EXPECT_EQ(defaults.Target(), T::itAuto);
  EXPECT_EQ(defaults.IniPrefix(), ConfigPathPrefix::ppWindows);
  EXPECT_EQ(defaults.RegRoot(), ConfigRegRoot::rpCurrentUser);
  EXPECT_TRUE(defaults.Common());
}

TEST_F(ConfigStoreTest, InMemoryIniKeepsChangesUntilUpdateFile) {
  // The in-memory copy is loaded from the file on the first read; after that, writes change only
  // the copy until UpdateFile saves it.
  Spit(IniPath(), "[S]\r\nK=from file\r\n");
  store_.SetTarget(T::itMemIniFile);
  EXPECT_EQ(store_.ReadString("S", "K", ""), "from file");
  store_.WriteString("S", "K", "in memory");
  EXPECT_EQ(store_.ReadString("S", "K", ""), "in memory");
  EXPECT_EQ(IniText(), "[S]\r\nK=from file\r\n");
  store_.SetIniFile("Other.ini");  // takes the new name without reloading
  EXPECT_EQ(store_.ReadString("S", "K", ""), "in memory");
  store_.UpdateFile();
  EXPECT_EQ(Slurp(dir_.File("prog/Other.ini")), "[S]\r\nK=in memory\r\n");
  // Leaving itMemIniFile discards the unsaved copy, so coming back reloads it from Config.ini.
  store_.SetTarget(T::itIniFile);  // leaving drops the memory copy
  store_.SetIniFile("Config.ini");
  store_.SetTarget(T::itMemIniFile);
  EXPECT_EQ(store_.ReadString("S", "K", ""), "from file");
}

TEST_F(ConfigStoreTest, UnwritableLocationsRaiseTheStoreErrors) {
  Spit(dir_.File("file"), "x");
  Locations blocked = MakeLocations();
  // Because "file" is a regular file, neither the INI file nor the registry file beneath it can be
  // created.
  blocked.program_file = dir_.File("file/dravik");  // the program's "directory" is a file
  blocked.registry_dir = dir_.File("file/registry");
  ConfigStore store(blocked);
  store.SetIniFile("Config.ini");
  store.SetIniPrefix(ConfigPathPrefix::ppProgram);
  store.SetRegRoot(ConfigRegRoot::rpLocalMachine);
  store.SetRegPath("SOFTWARE\\Orvane\\Dravik");
  store.SetTarget(T::itIniFile);
  try {
    store.WriteInteger("Configuration", "Source", 0);
    ADD_FAILURE();
  } catch (const IniFileError& e) {
    // The INI error names the full file path, while the registry error names the key path rather
    // than a file.
    EXPECT_EQ(e.Message(), "Unable to write to " + dir_.File("file/Config.ini"));
  }
  store.SetTarget(T::itRegistry);
  try {
    store.WriteBool("Configuration", "Reconnect", true);
    ADD_FAILURE();
  } catch (const RegistryError& e) {
    EXPECT_EQ(e.Message(), "Failed to create key SOFTWARE\\Orvane\\Dravik\\Configuration");
  }
  // Both derive from the one error base the window's guarded blocks catch.
  EXPECT_THROW(store.WriteString("Configuration", "Medium", "0"), base::Error);
  // A write that failed leaves nothing behind to read, and the blocking file keeps its content.
  EXPECT_EQ(store.ReadInteger("Configuration", "Medium", 3), 3);
  EXPECT_EQ(Slurp(dir_.File("file")), "x");

  // A full disk in the middle of a save leaves the old file whole.
  store_.WriteString("Communication", "HostIP", "192.168.0.1");
  const std::string before = IniText();
  {
    // The limit is half the current text, so rewriting the whole file must stop partway through;
    // the block closes before the file is read back.
    test_support::FileSizeLimit full(before.size() / 2);
    EXPECT_THROW(store_.WriteString("Communication", "HostLoginData", "SMDR"), IniFileError);
  }
  EXPECT_EQ(IniText(), before);
}

}  // namespace
}  // namespace store
