/*
 * Runs a non-blocking IPv4 descriptor on ui::EventLoop with event-style notifications, plus
 * helpers that turn host, port and protocol text into numbers. Connect resolves the peer, opens
 * the descriptor, applies TCP options, binds and starts the connect. From then on OnReady maps
 * loop readiness to connect, read, write and close bits, and Notify raises the handlers and drives
 * ReadLoop and TryToSend. Posted work and the connect timer hold a weak pointer to self_ and the
 * session number, so they do nothing once the object is gone or ResetSession has advanced
 * session_.
 */
#include "net/async_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <mutex>

namespace net {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Only spaces and tabs count as blanks.
std::string Trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string Lower(std::string s) {
  // tolower is given the unsigned char value because a negative char argument is undefined for it.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A peer that resets the connection must not kill the program through a write on some
// other path than our MSG_NOSIGNAL sends.
void IgnoreSigPipe() {
  static std::once_flag once;
  // call_once installs the handler once even when several sockets are first built at the same
  // time.
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// Takes the first AF_INET entry getaddrinfo returns. A resolver failure is mapped through
// WinSockErrorFromGai, a success with no IPv4 entry gives kWsaNoData, and address is written only
// on success.
int SystemHostLookup(const std::string& name, in_addr_t& address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &result);
  if (rc != 0) return WinSockErrorFromGai(rc);
  int code = kWsaNoData;
  for (addrinfo* a = result; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addr != nullptr) {
      address = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
      code = 0;
      break;
    }
  }
  freeaddrinfo(result);
  return code;
}

// A function-local static, so the system lookup is in place before first use; SetHostLookup
// replaces it in place.
HostLookup& CurrentHostLookup() {
  static HostLookup lookup = SystemHostLookup;
  return lookup;
}

// Gives " - <text> (#<code>)" for appending to a message.
std::string CodeSuffix(int code) {
  return " - " + SocketErrorText(code) + " (#" + std::to_string(code) + ")";
}

// Reads the leading decimal number of `s` (after blanks); false if above `max`.
bool LeadingNumber(const std::string& s, long max, long& value) {
  std::size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  value = 0;
  // The check after each digit keeps value bounded: with max 255, "256" fails at its third digit,
  // while "80abc" gives 80 and stops at the letter.
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    value = value * 10 + (s[i] - '0');
    if (value > max) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- resolution

bool IsDottedAddress(const std::string& text) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n && IsBlank(text[i])) ++i;
  if (i < n && text[i] == '.') return false;
  int dots = 0;
  long group = 0;
  for (; i < n; ++i) {
    const char c = text[i];
    if (IsDigit(c)) {
      group = std::min(group * 10 + (c - '0'), 100000L);  // capped: only "> 255" matters
    } else if (c == '.') {
      if (++dots > 3 || group > 255 || i + 1 == n || !IsDigit(text[i + 1])) return false;
      group = 0;
    } else {
      break;
    }
  }
  while (i < n && IsBlank(text[i])) ++i;
  // The last group is checked here, since no dot follows it.
  return i == n && dots == 3 && group <= 255;
}

// Input that is empty or 257 bytes or longer throws before trimming; dotted text is converted
// here, and anything else goes to the installed host lookup.
in_addr_t ResolveHost(const std::string& addr) {
  if (addr.empty() || addr.size() >= 257) {
    throw SocketError("Winsock Resolve Host: '" + addr + "' Invalid Hostname.");
  }
  const std::string text = Trim(addr);
  if (IsDottedAddress(text)) {
    // Decimal groups: a leading zero does not switch a group to octal.
    std::uint32_t value = 0;
    long group = 0;
    for (char c : text) {
      if (c == '.') {
        value = (value << 8) | static_cast<std::uint32_t>(group);
        group = 0;
      } else {
        group = group * 10 + (c - '0');
      }
    }
    value = (value << 8) | static_cast<std::uint32_t>(group);
    // The all-ones value is accepted only in this spelling, so "255.255.255.0255" is rejected
    // although it yields the same bits.
    if (value == 0xFFFFFFFFu && text != "255.255.255.255") {
      throw SocketError("Winsock Resolve Host: '" + addr + "' Invalid IP address.");
    }
    // Network byte order, the same order the host lookup returns.
    return htonl(value);
  }
  in_addr_t address = 0;
  const int code = CurrentHostLookup()(text, address);
  if (code != 0) {
    throw SocketError(
        "Winsock Resolve Host: Cannot convert host address '" + addr + "'" + CodeSuffix(code),
        code);
  }
  return address;
}

