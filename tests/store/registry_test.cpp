/*
 * Checks Registry against the REGEDIT4-style text files it keeps per root. The tests cover the
 * path each root maps to, how writes create parent keys and match names case-insensitively, and
 * how reads of absent data return nullopt without creating anything. They also check that any byte
 * value round-trips, that foreign content and line endings survive a rewrite, and which
 * RegistryError messages unwritable locations give. Each test builds its own Registry over a fresh
 * temporary directory, so no file state is shared between tests.
 */
#include "store/registry.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/common/temp_dir.h"

namespace store {
namespace {

using test_support::Slurp;
using test_support::Spit;
using test_support::TempDir;

constexpr auto kLM = ConfigRegRoot::rpLocalMachine;

TEST(Registry, FilesPerRoot) {
  Registry system;
  // With no directory the files have fixed system paths and names that differ from the ones under
  // a given directory, for example registry.reg rather than local_machine.reg.
  EXPECT_EQ(system.FileFor(kLM), "/etc/dravik/registry.reg");
  EXPECT_EQ(system.FileFor(ConfigRegRoot::rpUsers), "/etc/dravik/users.reg");
  Registry local("/tmp/x");
  EXPECT_EQ(local.FileFor(kLM), "/tmp/x/local_machine.reg");
  EXPECT_EQ(local.FileFor(ConfigRegRoot::rpCurrentUser), "/tmp/x/current_user.reg");
}

TEST(Registry, WriteCreatesKeysWithParentsAndReadsBack) {
  TempDir dir;
  Registry reg(dir.File("sub/dir"));  // missing directories are made
  reg.WriteString(kLM, "SOFTWARE\\Orvane\\Dravik\\Communication", "BaudRate", "19200");
  reg.WriteString(kLM, "SOFTWARE\\Orvane\\Dravik", "", "default");
  reg.WriteString(kLM, "SOFTWARE\\Orvane\\Dravik\\Communication", "HostIP", "10.0.0.1");
  // The lowercase spelling reaches the existing key and value: the expected file keeps the first
  // spellings "Communication" and "BaudRate" and only the data becomes "9600".
  reg.WriteString(kLM, "software\\orvane\\dravik\\communication", "baudrate", "9600");
  // Writing a deep key also writes empty headers for every missing parent. The empty value name is
  // stored as @, and values keep the order in which they were first written.
  EXPECT_EQ(Slurp(reg.FileFor(kLM)),
            "REGEDIT4\n"
            "\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n"
            "\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvane]\n"
            "\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvane\\Dravik]\n"
            "@=\"default\"\n"
            "\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvane\\Dravik\\Communication]\n"
            "\"BaudRate\"=\"9600\"\n"
            "\"HostIP\"=\"10.0.0.1\"\n");
  EXPECT_EQ(reg.ReadString(kLM, "SOFTWARE\\Orvane\\Dravik\\Communication", "BAUDRATE"), "9600");
  // Leading and trailing backslashes on a key path are ignored when reading.
  EXPECT_EQ(reg.ReadString(kLM, "\\SOFTWARE\\Orvane\\Dravik\\", ""), "default");
  // A value is looked up only in its own key and never in parent keys.
  EXPECT_EQ(reg.ReadString(kLM, "SOFTWARE\\Orvane\\Dravik", "BaudRate"), std::nullopt);
  EXPECT_EQ(reg.ReadString(kLM, "SOFTWARE\\Orvane\\Dravik\\Other", "BaudRate"), std::nullopt);
  // Each root has its own file, so data written under the local-machine root is not seen under the
  // current-user root.
  EXPECT_EQ(reg.ReadString(ConfigRegRoot::rpCurrentUser, "SOFTWARE\\Orvane\\Dravik", ""),
            std::nullopt);
}

TEST(Registry, ReadsOfMissingThingsCreateNothing) {
  TempDir dir;
  Registry reg(dir.File("reg"));
  EXPECT_EQ(reg.ReadString(kLM, "SOFTWARE\\X", "v"), std::nullopt);
  // A failed read must not create the directory given to the constructor.
  EXPECT_FALSE(std::filesystem::exists(dir.File("reg")));
}

TEST(Registry, ValuesOfEveryByteReadBackAndStayOnOneLine) {
  TempDir dir;
  Registry reg(dir.path());
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string values[] = {"",        "plain", "q\"uote\\back",
                                "C:\\x41", all,     "x\n[HKEY_LOCAL_MACHINE\\Evil]\n\"k\"=\"v\""};
  for (const std::string& value : values) {
    reg.WriteString(kLM, "K", "v", value);
    // The same strings are also used as value names, so escaping must work for names as well as
    // data.
    reg.WriteString(kLM, "K", value, "named");
    EXPECT_EQ(reg.ReadString(kLM, "K", "v"), value);
    EXPECT_EQ(reg.ReadString(kLM, "K", value), "named");
    EXPECT_EQ(reg.ReadString(kLM, "Evil", "k"), std::nullopt);
  }
  // Plain strings use the plain REGEDIT4 form.
  std::string text = Slurp(reg.FileFor(kLM));
  // Quote and backslash are escaped with a backslash in the plain quoted form.
  EXPECT_NE(text.find("\"q\\\"uote\\\\back\"=\"named\""), std::string::npos);
  // The backslash is stored doubled, so the characters after it are kept literally and are not
  // read as an escape.
  EXPECT_NE(text.find("\"C:\\\\x41\"=\"named\""), std::string::npos);
}

TEST(Registry, ForeignContentIsKeptAndNonStringsRaise) {
  TempDir dir;
  Registry reg(dir.path());
  const std::string file = reg.FileFor(kLM);
  const std::string original =
      "REGEDIT4\r\n"
      "\r\n"
      "; kept\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\App]\r\n"
      "\"Count\"=dword:00000010\r\n"
      "\"Blob\"=hex:01,02,\\\r\n"
      "  03,04\r\n"
      "\"Path\"=hex(2):25,54,4d,50,25,00\r\n"
      "\"Gone\"=-\r\n"
      "\"Text\"=\"old\"\r\n";
  // The file uses CR LF line ends and holds a comment, a dword value, hex data continued over two
  // lines, hex(2) data and a deletion marker.
  Spit(file, original);
  // hex(2) data reads back as a string with the variable reference left unexpanded.
  EXPECT_EQ(reg.ReadString(kLM, "SOFTWARE\\App", "Path"), "%TMP%");
  // "=-" marks a deleted value, so it reads as absent.
  EXPECT_EQ(reg.ReadString(kLM, "SOFTWARE\\App", "Gone"), std::nullopt);
  // dword and plain hex values are not strings: reading either one throws RegistryError naming the
  // value.
  for (const char* name : {"Count", "Blob"}) {
    try {
      reg.ReadString(kLM, "SOFTWARE\\App", name);
      ADD_FAILURE() << name;
    } catch (const RegistryError& e) {
      EXPECT_EQ(e.Message(), std::string("Invalid data type for '") + name + "'");
    }
  }
  reg.WriteString(kLM, "SOFTWARE\\App", "Text", "new");
  reg.WriteString(kLM, "SOFTWARE\\App", "Added", "1");
  // The rewrite changes only the line of the changed value and appends the new value at the end of
  // its key. Everything else stays byte for byte, including CR LF, the comment and the non-string
  // forms.
  std::string expected = original;
  expected.replace(expected.find("\"old\""), 5, "\"new\"");
  expected += "\"Added\"=\"1\"\r\n";
  EXPECT_EQ(Slurp(file), expected);
}

TEST(Registry, ByteOrderMarkAndCrOnlyLineEnds) {
  TempDir dir;
  Registry reg(dir.path());
  const std::string file = reg.FileFor(kLM);
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string text;
    std::string after_write;  // after writing "b" = "2" into the key
  } cases[] = {
      {bom + "[HKEY_LOCAL_MACHINE\\K]\n\"a\"=\"1\"\n",
       bom + "[HKEY_LOCAL_MACHINE\\K]\n\"a\"=\"1\"\n\"b\"=\"2\"\n"},
      {"REGEDIT4\r\r[HKEY_LOCAL_MACHINE\\K]\r\"a\"=\"1\"\r",
       "REGEDIT4\r\r[HKEY_LOCAL_MACHINE\\K]\r\"a\"=\"1\"\r\"b\"=\"2\"\r"},
      {bom + "REGEDIT4\r[HKEY_LOCAL_MACHINE\\K]\r\"a\"=hex(2):31,\\\r  00\r",
       bom + "REGEDIT4\r[HKEY_LOCAL_MACHINE\\K]\r\"a\"=hex(2):31,\\\r  00\r\"b\"=\"2\"\r"},
  };
  // The cases cover a byte order mark with no REGEDIT4 line, CR-only line ends, and a hex(2)
  // continuation across CR ends. A write must keep both the byte order mark and the line-end
  // style.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Spit(file, c.text);
    EXPECT_EQ(reg.ReadString(kLM, "K", "a"), "1");
    reg.WriteString(kLM, "K", "b", "2");
    EXPECT_EQ(Slurp(file), c.after_write);
    EXPECT_EQ(reg.ReadString(kLM, "K", "b"), "2");
  }
}

