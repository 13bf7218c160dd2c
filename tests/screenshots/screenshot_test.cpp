// Screenshots of the main window (normal view and advanced layout) and of the terminal
// view, rendered offscreen. Each also checks a few pixels, so a window that renders blank
// or in the wrong place fails.
#include <gtest/gtest.h>
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QScreen>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "app/tessel_form.h"
#include "tests/common/temp_dir.h"
#include "tests/ui/qt_test_app.h"
#include "ui/application.h"
#include "ui/qt/form_view.h"
#include "ui/qt/qt_event_loop.h"
#include "ui/qt/qt_platform.h"
#include "vt/terminal_sample.h"
#include "vt/terminal_view.h"

namespace {

QApplication& QtApp() {
  static QApplication& app = []() -> QApplication& {
    QApplication& a = test::QtApp();
    ui::qt::RegisterBuiltinPictures();
    return a;
  }();
  return app;
}

// Whether the pictures come from a real X server (run so by the end-to-end checks, under
// Xvfb and a window manager) rather than from Qt's offscreen rendering.
bool UnderX() { return QGuiApplication::platformName() == "xcb"; }

// The file for a picture: "name.png" at scale 1, "name@1.5x.png" under QT_SCALE_FACTOR=1.5,
// "name-xvfb.png" from an X server.
std::string ShotPath(const std::string& name) {
  QDir().mkpath(DRAVIK_BUILD_DIR "/screenshots");
  std::string file = name;
  if (UnderX()) file.insert(file.rfind('.'), "-xvfb");
  const QByteArray scale = qgetenv("QT_SCALE_FACTOR");
  if (!scale.isEmpty() && scale != "1") {
    file.insert(file.rfind('.'), "@" + scale.toStdString() + "x");
  }
  return std::string(DRAVIK_BUILD_DIR "/screenshots/") + file;
}

using test_support::TempDir;

app::Environment Env(const std::string& dir) {
  app::Environment env;
  env.program_dir = dir;
  env.work_dir = dir;
  env.registry_dir = dir;  // never the system's registry files
  return env;
}

struct MainWindow {
  MainWindow() : form(app, Env(dir.path())) {
    QtApp();
    form.FormCreate();
  }
  TempDir dir;
  ui::qt::QtEventLoop loop;
  ui::RecordingDialogs dialogs;
  ui::HeadlessPlatform platform;
  ui::Application app{loop, dialogs, platform};
  app::TesselForm form;
};

QImage Render(ui::Application& app, ui::Form& form) {
  ui::qt::FormView view(app, form);
  view.show();
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  return view.grab().toImage();
}

// A pixel given in the window's own coordinates, whatever the scale.
QColor At(const QImage& image, int x, int y) {
  const double dpr = image.devicePixelRatio();
  return QColor(image.pixel(static_cast<int>(x * dpr), static_cast<int>(y * dpr)));
}

TEST(Screenshots, MainWindowNormalView) {
  MainWindow w;
  QImage image = Render(w.app, w.form);
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.width(), qRound(w.form.Width() * image.devicePixelRatio()));
  EXPECT_EQ(image.height(), qRound(580 * image.devicePixelRatio()));
  EXPECT_TRUE(image.save(QString::fromStdString(ShotPath("main_window.png"))));
  // The RX window covers the terminal in the normal view: no yellow terminal at its place.
  EXPECT_NE(At(image, 500, 80), QColor(255, 255, 0));
}

TEST(Screenshots, MainWindowAdvancedLayout) {
  MainWindow w;
  w.form.Memo1.SetBounds(w.form.Memo1.Left(), app::kAdvancedMemoTop, w.form.Memo1.Width(),
                         app::kAdvancedMemoHeight);
  QImage image = Render(w.app, w.form);
  ASSERT_FALSE(image.isNull());
  EXPECT_TRUE(image.save(QString::fromStdString(ShotPath("main_window_advanced.png"))));
}

