// The records between the port's settings and the device.
//
// The port first builds the device control block (Dcb) and the time-out record
// (CommTimeouts) field for field, exactly as the settings model defines them. MapDcb then
// turns the control block into what the Linux device applies: a raw-mode kernel termios
// record (speed incl. arbitrary rates, size, parity incl. mark/space, stop bits, RTS/CTS,
// XON/XOFF with their characters) plus the parts termios has no field for (DTR and RTS
// lines, DSR sensitivity, output waiting for DSR, RTS toggle, discarding NULs), which the
// device emulates where it has modem lines. What can be neither honoured nor approximated
// is refused with a reason.
#pragma once

#include <cstdint>
#include <string>

namespace serial {

// The device control block, field for field (28 bytes).
struct Dcb {
  std::uint32_t DCBlength = 0;
  std::uint32_t BaudRate = 0;
  std::uint32_t Flags = 0;  // the packed flag word, bit layout below
  std::uint16_t wReserved = 0;
  std::uint16_t XonLim = 0;
  std::uint16_t XoffLim = 0;
  std::uint8_t ByteSize = 0;
  std::uint8_t Parity = 0;
  std::uint8_t StopBits = 0;
  char XonChar = 0;
  char XoffChar = 0;
  char ErrorChar = 0;
  char EofChar = 0;
  char EvtChar = 0;
  std::uint16_t wReserved1 = 0;
};
static_assert(sizeof(Dcb) == 28);

// Flag bits of Dcb::Flags.
inline constexpr std::uint32_t kDcbBinary = 0x0001;
inline constexpr std::uint32_t kDcbParity = 0x0002;
inline constexpr std::uint32_t kDcbOutxCtsFlow = 0x0004;
inline constexpr std::uint32_t kDcbOutxDsrFlow = 0x0008;
inline constexpr std::uint32_t kDcbDtrControlMask = 0x0030;
inline constexpr std::uint32_t kDcbDtrEnable = 0x0010;
inline constexpr std::uint32_t kDcbDtrHandshake = 0x0020;
inline constexpr std::uint32_t kDcbDsrSensitivity = 0x0040;
inline constexpr std::uint32_t kDcbTxContinueOnXoff = 0x0080;
inline constexpr std::uint32_t kDcbOutX = 0x0100;
inline constexpr std::uint32_t kDcbInX = 0x0200;
inline constexpr std::uint32_t kDcbErrorChar = 0x0400;
inline constexpr std::uint32_t kDcbNull = 0x0800;
inline constexpr std::uint32_t kDcbRtsControlMask = 0x3000;
inline constexpr std::uint32_t kDcbRtsEnable = 0x1000;
inline constexpr std::uint32_t kDcbRtsHandshake = 0x2000;
inline constexpr std::uint32_t kDcbRtsToggle = 0x3000;

// The time-out record; 0xFFFFFFFF is the "all ones" value.
struct CommTimeouts {
  std::uint32_t ReadIntervalTimeout = 0;
  std::uint32_t ReadTotalTimeoutMultiplier = 0;
  std::uint32_t ReadTotalTimeoutConstant = 0;
  std::uint32_t WriteTotalTimeoutMultiplier = 0;
  std::uint32_t WriteTotalTimeoutConstant = 0;
};
inline constexpr std::uint32_t kMaxDword = 0xFFFFFFFFu;

// Same layout as the kernel's struct termios2 (TCGETS2/TCSETS2); the device layer checks
// that at compile time. Kept here so users need no kernel header.
struct TermiosRecord {
  std::uint32_t c_iflag = 0;
  std::uint32_t c_oflag = 0;
  std::uint32_t c_cflag = 0;
  std::uint32_t c_lflag = 0;
  std::uint8_t c_line = 0;
  std::uint8_t c_cc[19] = {};
  std::uint32_t c_ispeed = 0;
  std::uint32_t c_ospeed = 0;
};

// Everything the device applies for one control block.
struct LineSettings {
  TermiosRecord termios;
  bool dtr_on = false;           // DTR level while open (enable or handshake)
  bool rts_on = false;           // RTS level while open (enable; handshake leaves it to the kernel)
  bool rts_toggle = false;       // RTS raised only while sending
  bool out_dsr_flow = false;     // output waits for DSR
  bool dsr_sensitivity = false;  // received bytes dropped while DSR is off
  bool discard_null = false;     // received NUL bytes dropped
  std::uint32_t baud = 0;        // the rate asked for (for checking what the driver took)
};

// Builds the device's settings from a control block. Returns 0, or an errno value (EINVAL)
// with `reason` telling what cannot be honoured.
int MapDcb(const Dcb& dcb, LineSettings* out, std::string* reason);

}  // namespace serial
