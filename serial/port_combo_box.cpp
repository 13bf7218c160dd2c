/*
 * Turns a serial-port setting into a list of texts and back. PortPropertyTexts fills the box,
 * PortSelect holds the value parsed from the shown entry and writes it to the bound port on Apply,
 * and PortComboBox keeps the two in step. An observer feeds each text or item change that leaves
 * an entry selected into TakeText, so the pending value follows the selection whoever moved it.
 * User picks go through UserSelect, which may apply at once. Port selectors list the devices again
 * on each drop-down and keep a selected name listed even while its device is absent.
 */
#include "serial/port_combo_box.h"

#include <algorithm>
#include <cctype>

#include "serial/port_list.h"

namespace serial {

namespace {

// Whole-string comparison: unequal sizes fail before any character is compared, so "ttyS1" never
// matches "ttyS10".
bool EqualIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Casts each ordinal from 0 to count-1 to E and converts it, so a list index equals the enum
// ordinal; count 3 yields the texts of ordinals 0, 1 and 2.
template <typename E, typename ToStr>
std::vector<std::string> TextsOf(int count, ToStr to_str) {
  std::vector<std::string> texts;
  for (int i = 0; i < count; ++i) texts.push_back(to_str(static_cast<E>(i)));
  return texts;
}

}  // namespace

std::vector<std::string> PortPropertyTexts(PortProperty property) {
  switch (property) {
    case PortProperty::cpNone:
      return {};
    case PortProperty::cpPort: {
      std::vector<std::string> ports;
      // Listed afresh on each call, so the result follows the devices present now; the listing may
      // throw SerialPortError.
      ListSerialPorts(ports);
      return ports;
    }
    case PortProperty::cpBaudRate:
      // Each count must match the number of enumerators of its type, since TextsOf casts every
      // ordinal below it.
      return TextsOf<serial::BaudRate>(16, BaudRateToStr);
    case PortProperty::cpDataBits:
      return TextsOf<serial::DataBits>(4, DataBitsToStr);
    case PortProperty::cpStopBits:
      return TextsOf<serial::StopBits>(3, StopBitsToStr);
    case PortProperty::cpParity:
      return TextsOf<ParityBits>(5, ParityToStr);
    case PortProperty::cpFlowControl:
      return TextsOf<serial::FlowControl>(4, FlowControlToStr);
  }
  return {};
}

// --- PortSelect ---------------------------------------------------------------------------

void PortSelect::TakeText(const std::string& text) {
  // Parses only into the field of the current property; the other pending fields keep their last
  // values.
  switch (property_) {
    case PortProperty::cpNone:
      break;
    case PortProperty::cpPort:
      port_name_ = text;
      break;
    case PortProperty::cpBaudRate:
      baud_rate_ = StrToBaudRate(text);
      break;
    case PortProperty::cpDataBits:
      data_bits_ = StrToDataBits(text);
      break;
    case PortProperty::cpStopBits:
      stop_bits_ = StrToStopBits(text);
      break;
    case PortProperty::cpParity:
      parity_ = StrToParity(text);
      break;
    case PortProperty::cpFlowControl:
      flow_control_ = StrToFlowControl(text);
      break;
  }
}

void PortSelect::Apply() {
  // Without a bound port nothing is written, and the pending fields stay as they are.
  if (!port_) return;
  switch (property_) {
    case PortProperty::cpNone:
      break;
    case PortProperty::cpPort:
      port_->SetPort(port_name_);
      break;
    case PortProperty::cpBaudRate:
      port_->SetBaudRate(baud_rate_);
      break;
    case PortProperty::cpDataBits:
      port_->SetDataBits(data_bits_);
      break;
    case PortProperty::cpStopBits:
      port_->SetStopBits(stop_bits_);
      break;
    case PortProperty::cpParity:
      port_->Parity().SetBits(parity_);
      break;
    case PortProperty::cpFlowControl:
      port_->FlowControl().SetFlowControl(flow_control_);
      break;
  }
}

std::string PortSelect::PortValueText() const {
  if (!port_) return {};
  switch (property_) {
    case PortProperty::cpNone:
      return {};
    case PortProperty::cpPort:
      return port_->Port();
    case PortProperty::cpBaudRate:
      return BaudRateToStr(port_->BaudRate());
    case PortProperty::cpDataBits:
      return DataBitsToStr(port_->DataBits());
    case PortProperty::cpStopBits:
      return StopBitsToStr(port_->StopBits());
    case PortProperty::cpParity:
      return ParityToStr(port_->Parity().Bits());
    case PortProperty::cpFlowControl:
      return FlowControlToStr(port_->FlowControl().FlowControl());
  }
  return {};
}

// --- PortComboBox ---------------------------------------------------------------------------

PortComboBox::PortComboBox(std::string name)
    : ui::ComboBox(std::move(name), ui::ComboBox::Style::kDropDownList) {
  // Whatever moves the selection (a pick, the port's value, a text set by code), the
  // pending value is the entry shown: that is what the setup dialog's OK writes.
  observer_ = AddObserver([this](ui::Control&, ui::Aspect aspect) {
    // An unselected list (index -1) leaves the pending value alone, so a refill that selects
    // nothing never parses an empty text.
    if ((aspect == ui::Aspect::kText || aspect == ui::Aspect::kItems) && ItemIndex() >= 0)
      select_.TakeText(Text());
  });
}

// Removes the observer whose lambda captures this, so it cannot run on a destroyed box.
PortComboBox::~PortComboBox() { RemoveObserver(observer_); }

void PortComboBox::SetComPort(SerialPort* port) {
  // The same port, including null twice, returns before anything is reselected; a null port only
  // unbinds and keeps the shown entry.
  if (port == select_.ComPort()) return;
  select_.SetComPort(port);
  if (port) ShowPortValue();
}

void PortComboBox::SetComProperty(PortProperty property) {
  select_.SetComProperty(property);
  SetItems(PortPropertyTexts(property));
  // An empty list (cpNone, or no serial devices) leaves nothing selected.
  if (Items().empty()) return;
  if (select_.ComPort()) {
    ShowPortValue();
  } else {
    SetItemIndex(0);
  }
}

int PortComboBox::FindIgnoringCase(const std::string& text) const {
  const auto& items = Items();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (EqualIgnoringCase(items[i], text)) return static_cast<int>(i);
  }
  return -1;
}

