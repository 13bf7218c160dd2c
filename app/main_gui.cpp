// The window program: the collector with its Qt window, and the entry point of the commands
// that need no window (`calls`, `web`, `--headless`, `status`).
#include <QApplication>
#include <QDialog>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/calls_command.h"
#include "app/headless.h"
#include "app/journal_lock.h"
#include "app/status_command.h"
#include "app/tessel_form.h"
#include "app/web_command.h"
#include "base/error.h"
#include "ui/application.h"
#include "ui/qt/form_view.h"
#include "ui/qt/qt_event_loop.h"
#include "ui/qt/qt_platform.h"
#include "ui/qt/qt_tray.h"
#include "ui/termination_signals.h"

namespace {

const char kUsage[] =
    "Usage: dravik [--headless [--verbose] | --help | --version]\n"
    "       dravik calls import|list|report ...\n"
    "       dravik web [--db FILE] [--listen ADDR:PORT] | --set-password\n"
    "       dravik status [--dir DIR] [--critical MINUTES]\n"
    "\n"
    "Collects SMDR call records from a Panasonic PBX over a serial line or telnet and keeps\n"
    "them in PBXSMDR.TXT in the current directory. Settings are read from Config.ini beside\n"
    "the program (or the registry file).\n"
    "\n"
    "  (no option)  the window program (needs a display)\n"
    "  --headless   run without a window, as a service: connects at start whatever\n"
    "               \"Connect on start application\" says, writes the journal after every\n"
    "               received block; status and messages go to standard error; SIGTERM or\n"
    "               SIGINT stops it; it ends with status 5 when it stops collecting and\n"
    "               \"Reconnect if connection crashed\" is off. A spell of failed attempts\n"
    "               is said once and counted; --verbose logs every attempt\n"
    "  calls ...    search and total the calls kept in PBXCALLS.db (dravik calls --help)\n"
    "  web ...      serve the calls to browsers (dravik web --help)\n"
    "  status ...   what the collector is doing, for monitoring (dravik status --help)\n"
    "  --help       this text\n"
    "  --version    the program's version\n";

// The commands and options that run without a window; nothing when the window program is
// asked for. Returns the exit status of what ran.
std::optional<int> RunWithoutWindow(int argc, char** argv) {
  // The call database's commands need neither Qt nor the single-instance check.
  if (argc >= 2 && std::string_view(argv[1]) == "calls") {
    return app::RunCallsCommand(std::vector<std::string>(argv + 2, argv + argc),
                                app::Environment::FromProcess());
  }
  if (argc >= 2 && std::string_view(argv[1]) == "status") {
    return app::RunStatusCommand(std::vector<std::string>(argv + 2, argv + argc));
  }
  if (argc >= 2 && std::string_view(argv[1]) == "web") {
    return app::RunWebCommand(std::vector<std::string>(argv + 2, argv + argc),
                              app::Environment::FromProcess());
  }
  if (argc == 3 && std::string_view(argv[1]) == "--headless" &&
      std::string_view(argv[2]) == "--verbose") {
    return app::RunHeadless(app::Environment::FromProcess(), /*verbose=*/true);
  }
  if (argc > 2) {
    std::fputs(kUsage, stderr);
    return base::ExitStatus(base::ErrorKind::kUsage);
  }
  if (argc < 2) return std::nullopt;
  const std::string_view arg = argv[1];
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
  return base::ExitStatus(base::ErrorKind::kUsage);
}

// Whether the environment names any display Qt could open a window on. Without one Qt
// would end the program with its own text about platform plug-ins.
bool DisplayNamed() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return true;
  }
  return false;
}

// Closes whatever question is on the screen: nobody is there to answer it.
void CloseModalDialogs() {
  for (int i = 0; i < 8; ++i) {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr) break;
    if (auto* dialog = qobject_cast<QDialog*>(modal)) {
      dialog->done(QDialog::Rejected);
    } else {
      modal->close();
    }
  }
}

