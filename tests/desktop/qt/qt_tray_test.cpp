/*
 * Exercises the Qt side of the tray inside a test Qt application: the painted application icon is
 * sampled pixel by pixel, notify records passed through the backend's Add, Modify and Delete are
 * compared with the Qt icon's visibility, tooltip and picture, and the backend's reports about the
 * desktop are checked. Each test first calls test::QtApp(). On the offscreen desktop the backend
 * reports no tray, so a TrayIcon built on it falls back to an ordinary minimize.
 */
#include "ui/qt/qt_tray.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QWidget>

#include "desktop/tray_icon.h"
#include "tests/ui/qt_test_app.h"
#include "ui/dialogs.h"
#include "ui/poll_loop.h"
#include "ui/qt/form_view.h"

namespace {

TEST(AppIcon, PaintsATileWithALamp) {
  test::QtApp();
  QImage img(45, 45, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  QPainter p(&img);
  ui::qt::PaintAppIcon(p, QRect(0, 0, 45, 45));
  p.end();
  EXPECT_EQ(qAlpha(img.pixel(0, 0)), 0);  // rounded corner
  // A point near the bottom-left, inside the tile but away from the lamp, must be fully opaque and
  // more blue than red.
  QColor tile = img.pixelColor(6, 40);
  EXPECT_EQ(tile.alpha(), 255);
  EXPECT_GT(tile.blue(), tile.red());
  // Sampled 10 pixels in from the bottom-right corner, where the lamp sits: its green must be
  // strong and above its red.
  QColor lamp = img.pixelColor(45 - 10, 45 - 10);
  EXPECT_GT(lamp.green(), 150);
  EXPECT_GT(lamp.green(), lamp.red());

  QIcon icon = ui::qt::AppIcon();
  EXPECT_FALSE(icon.isNull());
  // actualSize never exceeds the size asked for, so getting exactly 16x16 back means the icon can
  // fill a small tray slot.
  EXPECT_EQ(icon.actualSize(QSize(16, 16)), QSize(16, 16));

  ui::qt::InstallAppIcon();
  // InstallAppIcon both registers the picture under kAppIconPicture and sets the application-wide
  // window icon; both are checked.
  EXPECT_NE(ui::qt::FindPicture(desktop::kAppIconPicture), nullptr);
  EXPECT_FALSE(QApplication::windowIcon().isNull());
}

TEST(QtTrayBackend, CarriesTheRecordToTheQtIcon) {
  test::QtApp();
  ui::qt::QtTrayBackend backend(nullptr, 0);
  desktop::NotifyData d;
  d.flags = desktop::kNifMessage | desktop::kNifIcon | desktop::kNifTip;
  d.tip = "Dravik\n---";
  backend.Add(d);
  EXPECT_TRUE(backend.Icon().isVisible());
  EXPECT_EQ(backend.Icon().toolTip(), QStringLiteral("Dravik\n---"));
  EXPECT_FALSE(backend.Icon().icon().isNull());  // the application's icon by default

  d.tip =
      "\xE8"
      "asy";  // code page byte shown as its letter
  backend.Modify(d);
  // Modify converts the tip from the code page into Unicode: the single byte arrives as one
  // two-byte UTF-8 letter, and the ASCII tail is unchanged.
  EXPECT_EQ(backend.Icon().toolTip(), QString::fromUtf8("\xC4\x8D"
                                                        "asy"));
  d.flags &= ~desktop::kNifTip;
  // A Modify whose flags lack kNifTip empties the tooltip; it does not keep the previous one.
  backend.Modify(d);
  EXPECT_TRUE(backend.Icon().toolTip().isEmpty());
  backend.Delete(d);
  EXPECT_FALSE(backend.Icon().isVisible());
}

// The offscreen desktop has no tray: minimizing stays an ordinary minimize.
TEST(QtTrayBackend, NoTrayOnTheDesktopMeansOrdinaryMinimize) {
  test::QtApp();
  ui::PollLoop loop;
  ui::RecordingDialogs dialogs;
  ui::HeadlessPlatform platform;
  ui::Application app(loop, dialogs, platform);
  QWidget window;
  ui::qt::QtTrayBackend backend(&window, 0);
  // The rest of the test only means something if the backend sees no tray here, so this stops it
  // at once otherwise.
  ASSERT_FALSE(backend.Available());
  desktop::TrayIcon tray(app, backend);
  tray.SetMinimizeToTray(true);
  tray.MinimizeApplication();
  EXPECT_EQ(platform.window_state, "minimized");
  EXPECT_FALSE(backend.Icon().isVisible());
}

TEST(QtTrayBackend, ReportsWindowManagerMinimize) {
  test::QtApp();
  ui::qt::QtTrayBackend backend(nullptr, 0);
  QWidget window;
  window.show();
  backend.SetMainWindow(&window);
  int minimized = 0;
  backend.OnMainWindowMinimized = [&] { ++minimized; };
  window.showMinimized();
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  // Two event-loop passes run before checking, and exactly one report is expected for the one
  // minimize.
  EXPECT_EQ(minimized, 1);
  window.showNormal();
  QCoreApplication::processEvents();
  // Going back to normal changes the window state again but is not reported: only entering the
  // minimized state counts.
  EXPECT_EQ(minimized, 1);
}

}  // namespace
