// Watching the collection: the hooks the connection's handlers call, so that every reason
// the collector is not collecting is said where its user looks (a notice in the window, a
// log line headless), once, and a collector without Reconnect ends instead of idling.
#include <unistd.h>

#include <ctime>
#include <string>

#include "app/tessel_form.h"
#include "calls/central.h"
#include "calls/writer.h"

namespace app {

namespace {

constexpr const char* kConnectionNotice = "connection";
constexpr const char* kLoginNotice = "login";
constexpr const char* kQuietNotice = "quiet";

// Local time as "YYYY-MM-DD HH:MM:SS".
std::string TimeText(std::chrono::system_clock::time_point t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// The date a record starts with as the PBX prints it ("06/11/13"), or "" for a line that
// does not start with one.
std::string PrintedDate(const std::string& line) {
  if (line.size() < 8) return {};
  for (int i = 0; i < 8; ++i) {
    const char c = line[i];
    const bool ok = (i == 2 || i == 5) ? c == '/' : (c >= '0' && c <= '9');
    if (!ok) return {};
  }
  return line.substr(0, 8);
}

}  // namespace

void TesselForm::BuildWatch() {
  InfoLabel.AddObserver([this](ui::Control&, ui::Aspect aspect) {
    if (aspect == ui::Aspect::kText) StatusChanged();
  });
  watch_timer_.OnTimer = [this] { WatchTick(); };
  collector_.OnLine = [this](std::string_view line) { WatchLine(std::string(line)); };
  login_watch_.OnFailed = [this](const std::string& said) { LoginFailed(said); };
  login_watch_.OnSucceeded = [this] {
    app_.GetDialogs().ClearNotice(kLoginNotice);
    state_file_.Set("login_failed", "0");
    WatchConnected();
  };
}

void TesselForm::StartWatch() {
  state_file_.Set("pid", std::to_string(getpid()));
  state_file_.Set("since", TimeText(env_.Now()));
  state_file_.Set("last_error", "");
  state_file_.Set("login_failed", "0");
  StatusChanged();
  WatchTick();
  watch_timer_.SetEnabled(true);
}

void TesselForm::StatusChanged() {
  const std::string& status = InfoLabel.Caption();
  state_file_.Set("status", status);
  const bool connected = status == "Connected" || status == "Ready to receive data";
  if (connected != connected_) {
    connected_ = connected;
    state_file_.Set("since", TimeText(env_.Now()));
    last_record_or_connect_ = app_.Loop().Now();
  }
  state_file_.Set("connected", connected ? "1" : "0");
}

void TesselForm::WatchLine(const std::string& line) {
  ++lines_received_;
  // A record starts with its date; what a PBX says otherwise (a login's answer, headers)
  // is no sign of calls.
  const std::string date = PrintedDate(line);
  if (date.empty()) return;
  last_record_or_connect_ = app_.Loop().Now();
  state_file_.Set("last_record", TimeText(env_.Now()));
  if (date != pbx_day_) {
    pbx_day_ = date;
    records_on_day_ = 0;
    state_file_.Set("pbx_day", date);
  }
  state_file_.Set("records_today", std::to_string(++records_on_day_));
  if (quiet_raised_) {
    quiet_raised_ = false;
    app_.GetDialogs().ClearNotice(kQuietNotice);
    state_file_.Set("quiet_alarm", "0");
  }
}

void TesselForm::WatchTick() {
  const bool journal_ok = !collector_.Journal().Behind();
  state_file_.Set("journal_writable", journal_ok ? "1" : "0");
  if (calls::Writer* writer = collector_.Feed().GetWriter()) {
    const std::uint64_t stored = writer->Stored();
    state_file_.Set("database_lag",
                    std::to_string(lines_received_ > stored ? lines_received_ - stored : 0));
    state_file_.Set("database_error", writer->Error());
  }
  if (calls::Pusher* pusher = collector_.Feed().GetPusher()) {
    state_file_.Set("central_lagging", pusher->Lagging() ? "1" : "0");
    state_file_.Set("central_error", pusher->Error());
  }
  if (CallsQuietAlarmMin > 0 && connected_ && !quiet_raised_ &&
      app_.Loop().Now() - last_record_or_connect_ >= std::chrono::minutes(CallsQuietAlarmMin)) {
    quiet_raised_ = true;
    // Once, cleared by the next record.
    app_.GetDialogs().ShowNotice(kQuietNotice,
                                 "no record for " + std::to_string(CallsQuietAlarmMin) + " min");
    state_file_.Set("quiet_alarm_min", std::to_string(CallsQuietAlarmMin));
    state_file_.Set("quiet_alarm", "1");
  }
}

bool TesselForm::Failing() const {
  return failure_report_.Failing() || login_watch_.FailuresInRow() > 0;
}

std::string TesselForm::ConnectTarget() const {
  if (MediumComboBox.Text() == "COM port") return ComComboBox1.Text();
  return HostNameEdit.Text() + ":" + PortEdit.Text();
}

void TesselForm::SayConnection(const std::string& text) {
  app_.GetDialogs().ShowNotice(kConnectionNotice, text);
}

void TesselForm::WatchAttemptFailed(const std::string& reason) {
  session_up_ = false;
  failure_report_.Failed(ConnectTarget(), reason);
  state_file_.Set("last_error", failure_report_.LastError());
  GiveUpUnlessReconnecting("cannot connect to " + failure_report_.LastError());
}

void TesselForm::WatchConnected() {
  session_up_ = true;
  failure_report_.Connected(ConnectTarget());
}

void TesselForm::WatchClosed(const std::string& reason) {
  // Within the login's watch: a refused login, said there.
  session_closing_ = true;
  login_watch_.Closed();
  session_closing_ = false;
  if (!session_up_ || user_disconnected_) return;
  session_up_ = false;
  state_file_.Set("last_error", reason + " (" + ConnectTarget() + ")");
  GiveUpUnlessReconnecting(reason + " (" + ConnectTarget() + ")");
}

void TesselForm::LoginFailed(const std::string& said) {
  session_up_ = false;
  const std::string text = "Login failed: " + said;
  // Said once, not at every retry: the notice keeps its text until a login works.
  app_.GetDialogs().ShowNotice(kLoginNotice, text);
  state_file_.Set("login_failed", "1");
  state_file_.Set("last_error", text);
  // A session still open is ended here (its close then reconnects, when chosen); one that
  // is closing goes on through its close report.
  if (!session_closing_) {
    DisconnectButton.Click();
    SetStatus(text);
  }
  GiveUpUnlessReconnecting(text + " (" + ConnectTarget() + ")");
}

void TesselForm::GiveUpUnlessReconnecting(const std::string& why) {
  if (ReconnectCheckBox.Checked() || user_disconnected_) return;
  if (OnGaveUp) OnGaveUp(why);
}

}  // namespace app