// A port starting with a digit is read with LeadingNumber, so "8080x" gives 8080 and "70000"
// throws; any other text is looked up as a service name, with the protocol in lower case.
std::uint16_t ResolvePort(const std::string& port, const std::string& proto) {
  if (port.empty() || port.size() >= 32) throw SocketError("Winsock Resolve Port: Invalid Port.");
  if (proto.empty() || proto.size() >= 32) {
    throw SocketError("Winsock Resolve Port: Invalid Proto.");
  }
  if (IsDigit(port[0])) {
    long value = 0;
    if (!LeadingNumber(port, 65535, value)) {
      throw SocketError("Winsock Resolve Port: Invalid Port.");
    }
    return static_cast<std::uint16_t>(value);
  }
  servent entry{};
  servent* found = nullptr;
  char scratch[4096];
  getservbyname_r(Trim(port).c_str(), Lower(Trim(proto)).c_str(), &entry, scratch, sizeof scratch,
                  &found);
  if (found == nullptr) {
    throw SocketError(
        "Winsock Resolve Port: Cannot convert port '" + port + "'" + CodeSuffix(kWsaNoData),
        kWsaNoData);
  }
  // s_port is in network order; host order is returned, and ResolvePeer converts back with htons.
  return ntohs(static_cast<std::uint16_t>(found->s_port));
}

// Numbers from 0 to 255 are taken as they stand, and tcp, udp and raw are mapped without the
// protocol database. Any other name goes to getprotobyname_r.
int ResolveProto(const std::string& proto) {
  if (proto.empty() || proto.size() >= 32) {
    throw SocketError("Winsock Resolve Proto: Invalid Protocol.");
  }
  if (IsDigit(proto[0])) {
    long value = 0;
    if (!LeadingNumber(proto, 255, value)) {
      throw SocketError("Winsock Resolve Proto: Invalid Protocol.");
    }
    return static_cast<int>(value);
  }
  const std::string name = Lower(Trim(proto));
  if (name == "tcp") return IPPROTO_TCP;
  if (name == "udp") return IPPROTO_UDP;
  if (name == "raw") return IPPROTO_RAW;
  protoent entry{};
  protoent* found = nullptr;
  char scratch[4096];
  getprotobyname_r(name.c_str(), &entry, scratch, sizeof scratch, &found);
  if (found == nullptr) {
    throw SocketError(
        "Winsock Resolve Proto: Cannot convert protocol '" + proto + "'" + CodeSuffix(kWsaNoData),
        kWsaNoData);
  }
  return found->p_proto;
}

// An empty function puts the system lookup back; the previous lookup is returned so the caller can
// restore it.
HostLookup SetHostLookup(HostLookup lookup) {
  HostLookup previous = CurrentHostLookup();
  CurrentHostLookup() = lookup ? std::move(lookup) : HostLookup(SystemHostLookup);
  return previous;
}

// Reporting the library also installs the SIGPIPE handler, as constructing a socket does.
SocketLibraryInfo GetSocketLibraryInfo() {
  IgnoreSigPipe();
  SocketLibraryInfo info;
  info.version = 0x0101;
  info.high_version = 0x0101;
  info.description = "Dravik sockets: non-blocking POSIX IPv4 on the event loop";
  info.system_status = "Running";
  return info;
}

// ---------------------------------------------------------------- the socket

AsyncSocket::AsyncSocket(ui::EventLoop& loop)
    : loop_(loop), self_(std::make_shared<AsyncSocket*>(this)) {
  IgnoreSigPipe();
}

AsyncSocket::~AsyncSocket() {
  // Nulling the shared cell makes every pending timer, post and watch callback see a dead socket,
  // even while a copy of the shared pointer is still alive; destroying_ keeps the close steps from
  // raising OnSessionClosed.
  destroying_ = true;
  *self_ = nullptr;
  CloseHandle();
}

// Setting the same assigned value is a no-op even on an open socket; any other change needs
// wsClosed. A blank value leaves the address unassigned, and clearing addr_resolved_ makes
// ResolvePeer look it up again.
void AsyncSocket::SetAddr(const std::string& addr) {
  if (addr == addr_ && addr_assigned_) return;
  if (state_ != SocketState::wsClosed) return RaiseFixed("Cannot change Addr if not closed");
  addr_ = Trim(addr);
  addr_assigned_ = !addr_.empty();
  addr_resolved_ = false;
}

void AsyncSocket::SetPort(const std::string& port) {
  if (port == port_ && port_assigned_) return;
  if (state_ != SocketState::wsClosed) return RaiseFixed("Cannot change Port if not closed");
  port_ = Trim(port);
  port_assigned_ = !port_.empty();
  port_resolved_ = false;
}

