// The main window with the tray icon and the single-instance guard: "-" goes to the tray
// (or, without a tray, to the task bar) and a double click on the icon brings the window
// back.
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "desktop/tray_backend.h"

namespace app::testing {
namespace {

class DesktopTest : public AppTest {
 protected:
  TesselForm& MakeFormWithTray() {
    Environment env = Env(work_dir.path());
    env.tray_backend = &tray;
    form = std::make_unique<TesselForm>(application, env);
    return *form;
  }
  desktop::HeadlessTrayBackend tray;
};

TEST_F(DesktopTest, MinimizeGoesToTheTrayAndADoubleClickBringsTheWindowBack) {
  tray.available = true;
  TesselForm& f = MakeFormWithTray();
  f.FormCreate();
  platform.window_state = "shown";
  f.MinimizeFlatButton.UserClick();
  EXPECT_EQ(platform.window_state, "hidden");
  ASSERT_TRUE(tray.shown);
  EXPECT_NE(tray.current.tip.find("please double click on icon"), std::string::npos);
  tray.SimulateMessage(desktop::TrayMessage::kLeftDoubleClick);
  EXPECT_EQ(platform.window_state, "shown");
  EXPECT_FALSE(tray.shown);
}

TEST_F(DesktopTest, WithoutATrayMinimizeIsAnOrdinaryMinimize) {
  TesselForm& f = MakeFormWithTray();  // the desktop has no tray
  f.FormCreate();
  platform.window_state = "shown";
  f.MinimizeFlatButton.UserClick();
  EXPECT_EQ(platform.window_state, "minimized");
  EXPECT_FALSE(tray.shown);
}

}  // namespace
}  // namespace app::testing
