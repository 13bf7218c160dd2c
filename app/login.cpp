// The login sequence over the network on Timer1: one wait time after the session was
// requested the PBX's prompt must be in the receive buffer, and the login name goes out;
// one wait time later the password. Both go through the Tx line's send path, so they
// leave exactly as a typed line would.
#include <string>

#include "app/tessel_form.h"

namespace app {

void TesselForm::LoginStep() {
  const std::string& prompt = RequirementEdit.Text();
  // Case-sensitive, anywhere in the buffer; an empty prompt never matches.
  if (prompt.empty() || BuforMemo.Text().find(prompt) == std::string::npos) {
    WatchAttemptFailed("no prompt \"" + prompt + "\" from the PBX within the wait time");
    Timer1.SetTag(0);
    Timer1.SetEnabled(false);
    collector_.Report(Collector::Event::Kind::kLoginFailed,
                      "the PBX's prompt \"" + prompt + "\" did not come; the login was not sent");
    DisconnectButton.Click();
    return;
  }
  BuforMemo.SetText("");
  SendEdit.SetText(LoginEdit.Text());
  SendButton.Click();
  BuforMemo.SetText("");
  Timer1.SetTag(2);
}

void TesselForm::PasswordStep() {
  // The sequence ends before the send: a session that closed meanwhile makes the send
  // fail once, not at every tick from now on.
  Timer1.SetEnabled(false);
  Timer1.SetTag(0);
  BuforMemo.SetText("");
  SendEdit.SetText(PassEdit.Text());
  // A PBX that echoes what it is sent must not put the password in clear into the RX
  // window, the journal or the terminal.
  echo_mask_.Arm(PassEdit.Text());
  try {
    SendTxLine(/*mask_echo=*/true);
  } catch (...) {
    // A failed send keeps the Tx line's text; the password must not stay there in view.
    SendEdit.SetText("");
    throw;
  }
  BuforMemo.SetText("");
  login_watch_.Start(TimeSpinEdit.Value(), RequirementEdit.Text());
}

void TesselForm::PassBitBtnClick() {
  PassEdit.SetPasswordChar(PassEdit.PasswordChar() == '#' ? 0 : '#');
}

}  // namespace app
