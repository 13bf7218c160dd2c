// Asynchronous TCP client socket on non-blocking POSIX IPv4 sockets.
//
// The socket never blocks the GUI thread on the network (only the host-name lookup at
// Connect blocks). It watches its descriptor through ui::EventLoop and turns readiness into
// the WinSock-style notifications its owner is written against, delivered on the loop's
// thread one at a time in this order: connect, read, write, close.
//  - connect: once, when a pending connect ends; a failed connect reports the error code
//    and then closes the socket (a closed event with 0 follows).
//  - read: fired again and again while bytes are waiting, up to a bounded amount of
//    reading per notification (then the loop runs its timers and other work before the
//    next); re-armed only by Receive(), so a handler that reads nothing is not called in
//    a loop.
//  - write: after a connect and after a send the network could not take whole. Writability
//    is watched only while data is queued or a connect is pending, so an idle connected
//    socket never wakes the loop.
//  - close: Linux has none; the peer's end of stream (or a reset) becomes one close
//    notification after what is left has been drained, and the socket stops watching.
// Send() takes all bytes into a chunked send buffer (1460-byte chunks) and writes them out
// as the network allows; only when more than SendLimit() would wait does it refuse them and
// end the session (a closed report with 10055, "No buffer space available"). Errors carry WinSock
// numbers so the fixed texts apply.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "net/send_buffer.h"
#include "net/socket_error.h"
#include "ui/event_loop.h"

namespace net {

enum class SocketState {
  wsInvalidState,
  wsOpened,
  wsBound,
  wsConnecting,
  wsSocksConnected,
  wsConnected,
  wsAccepting,
  wsListening,
  wsClosed,
};

// What the telnet layer needs of a client stream socket; AsyncSocket is the real one,
// tests and the fuzzer put a recording fake in its place.
class ClientSocket {
 public:
  virtual ~ClientSocket() = default;

  virtual SocketState State() const = 0;
  virtual void SetProto(const std::string& proto) = 0;
  virtual void SetPort(const std::string& port) = 0;
  virtual void SetAddr(const std::string& addr) = 0;
  virtual void Connect() = 0;
  virtual void Close() = 0;
  // Up to `size` bytes: the count, 0 when the peer has closed, -1 on error (LastError()).
  virtual std::int32_t Receive(void* buffer, std::int32_t size) = 0;
  // Takes all `len` bytes (returns `len`), or raises / returns -1 when it cannot.
  virtual std::int32_t Send(const void* data, std::int32_t len) = 0;
  virtual std::int32_t LastError() const = 0;

  using SessionEvent = std::function<void(ClientSocket* sender, std::uint16_t error)>;
  SessionEvent OnSessionConnected;
  SessionEvent OnSessionClosed;
  SessionEvent OnDataAvailable;
};

enum class LingerOnOff { wsLingerOff, wsLingerOn, wsLingerNoSet };
enum class KeepAliveOnOff { wsKeepAliveOff, wsKeepAliveOnCustom, wsKeepAliveOnSystem };
enum class SendFlags { wsSendNormal, wsSendUrgent };
enum class ComponentOption : unsigned {
  wsoNoReceiveLoop = 1u << 0,
  wsoTcpNoDelay = 1u << 1,
  wsoSIO_RCVALL = 1u << 2,
};
using ComponentOptions = unsigned;  // a set of ComponentOption bits

class AsyncSocket : public ClientSocket {
 public:
  // The most one read notification takes before it lets the loop run (reads by the
  // owner's handler, bytes received).
  static constexpr std::uint64_t kMaxReadsPerNotification = 128;
  static constexpr std::int64_t kMaxBytesPerNotification = 256 * 1024;
  // What may wait to be sent by default. A peer that makes us answer and never reads would
  // otherwise grow the send buffer without end; past the limit the session is ended with
  // kWsaENoBufs (the close report follows from the loop, never inside Send).
  static constexpr std::int32_t kDefaultSendLimit = 4 << 20;

  // Notification bits (the WinSock values); one notification handles them in the order
  // connect, read, write, accept, close.
  enum Notification : unsigned {
    kFdRead = 1,
    kFdWrite = 2,
    kFdAccept = 8,
    kFdConnect = 16,
    kFdClose = 32,
  };

  explicit AsyncSocket(ui::EventLoop& loop);
  ~AsyncSocket() override;
  AsyncSocket(const AsyncSocket&) = delete;
  AsyncSocket& operator=(const AsyncSocket&) = delete;