void AsyncSocket::SetProto(const std::string& proto) {
  if (proto == proto_ && proto_assigned_) return;
  if (state_ != SocketState::wsClosed) return RaiseFixed("Cannot change Proto if not closed");
  proto_ = Trim(proto);
  proto_assigned_ = !proto_.empty();
  proto_resolved_ = false;
}

// Blank means any local address; together with local port 0 it makes BindLocal skip the bind.
void AsyncSocket::SetLocalAddr(const std::string& addr) {
  if (state_ != SocketState::wsClosed) return RaiseFixed("Cannot change LocalAddr if not closed");
  local_addr_ = Trim(addr).empty() ? "0.0.0.0" : Trim(addr);
}

void AsyncSocket::SetLocalPort(const std::string& port) {
  if (state_ != SocketState::wsClosed) return RaiseFixed("Cannot change LocalPort if not closed");
  local_port_ = Trim(port).empty() ? "0" : Trim(port);
  local_port_resolved_ = false;
}

// Reports the unread byte count of each chunk still queued.
std::vector<int> AsyncSocket::SendBufferChunks() const {
  std::vector<int> sizes;
  for (const SendBuffer& chunk : send_buffer_) sizes.push_back(chunk.Unread());
  return sizes;
}

// A handler may change the state again from inside OnChangeState; OpenHandle checks for that.
void AsyncSocket::ChangeState(SocketState new_state) {
  const SocketState old_state = state_;
  if (old_state == new_state) return;
  state_ = new_state;
  if (OnChangeState) OnChangeState(this, old_state, new_state);
}

// With OnError set, the handler gets only this socket: text and code go only into the exception
// thrown when no handler is set.
void AsyncSocket::RaiseFixed(const std::string& text, int code) {
  if (OnError) {
    OnError(this);
    return;
  }
  throw SocketError(text, code);
}

// Reset and not-connected codes end the session before the report: the handle is closed,
// OnSessionClosed fires at most once per session and never during destruction, and the state goes
// to wsClosed. last_error_ is set in every case.
void AsyncSocket::SocketErrorStep(int code, const std::string& func) {
  const std::string text =
      SocketErrorText(code) + " (#" + std::to_string(code) + " in " + func + ")";
  if (code == kWsaEConnReset || code == kWsaENotConn) {
    CloseHandle();
    if (state_ != SocketState::wsClosed) {
      const bool fire = !close_invoked_ && !destroying_;
      close_invoked_ = true;
      if (fire && OnSessionClosed) OnSessionClosed(this, static_cast<std::uint16_t>(code));
      ChangeState(SocketState::wsClosed);
      ResetSession();
    }
  }
  last_error_ = code;
  if (OnError) {
    OnError(this);
    return;
  }
  throw SocketError(text, code);
}

// Port, address and protocol are checked in that order; errors from the resolution helpers are
// thrown out of ResolvePeer directly rather than passed to OnError.
void AsyncSocket::Connect() {
  if (fd_ >= 0 && state_ != SocketState::wsClosed) {
    return RaiseFixed("Connect: Socket already in use");
  }
  if (!port_assigned_) return RaiseFixed("Connect: No Port Specified");
  if (!addr_assigned_) return RaiseFixed("Connect: No IP Address Specified");
  if (!proto_assigned_) return RaiseFixed("Connect: No Protocol Specified");
  ResolvePeer();
  // Each step has reported its own failure.
  if (!OpenHandle() || !ApplyTcpOptions() || !BindLocal()) return;
  StartConnecting();
}

// Each part is resolved once per assignment. The protocol comes first because the socket type
// depends on it: TCP gives a stream socket, UDP a datagram socket and any other protocol a raw
// one.
void AsyncSocket::ResolvePeer() {
  if (!proto_resolved_) {
    proto_number_ = ResolveProto(proto_);
    socket_type_ = proto_number_ == IPPROTO_TCP   ? SOCK_STREAM
                   : proto_number_ == IPPROTO_UDP ? SOCK_DGRAM
                                                  : SOCK_RAW;
    proto_resolved_ = true;
  }
  if (!port_resolved_) {
    peer_.sin_family = AF_INET;
    peer_.sin_port = htons(ResolvePort(port_, proto_));
    port_resolved_ = true;
  }
  if (!local_port_resolved_) {
    local_port_number_ = ResolvePort(local_port_, proto_);
    local_port_resolved_ = true;
  }
  if (!addr_resolved_) {
    peer_.sin_addr.s_addr = ResolveHost(addr_);
    addr_resolved_ = true;
  }
}