// The RX window with a selection across lines, then with the find bar showing a match.
TEST(Screenshots, RxWindowSelectionAndFindBar) {
  MainWindow w;
  for (int i = 0; i < 30; ++i) {
    w.form.Memo1.Append("06/11/13 13:" + std::to_string(10 + i) + "     108 0003 <D>58123" +
                        std::to_string(4560 + i) + "                     0'00 00:00'51");
  }
  ui::qt::FormView view(w.app, w.form);
  view.show();
  QCoreApplication::processEvents();
  QWidget* rx = view.WidgetFor(w.form.Memo1);
  ASSERT_NE(rx, nullptr);
  w.form.Memo1.ScrollToEnd();
  rx->setFocus();
  for (int i = 0; i < 3; ++i) QTest::keyClick(rx, Qt::Key_Up);
  QTest::keyClick(rx, Qt::Key_Home);
  for (int i = 0; i < 9; ++i) QTest::keyClick(rx, Qt::Key_Right);
  QTest::keyClick(rx, Qt::Key_Down, Qt::ShiftModifier);
  QTest::keyClick(rx, Qt::Key_Down, Qt::ShiftModifier);
  for (int i = 0; i < 6; ++i) QTest::keyClick(rx, Qt::Key_Right, Qt::ShiftModifier);
  QCoreApplication::processEvents();
  QImage image = view.grab().toImage();
  EXPECT_TRUE(image.save(QString::fromStdString(ShotPath("rx_window_selection.png"))));
  const QColor highlight = rx->palette().color(QPalette::Active, QPalette::Highlight);
  int selected = 0;
  const QRect area(rx->mapTo(&view, QPoint(0, 0)), rx->size());
  for (int y = area.top(); y < area.bottom(); y += 2) {
    for (int x = area.left(); x < area.right(); x += 2) selected += At(image, x, y) == highlight;
  }
  EXPECT_GT(selected, 200) << "the selection shows in the highlight colour";

  QTest::keyClick(rx, Qt::Key_F, Qt::ControlModifier);
  auto* field = rx->findChild<QLineEdit*>(QStringLiteral("findField"));
  ASSERT_NE(field, nullptr);
  QTest::keyClicks(field, "0003 <D>5812345");
  QTest::keyClick(field, Qt::Key_Return);
  QCoreApplication::processEvents();
  image = view.grab().toImage();
  EXPECT_TRUE(image.save(QString::fromStdString(ShotPath("rx_window_find_bar.png"))));
  EXPECT_TRUE(field->isVisible());

  // Typed on past the match: "Not found", and nothing in the RX window shows as found.
  QTest::keyClicks(field, "9");
  auto* status = rx->findChild<QLabel*>(QStringLiteral("findStatus"));
  ASSERT_NE(status, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return status->text() == "Not found"; }));
  image = view.grab().toImage();
  EXPECT_TRUE(image.save(QString::fromStdString(ShotPath("rx_window_find_not_found.png"))));
  int marked = 0;
  const QColor inactive = rx->palette().color(QPalette::Inactive, QPalette::Highlight);
  for (int y = area.top(); y < area.bottom(); y += 2) {
    for (int x = area.left(); x < area.right(); x += 2) {
      const QColor c = At(image, x, y);
      marked += c == inactive || c == QColor(255, 226, 110);
    }
  }
  EXPECT_EQ(marked, 0) << "an old match still shows";
}

TEST(Screenshots, MainWindowConnectedWithRecords) {
  MainWindow w;
  w.form.SendEdit.UserSetText(w.form.AdvancedCode2);  // the terminal and buffer in view too
  w.form.MediumComboBox.SetText("ETH port");
  w.form.LookConnectAccepted();
  w.form.LookSessionRequested();
  w.form.LookSessionConnected();
  w.form.TelnetTerminal1.WriteStr("Connecting to '192.168.0.101'\r\nConnected\r\n-\r\nSMDR\r\n");
  w.form.AppendReceived(
      "01/12/26 09:14 201 01 0601234567 00:00'12 00:02'31 \r\n"
      "01/12/26 09:21 205 02 <I>0612223344 00:00'05 00:11'02 \r\n"
      "01/12/26 09:40 210 01 0049301234567 00:00'20 00:04'47 \r\n"
      "01/12/26 10:02 201");
  QImage image = Render(w.app, w.form);
  ASSERT_FALSE(image.isNull());
  EXPECT_TRUE(image.save(QString::fromStdString(ShotPath("main_window_connected.png"))));
  // The terminal is uncovered: no white RX window at its place.
  EXPECT_NE(At(image, 500, 80), QColor(Qt::white));
}

// Records arriving in the advanced view while the terminal has the focus, as the screen
// has them (the window's backing store, not a fresh rendering of its widgets).
TEST(Screenshots, RxWindowAdvancedReceiving) {
  MainWindow w;
  w.form.SendEdit.UserSetText(w.form.AdvancedCode2);
  ui::qt::FormView view(w.app, w.form);
  view.show();
  QCoreApplication::processEvents();
  QWidget* terminal = view.WidgetFor(w.form.TelnetTerminal1);
  terminal->setFocus();
  for (int i = 0; i < 40; ++i) {
    w.form.AppendReceived("01/12/26 09:" + std::to_string(10 + i) + " 201 01 0601234" +
                          std::to_string(1000 + i) + " 00:00'12 00:02'31 \r\n");
    QCoreApplication::processEvents();
  }
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  const QImage image =
      view.screen()->grabWindow(view.winId(), 0, 0, view.width(), view.height()).toImage();
  ASSERT_FALSE(image.isNull());
  EXPECT_TRUE(image.save(QString::fromStdString(ShotPath("rx_window_advanced_receiving.png"))));
  // What the screen has is what the RX window holds (at scale 1, where the rendering of
  // the widgets repeats the screen's pixels exactly).
  if (view.devicePixelRatio() != 1) return;
  QWidget* rx = view.WidgetFor(w.form.Memo1);
  const QImage rows = rx->grab().toImage();
  const QPoint at = rx->mapTo(&view, QPoint(0, 0));
  EXPECT_EQ(image.copy(QRect(at, rows.size())), rows.convertToFormat(image.format()))
      << "the screen shows the RX window other than it is";
}

