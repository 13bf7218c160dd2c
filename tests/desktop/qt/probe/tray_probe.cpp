// The tray icon on a real X desktop, steered line by line over standard input:
//   minimize  -> "state <window> <icon visible>"
// and reporting what the desktop does: "click", "dblclick <window>", "lost <window>",
// "restarted". The window is the headless platform's record of the main window.
#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "desktop/tray_icon.h"
#include "ui/poll_loop.h"
#include "ui/qt/qt_tray.h"

int main(int argc, char** argv) {
  QApplication qt_app(argc, argv);
  ui::PollLoop loop;
  ui::StderrDialogs dialogs;
  ui::HeadlessPlatform platform;
  ui::Application app(loop, dialogs, platform);
  app.SetTitle("Dravik");
  ui::qt::InstallAppIcon();
  ui::qt::QtTrayBackend backend(nullptr, 200);
  desktop::TrayIcon tray(app, backend);
  tray.SetMinimizeToTray(true);
  tray.SetHint("Dravik\r\nplease double click on icon\x1F");

  auto say = [](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  tray.OnClick = [&] { say("click"); };
  tray.OnDblClick = [&] {
    tray.SetVisible(false);
    say("dblclick " + platform.window_state);
  };
  auto lost = backend.OnTrayLost;
  backend.OnTrayLost = [&, lost] {
    lost();
    say("lost " + platform.window_state);
  };
  auto restarted = backend.OnTrayRestarted;
  backend.OnTrayRestarted = [&, restarted] {
    restarted();
    say("restarted");
  };

  auto run = [&](const std::string& command) {
    if (command == "minimize") {
      tray.MinimizeApplication();
      say("state " + platform.window_state + " " + (tray.Visible() ? "1" : "0"));
    }
  };
  std::string pending;
  QSocketNotifier input(0, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buf[256];
    ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) {
      input.setEnabled(false);
      QApplication::quit();
      return;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string command = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      run(command);
    }
  });
  say("ready " + std::string(backend.Available() ? "1" : "0"));
  return qt_app.exec();
}