// Drops send data from the last session and closes a leftover handle before opening a new
// non-blocking, close-on-exec socket. The two getsockopt reads only test that the descriptor
// answers; their values are not kept.
bool AsyncSocket::OpenHandle() {
  DropSendBuffer();
  if (fd_ >= 0) CloseHandle();  // a handle left behind by a failed attempt
  fd_ = ::socket(AF_INET, socket_type_ | SOCK_NONBLOCK | SOCK_CLOEXEC, proto_number_);
  if (fd_ < 0) {
    SocketErrorStep(WinSockErrorFromErrno(errno), "Connect (socket)");
    return false;
  }
  int size = 0;
  socklen_t size_len = sizeof size;
  if (getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, &size_len) != 0) {
    SocketErrorStep(WinSockErrorFromErrno(errno), "getsockopt(SO_SNDBUF)");
    return false;
  }
  size_len = sizeof size;
  if (getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, &size_len) != 0) {
    SocketErrorStep(WinSockErrorFromErrno(errno), "getsockopt(SO_RCVBUF)");
    return false;
  }
  ChangeState(SocketState::wsOpened);
  // Catches an OnChangeState handler that moved the socket out of wsOpened.
  if (state_ != SocketState::wsOpened) {
    SocketErrorStep(kWsaEInval, "Connect (Invalid operation in OnChangeState)");
    return false;
  }
  return true;
}

bool AsyncSocket::SetOption(int level, int name, const void* value, unsigned len,
                            const char* func) {
  if (setsockopt(fd_, level, name, value, static_cast<socklen_t>(len)) == 0) return true;
  SocketErrorStep(WinSockErrorFromErrno(errno), func);
  return false;
}

// Applies only to TCP, in the order reuse, no-delay, linger, keep-alive and user timeout; the
// first failure is reported through SocketErrorStep and stops the rest.
bool AsyncSocket::ApplyTcpOptions() {
  if (proto_number_ != IPPROTO_TCP) return true;
  const int on = 1;
  if (!SetOption(SOL_SOCKET, SO_REUSEADDR, &on, sizeof on, "setsockopt(SO_REUSEADDR)")) {
    return false;
  }
  if ((options_ & static_cast<unsigned>(ComponentOption::wsoTcpNoDelay)) != 0 &&
      !SetOption(IPPROTO_TCP, TCP_NODELAY, &on, sizeof on,
                 "setsockopt(IPPROTO_TCP, TCP_NODELAY)")) {
    return false;
  }
  if (linger_on_off_ != LingerOnOff::wsLingerNoSet) {
    linger lg{};
    lg.l_onoff = linger_on_off_ == LingerOnOff::wsLingerOn ? 1 : 0;
    lg.l_linger = linger_timeout_;
    if (!SetOption(SOL_SOCKET, SO_LINGER, &lg, sizeof lg, "setsockopt(SO_LINGER)")) return false;
  }
  if (!ApplyKeepAlive()) return false;
  if (user_timeout_ > 0) {
    const unsigned ms = static_cast<unsigned>(user_timeout_);
    return SetOption(IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms, "setsockopt(TCP_USER_TIMEOUT)");
  }
  return true;
}

bool AsyncSocket::ApplyKeepAlive() {
  const int on = 1;
  if (keep_alive_on_off_ == KeepAliveOnOff::wsKeepAliveOnSystem) {
    return SetOption(SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on, "setsockopt(SO_KEEPALIVE)");
  }
  if (keep_alive_on_off_ != KeepAliveOnOff::wsKeepAliveOnCustom) return true;
  // The kernel counts these in whole seconds.
  const int idle = std::max(1, keep_alive_time_ / 1000);
  const int interval = std::max(1, keep_alive_interval_ / 1000);
  if (!SetOption(SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on, "setsockopt(SO_KEEPALIVE)") ||
      !SetOption(IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle, "setsockopt(TCP_KEEPIDLE)") ||
      !SetOption(IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval,
                 "setsockopt(TCP_KEEPINTVL)")) {
    return false;
  }
  // A count of zero or less leaves the kernel's count unchanged.
  return keep_alive_count_ <= 0 || SetOption(IPPROTO_TCP, TCP_KEEPCNT, &keep_alive_count_,
                                             sizeof keep_alive_count_, "setsockopt(TCP_KEEPCNT)");
}

// Any address with port 0 needs no bind, so the kernel chooses both at connect; otherwise the
// local address is resolved as the peer's is, and may throw.
bool AsyncSocket::BindLocal() {
  if (local_port_number_ == 0 && local_addr_ == "0.0.0.0") return true;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(local_port_number_);
  local.sin_addr.s_addr = ResolveHost(local_addr_);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    SocketErrorStep(WinSockErrorFromErrno(errno), "bind");
    return false;
  }
  return true;
}

