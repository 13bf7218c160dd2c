// The device layer: what the serial port asks of an operating-system serial device.
//
// Every call returns 0 or an errno value, which the port turns into its error codes; the
// Linux implementation (linux_device.h) works on termios, the fake (fake_device.h) lets
// tests count and fail calls. Read and Write honour the time-out record themselves.
// WaitEvent is called by the port's event thread only; StopWait, from any thread, makes
// the current and every later WaitEvent return kStopped until the device is opened again.
// All other calls come from the port's owner thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "serial/line_settings.h"

namespace serial {

// Purge flags.
inline constexpr std::uint32_t kPurgeTxAbort = 0x0001;
inline constexpr std::uint32_t kPurgeRxAbort = 0x0002;
inline constexpr std::uint32_t kPurgeTxClear = 0x0004;
inline constexpr std::uint32_t kPurgeRxClear = 0x0008;

struct WaitResult {
  enum Kind { kEvents, kStopped, kHangup, kFailed };
  Kind kind = kStopped;
  std::uint32_t events = 0;  // communication-event mask bits (kEvents)
  int error = 0;             // errno (kFailed)
};

class Device {
 public:
  virtual ~Device() = default;

  // Opens `path` for exclusive use.
  virtual int Open(const std::string& path) = 0;
  // Restores what the device had when opened and releases it; never fails.
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;

  virtual int SetQueues(std::int32_t input_size, std::int32_t output_size) = 0;
  // `reason` receives why a setting was refused, when it was.
  virtual int SetLine(const LineSettings& line, std::string* reason) = 0;
  virtual int SetTimeouts(const CommTimeouts& t) = 0;

  virtual int Read(char* buf, std::size_t count, std::size_t* got) = 0;
  virtual int Write(const char* buf, std::size_t count, std::size_t* written) = 0;
  virtual int Purge(std::uint32_t flags) = 0;
  virtual int InputCount(std::uint32_t* count) = 0;
  // The line errors (kCe* bits) since the last call.
  virtual int ClearErrors(std::uint32_t* errors) = 0;
  // Modem-line states (kMs* bits); a device without the lines reads them all off.
  virtual int ModemStatus(std::uint32_t* status) = 0;

  virtual int SetEventMask(std::uint32_t mask) = 0;
  virtual WaitResult WaitEvent() = 0;
  virtual void StopWait() = 0;
};

}  // namespace serial