// The window at a 1.5 scale factor on a 1280 x 1024 screen (853 x 682 at that scale): it
// is wider than the screen and must start at its left edge, title strip in reach.
TEST(Screenshots, MainWindowOnASmallScreen) {
  QtApp();
  TempDir dir;
  ui::qt::QtEventLoop loop;
  ui::RecordingDialogs dialogs;
  ui::HeadlessPlatform platform;
  platform.work_area = {0, 0, 853, 682};
  ui::Application app{loop, dialogs, platform};
  app::TesselForm form(app, Env(dir.path()));
  form.FormCreate();
  EXPECT_EQ(form.Left(), 0);
  EXPECT_EQ(form.Top(), 0);
  const QImage window = Render(app, form);
  ASSERT_FALSE(window.isNull());
  const double dpr = window.devicePixelRatio();
  QImage screen(qRound(853 * dpr), qRound(682 * dpr), QImage::Format_RGB32);
  screen.setDevicePixelRatio(dpr);
  screen.fill(QColor(58, 110, 165));
  {
    QPainter p(&screen);
    p.drawImage(QPoint(form.Left(), form.Top()), window);
  }
  EXPECT_TRUE(screen.save(QString::fromStdString(ShotPath("main_window_small_screen.png"))));
  // The title strip's left end (the product name) is on the screen.
  EXPECT_EQ(At(screen, 5, 5), At(window, 5, 5));
}

TEST(Screenshots, MainWindowDisabledPanels) {
  MainWindow w;
  w.form.LookConnectAccepted();  // "Connecting": the three configuration panels disabled
  QImage image = Render(w.app, w.form);
  ASSERT_FALSE(image.isNull());
  EXPECT_TRUE(image.save(QString::fromStdString(ShotPath("main_window_disabled.png"))));
}

TEST(Screenshots, AboutBox) {
  MainWindow w;
  w.form.AboutForm1.FormShow();
  QImage image = Render(w.app, w.form.AboutForm1);
  ASSERT_FALSE(image.isNull());
  EXPECT_TRUE(image.save(QString::fromStdString(ShotPath("about_box.png"))));
}

TEST(Screenshots, TerminalViewInColour) {
  QtApp();
  ui::qt::QtEventLoop loop;
  ui::RecordingDialogs dialogs;
  ui::HeadlessPlatform platform;
  ui::Application app{loop, dialogs, platform};
  ui::Form form("TerminalForm");
  form.SetBounds(0, 0, 1000, 74);
  vt::TerminalView view("TelnetTerminal1");
  view.SetBounds(0, 0, 1000, 74);
  view.SetRows(5);
  view.SetCols(125);
  view.SetFont(ui::Font{"Courier New", 8, false, true, ui::colors::kBlack});
  form.Add(view);
  vt::WriteColourSample(view);
  QImage image = Render(app, form);
  ASSERT_FALSE(image.isNull());
  EXPECT_TRUE(image.save(QString::fromStdString(ShotPath("terminal_view.png"))));
  std::set<QRgb> colours;
  for (int y = 0; y < image.height(); y += 2) {
    for (int x = 0; x < image.width(); x += 2) colours.insert(image.pixel(x, y));
  }
  EXPECT_GE(colours.size(), 6u) << "the sample should paint in several colours";
}

}  // namespace

