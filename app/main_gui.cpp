// The window program: the collector with its Qt window.
#include <QApplication>
#include <QDialog>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "app/calls_command.h"
#include "app/headless.h"
#include "app/journal_lock.h"
#include "app/tessel_form.h"
#include "app/web_command.h"
#include "ui/application.h"
#include "ui/qt/form_view.h"
#include "ui/qt/qt_event_loop.h"
#include "ui/qt/qt_platform.h"
#include "ui/qt/qt_tray.h"
#include "ui/termination_signals.h"

namespace {

const char kUsage[] =
    "Usage: dravik [--headless | --help | --version]\n"
    "       dravik calls import|list|report ...\n"
    "       dravik web [--db FILE] [--listen ADDR:PORT] | --set-password\n"
    "\n"
    "Collects SMDR call records from a Panasonic PBX over a serial line or telnet and keeps\n"
    "them in PBXSMDR.TXT in the current directory. Settings are read from Config.ini beside\n"
    "the program (or the registry file).\n"
    "\n"
    "  (no option)  the window program\n"
    "  --headless   run without a window, as a service: connects at start whatever\n"
    "               \"Connect on start application\" says, writes the journal after every\n"
    "               received block; status and messages go to standard error; SIGTERM or\n"
    "               SIGINT stops it\n"
    "  calls ...    search and total the calls kept in PBXCALLS.db (dravik calls --help)\n"
    "  web ...      serve the calls to browsers (dravik web --help)\n"
    "  --help       this text\n"
    "  --version    the program's version\n";

}  // namespace

int main(int argc, char** argv) {
  // The call database's commands need neither Qt nor the single-instance check.
  if (argc >= 2 && std::string_view(argv[1]) == "calls") {
    return app::RunCallsCommand(std::vector<std::string>(argv + 2, argv + argc),
                                app::Environment::FromProcess());
  }
  if (argc >= 2 && std::string_view(argv[1]) == "web") {
    return app::RunWebCommand(std::vector<std::string>(argv + 2, argv + argc),
                              app::Environment::FromProcess());
  }
  if (argc > 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (argc == 2) {
    std::string_view arg = argv[1];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::puts(DRAVIK_VERSION);
      return 0;
    }
    if (arg == "--headless") return app::RunHeadless(app::Environment::FromProcess());
    std::fprintf(stderr, "dravik: unknown option %s\n\n%s", argv[1], kUsage);
    return 2;
  }
  // A peer that resets a connection must never end the program.
  std::signal(SIGPIPE, SIG_IGN);
  QApplication qt_app(argc, argv);
  // The name, not a display name: Qt appends a display name to every window title.
  QApplication::setApplicationName(QStringLiteral("Dravik"));
  ui::qt::RegisterBuiltinPictures();
  ui::qt::InstallAppIcon();

  ui::qt::QtEventLoop loop;
  ui::qt::QtDialogs dialogs;
  ui::qt::QtPlatform platform;
  ui::Application app(loop, dialogs, platform);
  platform.SetApplication(&app);
  app.SetTitle("Dravik");

  ui::qt::QtTrayBackend tray;  // outlives the form, which uses it
  app::Environment env = app::Environment::FromProcess();
  env.tray_backend = &tray;
  app::TesselForm form(app, env);
  // A second copy ends here, before any start-up step: it never connects, starts a timer
  // or touches the journal, even while its message is on the screen.
  if (form.OneInstance1.Check()) return 0;
  // The same for a headless collector on this journal.
  app::JournalLock journal_lock(env.RecordFilePath());
  if (journal_lock.GetState() == app::JournalLock::State::kInUse) {
    app.ShowMessage(journal_lock.InUseMessage());
    return 3;
  }
  if (const std::string why = journal_lock.UnavailableMessage(); !why.empty()) {
    dialogs.ShowNotice("journal-lock", why);
  }
  // A session's end or a service manager stops the program with SIGTERM, and nobody is
  // there to answer a question: it stops as the headless collector does, and records the
  // journal is behind on are kept below.
  bool signalled = false;
  ui::TerminationSignals termination(loop, [&](int sig) {
    std::fprintf(stderr, "dravik: stopping on %s\n", sig == SIGTERM ? "SIGTERM" : "SIGINT");
    signalled = true;
    app.Guarded([&] {
      form.ReconnectCheckBox.SetChecked(false);
      if (form.DisconnectButton.Enabled() || form.DisconnectButton.Visible()) {
        form.DisconnectButton.Click();
      }
    });
    app.Terminate();
    // A question on the screen would hold the stop until somebody answers it.
    for (int i = 0; i < 8; ++i) {
      QWidget* modal = QApplication::activeModalWidget();
      if (modal == nullptr) break;
      if (auto* dialog = qobject_cast<QDialog*>(modal)) {
        dialog->done(QDialog::Rejected);
      } else {
        modal->close();
      }
    }
  });
  ui::qt::FormView view(app, form);
  platform.SetMainWindow(&view);
  dialogs.SetParent(&view);
  tray.SetMainWindow(&view);
  try {
    form.FormCreate();
  } catch (const app::SideFileNameError& e) {
    // No side file can be named for a journal this run cannot use: nothing received
    // could be kept.
    app.ShowMessage(e.Message(), {}, ui::MessageIcon::kError);
    return 2;
  }
  if (!app.Terminated()) {
    view.show();
    app.Run();
  }
  if (signalled) {
    app::TesselForm::StopSave saved;
    app.Guarded([&] { saved = form.SaveUnwrittenAtStop(); });
    if (!saved.message.empty()) std::fprintf(stderr, "dravik: %s\n", saved.message.c_str());
    if (saved.outcome == app::TesselForm::StopSave::Outcome::kLost) return 4;
  }
  if (form.LinesLeftUnsaved() > 0) {
    std::fprintf(stderr, "dravik: %zu records left unsaved at Exit, as chosen.\n",
                 form.LinesLeftUnsaved());
  }
  return 0;
}