// The window program's parts, in the order they must be built and torn down.
struct Window {
  ui::qt::QtEventLoop loop;
  ui::qt::QtDialogs dialogs;
  ui::qt::QtPlatform platform;
  ui::Application app{loop, dialogs, platform};
  ui::qt::QtTrayBackend tray;  // outlives the form, which uses it
  app::Environment env = app::Environment::FromProcess();
  std::optional<app::TesselForm> form;
  bool signalled = false;

  Window() {
    platform.SetApplication(&app);
    app.SetTitle("Dravik");
    env.tray_backend = &tray;
    form.emplace(app, env);
  }
};

// Another collector on this machine or on this journal: that one goes on, this one ends
// before any start-up step (it never connects, starts a timer or touches the journal, even
// while its message is on the screen). Returns the exit status when it must end.
std::optional<int> CheckAlone(Window& w) {
  if (w.form->OneInstance1.Check()) return 0;
  app::JournalLock journal_lock(w.env.RecordFilePath());
  if (journal_lock.GetState() == app::JournalLock::State::kInUse) {
    w.app.ShowMessage(journal_lock.InUseMessage());
    return 3;
  }
  if (const std::string why = journal_lock.UnavailableMessage(); !why.empty()) {
    w.dialogs.ShowNotice("journal-lock", why);
  }
  return std::nullopt;
}

// The records the journal is behind on when a signal stopped the program are kept as the
// headless collector keeps them. Returns the exit status.
int Finish(Window& w) {
  if (w.signalled) {
    app::TesselForm::StopSave saved;
    w.app.Guarded([&] { saved = w.form->SaveUnwrittenAtStop(); });
    if (!saved.message.empty()) std::fprintf(stderr, "dravik: %s\n", saved.message.c_str());
    if (saved.outcome == app::TesselForm::StopSave::Outcome::kLost) return 4;
  }
  if (w.form->LinesLeftUnsaved() > 0) {
    std::fprintf(stderr, "dravik: %zu records left unsaved at Exit, as chosen.\n",
                 w.form->LinesLeftUnsaved());
  }
  return 0;
}

int RunWindow(int argc, char** argv) {
  // A peer that resets a connection must never end the program.
  std::signal(SIGPIPE, SIG_IGN);
  QApplication qt_app(argc, argv);
  // The name, not a display name: Qt appends a display name to every window title.
  QApplication::setApplicationName(QStringLiteral("Dravik"));
  ui::qt::RegisterBuiltinPictures();
  ui::qt::InstallAppIcon();

  Window w;
  if (auto status = CheckAlone(w)) return *status;
  app::TesselForm& form = *w.form;
  // A session's end or a service manager stops the program with SIGTERM, and nobody is
  // there to answer a question: it stops as the headless collector does.
  ui::TerminationSignals termination(w.loop, [&](int sig) {
    std::fprintf(stderr, "dravik: stopping on %s\n", sig == SIGTERM ? "SIGTERM" : "SIGINT");
    w.signalled = true;
    w.app.Guarded([&] {
      form.ReconnectCheckBox.SetChecked(false);
      if (form.DisconnectButton.Enabled() || form.DisconnectButton.Visible()) {
        form.DisconnectButton.Click();
      }
    });
    w.app.Terminate();
    // A question on the screen would hold the stop until somebody answers it.
    CloseModalDialogs();
  });
  ui::qt::FormView view(w.app, form);
  w.platform.SetMainWindow(&view);
  w.dialogs.SetParent(&view);
  w.tray.SetMainWindow(&view);
  try {
    form.FormCreate();
  } catch (const app::SideFileNameError& e) {
    // No side file can be named for a journal this run cannot use: nothing received
    // could be kept.
    w.app.ShowMessage(e.Message(), {}, ui::MessageIcon::kError);
    return 2;
  }
  if (!w.app.Terminated()) {
    view.show();
    w.app.Run();
  }
  return Finish(w);
}

}  // namespace

int main(int argc, char** argv) {
  if (auto status = RunWithoutWindow(argc, argv)) return *status;
  if (!DisplayNamed()) {
    std::fputs("dravik: no display: run `dravik --headless` to collect without a window\n", stderr);
    // As a wrong command line: the user puts it right by how the program is started.
    return base::ExitStatus(base::ErrorKind::kUsage);
  }
  return RunWindow(argc, argv);
}
