// The vocabulary of the serial port: line-setting enumerations with their fixed texts,
// event, error and signal sets, and the port's error type.
//
// Ordinals are fixed because the selector lists and the stored settings use them; the
// texts are what the selectors show and what the configuration keys hold. Text to value
// compares without regard to letter case and falls back to a fixed member when nothing
// matches, so a damaged setting never fails the load.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "ui/error.h"

namespace serial {

enum class BaudRate {
  brCustom,
  br110,
  br300,
  br600,
  br1200,
  br2400,
  br4800,
  br9600,
  br14400,
  br19200,
  br38400,
  br56000,
  br57600,
  br115200,
  br128000,
  br256000
};
enum class DataBits { dbFive, dbSix, dbSeven, dbEight };
enum class StopBits { sbOneStopBit, sbOne5StopBits, sbTwoStopBits };
enum class ParityBits { prNone, prOdd, prEven, prMark, prSpace };
enum class DTRFlowControl { dtrDisable, dtrEnable, dtrHandshake };
enum class RTSFlowControl { rtsDisable, rtsEnable, rtsHandshake, rtsToggle };
enum class FlowControl { fcHardware, fcSoftware, fcNone, fcCustom };
enum class SyncMethod { smThreadSync, smWindowSync, smNone };

enum class SerialEvent {
  evRxChar,
  evTxEmpty,
  evRxFlag,
  evRing,
  evBreak,
  evCTS,
  evDSR,
  evError,
  evRLSD,
  evRx80Full
};
enum class SerialErrorKind {
  erFrame,
  erRxParity,
  erOverrun,
  erBreak,
  erIO,
  erMode,
  erRxOverflow,
  erTxFull
};
enum class SerialSignal { sigCTS, sigDSR, sigRing, sigRLSD };

// A small set of enumeration members: member n is bit n.
template <typename E>
class EnumSet {
 public:
  constexpr EnumSet() = default;
  constexpr EnumSet(std::initializer_list<E> members) {
    for (E m : members) bits_ |= Bit(m);
  }
  static constexpr EnumSet FromWord(std::uint16_t w) {
    EnumSet s;
    s.bits_ = w;
    return s;
  }
  constexpr std::uint16_t Word() const { return bits_; }
  constexpr bool Has(E m) const { return (bits_ & Bit(m)) != 0; }
  constexpr bool Empty() const { return bits_ == 0; }
  constexpr EnumSet& Include(E m) {
    bits_ |= Bit(m);
    return *this;
  }
  constexpr EnumSet& Exclude(E m) {
    bits_ &= static_cast<std::uint16_t>(~Bit(m));
    return *this;
  }
  constexpr bool operator==(const EnumSet&) const = default;

 private:
  static constexpr std::uint16_t Bit(E m) {
    return static_cast<std::uint16_t>(1u << static_cast<unsigned>(m));
  }
  std::uint16_t bits_ = 0;
};

using SerialEvents = EnumSet<SerialEvent>;
using SerialErrors = EnumSet<SerialErrorKind>;
using SerialSignalSet = EnumSet<SerialSignal>;

inline constexpr SerialEvents kAllEvents = SerialEvents::FromWord(1023);

// Value to text (the selectors' texts) and back (case-insensitive, fixed fallback).
std::string BaudRateToStr(BaudRate v);
std::string DataBitsToStr(DataBits v);
std::string StopBitsToStr(StopBits v);
std::string ParityToStr(ParityBits v);
std::string FlowControlToStr(FlowControl v);
BaudRate StrToBaudRate(std::string_view s);        // fallback br9600
DataBits StrToDataBits(std::string_view s);        // fallback dbEight
StopBits StrToStopBits(std::string_view s);        // fallback sbOneStopBit
ParityBits StrToParity(std::string_view s);        // fallback prNone
FlowControl StrToFlowControl(std::string_view s);  // fallback fcCustom

// Bits per second of a member (brCustom has none: 0).
std::uint32_t BaudRateValue(BaudRate v);

// Between the event set and the device's communication-event mask (exact both ways).
std::uint32_t EventsToMask(SerialEvents events);
SerialEvents MaskToEvents(std::uint32_t mask);

// Communication-event mask bits.
inline constexpr std::uint32_t kEvRxChar = 0x0001;
inline constexpr std::uint32_t kEvRxFlag = 0x0002;
inline constexpr std::uint32_t kEvTxEmpty = 0x0004;
inline constexpr std::uint32_t kEvCts = 0x0008;
inline constexpr std::uint32_t kEvDsr = 0x0010;
inline constexpr std::uint32_t kEvRlsd = 0x0020;
inline constexpr std::uint32_t kEvBreak = 0x0040;
inline constexpr std::uint32_t kEvErr = 0x0080;
inline constexpr std::uint32_t kEvRing = 0x0100;
inline constexpr std::uint32_t kEvRx80Full = 0x0400;

// Line-error word bits (as the error query reports them).
inline constexpr std::uint32_t kCeRxOver = 0x0001;
inline constexpr std::uint32_t kCeOverrun = 0x0002;
inline constexpr std::uint32_t kCeRxParity = 0x0004;
inline constexpr std::uint32_t kCeFrame = 0x0008;
inline constexpr std::uint32_t kCeBreak = 0x0010;
inline constexpr std::uint32_t kCeTxFull = 0x0100;
inline constexpr std::uint32_t kCeIoe = 0x0400;
inline constexpr std::uint32_t kCeMode = 0x8000;

// Modem-status bits (as the modem-status query reports them).
inline constexpr std::uint32_t kMsCtsOn = 0x0010;
inline constexpr std::uint32_t kMsDsrOn = 0x0020;
inline constexpr std::uint32_t kMsRingOn = 0x0040;
inline constexpr std::uint32_t kMsRlsdOn = 0x0080;

// Error codes of SerialPortError.
enum SerialErrorCode : int {
  kErrOpen = 1,
  kErrWrite = 2,
  kErrRead = 3,
  kErrInvalidAsync = 4,
  kErrPurge = 5,
  kErrAsyncCheck = 6,
  kErrSetState = 7,
  kErrTimeouts = 8,
  kErrSetupCom = 9,
  kErrClearCom = 10,
  kErrModemStat = 11,
  kErrEscape = 12,
  kErrTransmitChar = 13,
  kErrConnChangeProp = 14,
  kErrEnumPorts = 15,
  kErrStoreConfig = 16,
  kErrLoadConfig = 17,
  kErrRegFailed = 18,
  kErrLedStateFailed = 19,
  kErrThreadCreated = 20,
  kErrWaitFailed = 21,
  kErrHasLink = 22,
  kErrRegError = 23,
};
const char* SerialErrorText(int code);

// The subsystem's error: a code 1..23, the system error number (-1 when none) and the
// message: the code's text, then " (win error code: N)" when there is a number, then
// ": reason" when the device layer gave one.
class SerialPortError : public ui::Error {
 public:
  SerialPortError(int code, int system_error = -1, const std::string& reason = {});
  int ErrorCode() const { return code_; }
  int SystemError() const { return system_error_; }

 private:
  int code_;
  int system_error_;
};

// A value that does not fit the field it must go into (before any system call).
class RangeError : public ui::Error {
 public:
  explicit RangeError(const std::string& what) : ui::Error(what) {}
};

}  // namespace serial
