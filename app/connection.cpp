// Connection control, and the whole of the "COM port" medium: Connect validates and starts
// Timer1; its first tick opens the port (or requests the session, network.cpp); the port's
// open, close and data events drive the window; Disconnect closes both media.
//
// Reconnect: every close of the port clicks Connect again, whatever closed it (the device,
// Disconnect itself), so each new attempt waits one full wait time. A reopen that fails
// while Reconnect is on shows its error as a non-modal notice and schedules the next
// attempt, so an unattended collector keeps trying without piling up boxes.
#include <exception>
#include <string>

#include "app/tessel_form.h"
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
  // 0 would never tick and leave the window in Connecting for good.
  if (TimeSpinEdit.Value() <= 0) {
    app_.ShowMessage(kBadWaitTimeMessage, {}, ui::MessageIcon::kWarning);
    return;
  }
  LookConnectAccepted();
  Timer1.SetTag(0);
  // Stopped first: every attempt waits the full wait time, even one started inside a tick.
  Timer1.SetEnabled(false);
  Timer1.SetInterval(TimeSpinEdit.Value());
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
      if (!ComPort.Connected()) ComPort.Open();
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
  DisconnectButton.Click();
  ComPort.Close();
  DisconnectSession();
  LookConnectFailed();
  Timer1.SetEnabled(false);
  Timer1.SetTag(0);
  if (!ReconnectCheckBox.Checked()) {
    app_.HandleException(error);
    return;
  }
  // Unattended: one notice, replaced at each attempt, and the next attempt follows.
  std::string text;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    text = e.what();
  }
  app_.GetDialogs().ShowNotice(kSerialPortNotice, text);
  ConnectButton.Click();
}

void TesselForm::DisconnectButtonClick() {
  if (ComPort.Connected()) ComPort.Close();
  DisconnectSession();
  LookDisconnectClicked();
}

void TesselForm::ComPortAfterOpen() {
  LookSerialPortOpened();
  app_.GetDialogs().ClearNotice(kSerialPortNotice);
}

void TesselForm::ComPortAfterClose() {
  LookSerialPortClosed();
  if (ReconnectCheckBox.Checked()) ConnectButton.Click();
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
