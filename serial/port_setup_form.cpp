/*
 * Builds the port setup dialog and runs it modally over a SerialPort. The constructor lays out six
 * label and selector rows in a group box, with each selector tied to one port property and
 * auto-apply off. Bind hands the port to every selector and shows its current value. ApplyToPort
 * pushes the six pending values inside one BeginUpdate/EndUpdate. ShowSetupDialog centres the
 * form, binds it, applies only on OK, and unbinds before the form is destroyed.
 */
#include "serial/port_setup_form.h"

#include <exception>
#include <initializer_list>

namespace serial {

namespace {

constexpr int kClientWidth = 231;
constexpr int kClientHeight = 216;

}  // namespace

PortSetupForm::PortSetupForm() : ui::Form("PortSetupForm") {
  SetCaption("Setup");
  SetBorder(Border::kDialog);
  SetBounds(0, 0, kClientWidth, kClientHeight);

  GroupBox1.SetBounds(8, 6, 215, 168);
  GroupBox1.SetCaption(" Settings ");
  Add(GroupBox1);
  struct Row {
    ui::Label& label;
    const char* caption;
    PortComboBox& combo;
    PortProperty property;
  };
  const Row rows[] = {
      {Label1, "Port", Combo1, PortProperty::cpPort},
      {Label2, "Baud rate", Combo2, PortProperty::cpBaudRate},
      {Label3, "Data bits", Combo3, PortProperty::cpDataBits},
      {Label4, "Stop bits", Combo4, PortProperty::cpStopBits},
      {Label5, "Parity", Combo5, PortProperty::cpParity},
      {Label6, "Flow control", Combo6, PortProperty::cpFlowControl},
  };
  // Rows sit 24 pixels apart from 20 down, so the sixth starts at 140 and its selector ends at
  // 161, inside the group box's height of 168.
  int top = 20;
  // Added row by row: the tab order runs label, selector, down the rows.
  for (const Row& r : rows) {
    r.label.SetBounds(12, top + 4, 64, 16);
    r.label.SetCaption(r.caption);
    GroupBox1.Add(r.label);
    r.combo.SetBounds(80, top, 129, 21);
    r.combo.SetAutoApply(false);
    r.combo.SetComProperty(r.property);
    GroupBox1.Add(r.combo);
    top += 24;
  }

  OKButton.SetBounds(68, 182, 75, 25);
  OKButton.SetCaption("OK");
  OKButton.OnClick = [this] { SetModalResult(mrOk); };
  Add(OKButton);
  CancelButton.SetBounds(148, 182, 75, 25);
  CancelButton.SetCaption("Cancel");
  CancelButton.OnClick = [this] { SetModalResult(mrCancel); };
  Add(CancelButton);
}

void PortSetupForm::Bind(SerialPort* port) {
  port_ = port;
  for (PortComboBox* c : {&Combo1, &Combo2, &Combo3, &Combo4, &Combo5, &Combo6}) {
    c->SetComPort(port);
    if (port) c->ShowPortValue();
  }
}

void PortSetupForm::ApplyToPort() {
  if (!port_) return;
  port_->BeginUpdate();
  try {
    for (PortComboBox* c : {&Combo1, &Combo2, &Combo3, &Combo4, &Combo5, &Combo6})
      c->ApplyPending();
  } catch (...) {
    // The first failure is the one reported; the port must not stay inside the update.
    try {
      port_->EndUpdate();
    } catch (...) {
    }
    throw;
  }
  port_->EndUpdate();
}

bool ShowSetupDialog(SerialPort& port, ui::Application& app) {
  PortSetupForm form;
  const ui::Rect wa = app.GetPlatform().WorkArea();
  // Centres within the work area. For example, a 1920-wide area at left 0 and a form 231 wide give
  // x = (1920 - 231) / 2 = 844.
  form.SetBounds(wa.left + (wa.Width() - form.Width()) / 2,
                 wa.top + (wa.Height() - form.Height()) / 2, form.Width(), form.Height());
  form.Bind(&port);
  const bool ok = app.ShowModal(form) == ui::Form::mrOk;
  if (ok) form.ApplyToPort();
  // The selectors must let go of the port before the form goes.
  form.Bind(nullptr);
  return ok;
}

}  // namespace serial
