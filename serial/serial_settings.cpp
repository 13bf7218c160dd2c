/*
 * Carries out the setters and copy operations of the four settings objects. Each setter goes
 * through StoreIfChanged and tells the owning port to re-apply the matching group only when the
 * value really changed: line settings for parity and flow control, ApplyTimeouts for time-outs,
 * ApplyBuffer for queue sizes. Assign copies values but neither the owner pointer nor any
 * notification, so the caller applies once after copying. SetFlowControl is the one write that
 * changes several fields at once, and the FlowControl getter reads those same four fields back as
 * a summary.
 */
#include "serial/serial_settings.h"

namespace serial {

// Copies the four values only; owner_ stays bound to this object's own port, and no apply request
// is made.
void SerialParity::Assign(const SerialParity& other) {
  bits_ = other.bits_;
  check_ = other.check_;
  replace_ = other.replace_;
  replace_char_ = other.replace_char_;
}

// With no owner, as in a free-standing object, a change is only stored.
void SerialParity::Changed() {
  if (owner_) owner_->ApplyLineSettings();
}

// Writing the value already held makes no port call, so repeated writes of the same value cost
// nothing.
void SerialParity::SetBits(ParityBits v) {
  if (StoreIfChanged(bits_, v)) Changed();
}
void SerialParity::SetCheck(bool v) {
  if (StoreIfChanged(check_, v)) Changed();
}
void SerialParity::SetReplace(bool v) {
  if (StoreIfChanged(replace_, v)) Changed();
}
void SerialParity::SetReplaceChar(char v) {
  if (StoreIfChanged(replace_char_, v)) Changed();
}

void SerialFlowControl::Assign(const SerialFlowControl& other) {
  out_cts_flow_ = other.out_cts_flow_;
  out_dsr_flow_ = other.out_dsr_flow_;
  control_dtr_ = other.control_dtr_;
  control_rts_ = other.control_rts_;
  xon_xoff_out_ = other.xon_xoff_out_;
  xon_xoff_in_ = other.xon_xoff_in_;
  dsr_sensitivity_ = other.dsr_sensitivity_;
  tx_continue_on_xoff_ = other.tx_continue_on_xoff_;
  xon_char_ = other.xon_char_;
  xoff_char_ = other.xoff_char_;
}

void SerialFlowControl::Changed() {
  if (owner_) owner_->ApplyLineSettings();
}

void SerialFlowControl::SetOutCTSFlow(bool v) {
  if (StoreIfChanged(out_cts_flow_, v)) Changed();
}
void SerialFlowControl::SetOutDSRFlow(bool v) {
  if (StoreIfChanged(out_dsr_flow_, v)) Changed();
}
void SerialFlowControl::SetControlDTR(DTRFlowControl v) {
  if (StoreIfChanged(control_dtr_, v)) Changed();
}
void SerialFlowControl::SetControlRTS(RTSFlowControl v) {
  if (StoreIfChanged(control_rts_, v)) Changed();
}
void SerialFlowControl::SetXonXoffOut(bool v) {
  if (StoreIfChanged(xon_xoff_out_, v)) Changed();
}
void SerialFlowControl::SetXonXoffIn(bool v) {
  if (StoreIfChanged(xon_xoff_in_, v)) Changed();
}
void SerialFlowControl::SetDSRSensitivity(bool v) {
  if (StoreIfChanged(dsr_sensitivity_, v)) Changed();
}
void SerialFlowControl::SetTxContinueOnXoff(bool v) {
  if (StoreIfChanged(tx_continue_on_xoff_, v)) Changed();
}
void SerialFlowControl::SetXonChar(char v) {
  if (StoreIfChanged(xon_char_, v)) Changed();
}
void SerialFlowControl::SetXoffChar(char v) {
  if (StoreIfChanged(xoff_char_, v)) Changed();
}

// Looks only at RTS control, CTS output flow and the two XON/XOFF flags; DTR, DSR and the
// characters play no part. For example rtsHandshake with CTS flow but XON/XOFF input switched on
// matches none of the three patterns and gives fcCustom.
serial::FlowControl SerialFlowControl::FlowControl() const {
  const bool xon_xoff_none = !xon_xoff_in_ && !xon_xoff_out_;
  const bool xon_xoff_both = xon_xoff_in_ && xon_xoff_out_;
  if (control_rts_ == RTSFlowControl::rtsHandshake && out_cts_flow_ && xon_xoff_none)
    return serial::FlowControl::fcHardware;
  if (control_rts_ == RTSFlowControl::rtsDisable && !out_cts_flow_ && xon_xoff_both)
    return serial::FlowControl::fcSoftware;
  if (control_rts_ == RTSFlowControl::rtsDisable && !out_cts_flow_ && xon_xoff_none)
    return serial::FlowControl::fcNone;
  return serial::FlowControl::fcCustom;
}

void SerialFlowControl::SetFlowControl(serial::FlowControl v) {
  // The fields change directly (not through their setters) so the port sees one update.
  if (v != serial::FlowControl::fcCustom) {
    // Every preset starts from the fcNone pattern, so fcHardware and fcSoftware switch on only
    // their own fields and each preset reads back as itself through FlowControl().
    control_rts_ = RTSFlowControl::rtsDisable;
    out_cts_flow_ = false;
    xon_xoff_in_ = false;
    xon_xoff_out_ = false;
  }
  if (v == serial::FlowControl::fcHardware) {
    control_rts_ = RTSFlowControl::rtsHandshake;
    out_cts_flow_ = true;
  } else if (v == serial::FlowControl::fcSoftware) {
    xon_xoff_in_ = true;
    xon_xoff_out_ = true;
  }
  // Called even when the fields already held these values, and also for fcCustom, which changes no
  // field.
  if (owner_) owner_->ApplyLineSettings();
}

void SerialTimeouts::Assign(const SerialTimeouts& other) {
  read_interval_ = other.read_interval_;
  read_total_multiplier_ = other.read_total_multiplier_;
  read_total_constant_ = other.read_total_constant_;
  write_total_multiplier_ = other.write_total_multiplier_;
  write_total_constant_ = other.write_total_constant_;
}

// Shared by the five setters; any changed time-out re-applies the whole time-out group.
void SerialTimeouts::Store(std::int32_t& field, std::int32_t v) {
  if (StoreIfChanged(field, v) && owner_) owner_->ApplyTimeouts();
}

void SerialTimeouts::SetReadInterval(std::int32_t v) { Store(read_interval_, v); }
void SerialTimeouts::SetReadTotalMultiplier(std::int32_t v) { Store(read_total_multiplier_, v); }
void SerialTimeouts::SetReadTotalConstant(std::int32_t v) { Store(read_total_constant_, v); }
void SerialTimeouts::SetWriteTotalMultiplier(std::int32_t v) { Store(write_total_multiplier_, v); }
void SerialTimeouts::SetWriteTotalConstant(std::int32_t v) { Store(write_total_constant_, v); }

void SerialBuffer::Assign(const SerialBuffer& other) {
  input_size_ = other.input_size_;
  output_size_ = other.output_size_;
}

void SerialBuffer::Store(std::int32_t& field, std::int32_t v) {
  // Rounding happens before the comparison: 1025 becomes 1024, so writing 1025 while 1024 is
  // stored makes no apply request; 1 becomes 0, while zero and negative values pass unchanged.
  if (v > 0 && v % 2 != 0) --v;
  if (StoreIfChanged(field, v) && owner_) owner_->ApplyBuffer();
}

void SerialBuffer::SetInputSize(std::int32_t v) { Store(input_size_, v); }
void SerialBuffer::SetOutputSize(std::int32_t v) { Store(output_size_, v); }

}  // namespace serial
