#include "app/headless.h"

#include <csignal>
#include <cstdio>
#include <filesystem>

#include "app/collector.h"
#include "app/journal_lock.h"
#include "app/settings.h"
#include "app/settings_place.h"
#include "app/tessel_form.h"
#include "base/error.h"
#include "ui/application.h"
#include "ui/dialogs.h"
#include "ui/poll_loop.h"
#include "ui/termination_signals.h"

namespace app {

namespace {

constexpr int kSettingStatus = base::ExitStatus(base::ErrorKind::kSetting);

// Where the settings are; false, said on standard error, when there are none to run with.
bool FindSettings(const Environment& env, SettingsPlace& place) {
  try {
    place = LocateSettings(env);
  } catch (const SettingError& e) {
    std::fprintf(stderr, "dravik: %s\n", e.Message().c_str());
    return false;
  }
  if (!place.holds_settings) {
    std::fprintf(stderr,
                 "dravik: no settings found ([Configuration] Medium in %s): put Config.ini "
                 "beside the program (%s) or the program's key in the registry file; see "
                 "README, \"Running as a service\".%s%s\n",
                 place.Where().c_str(), env.ConfigIniPath().c_str(),
                 place.unused_ini.empty() ? "" : " ", place.UnusedNotice().c_str());
    return false;
  }
  return true;
}

// The collector's states as "status: ..." log lines. While attempts keep failing, each
// attempt's "Connecting" and "Not connected" would be a line every wait time: the failures
// are counted and said instead (unless asked for).
void LogStates(Collector& collector, const TesselForm* const& watched, bool verbose) {
  collector.AddObserver([&watched, verbose](const Collector::Event& event) {
    if (event.kind != Collector::Event::Kind::kState) return;
    const bool attempt = event.state == Collector::State::kConnecting ||
                         event.state == Collector::State::kNotConnected;
    if (!verbose && attempt && watched != nullptr && watched->Failing()) return;
    ui::LogLine(std::string("status: ") + Collector::StateText(event.state));
  });
}

// A service exists to collect and keeps every record: it connects at start and writes
// the journal after every received block, whatever the stored options say (nobody could
// click Connect). Set before start-up's connect, after its load.
// A central database without a site name is a configuration a service must not run
// with: it would collect without ever pushing. It does not connect (`missing_site`).
// Nor with a value it cannot take (the form's SettingProblems).
void CollectWhateverTheOptionsSay(TesselForm& form, bool& missing_site) {
  form.ShowSettingProblems = false;
  form.LoadConfigBitBtn.OnClick = [&form, &missing_site, load = form.LoadConfigBitBtn.OnClick] {
    if (load) load();
    missing_site = form.CallsCentral.MissingSite() && form.SettingProblems.empty();
    form.WriteRecordCheckBox.SetChecked(true);
    form.ConnectOnStartCheckBox.SetChecked(!missing_site && form.SettingProblems.empty());
  };
}

// Records the journal could not take (a full disk, a right withdrawn) are in memory
// only: they go to a file that can be written, named in the log. Returns `status`, or 4
// when they could not be kept.
int SaveUnwritten(ui::Application& app, Collector& collector, int status) {
  Collector::StopSave saved;
  app.Guarded([&] { saved = collector.SaveUnwrittenAtStop(); });
  if (saved.outcome == Collector::StopSave::Outcome::kLost) {
    std::fprintf(stderr, "dravik: %s\n", saved.message.c_str());
    return 4;
  }
  if (!saved.message.empty()) ui::LogLine(saved.message);
  return status;
}

}  // namespace

int RunHeadless(const Environment& env, bool verbose) {
  std::signal(SIGPIPE, SIG_IGN);
  SettingsPlace place;
  if (!FindSettings(env, place)) return kSettingStatus;

  // Before anything else touches the journal: a second collector would rewrite it from
  // its own window.
  JournalLock journal_lock(env.RecordFilePath());
  if (journal_lock.GetState() == JournalLock::State::kInUse) {
    std::fprintf(stderr, "dravik: %s\n", journal_lock.InUseMessage().c_str());
    return 3;
  }
  if (const std::string why = journal_lock.UnavailableMessage(); !why.empty()) {
    ui::LogLine(why);
  }

  if (!place.unused_ini.empty()) ui::LogLine(place.UnusedNotice());

  ui::PollLoop loop;
  // Under a stream of records the socket is then read in blocks of 10 ms worth, not a
  // poll and a few system calls for every few records; a record after a quiet spell is
  // taken at once. The window program's loop is Qt's and reads as data comes.
  loop.SetPace(ui::Millis(10));
  ui::StderrDialogs dialogs;
  ui::HeadlessPlatform platform;
  ui::Application app(loop, dialogs, platform);
  app.SetTitle("Dravik");

  // The collector, with lines nobody sees: the journal's lines stay on disk, and those
  // received are let go once durable in it.
  LineList lines;
  Collector collector(app, env, lines);
  collector.SetKeepLines(false);
  const TesselForm* watched = nullptr;
  LogStates(collector, watched, verbose);
  // The window's handlers drive the connection and the login; nothing of it is shown.
  TesselForm form(app, env, collector);
  watched = &form;
  // Nor is its terminal: received data is not emulated on a screen nobody can see.
  form.TelnetTerminal1.SetShowsReceived(false);
  // Without Reconnect nothing would collect again: it says why and ends with 5, and a
  // service manager's restart on failure acts as the reconnect.
  bool stopping = false;
  int status = 0;
  form.OnGaveUp = [&](const std::string& why) {
    if (stopping) return;
    stopping = true;
    ui::LogLine("not collecting, and Reconnect is off: " + why);
    status = kExitNotCollecting;
    app.Terminate();
  };
  bool missing_site = false;
  CollectWhateverTheOptionsSay(form, missing_site);
  ui::LogLine("Dravik " DRAVIK_VERSION
              " headless, connects at start whatever \"Connect on start application\" says, "
              "journal " +
              env.RecordFilePath());

  ui::TerminationSignals signals(loop, [&](int sig) {
    ui::LogLine(std::string("stopping on ") + (sig == SIGTERM ? "SIGTERM" : "SIGINT"));
    stopping = true;
    // Stopping is no crash: nothing may reconnect now (settings are not saved anyway).
    app.Guarded([&] { collector.Stop(); });
    app.Terminate();
  });
  try {
    form.FormCreate();
  } catch (const SideFileNameError& e) {
    // The journal cannot be used and no file beside it can be named: nothing received
    // could be kept.
    std::fprintf(stderr, "dravik: %s\n", e.Message().c_str());
    return 2;
  }
  // The call feed has said why (one notice line).
  if (missing_site) return kSettingStatus;
  // Each problem of the settings said, before connecting.
  if (!form.SettingProblems.empty()) {
    for (const std::string& line : form.SettingProblems) {
      std::fprintf(stderr, "dravik: %s (in %s)\n", line.c_str(), place.Where().c_str());
    }
    return kSettingStatus;
  }
  app.Run();
  return SaveUnwritten(app, collector, status);
}

}  // namespace app
