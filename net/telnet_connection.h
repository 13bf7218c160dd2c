// The telnet protocol layer over one client socket.
//
// The connection parses the byte stream the peer sends: data bytes are collected in a
// 2049-byte buffer and handed to the owner once per received block (and whenever the buffer
// fills), with a NUL after them; telnet commands are stripped and option negotiation is
// answered from a fixed table (binary, echo, suppress-go-ahead, terminal type, location and
// end-of-record are accepted, everything else refused). It never starts a negotiation by
// itself and never escapes outgoing data: the owner's bytes go to the socket unchanged.
//
// Parsing is one switch over the parser state; in the data state bytes pass as runs up to
// the next IAC. Negotiation events fire as their bytes are parsed, so within one block they
// come before the data of that block. A subnegotiation keeps at most 1024 bytes (the ones
// acted on are two bytes long); the rest is dropped until its SE.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/async_socket.h"
#include "ui/event_loop.h"

namespace net {

namespace telnet {
inline constexpr unsigned char kIac = 255;
inline constexpr unsigned char kDont = 254;
inline constexpr unsigned char kDo = 253;
inline constexpr unsigned char kWont = 252;
inline constexpr unsigned char kWill = 251;
inline constexpr unsigned char kSb = 250;
inline constexpr unsigned char kSe = 240;
inline constexpr unsigned char kEor = 239;
inline constexpr unsigned char kOptBinary = 0;
inline constexpr unsigned char kOptEcho = 1;
inline constexpr unsigned char kOptSuppressGoAhead = 3;
inline constexpr unsigned char kOptSendLocation = 23;
inline constexpr unsigned char kOptTerminalType = 24;
inline constexpr unsigned char kOptEndOfRecord = 25;
inline constexpr unsigned char kSubSend = 1;
inline constexpr unsigned char kSubIs = 0;
}  // namespace telnet

class TelnetConnection {
 public:
  static constexpr int kReadSize = 2048;
  static constexpr int kDataBufferSize = 2049;
  static constexpr std::size_t kMaxSubnegotiation = 1024;
  // How the socket it makes for itself notices a dead peer or an unanswered connect.
  static constexpr std::int32_t kKeepAliveIdleMs = 60000;
  static constexpr std::int32_t kKeepAliveIntervalMs = 10000;
  static constexpr std::int32_t kKeepAliveProbes = 5;
  static constexpr std::int32_t kUnacknowledgedMs = 30000;
  static constexpr std::int32_t kConnectTimeoutMs = 30000;

  // Owns a new AsyncSocket on `loop`, with keep-alive, a limit for unacknowledged data
  // and a connect time limit set.
  explicit TelnetConnection(ui::EventLoop& loop);
  // Owns `socket` (tests pass a fake); a null socket makes every operation a no-op.
  explicit TelnetConnection(std::unique_ptr<ClientSocket> socket);
  ~TelnetConnection();
  TelnetConnection(const TelnetConnection&) = delete;
  TelnetConnection& operator=(const TelnetConnection&) = delete;

  const std::string& Port() const { return port_; }
  void SetPort(const std::string& port) { port_ = port; }
  const std::string& Host() const { return host_; }
  void SetHost(const std::string& host) { host_ = host; }
  const std::string& Location() const { return location_; }
  void SetLocation(const std::string& location) { location_ = location; }
  const std::string& TermType() const { return term_type_; }
  void SetTermType(const std::string& term_type) { term_type_ = term_type; }
  // True while the peer refuses to echo (it said WONT ECHO).
  bool LocalEcho() const { return local_echo_; }

  ClientSocket* Socket() { return socket_.get(); }
  // A session is open: connected and not yet closed.
  bool IsOpen() const { return socket_ && socket_->State() == SocketState::wsConnected; }
  // A connect was started and has come out neither way yet.
  bool IsConnecting() const {
    return socket_ && (socket_->State() == SocketState::wsOpened ||
                       socket_->State() == SocketState::wsConnecting);
  }

  // Closes an open session first (that close reports OnSessionClosed), starts the parser
  // clean, then connects the socket to Host:Port. Socket errors pass to the caller; the outcome
  // comes as OnSessionConnected.
  void Connect();
  void Close();
  // Passes the bytes to the socket unchanged; -1 without a socket.
  std::int32_t Send(const void* data, std::int32_t len);
  std::int32_t SendText(const std::string& text);
  void SendDo(unsigned char option);
  void SendDont(unsigned char option);
  // IAC verb option in one socket send; the result is ignored.
  void SendOptionCommand(unsigned char verb, unsigned char option);
  void ShowText(const std::string& text);

  std::function<void(TelnetConnection* sender, std::uint16_t error)> OnSessionConnected;
  std::function<void(TelnetConnection* sender, std::uint16_t error)> OnSessionClosed;
  // `buffer` holds `len` data bytes followed by a NUL; it is valid during the call only.
  std::function<void(TelnetConnection* sender, const char* buffer, std::int32_t len)>
      OnDataAvailable;
  std::function<void(TelnetConnection* sender, const std::string& text)> OnDisplay;
  std::function<void(TelnetConnection* sender)> OnEndOfRecord;
  std::function<void(TelnetConnection* sender)> OnSendLoc;
  std::function<void(TelnetConnection* sender)> OnTermType;
  std::function<void(TelnetConnection* sender)> OnLocalEcho;

 private:
  void BindSocket();
  void ResetParser();
  void HandleSocketConnected(std::uint16_t error);
  void HandleSocketClosed(std::uint16_t error);
  void HandleSocketData();
  void ParseBlock(const unsigned char* p, std::size_t n);
  void ParseByte(unsigned char ch);
  void StoreData(const unsigned char* p, std::size_t n);
  void DeliverData();
  void AnswerOption(unsigned char verb, unsigned char option);
  void HandleSubnegotiation(const std::string& data);
  void AppendSubnegotiation(const unsigned char* p, std::size_t n);

  std::unique_ptr<ClientSocket> socket_;
  std::string port_ = "23";
  std::string host_;
  std::string location_ = "DRAVIK";
  std::string term_type_ = "VT100";
  bool local_echo_ = false;

  unsigned char data_[kDataBufferSize];
  std::int32_t count_ = 0;

  bool iac_ = false;
  bool sb_ = false;
  unsigned char verb_ = 0;
  std::string sub_;
};

}  // namespace net
