#include "serial/serial_settings.h"

namespace serial {

void SerialParity::Assign(const SerialParity& other) {
  bits_ = other.bits_;
  check_ = other.check_;
  replace_ = other.replace_;
  replace_char_ = other.replace_char_;
}

void SerialParity::Changed() {
  if (owner_) owner_->ApplyLineSettings();
}

void SerialParity::SetBits(ParityBits v) {
  if (v == bits_) return;
  bits_ = v;
  Changed();
}
void SerialParity::SetCheck(bool v) {
  if (v == check_) return;
  check_ = v;
  Changed();
}
void SerialParity::SetReplace(bool v) {
  if (v == replace_) return;
  replace_ = v;
  Changed();
}
void SerialParity::SetReplaceChar(char v) {
  if (v == replace_char_) return;
  replace_char_ = v;
  Changed();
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

template <typename T>
void SerialFlowControl::Store(T& field, T v) {
  if (field == v) return;
  field = v;
  if (owner_) owner_->ApplyLineSettings();
}

void SerialFlowControl::SetOutCTSFlow(bool v) { Store(out_cts_flow_, v); }
void SerialFlowControl::SetOutDSRFlow(bool v) { Store(out_dsr_flow_, v); }
void SerialFlowControl::SetControlDTR(DTRFlowControl v) { Store(control_dtr_, v); }
void SerialFlowControl::SetControlRTS(RTSFlowControl v) { Store(control_rts_, v); }
void SerialFlowControl::SetXonXoffOut(bool v) { Store(xon_xoff_out_, v); }
void SerialFlowControl::SetXonXoffIn(bool v) { Store(xon_xoff_in_, v); }
void SerialFlowControl::SetDSRSensitivity(bool v) { Store(dsr_sensitivity_, v); }
void SerialFlowControl::SetTxContinueOnXoff(bool v) { Store(tx_continue_on_xoff_, v); }
void SerialFlowControl::SetXonChar(char v) { Store(xon_char_, v); }
void SerialFlowControl::SetXoffChar(char v) { Store(xoff_char_, v); }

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
  if (owner_) owner_->ApplyLineSettings();
}

void SerialTimeouts::Assign(const SerialTimeouts& other) {
  read_interval_ = other.read_interval_;
  read_total_multiplier_ = other.read_total_multiplier_;
  read_total_constant_ = other.read_total_constant_;
  write_total_multiplier_ = other.write_total_multiplier_;
  write_total_constant_ = other.write_total_constant_;
}

void SerialTimeouts::Store(std::int32_t& field, std::int32_t v) {
  if (field == v) return;
  field = v;
  if (owner_) owner_->ApplyTimeouts();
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
  if (v > 0 && v % 2 != 0) --v;
  if (field == v) return;
  field = v;
  if (owner_) owner_->ApplyBuffer();
}

void SerialBuffer::SetInputSize(std::int32_t v) { Store(input_size_, v); }
void SerialBuffer::SetOutputSize(std::int32_t v) { Store(output_size_, v); }

}  // namespace serial