// The descriptor is watched for both directions before connect. A zero return or kWsaEWouldBlock
// leads to the connecting state with the timeout armed; any other code not listed below is
// reported at once.
void AsyncSocket::StartConnecting() {
  UpdateWatch();
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&peer_), sizeof peer_) != 0) {
    const int err = errno;
    const int code = WinSockErrorFromErrno(err);
    if (err == ECONNREFUSED || err == ETIMEDOUT || err == ENETUNREACH || err == EHOSTUNREACH) {
      // An outcome the network gave at once is still reported the asynchronous way, as a
      // connect notification with its code. The descriptor is not watched meanwhile: its
      // readiness would claim a completed connect (the error has been consumed).
      StopWatching();
      ChangeState(SocketState::wsConnecting);
      PostToSession(
          [code](AsyncSocket& s) { s.Notify(kFdConnect, static_cast<std::uint16_t>(code)); });
      return;
    }
    if (code != kWsaEWouldBlock) {
      last_error_ = code;
      return SocketErrorStep(code, "Connect");
    }
  }
  ChangeState(SocketState::wsConnecting);
  UpdateWatch();
  StartConnectTimer();
}

// A one-shot timer, armed only with a positive timeout while connecting. On expiry it sends
// kFdConnect with kWsaETimedOut, which Notify turns into OnSessionConnected with that code
// followed by Close.
void AsyncSocket::StartConnectTimer() {
  StopConnectTimer();
  if (connect_timeout_ <= 0 || state_ != SocketState::wsConnecting) return;
  const std::uint64_t session = session_;
  std::weak_ptr<AsyncSocket*> weak = self_;
  connect_timer_ = loop_.AddTimer(ui::Millis(connect_timeout_), false, [weak, session] {
    auto self = weak.lock();
    if (!self || *self == nullptr) return;
    AsyncSocket& s = **self;
    // Cleared before any early return, so StopConnectTimer does not cancel a timer that has
    // already fired.
    s.connect_timer_set_ = false;
    if (s.session_ != session || s.fd_ < 0 || s.state_ != SocketState::wsConnecting) return;
    // Nothing answered: end the attempt the way a refused one ends.
    s.StopWatching();
    s.Notify(kFdConnect, static_cast<std::uint16_t>(kWsaETimedOut));
  });
  connect_timer_set_ = true;
}

void AsyncSocket::StopConnectTimer() {
  if (!connect_timer_set_) return;
  loop_.CancelTimer(connect_timer_);
  connect_timer_set_ = false;
}

// Re-arms read watching, which OnReady disarms each time it reports data, so the owner's read
// resumes notifications. receive_calls_ counts failed calls too; ReadLoop uses it to spot a
// handler that read nothing. A negative size reads nothing.
std::int32_t AsyncSocket::Receive(void* buffer, std::int32_t size) {
  if (fd_ < 0) {
    last_error_ = kWsaENotSock;
    return -1;
  }
  ++receive_calls_;
  if (!read_armed_) {
    read_armed_ = true;
    UpdateWatch();
  }
  const ssize_t n = ::recv(fd_, buffer, static_cast<std::size_t>(std::max(size, 0)), 0);
  if (n < 0) {
    last_error_ = WinSockErrorFromErrno(errno);
    return -1;
  }
  read_count_ += n;
  return static_cast<std::int32_t>(n);
}

// Queues a copy and sends at once unless a write already waits for writability. With send_limit_
// 1000 and 600 bytes unsent, a Send of 500 leaves 1100 buffered and calls Overflow, returning -1.
std::int32_t AsyncSocket::Send(const void* data, std::int32_t len) {
  if (state_ != SocketState::wsConnected && state_ != SocketState::wsSocksConnected) {
    SocketErrorStep(kWsaENotConn, "Send");
    return -1;
  }
  if (overflow_) {
    last_error_ = kWsaENoBufs;
    return -1;
  }
  all_sent_ = false;
  if (len > 0) {
    AppendChunks(send_buffer_, data, len);
    buffered_ += len;
  }
  // While the network is full, writability resumes the sending: a try now would only cost
  // a system call for every small answer a chatty peer asks for.
  if (!write_pending_) TryToSend();
  if (fd_ >= 0 && buffered_ > send_limit_ && send_limit_ > 0) {
    Overflow();
    return -1;
  }
  // Everything went out at once: the write notification is posted so OnDataSent arrives from the
  // loop, not inside Send.
  if (buffered_ == 0 && fd_ >= 0) PostWrite();
  return std::max(len, 0);
}

