// The Tx line: sending a line over either medium, the echo of sent lines into the RX
// window, the transmit lamp, the access codes that unlock the advanced options, and the
// remote echo state of the network session.
#include <string>

#include "app/tessel_form.h"

namespace app {

namespace {

// The documentation address (TEST-NET-1) the first access code offers in the host list.
constexpr const char* kAdvancedHostItem = "192.0.2.10";
constexpr int kAdvancedPassEditWidth = 97;
constexpr const char* kNotYetConnectedMessage = "Not connected yet: the line was not sent.";

}  // namespace

void TesselForm::SendButtonClick() { SendTxLine(false); }

void TesselForm::SendTxLine(bool mask_echo) {
  // A copy: the send may run handlers that change the Tx line.
  const std::string text = SendEdit.Text();
  const std::string& medium = MediumComboBox.Text();
  if (medium == "COM port") ComPort.WriteStr(text + "\r\n");
  if (medium == "ETH port") {
    // The socket would refuse it and end the attempt. The line stays for a send once the
    // session is up.
    if (TelnetTerminal1.Connecting()) {
      app_.ShowMessage(kNotYetConnectedMessage);
      return;
    }
    TelnetTerminal1.SendText(text + "\r\n");
    LightLamp(Timer3, ComLed5);
    TelnetTerminal1.SetFocus();
  }
  if (AddTxCheckBox.Checked()) {
    const std::string shown = mask_echo ? std::string(text.size(), '#') : text;
    collector_.AddLocalLine("TX(" + DateLabel2.Caption() + "): " + shown);
  }
  SendEdit.SetText("");
}

void TesselForm::Timer3Timer() { CountDownLamp(Timer3, ComLed5); }

void TesselForm::SendEditChange() {
  const std::string text = SendEdit.Text();
  // An empty code would match the Tx line emptied after every send.
  const bool first = !AdvancedCode1.empty() && text == AdvancedCode1;
  const bool second = !AdvancedCode2.empty() && text == AdvancedCode2;
  if (first) HostNameEdit.AddItem(kAdvancedHostItem);
  if (!first && !second) return;
  Memo1.SetBounds(Memo1.Left(), kAdvancedMemoTop, Memo1.Width(), kAdvancedMemoHeight);
  // The terminal comes into view. With no attempt under way it starts clean, not with the
  // lines of a session the collector itself has already closed.
  if (ConnectButton.Enabled()) {
    TelnetTerminal1.Clear();
    TelnetTerminal1.UpdateScreen();
  }
  SendEdit.SetText("");
  PassEdit.SetWidth(kAdvancedPassEditWidth);
  PassBitBtn.SetVisible(true);
  ConnectButton.SetFocus();
  AddTxCheckBox.SetEnabled(true);
  app_.ShowMessage("Advanced options set.");
}

void TesselForm::LocalEchoCheckBoxClick() {
  TelnetTerminal1.SetLocalEcho(LocalEchoCheckBox.Checked());
  TelnetTerminal1.SetFocus();
}

void TesselForm::TelnetTerminal1LocalEcho(net::TelnetTerminal* /*sender*/) {
  // The local echo follows the remote's echo (not its inverse), as the checkbox shows it.
  if (TelnetTerminal1.TelnetLocalEcho()) {
    EchoLabel.SetCaption("Remote will not echo");
    LocalEchoCheckBox.SetChecked(false);
  } else {
    EchoLabel.SetCaption("Remote will echo");
    LocalEchoCheckBox.SetChecked(true);
  }
}

}  // namespace app