void PortComboBox::SetText(const std::string& text) {
  int index = FindIgnoringCase(text);
  if (index >= 0) SetItemIndex(index);
}

void PortComboBox::UserSelect(int index) {
  // Out-of-range indices are ignored before any callback runs.
  if (index < 0 || index >= static_cast<int>(Items().size())) return;
  SetItemIndex(index);
  // OnClick sees the new selection before the port is written, and OnChange sees it after.
  if (OnClick) OnClick();
  if (select_.AutoApply()) select_.Apply();
  if (OnChange) OnChange();
}

void PortComboBox::SelectPortName(const std::string& name) {
  if (name.empty() || select_.ComProperty() != PortProperty::cpPort) return;
  // An unlisted name is appended so the drop-down list can show it; SetText then selects it by
  // case-insensitive match.
  if (FindIgnoringCase(name) < 0) AddItem(name);
  SetText(name);
}

void PortComboBox::RefreshPorts() {
  if (select_.ComProperty() != PortProperty::cpPort) return;
  // Captured before SetItems replaces the list; an unselected box gives an empty name, which
  // SelectPortName ignores.
  const std::string selected = ItemIndex() >= 0 ? Text() : std::string();
  std::vector<std::string> ports = PortPropertyTexts(PortProperty::cpPort);
  SetItems(std::move(ports));
  SelectPortName(selected);
}

void PortComboBox::UserDropDown() {
  RefreshPorts();
  ui::ComboBox::UserDropDown();
}

// An unlisted value gives -1 from FindIgnoringCase, which names no entry.
void PortComboBox::ShowPortValue() { SetItemIndex(FindIgnoringCase(select_.PortValueText())); }

void PortComboBox::PortDestroyed() {
  select_.SetComPort(nullptr);
  // Selecting the first entry moves the pending value to that entry's text instead of the
  // forgotten port's value.
  if (!Items().empty()) SetItemIndex(0);
}

}  // namespace serial