void AsyncSocket::Overflow() {
  // The peer takes nothing of what we send: keep no more of it, refuse what follows, and
  // end the session from the loop, so whoever sent (a parser in the middle of a block)
  // is not closed under its feet.
  DropSendBuffer();
  overflow_ = true;
  last_error_ = kWsaENoBufs;
  // Posted under the current session, so a close or a new session before the loop runs cancels it.
  PostToSession([](AsyncSocket& s) {
    if (s.state_ == SocketState::wsConnected) {
      linger lg{1, 0};  // reset: nothing queued is worth a graceful end
      setsockopt(s.fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    try {
      s.InternalClose(false, kWsaENoBufs);
    } catch (...) {
      s.BgException(std::current_exception());
    }
  });
}

// Sends chunks front to back until the kernel takes less than offered; fully sent chunks are
// popped except the last, which stays empty for reuse. Connection-loss codes close and raise
// OnSessionClosed here, with close_invoked_ set first so Close's own notification does not fire as
// well.
void AsyncSocket::TryToSend() {
  if (fd_ < 0 || send_buffer_.empty()) {
    all_sent_ = true;
    return;
  }
  const int flags = MSG_NOSIGNAL | (send_flags_ == SendFlags::wsSendUrgent ? MSG_OOB : 0);
  while (!send_buffer_.empty()) {
    SendBuffer& chunk = send_buffer_.front();
    int len = 0;
    const char* p = chunk.PeekUnread(len);
    if (len == 0) {
      if (send_buffer_.size() > 1) {
        send_buffer_.pop_front();
        continue;
      }
      all_sent_ = true;  // the last chunk stays for reuse
      break;
    }
    const ssize_t n = ::send(fd_, p, static_cast<std::size_t>(len), flags);
    if (n > 0) {
      // Clamped so the count never goes below zero.
      buffered_ = std::max<std::int32_t>(0, buffered_ - static_cast<std::int32_t>(n));
      chunk.Consume(static_cast<int>(n));
      if (n < len) {
        write_pending_ = true;  // the network is full: writability resumes the rest
        break;
      }
      continue;
    }
    if (n == 0) {
      write_pending_ = true;
      break;
    }
    const int code = WinSockErrorFromErrno(errno);
    if (code == kWsaEWouldBlock) {
      write_pending_ = true;
      break;
    }
    if (code == kWsaEConnReset || code == kWsaENotSock || code == kWsaENotConn ||
        code == kWsaEInval || code == kWsaEConnAborted) {
      close_invoked_ = true;
      Close();
      if (OnSessionClosed) OnSessionClosed(this, static_cast<std::uint16_t>(code));
      return;
    }
    return SocketErrorStep(code, "TryToSend failed");
  }
  // Refreshes the watch so write interest follows write_pending_.
  UpdateWatch();
}

void AsyncSocket::DropSendBuffer() {
  send_buffer_.clear();
  buffered_ = 0;
  all_sent_ = true;
  write_pending_ = false;
}

// The callback runs on the loop only if the object still exists, the session is the same and a
// descriptor is open; Overflow, PostWrite and immediate connect failures rely on this.
void AsyncSocket::PostToSession(std::function<void(AsyncSocket&)> fn) {
  const std::uint64_t session = session_;
  std::weak_ptr<AsyncSocket*> weak = self_;
  loop_.Post([weak, session, fn = std::move(fn)] {
    auto self = weak.lock();
    if (!self || *self == nullptr) return;
    AsyncSocket& s = **self;
    if (s.session_ != session || s.fd_ < 0) return;
    fn(s);
  });
}

void AsyncSocket::PostWrite() {
  PostToSession([](AsyncSocket& s) { s.Notify(kFdWrite, 0); });
}

void AsyncSocket::Close() { InternalClose(true, 0); }

// Discards unsent data, sets a zeroed SO_LINGER on a connected TCP socket, and closes without
// shutting down the write side.
void AsyncSocket::Abort() {
  DropSendBuffer();
  if (fd_ >= 0 && state_ == SocketState::wsConnected && proto_number_ == IPPROTO_TCP) {
    linger lg{};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  InternalClose(false, 0);
}

// Three cases: no handle but an open state only resets the session, with no event; a handle on a
// closed socket is released quietly; otherwise the handle is closed and the session ends with an
// event.
void AsyncSocket::InternalClose(bool shutdown_first, int error) {
  if (fd_ < 0) {
    if (state_ != SocketState::wsClosed) {
      ChangeState(SocketState::wsClosed);
      ResetSession();
    }
    return;
  }
  if (state_ == SocketState::wsClosed) {
    CloseHandle();  // a handle without a session: release it quietly
    return;
  }
  if (shutdown_first) ::shutdown(fd_, SHUT_WR);
  CloseHandle();
  ChangeState(SocketState::wsClosed);
  // fire is read before ResetSession clears close_invoked_.
  const bool fire = !destroying_ && !close_invoked_;
  // The per-session fields are reset before the event, so a handler that connects again
  // from inside it starts from a clean socket and keeps its new session.
  ResetSession();
  if (fire && OnSessionClosed) OnSessionClosed(this, static_cast<std::uint16_t>(error));
}

// The timer and the watch go before the close, so no callback is left for a closed or reused
// descriptor number.
void AsyncSocket::CloseHandle() {
  StopConnectTimer();
  StopWatching();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// Returns address, port, protocol, local endpoint and linger to their defaults and re-arms
// reading; incrementing session_ makes every posted callback and timer of the ended session do
// nothing.
void AsyncSocket::ResetSession() {
  addr_.clear();
  port_.clear();
  addr_assigned_ = addr_resolved_ = false;
  port_assigned_ = port_resolved_ = false;
  proto_ = "tcp";
  proto_assigned_ = true;
  proto_resolved_ = false;
  local_addr_ = "0.0.0.0";
  local_port_ = "0";
  local_port_resolved_ = false;
  linger_on_off_ = LingerOnOff::wsLingerOn;
  linger_timeout_ = 0;
  read_count_ = 0;
  close_invoked_ = false;
  all_sent_ = true;
  read_armed_ = true;
  write_pending_ = false;
  overflow_ = false;
  ++session_;
}

void AsyncSocket::StopWatching() {
  if (!watching_) return;
  loop_.Unwatch(watch_);
  watching_ = false;
  watch_mask_ = 0;
}

// While opening or connecting both directions are watched, since writability or an error gives the
// connect outcome. After that, reads are watched only while armed and writes only while a send
// waits; the loop is called only when the mask changes.
void AsyncSocket::UpdateWatch() {
  if (fd_ < 0) return;
  unsigned mask = 0;
  if (state_ == SocketState::wsOpened || state_ == SocketState::wsConnecting) {
    mask = ui::kIoRead | ui::kIoWrite;
  } else {
    if (read_armed_) mask |= ui::kIoRead;
    if (write_pending_) mask |= ui::kIoWrite;
  }
  if (!watching_) {
    std::weak_ptr<AsyncSocket*> weak = self_;
    watch_ = loop_.WatchFd(fd_, mask, [weak](unsigned io) {
      auto self = weak.lock();
      if (self && *self != nullptr) (*self)->OnReady(io);
    });
    watching_ = true;
    watch_mask_ = mask;
  } else if (mask != watch_mask_) {
    loop_.UpdateWatch(watch_, mask);
    watch_mask_ = mask;
  }
}

void AsyncSocket::OnReady(unsigned io) {
  if (fd_ < 0) return;
  unsigned bits = 0;
  std::uint16_t error = 0;
  // While connecting, writable or error means the connect finished, and SO_ERROR gives its code.
  if (state_ == SocketState::wsOpened || state_ == SocketState::wsConnecting) {
    if ((io & (ui::kIoWrite | ui::kIoError)) != 0) {
      int so_error = 0;
      socklen_t len = sizeof so_error;
      getsockopt(fd_, SOL_SOCKET, SO_ERROR, &so_error, &len);
      error = static_cast<std::uint16_t>(WinSockErrorFromErrno(so_error));
      bits |= kFdConnect;
      // A completed connect is followed by a write notification; data may already wait.
      if (error == 0) bits |= kFdWrite | ((io & ui::kIoRead) != 0 ? unsigned{kFdRead} : 0u);
    } else if ((io & ui::kIoRead) != 0) {
      bits |= kFdRead;
    }
  } else {
    if ((io & (ui::kIoRead | ui::kIoError)) != 0) {
      char probe;
      // A one-byte peek tells data (read) from end of stream (close) and from a hard error (close
      // with its code) without taking anything from the stream.
      const ssize_t n = ::recv(fd_, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) {
        if (read_armed_) bits |= kFdRead;
        // A kernel error with data still queued: read the data, then report the close.
        if ((io & ui::kIoError) != 0) bits |= kFdClose;
      } else if (n == 0) {
        bits |= kFdClose;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        bits |= kFdClose;
        error = static_cast<std::uint16_t>(WinSockErrorFromErrno(errno));
      } else if ((io & ui::kIoError) != 0) {
        int so_error = 0;
        socklen_t len = sizeof so_error;
        getsockopt(fd_, SOL_SOCKET, SO_ERROR, &so_error, &len);
        bits |= kFdClose;
        error = static_cast<std::uint16_t>(WinSockErrorFromErrno(so_error));
      }
    }
    if ((io & ui::kIoWrite) != 0 && write_pending_) {
      write_pending_ = false;
      bits |= kFdWrite;
    }
  }
  if ((bits & kFdRead) != 0) read_armed_ = false;     // until the owner calls Receive()
  const std::shared_ptr<AsyncSocket*> alive = self_;  // a handler may destroy the socket
  Notify(bits, error);
  // Uses the same shared cell the destructor nulls, so the watch is refreshed only if no handler
  // destroyed the socket.
  if (*alive != nullptr) UpdateWatch();
}

// Handles connect, read, write and close in that order and checks fd_ again before each, since any
// handler may close the socket. A read with no connect first also marks the session connected.
// Close is ignored while connecting. Exceptions from handlers go to BgException.
void AsyncSocket::Notify(unsigned bits, std::uint16_t error) {
  try {
    if ((bits & (kFdConnect | kFdRead)) != 0) StopConnectTimer();
    if ((bits & kFdConnect) != 0 && state_ != SocketState::wsConnected) {
      ChangeState(SocketState::wsConnected);
      if (OnSessionConnected) OnSessionConnected(this, error);
      if (error != 0 && state_ != SocketState::wsClosed) Close();
    }
    if ((bits & kFdRead) != 0 && fd_ >= 0) {
      if (state_ != SocketState::wsConnected) {
        ChangeState(SocketState::wsConnected);
        if (OnSessionConnected) OnSessionConnected(this, error);
      }
      ReadLoop(error, false);
    }
    if ((bits & kFdWrite) != 0 && fd_ >= 0) {
      TryToSend();
      if (all_sent_ && fd_ >= 0 && OnDataSent) OnDataSent(this, error);
    }
    if ((bits & kFdClose) != 0 && fd_ >= 0 && state_ != SocketState::wsConnecting) {
      ReadLoop(error, true);
      if (!close_invoked_ && fd_ >= 0) {
        close_invoked_ = true;
        if (OnSessionClosed) OnSessionClosed(this, error);
      }
      if (state_ != SocketState::wsClosed) Close();
    }
  } catch (...) {
    BgException(std::current_exception());
  }
}

void AsyncSocket::ReadLoop(std::uint16_t error, bool ignore_no_loop) {
  // One notification reads a bounded amount: a peer that sends without pause must not
  // keep the loop from its timers, its other descriptors and its signals. What is left
  // keeps the descriptor readable, so the next pass of the loop continues here. The drain
  // before a close is bounded by what the kernel holds and is read whole.
  const std::uint64_t first_call = receive_calls_;
  const std::int64_t first_byte = read_count_;
  try {
    while (fd_ >= 0) {
      if (!ignore_no_loop && (receive_calls_ - first_call >= kMaxReadsPerNotification ||
                              read_count_ - first_byte >= kMaxBytesPerNotification)) {
        break;
      }
      // Cleared so that only an error from this pass stops the loop; a value of -1 ends the loop
      // and is cleared.
      last_error_ = 0;
      const std::uint64_t calls = receive_calls_;
      if (OnDataAvailable) {
        OnDataAvailable(this, error);
      } else {
        char junk[1024];
        // Without a handler the data is read and discarded 1024 bytes at a time until the kernel
        // has none.
        if (Receive(junk, sizeof junk) < 0 && last_error_ == kWsaEWouldBlock) {
          last_error_ = 0;
          break;
        }
      }
      if (!ignore_no_loop &&
          (options_ & static_cast<unsigned>(ComponentOption::wsoNoReceiveLoop)) != 0) {
        break;
      }
      if (last_error_ != 0) {
        if (last_error_ == -1) last_error_ = 0;
        break;
      }
      // A handler that read nothing would be called forever: wait for its next Receive().
      if (calls == receive_calls_ || fd_ < 0) break;
      int waiting = 0;
      // The loop continues only while the kernel still holds bytes.
      if (ioctl(fd_, FIONREAD, &waiting) != 0) {
        last_error_ = WinSockErrorFromErrno(errno);
        break;
      }
      if (waiting == 0) break;
    }
  } catch (...) {
    // An exception in a data handler ends this read loop and goes no further.
  }
}

// The handler may set can_close to false to keep the session; otherwise the socket is aborted.
// Exceptions from the handler and from Abort are swallowed, since this runs inside loop callbacks.
void AsyncSocket::BgException(std::exception_ptr e) {
  bool can_close = true;
  try {
    if (OnBgException) OnBgException(this, e, can_close);
  } catch (...) {
  }
  if (can_close) {
    try {
      Abort();
    } catch (...) {
    }
  }
}

}  // namespace net