TEST(Registry, UnwritableLocationRaisesTheDocumentedErrors) {
  TempDir dir;
  Spit(dir.File("plain"), "x");
  // The constructor path passes through a regular file, so no directory can be created there.
  Registry blocked(dir.File("plain/reg"));  // a directory in the path is a regular file
  try {
    blocked.WriteString(kLM, "SOFTWARE\\Orvane\\Dravik\\Configuration", "Source", "0");
    ADD_FAILURE();
  } catch (const RegistryError& e) {
    // The message names the key that could not be created.
    EXPECT_EQ(e.Message(), "Failed to create key SOFTWARE\\Orvane\\Dravik\\Configuration");
  }
  EXPECT_EQ(Slurp(dir.File("plain")), "x");

  Registry reg(dir.File("reg"));
  reg.WriteString(kLM, "K", "a", "1");
  const std::string file = reg.FileFor(kLM);
  const std::string saved = Slurp(file);
  // A newline in a key name is refused with RegistryError.
  EXPECT_THROW(reg.WriteString(kLM, "bad\nkey", "b", "2"), RegistryError);
  {
    // The disk fills up while the key exists: the old file stays whole.
    test_support::FileSizeLimit full(saved.size() / 2);
    try {
      reg.WriteString(kLM, "K", "b", "a value that does not fit");
      ADD_FAILURE();
    } catch (const RegistryError& e) {
      // This failure is reported as a value write, not as a key creation, because the key already
      // exists.
      EXPECT_EQ(e.Message(), "Failed to set data for 'b'");
    }
  }
  EXPECT_EQ(Slurp(file), saved);

  // An existing file that cannot be read is never replaced.
  std::filesystem::remove(file);
  // A directory now stands where the file was. It cannot be read, so the write throws and leaves
  // the directory in place.
  std::filesystem::create_directory(file);
  EXPECT_THROW(reg.WriteString(kLM, "K", "b", "2"), RegistryError);
  EXPECT_TRUE(std::filesystem::is_directory(file));
}

}  // namespace
}  // namespace store