namespace {

// A PBX on a loopback port that refuses every password: the prompt, "Enter Password:"
// after the login name, "Incorrect password" and the prompt again after the password.
class RefusingPbx {
 public:
  RefusingPbx() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 4);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RefusingPbx() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }
  int Port() const { return port_; }

 private:
  void Serve() {
    while (!stop_) {
      const int c = accept(listener_, nullptr, nullptr);
      if (c < 0) return;
      const std::string prompt = "-";
      send(c, prompt.data(), prompt.size(), MSG_NOSIGNAL);
      std::string got;
      int lines = 0;
      char buf[256];
      for (ssize_t n; (n = recv(c, buf, sizeof buf, 0)) > 0;) {
        got.append(buf, static_cast<std::size_t>(n));
        for (std::size_t at; (at = got.find("\r\n")) != std::string::npos;) {
          got.erase(0, at + 2);
          const std::string answer =
              ++lines % 2 == 1 ? "\rEnter Password:" : "\r\nIncorrect password\r\n-";
          send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
      }
      close(c);
    }
  }
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A real window with real message boxes: the notices are windows of their own.
struct WindowWithNotices {
  WindowWithNotices() : form(app, Env(dir.path())) {
    QtApp();
    form.FormCreate();
    // At the screen's corner: on an X screen the whole window is in the picture.
    form.SetBounds(0, 0, form.Width(), form.Height());
    form.MediumComboBox.SetText("ETH port");
    form.HostNameEdit.SetText("127.0.0.1");
    form.TimeSpinEdit.SetValue(100);
    form.RequirementEdit.SetText("-");
    form.LoginEdit.SetText("SMDR");
    form.PassEdit.SetText("WRONG");
    form.ReconnectCheckBox.SetChecked(true);
  }
  // Runs the loop until `done` holds (at most 10 s).
  bool RunUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < end) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return done();
  }
  // The window with the notices on screen under it. From an X server: the screen, with
  // the window and the notices as the window manager placed them.
  QImage Shot(ui::qt::FormView& view) {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    if (UnderX()) return ScreenShot(view);
    const QImage window = view.grab().toImage();
    std::vector<QImage> notices;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (qobject_cast<QMessageBox*>(w) != nullptr && w->isVisible()) {
        notices.push_back(w->grab().toImage());
      }
    }
    const double dpr = window.devicePixelRatio();
    int height = window.height();
    for (const QImage& n : notices) height += n.height() + qRound(8 * dpr);
    QImage shot(window.width(), height, QImage::Format_RGB32);
    shot.setDevicePixelRatio(dpr);
    shot.fill(QColor(58, 110, 165));
    QPainter p(&shot);
    p.drawImage(QPoint(0, 0), window);
    int y = window.height();
    for (const QImage& n : notices) {
      y += qRound(8 * dpr);
      p.drawImage(QPointF(8, y / dpr), n);
      y += n.height();
    }
    return shot;
  }
  QImage ScreenShot(ui::qt::FormView& view) {
    // The window manager frames and places new windows, and they paint, after a moment.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
    while (std::chrono::steady_clock::now() < end) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    // The whole screen: where the window manager put each window is part of the picture.
    return view.screen()->grabWindow(0).toImage();
  }
  std::vector<std::string> NoticeTexts() {
    std::vector<std::string> texts;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* box = qobject_cast<QMessageBox*>(w); box != nullptr && box->isVisible()) {
        texts.push_back(box->text().toStdString());
      }
    }
    return texts;
  }
  bool NoticeSays(const std::string& text) {
    for (const std::string& t : NoticeTexts()) {
      if (t.find(text) != std::string::npos) return true;
    }
    return false;
  }

  TempDir dir;
  ui::qt::QtEventLoop loop;
  ui::qt::QtDialogs dialogs;
  ui::HeadlessPlatform platform;
  ui::Application app{loop, dialogs, platform};
  app::TesselForm form;
};

}  // namespace

TEST(Screenshots, LoginFailedIsShownInTheWindow) {
  RefusingPbx pbx;
  WindowWithNotices w;
  w.form.PortEdit.SetText(std::to_string(pbx.Port()));
  ui::qt::FormView view(w.app, w.form);
  w.dialogs.SetParent(&view);
  view.show();
  w.form.ConnectButton.Click();
  ASSERT_TRUE(w.RunUntil([&] {
    return w.form.InfoLabel.Caption() == "Login failed: Incorrect password" &&
           w.NoticeSays("Login failed: Incorrect password");
  })) << w.form.InfoLabel.Caption();
  const QImage shot = w.Shot(view);
  EXPECT_TRUE(shot.save(QString::fromStdString(ShotPath("main_window_login_failed.png"))));
  w.form.ReconnectCheckBox.SetChecked(false);
  w.form.DisconnectButton.Click();
}

TEST(Screenshots, ConnectFailureReasonIsShownInTheWindow) {
  WindowWithNotices w;
  int port = 0;
  {
    // Bound and closed again: nobody listens there.
    RefusingPbx gone;
    port = gone.Port();
  }
  w.form.PortEdit.SetText(std::to_string(port));
  ui::qt::FormView view(w.app, w.form);
  w.dialogs.SetParent(&view);
  view.show();
  w.form.ConnectButton.Click();
  const std::string said =
      "cannot connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused";
  ASSERT_TRUE(w.RunUntil([&] { return w.NoticeSays(said); }));
  const QImage shot = w.Shot(view);
  EXPECT_TRUE(shot.save(QString::fromStdString(ShotPath("main_window_connect_failed.png"))));
  w.form.ReconnectCheckBox.SetChecked(false);
  w.form.DisconnectButton.Click();
}
