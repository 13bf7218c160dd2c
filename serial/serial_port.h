// SerialPort: one serial device with its line settings, its event thread and blocking I/O.
//
// Settings live in the port whether or not the device is open. Changing one on an open
// port re-applies its group at once (one control-block, time-out or queue-size update);
// on a closed port it waits for the next Open; between BeginUpdate and EndUpdate nothing
// is applied until EndUpdate applies all three groups once. The control block is built
// field for field (BuildDcb) and only then mapped onto the device.
//
// While open with a non-empty event set, one event thread waits on the device and hands
// each reported event set to the owner as handler calls: on the GUI thread through
// Application::Synchronize (smThreadSync, waiting for the handlers), as one posted call
// per event (smWindowSync, only while the port is still open), or on the thread itself
// (smNone). An error raised while a set is handled closes the port at once (its device
// can no longer be trusted to deliver) and is then reported through OnEventError. Close
// from the GUI thread keeps serving a dispatch already handed over, so it never
// deadlocks; Close from inside a handler of this port's own dispatch closes the device at
// once and joins the thread once that dispatch has returned. A device that hangs up (or
// whose wait fails) makes the thread post a close of the port to the GUI loop, which ends
// closed with its usual notifications and then reports a read error (code 3) through
// OnEventError, as a read that failed in a handler would.
//
// Read and Write run on the caller's thread, bounded by the time-outs; links (the
// indicators) follow connection state, modem lines and data activity.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "serial/device.h"
#include "serial/line_settings.h"
#include "serial/serial_settings.h"
#include "serial/serial_types.h"

namespace ui {
class Application;
}

namespace serial {

enum class ThreadPriority {
  tpIdle,
  tpLowest,
  tpLower,
  tpNormal,
  tpHigher,
  tpHighest,
  tpTimeCritical
};

// Handlers of an indicator that follows a port; created and owned by whoever attaches it.
struct SerialLink {
  std::function<void(bool)> OnConnection;
  std::function<void(const char*, int)> OnReceivedBlock;
  std::function<void(const char*, int)> OnSentBlock;
  std::function<void()> OnOutputEmpty;
  std::function<void()> OnFlagChar;
  std::function<void(bool)> OnCtsSignal;
  std::function<void(bool)> OnDsrSignal;
  std::function<void(bool)> OnRlsdSignal;
  std::function<void()> OnRingSignal;
  std::function<void(bool)> OnTransmitActivity;
  std::function<void(bool)> OnReceiveActivity;
};

class SerialPort : public SettingsOwner {
 public:
  // Without a device, the port drives a Linux tty.
  explicit SerialPort(std::unique_ptr<Device> device = nullptr);
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // --- Settings ---
  const std::string& Port() const { return port_; }
  // A different name on an open port closes it and opens the new device at once.
  void SetPort(const std::string& name);
  serial::BaudRate BaudRate() const { return baud_rate_; }
  void SetBaudRate(serial::BaudRate v);
  std::int32_t CustomBaudRate() const { return custom_baud_rate_; }
  void SetCustomBaudRate(std::int32_t v);
  serial::StopBits StopBits() const { return stop_bits_; }
  void SetStopBits(serial::StopBits v);
  serial::DataBits DataBits() const { return data_bits_; }
  void SetDataBits(serial::DataBits v);
  bool DiscardNull() const { return discard_null_; }
  void SetDiscardNull(bool v);
  char EventChar() const { return event_char_; }
  void SetEventChar(char v);
  // Read when the event thread starts: a change takes effect at the next Open.
  SerialEvents Events() const { return events_; }
  void SetEvents(SerialEvents v) { events_ = v; }
  serial::SyncMethod SyncMethod() const { return sync_method_; }
  // Refused with code 14 while open.
  void SetSyncMethod(serial::SyncMethod v);
  bool NotifyRxChar() const { return notify_rx_char_; }
  void SetNotifyRxChar(bool v) { notify_rx_char_ = v; }
  serial::ThreadPriority ThreadPriority() const { return thread_priority_; }
  // Below normal lowers the event thread's scheduling priority; above normal needs
  // privileges the program does not ask for and is kept at normal.
  void SetThreadPriority(serial::ThreadPriority v) { thread_priority_ = v; }

  SerialBuffer& Buffer() { return buffer_; }
  SerialParity& Parity() { return parity_; }
  SerialTimeouts& Timeouts() { return timeouts_; }
  SerialFlowControl& FlowControl() { return flow_control_; }
  // Assigning a whole object copies its fields, then applies its group once.
  void SetBuffer(const SerialBuffer& v);
  void SetParity(const SerialParity& v);
  void SetTimeouts(const SerialTimeouts& v);
  void SetFlowControl(const SerialFlowControl& v);