  SocketState State() const override { return state_; }
  const std::string& Addr() const { return addr_; }
  const std::string& Port() const { return port_; }
  const std::string& Proto() const { return proto_; }
  void SetAddr(const std::string& addr) override;
  void SetPort(const std::string& port) override;
  void SetProto(const std::string& proto) override;
  const std::string& LocalAddr() const { return local_addr_; }
  const std::string& LocalPort() const { return local_port_; }
  void SetLocalAddr(const std::string& addr);
  void SetLocalPort(const std::string& port);

  std::int32_t LastError() const override { return last_error_; }
  std::int64_t ReadCount() const { return read_count_; }
  ComponentOptions GetComponentOptions() const { return options_; }
  void SetComponentOptions(ComponentOptions options) { options_ = options; }
  net::LingerOnOff GetLingerOnOff() const { return linger_on_off_; }
  void SetLingerOnOff(net::LingerOnOff v) { linger_on_off_ = v; }
  std::int32_t LingerTimeout() const { return linger_timeout_; }
  void SetLingerTimeout(std::int32_t seconds) { linger_timeout_ = seconds; }
  net::KeepAliveOnOff GetKeepAliveOnOff() const { return keep_alive_on_off_; }
  void SetKeepAliveOnOff(net::KeepAliveOnOff v) { keep_alive_on_off_ = v; }
  std::int32_t KeepAliveTime() const { return keep_alive_time_; }
  void SetKeepAliveTime(std::int32_t ms) { keep_alive_time_ = ms; }
  std::int32_t KeepAliveInterval() const { return keep_alive_interval_; }
  void SetKeepAliveInterval(std::int32_t ms) { keep_alive_interval_ = ms; }
  // Unanswered probes of the custom keep-alive before the peer counts as gone; 0 keeps the
  // system's number.
  std::int32_t KeepAliveCount() const { return keep_alive_count_; }
  void SetKeepAliveCount(std::int32_t probes) { keep_alive_count_ = probes; }
  // How long sent data may stay unacknowledged before the connection is dropped
  // (TCP_USER_TIMEOUT); 0 keeps the system's behaviour.
  std::int32_t UserTimeout() const { return user_timeout_; }
  void SetUserTimeout(std::int32_t ms) { user_timeout_ = ms; }
  // A connect attempt not finished after this long ends as 10060 ("Connection timed
  // out"), reported like any failed connect; 0 leaves it to the system.
  std::int32_t ConnectTimeout() const { return connect_timeout_; }
  void SetConnectTimeout(std::int32_t ms) { connect_timeout_ = ms; }
  net::SendFlags GetSendFlags() const { return send_flags_; }
  void SetSendFlags(net::SendFlags v) { send_flags_ = v; }
  int Handle() const { return fd_; }

  void Connect() override;
  std::int32_t Receive(void* buffer, std::int32_t size) override;
  std::int32_t Send(const void* data, std::int32_t len) override;
  // Orderly close: shutdown of sending, then close; fires OnSessionClosed(0) once.
  void Close() override;
  // Immediate close: unsent data is dropped and nothing is shut down first.
  void Abort();

  // Bytes accepted by Send() and not yet written, and the chunk sizes holding them.
  std::int32_t BufferedByteCount() const { return buffered_; }
  std::int32_t SendLimit() const { return send_limit_; }
  void SetSendLimit(std::int32_t bytes) { send_limit_ = bytes; }
  std::vector<int> SendBufferChunks() const;
  bool AllSent() const { return all_sent_; }

  // The events not in ClientSocket.
  std::function<void(AsyncSocket* sender, std::uint16_t error)> OnDataSent;
  std::function<void(AsyncSocket* sender, SocketState old_state, SocketState new_state)>
      OnChangeState;
  // When assigned, platform failures fire this instead of raising.
  std::function<void(AsyncSocket* sender)> OnError;
  // An exception escaped a notification handler; leaving `can_close` true aborts the socket.
  std::function<void(AsyncSocket* sender, std::exception_ptr error, bool& can_close)> OnBgException;

