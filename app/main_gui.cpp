// The window program: the collector with its Qt window.
#include <QApplication>
#include <csignal>

#include "app/tessel_form.h"
#include "ui/application.h"
#include "ui/qt/form_view.h"
#include "ui/qt/qt_event_loop.h"
#include "ui/qt/qt_platform.h"

int main(int argc, char** argv) {
  // A peer that resets a connection must never end the program.
  std::signal(SIGPIPE, SIG_IGN);
  QApplication qt_app(argc, argv);
  QApplication::setApplicationDisplayName(QStringLiteral("Dravik"));
  ui::qt::RegisterBuiltinPictures();

  ui::qt::QtEventLoop loop;
  ui::qt::QtDialogs dialogs;
  ui::qt::QtPlatform platform;
  ui::Application app(loop, dialogs, platform);
  platform.SetApplication(&app);
  app.SetTitle("Dravik");

  app::TesselForm form(app, app::Environment::FromProcess());
  ui::qt::FormView view(app, form);
  platform.SetMainWindow(&view);
  dialogs.SetParent(&view);
  form.FormCreate();
  if (!app.Terminated()) {
    view.show();
    app.Run();
  }
  return 0;
}
