// The four settings objects of a serial port: parity handling, flow control, time-outs
// and driver queue sizes.
//
// Each holds a back-reference to its port (null when free-standing). A setter stores a
// value only when it differs and then asks the port to re-apply its group (control block,
// time-outs or queue sizes); the port ignores the request while it is closed or inside
// BeginUpdate/EndUpdate. Assign copies every field without applying: the port applies
// once after copying a whole object.
#pragma once

#include <cstdint>

#include "serial/serial_types.h"

namespace serial {

// Stores `v` in `field` when it differs; true when it did.
template <typename T>
bool StoreIfChanged(T& field, const T& v) {
  if (field == v) return false;
  field = v;
  return true;
}

// What a settings object asks of its port.
class SettingsOwner {
 public:
  virtual void ApplyLineSettings() = 0;
  virtual void ApplyTimeouts() = 0;
  virtual void ApplyBuffer() = 0;

 protected:
  ~SettingsOwner() = default;
};

class SerialParity {
 public:
  explicit SerialParity(SettingsOwner* owner = nullptr) : owner_(owner) {}
  SerialParity(const SerialParity&) = delete;
  SerialParity& operator=(const SerialParity&) = delete;
  void Assign(const SerialParity& other);

  ParityBits Bits() const { return bits_; }
  void SetBits(ParityBits v);
  bool Check() const { return check_; }
  void SetCheck(bool v);
  bool Replace() const { return replace_; }
  void SetReplace(bool v);
  char ReplaceChar() const { return replace_char_; }
  void SetReplaceChar(char v);

 private:
  void Changed();
  SettingsOwner* owner_;
  ParityBits bits_ = ParityBits::prNone;
  bool check_ = false;
  bool replace_ = false;
  char replace_char_ = 0;
};

class SerialFlowControl {
 public:
  explicit SerialFlowControl(SettingsOwner* owner = nullptr) : owner_(owner) {}
  SerialFlowControl(const SerialFlowControl&) = delete;
  SerialFlowControl& operator=(const SerialFlowControl&) = delete;
  void Assign(const SerialFlowControl& other);

  bool OutCTSFlow() const { return out_cts_flow_; }
  void SetOutCTSFlow(bool v);
  bool OutDSRFlow() const { return out_dsr_flow_; }
  void SetOutDSRFlow(bool v);
  DTRFlowControl ControlDTR() const { return control_dtr_; }
  void SetControlDTR(DTRFlowControl v);
  RTSFlowControl ControlRTS() const { return control_rts_; }
  void SetControlRTS(RTSFlowControl v);
  bool XonXoffOut() const { return xon_xoff_out_; }
  void SetXonXoffOut(bool v);
  bool XonXoffIn() const { return xon_xoff_in_; }
  void SetXonXoffIn(bool v);
  bool DSRSensitivity() const { return dsr_sensitivity_; }
  void SetDSRSensitivity(bool v);
  bool TxContinueOnXoff() const { return tx_continue_on_xoff_; }
  void SetTxContinueOnXoff(bool v);
  char XonChar() const { return xon_char_; }
  void SetXonChar(char v);
  char XoffChar() const { return xoff_char_; }
  void SetXoffChar(char v);

  // The summary of ControlRTS, OutCTSFlow, XonXoffIn and XonXoffOut. Writing any value
  // but fcCustom rewrites those four; every write ends in one control-block update.
  serial::FlowControl FlowControl() const;
  void SetFlowControl(serial::FlowControl v);

 private:
  void Changed();
  SettingsOwner* owner_;
  bool out_cts_flow_ = false;
  bool out_dsr_flow_ = false;
  DTRFlowControl control_dtr_ = DTRFlowControl::dtrDisable;
  RTSFlowControl control_rts_ = RTSFlowControl::rtsDisable;
  bool xon_xoff_out_ = false;
  bool xon_xoff_in_ = false;
  bool dsr_sensitivity_ = false;
  bool tx_continue_on_xoff_ = false;
  char xon_char_ = 17;
  char xoff_char_ = 19;
};

class SerialTimeouts {
 public:
  explicit SerialTimeouts(SettingsOwner* owner = nullptr) : owner_(owner) {}
  SerialTimeouts(const SerialTimeouts&) = delete;
  SerialTimeouts& operator=(const SerialTimeouts&) = delete;
  void Assign(const SerialTimeouts& other);

  std::int32_t ReadInterval() const { return read_interval_; }
  void SetReadInterval(std::int32_t v);
  std::int32_t ReadTotalMultiplier() const { return read_total_multiplier_; }
  void SetReadTotalMultiplier(std::int32_t v);
  std::int32_t ReadTotalConstant() const { return read_total_constant_; }
  void SetReadTotalConstant(std::int32_t v);
  std::int32_t WriteTotalMultiplier() const { return write_total_multiplier_; }
  void SetWriteTotalMultiplier(std::int32_t v);
  std::int32_t WriteTotalConstant() const { return write_total_constant_; }
  void SetWriteTotalConstant(std::int32_t v);

 private:
  void Store(std::int32_t& field, std::int32_t v);
  SettingsOwner* owner_;
  std::int32_t read_interval_ = -1;
  std::int32_t read_total_multiplier_ = 0;
  std::int32_t read_total_constant_ = 0;
  std::int32_t write_total_multiplier_ = 100;
  std::int32_t write_total_constant_ = 1000;
};

class SerialBuffer {
 public:
  explicit SerialBuffer(SettingsOwner* owner = nullptr) : owner_(owner) {}
  SerialBuffer(const SerialBuffer&) = delete;
  SerialBuffer& operator=(const SerialBuffer&) = delete;
  void Assign(const SerialBuffer& other);

  // A positive odd size is stored one less.
  std::int32_t InputSize() const { return input_size_; }
  void SetInputSize(std::int32_t v);
  std::int32_t OutputSize() const { return output_size_; }
  void SetOutputSize(std::int32_t v);

 private:
  void Store(std::int32_t& field, std::int32_t v);
  SettingsOwner* owner_;
  std::int32_t input_size_ = 1024;
  std::int32_t output_size_ = 1024;
};

}  // namespace serial
