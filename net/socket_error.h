// Socket errors and their texts.
//
// The collector's messages speak in WinSock error numbers (10061 "Connection refused", ...):
// users and the support texts know them, and the telnet layer shows them. The socket runs on
// POSIX, so every errno it sees is first turned into the WinSock number with the same
// meaning; SocketErrorText() then gives the fixed text for that number. Name-lookup failures
// use the WinSock resolver numbers (11001 "Host not found", ...).
#pragma once

#include <cstdint>
#include <string>

#include "ui/error.h"

namespace net {

// WinSock numbers the socket code tests for by name.
inline constexpr int kWsaEInval = 10022;
inline constexpr int kWsaEWouldBlock = 10035;
inline constexpr int kWsaENotSock = 10038;
inline constexpr int kWsaEConnAborted = 10053;
inline constexpr int kWsaEConnReset = 10054;
inline constexpr int kWsaENoBufs = 10055;
inline constexpr int kWsaENotConn = 10057;
inline constexpr int kWsaETimedOut = 10060;
inline constexpr int kWsaEConnRefused = 10061;
inline constexpr int kWsaNotInitialised = 10093;
inline constexpr int kWsaHostNotFound = 11001;
inline constexpr int kWsaTryAgain = 11002;
inline constexpr int kWsaNoRecovery = 11003;
inline constexpr int kWsaNoData = 11004;

// Raised by the socket and its resolve functions; `Code()` is the WinSock number (0 for
// the fixed-text failures that have none).
class SocketError : public ui::Error {
 public:
  explicit SocketError(const std::string& message, int code = 0)
      : ui::Error(message, base::ErrorKind::kNetwork), code_(code) {}
  int Code() const { return code_; }

 private:
  int code_;
};

// The fixed text of a WinSock error number; "Not a WinSock error" for any other number.
std::string SocketErrorText(int code);

// The WinSock number for an errno value. EINPROGRESS of a non-blocking connect is the
// would-block case (10035); EPIPE is a reset connection (10054). An errno without a WinSock
// counterpart is returned unchanged (its text is then "Not a WinSock error").
int WinSockErrorFromErrno(int err);

// The WinSock resolver number for a getaddrinfo() result (EAI_*).
int WinSockErrorFromGai(int gai_error);

}  // namespace net
