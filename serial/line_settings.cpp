#include "serial/line_settings.h"

#include <termios.h>

#include <cerrno>

namespace serial {
namespace {

// Arbitrary-speed marker of the kernel's termios2 (not in every libc's header).
constexpr std::uint32_t kBother = 0010000;

// The standard speeds that have their own code, so that tools reading the plain termios
// record (stty) see them.
struct SpeedCode {
  std::uint32_t rate;
  std::uint32_t code;
};
constexpr SpeedCode kSpeedCodes[] = {
    {50, B50},         {75, B75},         {110, B110},        {134, B134},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},        {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},      {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400},  {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000}};

std::uint32_t SpeedCodeOf(std::uint32_t rate) {
  for (const SpeedCode& s : kSpeedCodes) {
    if (s.rate == rate) return s.code;
  }
  return kBother;
}

}  // namespace

int MapDcb(const Dcb& dcb, LineSettings* out, std::string* reason) {
  LineSettings ls;
  TermiosRecord& t = ls.termios;

  if (dcb.BaudRate == 0) {
    *reason = "a speed of 0 bit/s is not a line speed";
    return EINVAL;
  }
  std::uint32_t code = SpeedCodeOf(dcb.BaudRate);
  ls.baud = dcb.BaudRate;
  t.c_ispeed = dcb.BaudRate;
  t.c_ospeed = dcb.BaudRate;

  std::uint32_t size;
  switch (dcb.ByteSize) {
    case 5:
      size = CS5;
      break;
    case 6:
      size = CS6;
      break;
    case 7:
      size = CS7;
      break;
    case 8:
      size = CS8;
      break;
    default:
      *reason = "unsupported number of data bits " + std::to_string(dcb.ByteSize);
      return EINVAL;
  }
  // Raw mode: no line editing, no output processing, no signals; the receiver is on and
  // the carrier line does not gate reception (the port never cared about it).
  t.c_cflag = code | size | CREAD | CLOCAL;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;

  switch (dcb.Parity) {
    case 0:
      break;
    case 1:
      t.c_cflag |= PARENB | PARODD;
      break;
    case 2:
      t.c_cflag |= PARENB;
      break;
    case 3:
      t.c_cflag |= PARENB | CMSPAR | PARODD;
      break;
    case 4:
      t.c_cflag |= PARENB | CMSPAR;
      break;
    default:
      *reason = "unsupported parity " + std::to_string(dcb.Parity);
      return EINVAL;
  }

  switch (dcb.StopBits) {
    case 0:
      break;
    case 1:
      // A UART sends 1.5 stop bits when asked for two with 5-bit characters.
      if (dcb.ByteSize != 5) {
        *reason = "1.5 stop bits are possible only with 5 data bits";
        return EINVAL;
      }
      t.c_cflag |= CSTOPB;
      break;
    case 2:
      // ...which is also why two stop bits cannot be had with 5-bit characters.
      if (dcb.ByteSize == 5) {
        *reason = "2 stop bits are not possible with 5 data bits (the line would send 1.5)";
        return EINVAL;
      }
      t.c_cflag |= CSTOPB;
      break;
    default:
      *reason = "unsupported stop bits " + std::to_string(dcb.StopBits);
      return EINVAL;
  }

  const std::uint32_t f = dcb.Flags;
  const std::uint32_t rts = f & kDcbRtsControlMask;
  // The kernel has one switch for both directions of the RTS/CTS handshake.
  if ((f & kDcbOutxCtsFlow) || rts == kDcbRtsHandshake) t.c_cflag |= CRTSCTS;
  if (f & kDcbOutX) t.c_iflag |= IXON;
  if (f & kDcbInX) t.c_iflag |= IXOFF;
  t.c_cc[VSTART] = static_cast<std::uint8_t>(dcb.XonChar);
  t.c_cc[VSTOP] = static_cast<std::uint8_t>(dcb.XoffChar);
  if ((f & (kDcbOutX | kDcbInX)) && dcb.XonChar == dcb.XoffChar) {
    *reason = "XON and XOFF must be different characters";
    return EINVAL;
  }

  if (f & kDcbParity) {
    // The kernel can only hand a byte with a parity error on as NUL; another replacement
    // character cannot be had without marking every byte.
    if ((f & kDcbErrorChar) && dcb.ErrorChar != 0) {
      *reason = "a parity error can only be replaced by the NUL character";
      return EINVAL;
    }
    t.c_iflag |= INPCK;
  }

  ls.discard_null = (f & kDcbNull) != 0;
  ls.dtr_on = (f & kDcbDtrControlMask) != 0;  // enable, or handshake: raised while open
  ls.rts_on = rts == kDcbRtsEnable;
  ls.rts_toggle = rts == kDcbRtsToggle;
  ls.out_dsr_flow = (f & kDcbOutxDsrFlow) != 0;
  ls.dsr_sensitivity = (f & kDcbDsrSensitivity) != 0;
  *out = ls;
  return 0;
}

}  // namespace serial
