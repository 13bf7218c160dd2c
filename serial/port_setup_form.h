// PortSetupForm: the modal dialog that edits a port's six main settings in one go.
//
// Six selectors (port, baud rate, data bits, stop bits, parity, flow control) are bound to
// the port with AutoApply off, so picking in them changes nothing yet. OK writes the six
// pending values in that order inside one BeginUpdate/EndUpdate, so an open port gets one
// update of queue sizes, control block and time-outs (a changed port name reopens it at
// once); Cancel writes nothing.
#pragma once

#include "serial/port_combo_box.h"
#include "serial/serial_port.h"
#include "ui/application.h"
#include "ui/controls.h"

namespace serial {

class PortSetupForm : public ui::Form {
 public:
  PortSetupForm();

  // Binds every selector to `port` (nullptr unbinds), each showing the port's value.
  void Bind(SerialPort* port);
  // Writes the six pending values to the bound port as one update.
  void ApplyToPort();

  ui::Panel GroupBox1{"GroupBox1"};
  ui::Label Label1{"Label1"}, Label2{"Label2"}, Label3{"Label3"}, Label4{"Label4"},
      Label5{"Label5"}, Label6{"Label6"};
  PortComboBox Combo1{"Combo1"}, Combo2{"Combo2"}, Combo3{"Combo3"}, Combo4{"Combo4"},
      Combo5{"Combo5"}, Combo6{"Combo6"};
  ui::Button OKButton{"OKButton"};
  ui::Button CancelButton{"CancelButton"};

 private:
  SerialPort* port_ = nullptr;
};

// Runs the setup dialog for `port`, centred on the work area. True when confirmed.
bool ShowSetupDialog(SerialPort& port, ui::Application& app);

}  // namespace serial
