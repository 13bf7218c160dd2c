// "dravik web" as a user runs it: setting the password, the checks before it serves, and
// a port already in use.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "e2e_process.h"

namespace e2e {
namespace {

// Runs "dravik web ARGS" in the directory with `input` on standard input; returns the
// exit status, standard error in `err`.
int RunWeb(const CollectorDir& dir, const std::string& args, const std::string& input,
           std::string* err) {
  std::ofstream(dir.File("web.in")) << input;
  ChildOptions o = dir.Options({}, "web.err");
  o.argv = {"/bin/sh", "-c", "exec ./dravik web " + args + " < web.in"};
  o.cwd = dir.path();
  o.stdout_file = dir.File("web.out");
  Child c(o);
  const int status = c.Wait(60s);
  *err = Slurp(dir.File("web.err"));
  return status;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(WebCommand, SetPasswordTakesOthersRightsToTheSettings) {
  struct Case {
    int mode;  // of an existing Config.ini; -1: none yet
    mode_t after;
  };
  const Case cases[] = {{0644, 0640}, {0666, 0660}, {0600, 0600}, {0604, 0600}, {-1, 0640}};
  for (const Case& c : cases) {
    CollectorDir dir;
    const std::string ini = dir.File("Config.ini");
    if (c.mode >= 0) {
      std::ofstream(ini) << "[Configuration]\r\nMedium=1\r\n";
      chmod(ini.c_str(), static_cast<mode_t>(c.mode));
    }
    std::string err;
    ASSERT_EQ(RunWeb(dir, "--set-password", "long enough\n", &err), 0) << err;
    EXPECT_NE(Slurp(ini).find("PasswordHash=$argon2id$"), std::string::npos);
    EXPECT_EQ(ModeOf(ini), c.after) << std::oct << "from " << c.mode;
  }
  CollectorDir dir;
  std::string err;
  EXPECT_EQ(RunWeb(dir, "--set-password", "7 chars\n", &err), 2);
  EXPECT_NE(err.find("at least 8 characters"), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists(dir.File("Config.ini")));
}

TEST(WebCommand, RefusesAPasswordOverPlainHttpBeyondLoopback) {
  CollectorDir dir;
  std::string err;
  ASSERT_EQ(RunWeb(dir, "--set-password", "long enough\n", &err), 0) << err;
  // 192.0.2.1 is no address of this machine: nothing is ever served there.
  EXPECT_EQ(RunWeb(dir, "--listen 192.0.2.1:0", "", &err), 2);
  EXPECT_NE(err.find("password would travel in clear"), std::string::npos) << err;
  { std::ofstream(dir.File("Config.ini"), std::ios::app) << "PlainHttp=1\r\n"; }
  EXPECT_EQ(RunWeb(dir, "--listen 192.0.2.1:0", "", &err), 1);
  EXPECT_NE(err.find("warning: plain HTTP on 192.0.2.1"), std::string::npos) << err;
  EXPECT_NE(err.find("cannot listen on 192.0.2.1:0: not an address of this machine"),
            std::string::npos)
      << err;
}

TEST(WebCommand, APortInUseEndsTheSecondServer) {
  CollectorDir dir;
  ChildOptions o = dir.Options({"web", "--listen", "127.0.0.1:0"}, "first.err");
  o.stdout_file.clear();  // read through a pipe
  Child first(o);
  const std::string line = first.ReadLine(20s);
  const auto at = line.find("http://127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << line << Slurp(dir.File("first.err"));
  const std::string port = line.substr(at + 17, line.find('/', at + 17) - at - 17);
  std::string err;
  EXPECT_EQ(RunWeb(dir, "--listen 127.0.0.1:" + port, "", &err), 1);
  EXPECT_NE(err.find("cannot listen on 127.0.0.1:" + port + ": address in use"), std::string::npos)
      << err;
  EXPECT_TRUE(first.Running());
}

}  // namespace
}  // namespace e2e