 private:
  void ChangeState(SocketState new_state);
  // The steps of Connect. Those that return bool have reported their failure (false)
  // through SocketErrorStep; ResolvePeer throws SocketError.
  void ResolvePeer();
  bool OpenHandle();
  bool SetOption(int level, int name, const void* value, unsigned len, const char* func);
  bool ApplyTcpOptions();
  bool ApplyKeepAlive();
  bool BindLocal();
  void StartConnecting();
  // The error step: WinSock text of `code` plus " (#code in func)".
  void SocketErrorStep(int code, const std::string& func);
  // Fixed-text failures: raised, or OnError when assigned.
  void RaiseFixed(const std::string& text, int code = 0);
  void ResetSession();
  void InternalClose(bool shutdown_first, int error);
  // Closes the descriptor and stops watching it; no events.
  void CloseHandle();
  void OnReady(unsigned io);
  void Notify(unsigned bits, std::uint16_t error);
  void ReadLoop(std::uint16_t error, bool ignore_no_loop);
  void TryToSend();
  void DropSendBuffer();
  void UpdateWatch();
  void StopWatching();
  // Runs `fn` from the loop, unless this session has ended by then.
  void PostToSession(std::function<void(AsyncSocket&)> fn);
  void PostWrite();
  void Overflow();
  void StartConnectTimer();
  void StopConnectTimer();
  void BgException(std::exception_ptr e);

  ui::EventLoop& loop_;
  SocketState state_ = SocketState::wsClosed;
  int fd_ = -1;
  ui::EventLoop::WatchId watch_ = 0;
  bool watching_ = false;
  unsigned watch_mask_ = 0;
  bool read_armed_ = true;
  std::uint64_t session_ = 0;  // bumped at every close: stale posted writes are ignored

  std::string addr_, port_, proto_ = "tcp";
  bool addr_assigned_ = false, port_assigned_ = false, proto_assigned_ = true;
  bool addr_resolved_ = false, port_resolved_ = false, proto_resolved_ = false;
  bool local_port_resolved_ = false;
  sockaddr_in peer_{};
  int proto_number_ = 6;
  int socket_type_ = 1;
  std::uint16_t local_port_number_ = 0;
  std::string local_addr_ = "0.0.0.0", local_port_ = "0";

  std::int32_t last_error_ = 0;
  std::int64_t read_count_ = 0;
  std::uint64_t receive_calls_ = 0;
  ComponentOptions options_ = 0;
  net::LingerOnOff linger_on_off_ = net::LingerOnOff::wsLingerOn;
  std::int32_t linger_timeout_ = 0;
  net::KeepAliveOnOff keep_alive_on_off_ = net::KeepAliveOnOff::wsKeepAliveOnSystem;
  std::int32_t keep_alive_time_ = 30000;
  std::int32_t keep_alive_interval_ = 1000;
  std::int32_t keep_alive_count_ = 0;
  std::int32_t user_timeout_ = 0;
  std::int32_t connect_timeout_ = 0;
  ui::EventLoop::TimerId connect_timer_ = 0;
  bool connect_timer_set_ = false;
  net::SendFlags send_flags_ = net::SendFlags::wsSendNormal;

  std::list<SendBuffer> send_buffer_;
  std::int32_t buffered_ = 0;
  bool all_sent_ = true;
  bool write_pending_ = false;  // the network refused part of a send: wait for writability
  std::int32_t send_limit_ = kDefaultSendLimit;
  bool overflow_ = false;  // the limit was passed: sends are refused until the close
  bool close_invoked_ = false;
  bool destroying_ = false;
  // Shared with posted calls so they can tell the socket is gone.
  std::shared_ptr<AsyncSocket*> self_;
};

// Name and number resolution (IPv4). Failures raise SocketError with the fixed texts.
bool IsDottedAddress(const std::string& text);
// Network byte order.
in_addr_t ResolveHost(const std::string& addr);
// Host byte order.
std::uint16_t ResolvePort(const std::string& port, const std::string& proto);
int ResolveProto(const std::string& proto);

// The blocking host-name lookup behind ResolveHost, replaceable for tests (which must not
// reach a resolver). Returns 0 and the first IPv4 address, or a WinSock resolver error.
using HostLookup = std::function<int(const std::string& name, in_addr_t& address)>;
// Installs `lookup` (an empty one restores the system lookup); returns the previous one.
HostLookup SetHostLookup(HostLookup lookup);

// What the start-up query reports about the socket layer.
struct SocketLibraryInfo {
  std::uint16_t version = 0;  // low byte major, high byte minor, as requested: 1.1
  std::uint16_t high_version = 0;
  std::string description;
  std::string system_status;
};
SocketLibraryInfo GetSocketLibraryInfo();

}  // namespace net
