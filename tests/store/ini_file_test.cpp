#include "store/ini_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/common/temp_dir.h"

namespace store {
namespace {

using test_support::Slurp;
using test_support::Spit;
using test_support::TempDir;

constexpr char kSample[] =
    "; settings\r\n"
    "orphan=before any section\r\n"
    "[Communication]\r\n"
    "  BaudRate =  19200  \r\n"
    "baudrate=ignored, first wins\r\n"
    "Quoted=\"  padded  \"\r\n"
    "Single='x'\r\n"
    "Lonely=\"x\r\n"
    "Empty=\r\n"
    ";HostIP=commented\r\n"
    "NoEquals\r\n"
    "Equation=a=b\r\n"
    "\r\n"
    "[ Other ]\r\n"
    "HostIP=10.0.0.1\r\n"
    "[communication]\r\n"
    "Parity=second section is never searched\r\n";

TEST(IniDocument, ReadFollowsPrivateProfileRules) {
  IniDocument doc(kSample);
  struct Case {
    const char* section;
    const char* ident;
    std::optional<std::string> expected;
  } cases[] = {
      {"Communication", "BaudRate", "19200"},
      {"COMMUNICATION", "baudRATE", "19200"},
      {" Communication ", " BaudRate ", "19200"},
      {"Communication", "Quoted", "  padded  "},
      {"Communication", "Single", "x"},
      {"Communication", "Lonely", "\"x"},
      {"Communication", "Empty", ""},
      {"Communication", "Equation", "a=b"},
      {"Communication", "HostIP", std::nullopt},
      {"Communication", ";HostIP", std::nullopt},
      {"Communication", "NoEquals", std::nullopt},
      {"Communication", "Parity", std::nullopt},
      {"Communication", "orphan", std::nullopt},
      {"Other", "HostIP", "10.0.0.1"},
      {"Missing", "HostIP", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(doc.Read(c.section, c.ident), c.expected) << c.section << "/" << c.ident;
  }
}

TEST(IniDocument, WriteChangesOnlyWhatItMust) {
  IniDocument doc(kSample);
  const std::string before = doc.Text();

  // In place: the text before '=' and every other line stay byte for byte.
  ASSERT_TRUE(doc.Write("communication", "BAUDRATE", "9600"));
  std::string expected = before;
  expected.replace(expected.find("  BaudRate =  19200  "), 21, "  BaudRate =9600");
  EXPECT_EQ(doc.Text(), expected);

  // A new key goes after the section's last non-blank line, before the blank separator.
  ASSERT_TRUE(doc.Write("Communication", "StopBits", "1"));
  expected.insert(expected.find("\r\n[ Other ]"), "StopBits=1\r\n");
  EXPECT_EQ(doc.Text(), expected);

  // A new section is appended at the end, after a blank line.
  ASSERT_TRUE(doc.Write("Configuration", "Source", "0"));
  expected += "\r\n[Configuration]\r\nSource=0\r\n";
  EXPECT_EQ(doc.Text(), expected);
  EXPECT_EQ(doc.Read("Configuration", "Source"), "0");
}

TEST(IniDocument, WriteKeepsLineEndingsAndHandlesUnterminatedLastLine) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"", "[S]\r\nk=v\r\n"},
      {"[S]", "[S]\r\nk=v\r\n"},
      {"[S]\na=1", "[S]\na=1\nk=v\n"},
      {"[T]\nx=1\n", "[T]\nx=1\n\n[S]\nk=v\n"},
      {"[T]\nx=1\n\n", "[T]\nx=1\n\n[S]\nk=v\n"},
      {"[S]\r\nk=old", "[S]\r\nk=v"},
  };
  for (const Case& c : cases) {
    IniDocument doc(c.text);
    ASSERT_TRUE(doc.Write("S", "k", "v"));
    EXPECT_EQ(doc.Text(), c.expected) << c.text;
  }
}

// Files from other editors: a UTF-8 byte-order mark before the first section, and lines
// ended by a lone CR. Both read as lines; a write keeps the mark and the file's line ends.
TEST(IniDocument, ByteOrderMarkAndCrOnlyLineEnds) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string text;
    std::string after_write;  // after Write("Configuration", "Source", "1")
  } cases[] = {
      {bom + "[Configuration]\r\nMedium=1\r\nSource=0\r\n",
       bom + "[Configuration]\r\nMedium=1\r\nSource=1\r\n"},
      {bom + "[Configuration]\r\nMedium=1\r\n",
       bom + "[Configuration]\r\nMedium=1\r\nSource=1\r\n"},
      {"[Configuration]\rMedium=1\rSource=0\r[Communication]\rHostIP=h\r",
       "[Configuration]\rMedium=1\rSource=1\r[Communication]\rHostIP=h\r"},
      {"[Communication]\rHostIP=h\r[Configuration]\rMedium=1\r",
       "[Communication]\rHostIP=h\r[Configuration]\rMedium=1\rSource=1\r"},
      {bom + "[Configuration]\rMedium=1", bom + "[Configuration]\rMedium=1\rSource=1\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    IniDocument doc(c.text);
    EXPECT_EQ(doc.Read("Configuration", "Medium"), "1");
    ASSERT_TRUE(doc.Write("Configuration", "Source", "1"));
    EXPECT_EQ(doc.Text(), c.after_write);
    EXPECT_EQ(doc.Read("Configuration", "Source"), "1");
  }
  EXPECT_EQ(IniDocument("[S]\rk=1\r\r[T]\rk=2\r").Read("T", "k"), "2");

  // A mark alone is no line: a new section follows it directly.
  IniDocument only_mark(bom);
  ASSERT_TRUE(only_mark.Write("S", "k", "v"));
  EXPECT_EQ(only_mark.Text(), bom + "[S]\r\nk=v\r\n");
}

