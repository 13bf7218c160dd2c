/*
 * Gives the line-setting enumerations their texts and bit rates, converts event sets to the
 * device's event mask and back, and builds the port's error messages. Each text table is indexed
 * by enum ordinal, so ToText reads it directly and FromText returns the index of the first
 * case-insensitive match, or the caller's fallback. The event table maps SerialEvent ordinals to
 * mask bits whose order differs from the enum's. Error texts are indexed by SerialErrorCode and
 * form the message SerialPortError passes to its base.
 */
#include "serial/serial_types.h"

#include <array>
#include <cctype>

namespace serial {
namespace {

// Position n is the text of BaudRate member n, and kBaudValues is parallel, so an entry added to
// one needs the same position in the other and in the enum.
constexpr std::array<const char*, 16> kBaudTexts = {
    "Custom", "110",   "300",   "600",   "1200",  "2400",   "4800",   "9600",
    "14400",  "19200", "38400", "56000", "57600", "115200", "128000", "256000"};
constexpr std::array<std::uint32_t, 16> kBaudValues = {0,     110,    300,    600,   1200,  2400,
                                                       4800,  9600,   14400,  19200, 38400, 56000,
                                                       57600, 115200, 128000, 256000};
constexpr std::array<const char*, 4> kDataBitsTexts = {"5", "6", "7", "8"};
constexpr std::array<const char*, 3> kStopBitsTexts = {"1", "1.5", "2"};
constexpr std::array<const char*, 5> kParityTexts = {"None", "Odd", "Even", "Mark", "Space"};
constexpr std::array<const char*, 4> kFlowTexts = {"Hardware", "Software", "None", "Custom"};

// Mask bit of each SerialEvent member, in member order.
constexpr std::array<std::uint32_t, 10> kEventMask = {kEvRxChar, kEvTxEmpty, kEvRxFlag, kEvRing,
                                                      kEvBreak,  kEvCts,     kEvDsr,    kEvErr,
                                                      kEvRlsd,   kEvRx80Full};

// Lengths must match first; each byte goes through unsigned char because std::toupper is undefined
// for negative values other than EOF.
bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Example: StrToParity("even") matches kParityTexts[2] and yields prEven, while "9600 " with a
// trailing space matches nothing and gets the fallback.
template <typename E, std::size_t N>
E FromText(const std::array<const char*, N>& texts, std::string_view s, E fallback) {
  for (std::size_t i = 0; i < N; ++i) {
    if (SameIgnoringCase(s, texts[i])) return static_cast<E>(i);
  }
  return fallback;
}

template <typename E, std::size_t N>
std::string ToText(const std::array<const char*, N>& texts, E v) {
  // An ordinal beyond the table gives an empty string instead of reading past the array.
  auto i = static_cast<std::size_t>(v);
  return i < N ? texts[i] : std::string();
}

}  // namespace

std::string BaudRateToStr(BaudRate v) { return ToText(kBaudTexts, v); }
std::string DataBitsToStr(DataBits v) { return ToText(kDataBitsTexts, v); }
std::string StopBitsToStr(StopBits v) { return ToText(kStopBitsTexts, v); }
std::string ParityToStr(ParityBits v) { return ToText(kParityTexts, v); }
std::string FlowControlToStr(FlowControl v) { return ToText(kFlowTexts, v); }

BaudRate StrToBaudRate(std::string_view s) { return FromText(kBaudTexts, s, BaudRate::br9600); }
DataBits StrToDataBits(std::string_view s) {
  return FromText(kDataBitsTexts, s, DataBits::dbEight);
}
StopBits StrToStopBits(std::string_view s) {
  return FromText(kStopBitsTexts, s, StopBits::sbOneStopBit);
}
ParityBits StrToParity(std::string_view s) { return FromText(kParityTexts, s, ParityBits::prNone); }
FlowControl StrToFlowControl(std::string_view s) {
  return FromText(kFlowTexts, s, FlowControl::fcCustom);
}

// Indexes without a range check, so v must be a declared member; brCustom gives 0.
std::uint32_t BaudRateValue(BaudRate v) { return kBaudValues[static_cast<std::size_t>(v)]; }

// Example: {evRxChar, evTxEmpty} is ordinals 0 and 1, giving 0x0001 | 0x0004 = 0x0005.
std::uint32_t EventsToMask(SerialEvents events) {
  std::uint32_t mask = 0;
  for (std::size_t i = 0; i < kEventMask.size(); ++i) {
    if (events.Has(static_cast<SerialEvent>(i))) mask |= kEventMask[i];
  }
  return mask;
}

// Mask bits with no entry in kEventMask, such as 0x0200, are dropped.
SerialEvents MaskToEvents(std::uint32_t mask) {
  SerialEvents events;
  for (std::size_t i = 0; i < kEventMask.size(); ++i) {
    if (mask & kEventMask[i]) events.Include(static_cast<SerialEvent>(i));
  }
  return events;
}

const char* SerialErrorText(int code) {
  static constexpr std::array<const char*, 24> kTexts = {
      "",
      "Unable to open com port",
      "WriteFile function failed",
      "ReadFile function failed",
      "Invalid Async parameter",
      "PurgeComm function failed",
      "Unable to get async status",
      "SetCommState function failed",
      "SetCommTimeouts failed",
      "SetupComm function failed",
      "ClearCommError function failed",
      "GetCommModemStatus function failed",
      "EscapeCommFunction function failed",
      "TransmitCommChar function failed",
      "Cannot set property while connected",
      "EnumPorts function failed",
      "Failed to store settings",
      "Failed to load settings",
      "Link (un)registration failed",
      "Cannot change led state if ComPort is selected",
      "Cannot wait for event if event thread is created",
      "WaitForEvent method failed",
      "A component is linked to OnRxBuf event",
      "Registry error"};
  // Code 0 and anything outside 1..23 give empty text, so callers need no range check of their
  // own.
  return code > 0 && code < static_cast<int>(kTexts.size()) ? kTexts[code] : "";
}

namespace {
// Example: code 7, system error 5 and reason "busy" give "SetCommState function failed (win error
// code: 5): busy"; with -1 and no reason only the code's text remains.
std::string ComposeMessage(int code, int system_error, const std::string& reason) {
  std::string text = SerialErrorText(code);
  if (system_error != -1) text += " (win error code: " + std::to_string(system_error) + ")";
  if (!reason.empty()) text += ": " + reason;
  return text;
}
}  // namespace

// The code is stored as given even when it has no text, so ErrorCode can return a value the
// message does not describe.
SerialPortError::SerialPortError(int code, int system_error, const std::string& reason)
    : ui::Error(ComposeMessage(code, system_error, reason)),
      code_(code),
      system_error_(system_error) {}

}  // namespace serial