  void BeginUpdate() { ++update_count_; }
  void EndUpdate();

  // Apply steps (nothing while closed or inside BeginUpdate/EndUpdate).
  void ApplyLineSettings() override;
  void ApplyTimeouts() override;
  void ApplyBuffer() override;
  void ApplyAllSettings();
  // The records the apply steps hand on; RangeError when a value does not fit.
  Dcb BuildDcb() const;
  CommTimeouts BuildTimeouts() const;

  // --- Lifecycle and I/O ---
  bool Connected() const { return connected_; }
  void SetConnected(bool v);
  void Open();
  void Close();
  bool ThreadRunning() const { return session_ != nullptr; }

  int Read(char* buf, int count);
  int ReadStr(std::string& text, int count);
  int Write(const char* buf, int count);
  int WriteStr(const std::string& text);
  int InputCount();
  SerialSignalSet ReadSignals();
  SerialErrors ReadLineErrors();
  void AbortPending();

  void AttachLink(SerialLink* link);
  void DetachLink(SerialLink* link);
  bool HasBlockLink() const { return has_block_link_; }

  Device& GetDevice() { return *device_; }

  // --- Events ---
  std::function<void()> OnAfterOpen;
  std::function<void()> OnAfterClose;
  std::function<void()> OnBeforeOpen;
  std::function<void()> OnBeforeClose;
  std::function<void(int count)> OnRxChar;
  std::function<void(const char* buffer, int count)> OnRxBuf;
  std::function<void()> OnTxEmpty;
  std::function<void()> OnBreak;
  std::function<void()> OnRing;
  std::function<void(bool on)> OnCTSChange;
  std::function<void(bool on)> OnDSRChange;
  std::function<void(bool on)> OnRLSDChange;
  std::function<void()> OnRxFlag;
  std::function<void(SerialErrors errors)> OnError;
  std::function<void()> OnRx80Full;
  // An error raised while an event set was handled (a read that fails because the adapter
  // was pulled), or the device hanging up: the port has been closed already, with its
  // usual notifications, when this runs on the GUI thread. Without a handler the
  // application's error report shows the error.
  std::function<void(std::exception_ptr error)> OnEventError;

 private:
  struct Session;

  bool CanApply() const { return connected_ && update_count_ == 0; }
  void StartThread();
  // Stops the event thread; joins it now, or once the dispatch it waits in has returned.
  void StopThread(const std::shared_ptr<Session>& s);
  static void JoinSession(const std::shared_ptr<Session>& s);
  void JoinRetired();
  void ThreadMain(const std::shared_ptr<Session>& s);
  void Dispatch(const std::shared_ptr<Session>& s, SerialEvents events);
  // GUI thread: the handling of an event set of session `s` failed.
  void EventsFailed(const std::shared_ptr<Session>& s, std::exception_ptr error);
  // The per-event handling of one set, in its fixed order.
  void HandleEvents(SerialEvents events);
  void HandleRxChar();
  void SignalChanged(SerialSignal line, std::function<void(bool)> SerialLink::*link_handler,
                     const std::function<void(bool)>& handler);
  template <typename F>
  void ForLinks(F f);

  std::unique_ptr<Device> device_;

  std::string port_ = "COM1";
  serial::BaudRate baud_rate_ = serial::BaudRate::br9600;
  std::int32_t custom_baud_rate_ = 9600;
  serial::StopBits stop_bits_ = serial::StopBits::sbOneStopBit;
  serial::DataBits data_bits_ = serial::DataBits::dbEight;
  bool discard_null_ = false;
  char event_char_ = 0;
  SerialEvents events_ = kAllEvents;
  SerialBuffer buffer_{this};
  SerialParity parity_{this};
  SerialTimeouts timeouts_{this};
  SerialFlowControl flow_control_{this};
  serial::SyncMethod sync_method_ = serial::SyncMethod::smThreadSync;
  bool notify_rx_char_ = true;
  serial::ThreadPriority thread_priority_ = serial::ThreadPriority::tpNormal;

  bool connected_ = false;
  bool closing_ = false;
  std::uint64_t open_generation_ = 0;  // counts successful device opens
  int update_count_ = 0;
  std::vector<SerialLink*> links_;
  bool has_block_link_ = false;
  std::shared_ptr<Session> session_;
  std::vector<std::shared_ptr<Session>> retired_;
};

}  // namespace serial
