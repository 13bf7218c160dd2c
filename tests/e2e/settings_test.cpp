// Settings as a new user meets them: no settings, settings in the wrong place, values the
// program cannot take, and every settings block the READMEs show, pasted as it stands.
#include <unistd.h>
#include <cctype>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "e2e_process.h"

namespace e2e {
namespace {

// The headless collector with `ini` as its Config.ini (written as it stands, beside the
// program), run from `cwd` (the collector's directory when empty): its exit status within
// 5 s (-1 while it still runs) and its log.
struct HeadlessRun {
  int status;
  std::string log;
};

HeadlessRun Headless(CollectorDir& dir, const std::string& cwd = {}) {
  ChildOptions o = dir.Options({"--headless"});
  if (!cwd.empty()) o.cwd = cwd;
  Child dravik(o);
  const int status = dravik.Wait(5s);
  if (status < 0) dravik.Stop();
  return {status, Slurp(dir.File("dravik.err"))};
}

TEST(Settings, WhatStopsTheStartIsNamed) {
  const int port = FreeLoopbackPort();
  const std::string good =
      "[Configuration]\r\nMedium=1\r\nConnectOnStart=1\r\n[Communication]\r\n"
      "HostIP=127.0.0.1\r\nHostPort=" +
      std::to_string(port) + "\r\n";
  const struct {
    const char* name;
    std::string ini;
    std::string said;
  } cases[] = {
      {"only [Web]", "[Web]\r\nListen=127.0.0.1:0\r\n",
       "no settings found ([Configuration] Medium"},
      {"a mode it does not know", "[Configuration]\r\nMedium=3\r\n",
       "[Configuration] Medium=3 is not a whole number from 0 to 1"},
      {"a comment after a value", good + "[Calls]\r\nSite=lyon    ; required\r\n",
       "[Calls] Site=lyon    ; required is not a site name"},
      {"a number with text after it", good + "TimeStep=2000ms\r\n",
       "[Communication] TimeStep=2000ms is not a whole number"},
      {"a port out of range",
       "[Configuration]\r\nMedium=1\r\n[Communication]\r\nHostPort=65536\r\n",
       "[Communication] HostPort=65536 is not a port from 1 to 65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CollectorDir dir;
    test_support::Spit(dir.File("Config.ini"), c.ini);
    const HeadlessRun run = Headless(dir);
    EXPECT_EQ(run.status, 2) << run.log;
    EXPECT_NE(run.log.find(c.said), std::string::npos) << run.log;
    EXPECT_EQ(CountLines(dir.File("dravik.err"), "status: Connecting"), 0) << run.log;
    EXPECT_FALSE(std::filesystem::exists(dir.Journal()));
  }
}

// The load reads "Config.ini" beside the program: one in the current directory only is not
// used, and the message says so and where the settings are looked for.
TEST(Settings, AConfigIniInTheCurrentDirectoryIsNamedAsNotUsed) {
  CollectorDir dir;
  TempDir work;
  test_support::Spit(work.File("Config.ini"), "[Configuration]\r\nMedium=1\r\n");
  const HeadlessRun run = Headless(dir, work.path());
  EXPECT_EQ(run.status, 2) << run.log;
  EXPECT_NE(run.log.find(work.File("Config.ini") + " is not used"), std::string::npos) << run.log;
  EXPECT_NE(run.log.find(dir.File("Config.ini")), std::string::npos) << run.log;
}

// A settings block of a README: its lines from a "[Section]" line on, while they are
// indented as code.
// (No std::regex: GCC 12 warns inside it in the sanitizer build.)
bool IsSectionLine(const std::string& line) {
  std::size_t end = line.find_last_not_of(" \t\r");
  if (line.rfind("    [", 0) != 0 || end == std::string::npos || line[end] != ']') return false;
  for (std::size_t i = 5; i < end; ++i) {
    if (!std::isalpha(static_cast<unsigned char>(line[i]))) return false;
  }
  return end > 5;
}

std::vector<std::string> SettingsBlocks(const std::string& readme) {
  std::vector<std::string> blocks;
  std::istringstream in(Slurp(readme));
  std::string line, block;
  while (std::getline(in, line)) {
    const bool code = line.rfind("    ", 0) == 0;
    if (block.empty()) {
      if (IsSectionLine(line)) block = line.substr(4) + "\r\n";
      continue;
    }
    if (code) {
      block += line.substr(4) + "\r\n";
    } else {
      blocks.push_back(block);
      block.clear();
    }
  }
  if (!block.empty()) blocks.push_back(block);
  return blocks;
}

TEST(Settings, EveryReadmeSettingsBlockPastedAsItIsStarts) {
  int blocks = 0;
  for (const char* readme : {"README.md", "tools/pbxsim/README.md"}) {
    for (std::string block : SettingsBlocks(std::string(DRAVIK_SOURCE_DIR) + "/" + readme)) {
      SCOPED_TRACE(std::string(readme) + ":\n" + block);
      ++blocks;
      // Tests reach no name server: the example's host becomes this machine.
      const std::string host = "db.example.com";
      if (const auto at = block.find(host); at != std::string::npos) {
        block.replace(at, host.size(), "127.0.0.1");
      }
      CollectorDir dir;
      Settings settings;
      settings.host_port = FreeLoopbackPort();  // nobody there
      dir.WriteConfig(settings);
      if (block.find("Medium=") != std::string::npos) {
        test_support::Spit(dir.File("Config.ini"), block);
      } else {
        std::ofstream(dir.File("Config.ini"), std::ios::app) << block;
      }
      const HeadlessRun run = Headless(dir);
      EXPECT_EQ(run.status, -1) << "it did not start:\n" << run.log;
      EXPECT_EQ(run.log.find("the setting ["), std::string::npos) << run.log;
      if (block.find("[Web]") != std::string::npos) {
        // The web view reads its section: no setting of it is taken for an option.
        Child web(dir.Options({"web", "--db", dir.File("none.db")}, "web.err"));
        const int status = web.Wait(3s);
        if (status < 0) web.Stop();
        const std::string err = Slurp(dir.File("web.err"));
        EXPECT_EQ(err.find("--listen"), std::string::npos) << err;
        EXPECT_EQ(err.find("setting"), std::string::npos) << err;
      }
    }
  }
  EXPECT_GE(blocks, 5);
}

}  // namespace
}  // namespace e2e
