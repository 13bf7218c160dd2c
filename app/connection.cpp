// Connection control, and the whole of the "COM port" medium: Connect validates and starts
// Timer1; its first tick opens the port (or requests the session, network.cpp); the port's
// open, close and data events drive the window; Disconnect closes both media.
//
// Reconnect ("Reconnect if connection crashed"): every close of the port or the session
// clicks Connect again, whatever closed it (the device, an I/O error, a Disconnect that
// code performs on a failure path), so each new attempt waits one full wait time. Only
// the user's own click on Disconnect ends the cycle: the user asked for the connection to
// end, and a reconnect would leave a window that says "Not connected" while the port
// reopens behind it. An open that fails (a stored port whose adapter is not plugged in
// yet), or an I/O error of the open port, shows its error as a non-modal notice while
// Reconnect is on and the next attempt follows, so an unattended collector keeps trying
// without piling up boxes.
#include <exception>
#include <string>

#include "app/tessel_form.h"
#include "net/async_socket.h"
#include "net/socket_error.h"
#include "serial/port_setup_form.h"

namespace app {

namespace {

constexpr const char* kComMedium = "COM port";
constexpr const char* kEthMedium = "ETH port";
constexpr const char* kNoComPortMessage = "Number of COM port not specified";
constexpr const char* kNoHostMessage = "PBX IP or IP port not specified";
constexpr const char* kBadWaitTimeMessage = "Wait time must be a positive number of milliseconds.";
// The key of the notice a failed reopen shows.
constexpr const char* kSerialPortNotice = "serial-port";

// A port given as a number must be one a session can be asked for (1-65535); a service
// name ("telnet") is looked up when the session is requested.
bool PortNumberUsable(const std::string& port) {
  if (port.empty() || port[0] < '0' || port[0] > '9') return true;
  try {
    return net::ResolvePort(port, "tcp") != 0;
  } catch (const net::SocketError&) {
    return false;
  }
}

}  // namespace

void TesselForm::BuildConnection() {
  // The port's design defaults: COM1, 9600 8N1, RTS/CTS handshake, DTR on, DSR sensitive.
  ComPort.SetPort("COM1");
  ComPort.SetBaudRate(serial::BaudRate::br9600);
  ComPort.SetDataBits(serial::DataBits::dbEight);
  ComPort.Parity().SetBits(serial::ParityBits::prNone);
  ComPort.SetStopBits(serial::StopBits::sbOneStopBit);
  ComPort.FlowControl().SetOutCTSFlow(true);
  ComPort.FlowControl().SetControlDTR(serial::DTRFlowControl::dtrEnable);
  ComPort.FlowControl().SetControlRTS(serial::RTSFlowControl::rtsHandshake);
  ComPort.FlowControl().SetDSRSensitivity(true);
  ComPort.OnAfterOpen = [this] { ComPortAfterOpen(); };
  ComPort.OnAfterClose = [this] { ComPortAfterClose(); };
  ComPort.OnRxChar = [this](int count) { ComPortRxChar(count); };
  ComPort.OnEventError = [this](std::exception_ptr error) { ComPortEventError(error); };

  for (serial::PortComboBox* box :
       {&ComComboBox1, &ComComboBox2, &ComComboBox3, &ComComboBox4, &ComComboBox5, &ComComboBox6}) {
    box->SetComPort(&ComPort);
  }
  for (serial::PortLed* led : {&ComLed1, &ComLed2, &ComLed3, &ComLed4}) led->SetComPort(&ComPort);

  ConnectButton.OnClick = [this] { ConnectButtonClick(); };
  DisconnectButton.OnClick = [this] { DisconnectButtonClick(); };
  Timer1.OnTimer = [this] { Timer1Timer(); };
  ComSetupButton.OnClick = [this] { ComSetupButtonClick(); };
}

void TesselForm::ConnectButtonClick() {
  PrepareSession();
  const std::string& medium = MediumComboBox.Text();
  if (medium == kComMedium && ComComboBox1.Text().empty()) {
    app_.ShowMessage(kNoComPortMessage, {}, ui::MessageIcon::kWarning);
    return;
  }
  if (medium == kEthMedium && (HostNameEdit.Text().empty() || PortEdit.Text().empty())) {
    app_.ShowMessage(kNoHostMessage, {}, ui::MessageIcon::kWarning);
    return;
  }
  if (medium == kEthMedium && !PortNumberUsable(PortEdit.Text())) {
    app_.ShowMessage(kHostInvalidMessage, {}, ui::MessageIcon::kWarning);
    return;
  }
  // 0 would never tick and leave the window in Connecting for good.
  if (TimeSpinEdit.Value() <= 0) {
    app_.ShowMessage(kBadWaitTimeMessage, {}, ui::MessageIcon::kWarning);
    return;
  }
  // A new connection: from now on, closes reconnect again (when chosen).
  user_disconnected_ = false;
  ++connect_attempts_;
  LookConnectAccepted();
  Timer1.SetTag(0);
  // Stopped first: every attempt waits the full wait time, even one started inside a tick.
  Timer1.SetEnabled(false);
  // Longer after refused logins in a row, so a PBX that locks accounts is not hammered.
  Timer1.SetInterval(login_watch_.NextWait(TimeSpinEdit.Value()));
  Timer1.SetEnabled(true);
}

void TesselForm::Timer1Timer() {
  switch (Timer1.Tag()) {
    case 0:
      ConnectionStep();
      break;
    case 1:
      LoginStep();
      break;
    case 2:
      PasswordStep();
      break;
    default:
      break;
  }
  ConnectFailedCheck();
}

void TesselForm::ConnectionStep() {
  try {
    if (MediumComboBox.Text() == kComMedium) {
      BuforMemo.SetText("");
      if (!ComPort.Connected()) {
        ComPort.Open();
      } else {
        // Already open (no after-open event comes): the window must not stay on
        // "Connecting" while data arrives.
        LookSerialPortOpened();
      }
      Timer1.SetEnabled(false);
      Timer1.SetTag(0);
    } else {
      RequestSession();
    }
    Timer1.SetTag(1);
  } catch (const std::exception&) {
    ComConnectFailed(std::current_exception());
  }
}

void TesselForm::ComConnectFailed(std::exception_ptr error) {
  WatchAttemptFailed(ErrorText(error));
  DisconnectButton.Click();
  ComPort.Close();
  DisconnectSession();
  LookConnectFailed();
  Timer1.SetEnabled(false);
  Timer1.SetTag(0);
  collector_.Report(Collector::Event::Kind::kConnectFailed, ErrorText(error));
  if (!ReconnectCheckBox.Checked()) {
    app_.HandleException(error);
    return;
  }
  // Unattended: one notice, replaced at each attempt, and the next attempt follows.
  app_.GetDialogs().ShowNotice(kSerialPortNotice, ErrorText(error));
  ConnectButton.Click();
}

void TesselForm::ComPortEventError(std::exception_ptr error) {
  // The port is closed already, and with Reconnect on its close has started the next
  // attempt: a modal box would only hold up an unattended collector.
  collector_.Report(Collector::Event::Kind::kSourceError, ErrorText(error));
  WatchClosed(ErrorText(error));
  if (ReconnectCheckBox.Checked() && !user_disconnected_) {
    app_.GetDialogs().ShowNotice(kSerialPortNotice, ErrorText(error));
  } else {
    app_.HandleException(error);
  }
}

std::string TesselForm::ErrorText(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error";
  }
}