TEST(IniDocument, RefusesNamesThatWouldNotReadBack) {
  const std::string bad_idents[] = {"",   "  ",   "a=b",  "[x]",
                                    ";x", "a\nb", "a\rb", std::string("a\0b", 3)};
  for (const std::string& ident : bad_idents) {
    IniDocument doc("[S]\r\n");
    EXPECT_FALSE(doc.Write("S", ident, "v")) << ident;
    EXPECT_EQ(doc.Text(), "[S]\r\n");
  }
  IniDocument doc;
  EXPECT_FALSE(doc.Write(" ", "k", "v"));
  EXPECT_FALSE(doc.Write("a\nb", "k", "v"));
  EXPECT_FALSE(doc.Write(std::string_view("a\0b", 3), "k", "v"));
  EXPECT_EQ(doc.Text(), "");
  // A ']' in a section name is fine: the name runs to the last ']'.
  ASSERT_TRUE(doc.Write("a]b", "k", "v"));
  EXPECT_EQ(doc.Read("a]b", "k"), "v");
}

TEST(IniValue, PlainValuesAreStoredUnchangedOthersEscapedAndAllReadBack) {
  struct Case {
    std::string value;
    std::string stored;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"C:\\x41\\dir", "C:\\x41\\dir"},  // unquoted: backslashes are bytes
      {"a=b;c[d]", "a=b;c[d]"},
      {"\"x", "\"x"},
      {"x'", "x'"},
      {"\"a'", "\"a'"},
      {" lead", "\" lead\""},
      {"trail\t", "\"trail\t\""},
      {"\"q\"", "\"\"q\"\""},
      {"'q'", "\"'q'\""},
      {std::string("a\0b", 3), "\"a\\x00b\""},
      {"line\r\nbreak", "\"line\\x0D\\x0Abreak\""},
      {"\n\\x41", "\"\\x0A\\x5Cx41\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IniEncodeValue(c.value), c.stored);
    EXPECT_EQ(IniDecodeValue(c.stored), c.value) << c.stored;

    // Through a document: one key line, and nothing else is added.
    IniDocument doc("[S]\r\nk=old\r\nz=last\r\n");
    ASSERT_TRUE(doc.Write("S", "k", c.value));
    EXPECT_EQ(doc.Text(), "[S]\r\nk=" + c.stored + "\r\nz=last\r\n");
    EXPECT_EQ(doc.Read("S", "k"), c.value);
  }
  // Legacy quoted values read as any private-profile reader reads them.
  EXPECT_EQ(IniDecodeValue("\"C:\\dir\\file\""), "C:\\dir\\file");
  EXPECT_EQ(IniDecodeValue("\"bad \\xZZ escape\""), "bad \\xZZ escape");
}

TEST(IniValue, NoValueCanAddALineKeyOrSection) {
  // Every byte value in every position, plus the dangerous combinations.
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  for (const std::string& value : {all, std::string("x\n[Evil]\nk=v"), std::string("x\rk=v"),
                                   std::string("\n"), std::string(1, '\0')}) {
    IniDocument doc;
    ASSERT_TRUE(doc.Write("S", "k", value));
    const std::string& text = doc.Text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    EXPECT_EQ(text.find('\0'), std::string::npos);
    EXPECT_EQ(doc.Read("S", "k"), value);
    EXPECT_EQ(doc.Read("Evil", "k"), std::nullopt);
  }
}

TEST(IniFileOnDisk, ReadsCapAndWritesReplaceTheFile) {
  TempDir dir;
  const std::string file = dir.File("Config.ini");
  EXPECT_EQ(ReadIniValue(file, "S", "k"), std::nullopt);  // no file

  WriteIniValue(file, "S", "long", std::string(3000, 'x'));
  EXPECT_EQ(ReadIniValue(file, "S", "long"), std::string(kMaxIniRead, 'x'));

  ::chmod(file.c_str(), 0640);
  WriteIniValue(file, "S", "k", "v");
  EXPECT_EQ(ReadIniValue(file, "S", "k"), "v");
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // the replacement keeps the permissions
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);

  // A symbolic link keeps pointing at the real file, which gets the change.
  const std::string link = dir.File("link.ini");
  std::filesystem::create_symlink(file, link);
  WriteIniValue(link, "S", "k", "via link");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadIniValue(file, "S", "k"), "via link");
}

TEST(IniFileOnDisk, UnwritableLocationsRaiseAndLoseNothing) {
  TempDir dir;
  const std::string plain = dir.File("plain");
  Spit(plain, "not a directory");
  struct Case {
    std::string file;
  } cases[] = {
      {plain + "/Config.ini"},           // a directory in the path is a regular file
      {dir.File("missing/Config.ini")},  // the directory does not exist
      {dir.path()},                      // the file name is a directory
  };
  for (const Case& c : cases) {
    try {
      WriteIniValue(c.file, "S", "k", "v");
      ADD_FAILURE() << "no error for " << c.file;
    } catch (const IniFileError& e) {
      EXPECT_EQ(e.Message(), "Unable to write to " + c.file);
    }
    EXPECT_EQ(ReadIniValue(c.file, "S", "k"), std::nullopt);
  }
  EXPECT_EQ(Slurp(plain), "not a directory");

  // A name that cannot be stored raises the same error and leaves the file alone.
  const std::string file = dir.File("Config.ini");
  Spit(file, "[S]\r\nk=1\r\n");
  EXPECT_THROW(WriteIniValue(file, "S", "a=b", "v"), IniFileError);
  EXPECT_EQ(Slurp(file), "[S]\r\nk=1\r\n");
}

}  // namespace
}  // namespace store
