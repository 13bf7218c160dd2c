// The window's pictures of a refused login and of a refused connection, taken from a real X
// server (Xvfb, with openbox framing and placing the windows) instead of Qt's offscreen
// rendering: the screenshot checks run on it, and grab the screen.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>

#include "e2e_process.h"
#include "x_display.h"

namespace e2e {
namespace {

TEST(WindowScreenshots, LoginFailedAndConnectFailureUnderXvfb) {
  if (const std::string missing = XDisplay::MissingProgram(); !missing.empty()) {
    GTEST_SKIP() << missing << " is not installed (scripts/setup.sh)";
  }
#ifndef SCREENSHOT_TESTS_PATH
  GTEST_SKIP() << "built without the screenshot checks";
#else
  XDisplay x;
  ASSERT_TRUE(x.StartWindowManager()) << "openbox is missing or did not come up";
  TempDir tmp;
  const std::time_t started = std::time(nullptr);
  ChildOptions o;
  o.argv = {SCREENSHOT_TESTS_PATH,
            "--gtest_filter=Screenshots.LoginFailedIsShownInTheWindow:"
            "Screenshots.ConnectFailureReasonIsShownInTheWindow"};
  o.env = x.env();
  o.stdout_file = tmp.File("shots.out");
  o.stderr_file = tmp.File("shots.err");
  int status;
  {
    Child shots(o);
    status = shots.Wait(120s);
  }
  const std::string out = Slurp(tmp.File("shots.out"));
  ASSERT_EQ(status, 0) << out << Slurp(tmp.File("shots.err"));
  EXPECT_NE(out.find("[  PASSED  ] 2 tests"), std::string::npos) << out;
  for (const char* name :
       {"main_window_login_failed-xvfb.png", "main_window_connect_failed-xvfb.png"}) {
    struct stat st {};
    const std::string path = std::string(DRAVIK_BUILD_DIR) + "/screenshots/" + name;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_GE(st.st_mtime, started) << path << " is not from this run";
    EXPECT_GT(st.st_size, 10000) << path;
  }
#endif
}

}  // namespace
}  // namespace e2e