void TesselForm::DisconnectButtonClick() {
  if (DisconnectButton.ClickedByUser()) {
    user_disconnected_ = true;
    login_watch_.Cancel();
    // A login step still due has nothing left to log in to.
    Timer1.SetEnabled(false);
    Timer1.SetTag(0);
  }
  const unsigned attempts = connect_attempts_;
  if (ComPort.Connected()) ComPort.Close();
  DisconnectSession();
  if (connect_attempts_ != attempts && Timer1.Enabled()) {
    // A close above has already started the next attempt (Reconnect, on a failure path):
    // the window stays in its Connecting look rather than claim "Not connected" with
    // Connect enabled while the port reopens. What is typed meanwhile stays masked.
    SendButton.SetEnabled(false);
    SendEdit.SetPasswordChar('#');
    return;
  }
  LookDisconnectClicked();
}

void TesselForm::ComPortAfterOpen() {
  LookSerialPortOpened();
  WatchConnected();
  app_.GetDialogs().ClearNotice(kSerialPortNotice);
}

void TesselForm::ComPortAfterClose() {
  LookSerialPortClosed();
  if (ReconnectCheckBox.Checked() && !user_disconnected_) ConnectButton.Click();
}

void TesselForm::ComPortRxChar(int count) {
  std::string bytes;
  ComPort.ReadStr(bytes, count);
  // A NUL is a line glitch, not the end of the block: the records after it are kept.
  std::erase(bytes, '\0');
  AppendReceived(bytes);
}

void TesselForm::ComSetupButtonClick() {
  if (!serial::ShowSetupDialog(ComPort, app_)) return;
  // The window's selectors show what the dialog changed.
  for (serial::PortComboBox* box :
       {&ComComboBox1, &ComComboBox2, &ComComboBox3, &ComComboBox4, &ComComboBox5, &ComComboBox6}) {
    box->ShowPortValue();
  }
}

}  // namespace app
