// The "ETH port" medium: the telnet session's set-up and requests, its reports, and the
// network receive lamp.
//
// A host name that cannot be used ends the attempt with a message box. With Reconnect on
// it is a non-modal notice instead and the next attempt follows, as for a serial port that
// cannot be opened: a name server that is briefly down must not end an unattended
// collection for good.
#include <exception>
#include <string>

#include "app/tessel_form.h"
#include "net/socket_error.h"

namespace app {

namespace {

// The key of the notice an unusable host name shows while Reconnect is on.
constexpr const char* kSessionRequestNotice = "session-request";
// The key of the notice of a session ended because the PBX read nothing we sent.
constexpr const char* kSessionOverflowNotice = "session-overflow";

}  // namespace

void TesselForm::BuildNetwork() {
  TelnetTerminal1.SetHostName("localhost");
  TelnetTerminal1.SetPort("2300");
  TelnetTerminal1.SetLocation("DRAVIK");
  TelnetTerminal1.SetUpperLock(false);
  TelnetTerminal1.SetLocalEcho(false);
  TelnetTerminal1.SetIniFilename("TesselEthConfig.INI");
  TelnetTerminal1.SetSectionName("Terminal");
  TelnetTerminal1.SetKeyName("Terminal");
  TelnetTerminal1.OnSessionConnected = [this](net::TelnetTerminal* s) {
    TelnetTerminal1SessionConnected(s);
  };
  TelnetTerminal1.OnSessionClosed = [this](net::TelnetTerminal* s) {
    TelnetTerminal1SessionClosed(s);
  };
  TelnetTerminal1.OnLocalEcho = [this](net::TelnetTerminal* s) { TelnetTerminal1LocalEcho(s); };
  TelnetTerminal1.OnDataAvailable = [this](net::TelnetTerminal* s, char* b, std::int32_t& n) {
    TelnetTerminal1DataAvailable(s, b, n);
  };
  TerminalWriteHook = [this](const std::string& bytes) { TelnetTerminal1.WriteStr(bytes); };

  Timer2.OnTimer = [this] { Timer2Timer(); };
  Timer3.OnTimer = [this] { Timer3Timer(); };
  SendButton.OnClick = [this] { SendButtonClick(); };
  SendEdit.OnChange = [this] { SendEditChange(); };
  LocalEchoCheckBox.OnClick = [this] { LocalEchoCheckBoxClick(); };
  PassBitBtn.OnClick = [this] { PassBitBtnClick(); };
}

void TesselForm::PrepareSession() {
  TelnetTerminal1.SetCols(125);
  TelnetTerminal1.Invalidate();
  TelnetTerminal1.SetPort(PortEdit.Text());
  TelnetTerminal1.SetHostName(HostNameEdit.Text());
}

void TesselForm::RequestSession() {
  TelnetTerminal1.SetTag(0);
  echo_mask_.Disarm();
  try {
    TelnetTerminal1.Connect();
  } catch (const std::exception& e) {
    WatchAttemptFailed(e.what());
    // Shown by the connect-failed check after this tick, once the window is back.
    Timer1.SetEnabled(false);
    Timer1.SetTag(0);
    TelnetTerminal1.SetTag(1);
  }
  LookSessionRequested();
}

void TesselForm::ConnectFailedCheck() {
  if (TelnetTerminal1.Tag() != 1) return;
  DisconnectButton.Click();
  ComPort.Close();
  DisconnectSession();
  LookConnectFailed();
  TelnetTerminal1.SetTag(0);
  collector_.Report(Collector::Event::Kind::kConnectFailed, kHostInvalidMessage);
  if (!ReconnectCheckBox.Checked()) {
    app_.ShowMessage(kHostInvalidMessage, {}, ui::MessageIcon::kWarning);
    return;
  }
  app_.GetDialogs().ShowNotice(kSessionRequestNotice, kHostInvalidMessage);
  ConnectButton.Click();
}

void TesselForm::DisconnectSession() { TelnetTerminal1.Disconnect(); }

void TesselForm::TelnetTerminal1SessionConnected(net::TelnetTerminal* sender) {
  // A failed attempt reports here too, with its error, and its close report follows at
  // once and ends it. It is no connection: the window never says "Connected" for it.
  if (TelnetTerminal1.Error() != 0) {
    WatchAttemptFailed(net::SocketErrorText(TelnetTerminal1.Error()));
    return;
  }
  session_up_ = true;
  LookSessionConnected();
  TelnetTerminal1.SetLocalEcho(LocalEchoCheckBox.Checked());
  TelnetTerminal1LocalEcho(sender);
  app_.GetDialogs().ClearNotice(kSessionRequestNotice);
  app_.GetDialogs().ClearNotice(kSessionOverflowNotice);
}

void TesselForm::TelnetTerminal1SessionClosed(net::TelnetTerminal* /*sender*/) {
  echo_mask_.Disarm();
  // Ended by us, not by the PBX: say why where a service shows it too, not only on the
  // terminal screen.
  if (TelnetTerminal1.Error() == net::kWsaENoBufs) {
    app_.GetDialogs().ShowNotice(kSessionOverflowNotice,
                                 net::ClosedReason(TelnetTerminal1.Error()));
  }
  WatchClosed("the PBX closed the session");
  LookSessionClosed();
  // Not after the user's own Disconnect (connection.cpp).
  if (ReconnectCheckBox.Checked() && !user_disconnected_) ConnectButton.Click();
}

void TesselForm::TelnetTerminal1DataAvailable(net::TelnetTerminal* /*sender*/, char* buffer,
                                              std::int32_t& len) {
  const std::size_t size = len > 0 ? static_cast<std::size_t>(len) : 0;
  // In place: the terminal's screen and its log show the block as masked here.
  echo_mask_.Apply(buffer, size);
  // A NUL is a line glitch, not the end of the block: the records after it are kept.
  std::string bytes(buffer, size);
  std::erase(bytes, '\0');
  login_watch_.Received(bytes);
  AppendReceived(bytes);
  LightLamp(Timer2, ComLed6);
}

void TesselForm::Timer2Timer() { CountDownLamp(Timer2, ComLed6); }

void TesselForm::LightLamp(ui::Timer& timer, ui::Image& lamp) {
  // One more tick of grace; a running timer keeps its period, so a lamp that is kept busy
  // never blinks.
  timer.SetTag(1);
  lamp.SetVisible(true);
  timer.SetEnabled(true);
}

void TesselForm::CountDownLamp(ui::Timer& timer, ui::Image& lamp) {
  if (timer.Tag() > 0) {
    timer.SetTag(timer.Tag() - 1);
  } else {
    lamp.SetVisible(false);
    timer.SetEnabled(false);
  }
}

}  // namespace app
