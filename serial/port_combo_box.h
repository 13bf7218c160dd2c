// PortComboBox: a drop-down list bound to one setting of a serial port.
//
// Setting ComProperty fills the list with the legal texts of that setting (for cpPort, the
// machine's serial devices) and selects the entry showing the bound port's current value.
// The selector keeps a pending value (PortSelect): the text of the entry it shows, taken
// whenever the selection changes, converted to the setting's value. Nothing reaches the
// port except through ApplyPending: a user's pick with AutoApply on, or the setup dialog's
// OK. Setting Text or the item index by code never writes to the port; an owner that wants
// the port changed writes the setting itself.
//
// A port selector lists the ports found when it is filled and again whenever the user
// opens it. The port it has selected stays listed while its device is absent: a drop-down
// list cannot show a name it does not list, and that name is the collector's setting.
//
// The selector does not own its port. Nothing tells it when the port goes away, so an
// owner destroys (or unbinds) its selectors before their port.
#pragma once

#include <string>

#include "serial/serial_port.h"
#include "serial/serial_types.h"
#include "ui/controls.h"

namespace serial {

enum class PortProperty {
  cpNone,
  cpPort,
  cpBaudRate,
  cpDataBits,
  cpStopBits,
  cpParity,
  cpFlowControl
};

// The legal texts of a setting, in ordinal order (cpPort: the serial devices listed now;
// cpNone: none). Listing the devices may raise code 23.
std::vector<std::string> PortPropertyTexts(PortProperty property);

// The pending value of a selector and where it goes.
class PortSelect {
 public:
  PortProperty ComProperty() const { return property_; }
  void SetComProperty(PortProperty p) { property_ = p; }
  SerialPort* ComPort() const { return port_; }
  void SetComPort(SerialPort* port) { port_ = port; }
  bool AutoApply() const { return auto_apply_; }
  void SetAutoApply(bool v) { auto_apply_ = v; }

  // Takes a listed text into the pending value of the current property.
  void TakeText(const std::string& text);
  // Writes the pending value to the port's setting (nothing for cpNone or without a port).
  void Apply();
  // The text of the port's current value of the property ("" for cpNone or no port).
  std::string PortValueText() const;

  const std::string& PortName() const { return port_name_; }
  serial::BaudRate BaudRate() const { return baud_rate_; }
  serial::DataBits DataBits() const { return data_bits_; }
  serial::StopBits StopBits() const { return stop_bits_; }
  ParityBits Parity() const { return parity_; }
  serial::FlowControl FlowControl() const { return flow_control_; }

 private:
  PortProperty property_ = PortProperty::cpNone;
  SerialPort* port_ = nullptr;
  bool auto_apply_ = false;
  std::string port_name_;
  serial::BaudRate baud_rate_ = serial::BaudRate::br9600;
  serial::DataBits data_bits_ = serial::DataBits::dbEight;
  serial::StopBits stop_bits_ = serial::StopBits::sbOneStopBit;
  ParityBits parity_ = ParityBits::prNone;
  serial::FlowControl flow_control_ = serial::FlowControl::fcNone;
};

class PortComboBox : public ui::ComboBox {
 public:
  explicit PortComboBox(std::string name);
  ~PortComboBox() override;

  SerialPort* ComPort() const { return select_.ComPort(); }
  // A different, non-null port: the entry showing its current value is selected.
  void SetComPort(SerialPort* port);
  PortProperty ComProperty() const { return select_.ComProperty(); }
  // Refills the list (may raise code 23 for cpPort), then selects the port's value, or
  // the first entry without a port.
  void SetComProperty(PortProperty property);
  bool AutoApply() const { return select_.AutoApply(); }
  void SetAutoApply(bool v) { select_.SetAutoApply(v); }

  // Selects the entry matching `text` as a whole, ignoring letter case; an unlisted text
  // leaves the selection as it was. Never writes to the port.
  void SetText(const std::string& text);
  // The user's pick: OnClick, the pending value to the port when AutoApply is on, then
  // OnChange.
  void UserSelect(int index) override;

  // For a port selector: selects the port `name`, listing it first when the machine lacks
  // it now (an adapter not plugged in yet), so the name is shown, kept and saved as it is.
  // An empty name changes nothing.
  void SelectPortName(const std::string& name);
  // For a port selector: lists the machine's ports again; the selected name stays
  // selected, and listed, even when its device is absent. May raise code 23.
  void RefreshPorts();
  // The user opens the list: a port selector lists the ports present now.
  void UserDropDown() override;

  // Selects the entry showing the port's current value (none when nothing matches).
  void ShowPortValue();
  // Writes the pending value to the bound port; a selector showing nothing writes nothing
  // (a port name missing from the list must not become an empty one).
  void ApplyPending() {
    if (ItemIndex() >= 0) select_.Apply();
  }
  // The bound port is going away: forget it and select the first entry.
  void PortDestroyed();

  const PortSelect& Select() const { return select_; }

 private:
  int FindIgnoringCase(const std::string& text) const;

  PortSelect select_;
  int observer_ = 0;
};

}  // namespace serial
