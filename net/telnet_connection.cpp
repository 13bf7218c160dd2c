#include "net/telnet_connection.h"

#include <algorithm>
#include <cstring>

namespace net {

using namespace telnet;

namespace {

// The socket of a telnet session to a PBX. A PBX that reboots keeps its records for the
// new connection it expects, and its buffer is small: a dead peer must be noticed in
// minutes, not in the system's two hours. Idle, the keep-alive gives up after
// 60 s + 5 x 10 s; data unacknowledged for 30 s ends the connection (this also cuts the
// keep-alive short once a probe went unanswered); a connect attempt waits 30 s at most.
std::unique_ptr<AsyncSocket> SessionSocket(ui::EventLoop& loop) {
  auto socket = std::make_unique<AsyncSocket>(loop);
  socket->SetKeepAliveOnOff(KeepAliveOnOff::wsKeepAliveOnCustom);
  socket->SetKeepAliveTime(TelnetConnection::kKeepAliveIdleMs);
  socket->SetKeepAliveInterval(TelnetConnection::kKeepAliveIntervalMs);
  socket->SetKeepAliveCount(TelnetConnection::kKeepAliveProbes);
  socket->SetUserTimeout(TelnetConnection::kUnacknowledgedMs);
  socket->SetConnectTimeout(TelnetConnection::kConnectTimeoutMs);
  return socket;
}

}  // namespace

TelnetConnection::TelnetConnection(ui::EventLoop& loop) : TelnetConnection(SessionSocket(loop)) {}

TelnetConnection::TelnetConnection(std::unique_ptr<ClientSocket> socket)
    : socket_(std::move(socket)) {
  BindSocket();
}

TelnetConnection::~TelnetConnection() {
  // The socket goes first: it fires nothing while being destroyed, and its handlers point
  // here.
  socket_.reset();
}

void TelnetConnection::BindSocket() {
  if (!socket_) return;
  socket_->OnSessionConnected = [this](ClientSocket*, std::uint16_t e) {
    HandleSocketConnected(e);
  };
  socket_->OnSessionClosed = [this](ClientSocket*, std::uint16_t e) { HandleSocketClosed(e); };
  socket_->OnDataAvailable = [this](ClientSocket*, std::uint16_t) { HandleSocketData(); };
}

void TelnetConnection::Connect() {
  if (!socket_) return;
  if (socket_->State() != SocketState::wsClosed) socket_->Close();
  ResetParser();
  socket_->SetProto("tcp");
  socket_->SetPort(port_);
  socket_->SetAddr(host_);
  socket_->Connect();
}

void TelnetConnection::ResetParser() {
  // A session that ended inside a command (after IAC SB, a lone IAC or IAC WILL) must not
  // swallow the first bytes of the next one: a subnegotiation left open would drop every
  // byte up to a 240 that plain text never holds. Data already parsed has been delivered.
  iac_ = false;
  sb_ = false;
  verb_ = 0;
  sub_.clear();
}

void TelnetConnection::Close() {
  if (socket_) socket_->Close();
}

std::int32_t TelnetConnection::Send(const void* data, std::int32_t len) {
  if (!socket_) return -1;
  return socket_->Send(data, len);
}

std::int32_t TelnetConnection::SendText(const std::string& text) {
  if (text.empty()) return 0;
  return Send(text.data(), static_cast<std::int32_t>(text.size()));
}

void TelnetConnection::SendDo(unsigned char option) { SendOptionCommand(kDo, option); }

void TelnetConnection::SendDont(unsigned char option) { SendOptionCommand(kDont, option); }

void TelnetConnection::SendOptionCommand(unsigned char verb, unsigned char option) {
  const unsigned char command[3] = {kIac, verb, option};
  Send(command, 3);
}

void TelnetConnection::ShowText(const std::string& text) {
  if (OnDisplay) OnDisplay(this, text);
}

void TelnetConnection::HandleSocketConnected(std::uint16_t error) {
  if (OnSessionConnected) OnSessionConnected(this, error);
}

void TelnetConnection::HandleSocketClosed(std::uint16_t error) {
  if (socket_ && socket_->State() != SocketState::wsClosed) socket_->Close();
  if (OnSessionClosed) OnSessionClosed(this, error);
}

void TelnetConnection::HandleSocketData() {
  unsigned char block[kReadSize];
  const std::int32_t n = socket_->Receive(block, kReadSize);
  if (n == 0) {
    ShowText("\r\n**** Remote has closed ****\r\n");
    return;
  }
  if (n < 0) {
    const std::int32_t error = socket_->LastError();
    if (error != kWsaEWouldBlock) {
      ShowText("\r\n**** ERROR: " + std::to_string(error) + " ****\r\n");
    }
    return;
  }
  ParseBlock(block, static_cast<std::size_t>(n));
  DeliverData();
}

void TelnetConnection::ParseBlock(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    if (verb_ == 0 && !sb_ && !iac_) {
      // Data state: everything up to the next IAC is data.
      const void* hit = std::memchr(p + i, kIac, n - i);
      const std::size_t end =
          hit ? static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - p) : n;
      StoreData(p + i, end - i);
      i = end;
      if (i < n) {
        iac_ = true;
        ++i;
      }
    } else if (verb_ == 0 && sb_) {
      // Inside a subnegotiation: everything up to SE belongs to it.
      const void* hit = std::memchr(p + i, kSe, n - i);
      const std::size_t end =
          hit ? static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - p) : n;
      AppendSubnegotiation(p + i, end - i);
      i = end;
      if (i < n) ParseByte(p[i++]);
    } else {
      ParseByte(p[i++]);
    }
  }
}

void TelnetConnection::ParseByte(unsigned char ch) {
  if (verb_ != 0) {
    const unsigned char verb = verb_;
    verb_ = 0;
    AnswerOption(verb, ch);
  } else if (sb_) {
    if (ch == kSe) {
      sb_ = false;
      const std::string data = std::move(sub_);
      sub_.clear();
      HandleSubnegotiation(data);
    } else {
      AppendSubnegotiation(&ch, 1);
    }
  } else if (iac_) {
    iac_ = false;
    if (ch == kEor) {
      if (OnEndOfRecord) OnEndOfRecord(this);
    } else if (ch == kSb) {
      sb_ = true;
    } else if (ch >= kWill && ch <= kDont) {
      verb_ = ch;
    } else if (ch == kIac) {
      StoreData(&ch, 1);
    }
    // Any other command (NOP, DM, BRK, IP, AO, AYT, EC, EL, GA, SE) is dropped.
  } else if (ch == kIac) {
    iac_ = true;
  } else {
    StoreData(&ch, 1);
  }
}

void TelnetConnection::AppendSubnegotiation(const unsigned char* p, std::size_t n) {
  const std::size_t room = kMaxSubnegotiation - std::min(kMaxSubnegotiation, sub_.size());
  sub_.append(reinterpret_cast<const char*>(p), std::min(n, room));
}

void TelnetConnection::StoreData(const unsigned char* p, std::size_t n) {
  while (n > 0) {
    if (count_ == kDataBufferSize) {
      DeliverData();
      // Delivery failed (no memory): the held bytes stay and the new ones are lost rather
      // than written past the buffer.
      if (count_ == kDataBufferSize) return;
    }
    const std::size_t take = std::min(n, static_cast<std::size_t>(kDataBufferSize - count_));
    std::memcpy(data_ + count_, p, take);
    count_ += static_cast<std::int32_t>(take);
    p += take;
    n -= take;
    if (count_ == kDataBufferSize) DeliverData();
  }
}

void TelnetConnection::DeliverData() {
  if (count_ <= 0) return;
  if (!OnDataAvailable) {
    count_ = 0;
    return;
  }
  try {
    std::unique_ptr<char[]> block(new char[static_cast<std::size_t>(count_) + 1]);
    std::memcpy(block.get(), data_, static_cast<std::size_t>(count_));
    block[static_cast<std::size_t>(count_)] = '\0';
    const std::int32_t len = count_;
    count_ = 0;
    OnDataAvailable(this, block.get(), len);
  } catch (...) {
    // A failing data handler must not stop the parsing of the stream.
  }
}

void TelnetConnection::AnswerOption(unsigned char verb, unsigned char option) {
  // The options we know are answered only for the verbs listed; unknown options are
  // refused every time, even in answer to a refusal.
  switch (option) {
    case kOptBinary:
    case kOptSuppressGoAhead:
      if (verb == kWill) SendOptionCommand(kDo, option);
      return;
    case kOptEcho:
      if (verb == kWill) {
        SendOptionCommand(kDo, kOptEcho);
        local_echo_ = false;
      } else if (verb == kWont) {
        local_echo_ = true;
      }
      if (OnLocalEcho) OnLocalEcho(this);
      return;
    case kOptSendLocation:
      if (verb == kDo) {
        SendOptionCommand(kWill, kOptSendLocation);
        if (OnSendLoc) OnSendLoc(this);  // may still change Location
        std::string answer = {static_cast<char>(kIac), static_cast<char>(kSb),
                              static_cast<char>(kOptSendLocation)};
        answer += location_;
        answer += {static_cast<char>(kIac), static_cast<char>(kSe)};
        Send(answer.data(), static_cast<std::int32_t>(answer.size()));
      }
      return;
    case kOptTerminalType:
    case kOptEndOfRecord:
      if (verb == kDo) SendOptionCommand(kWill, option);
      return;
    default:
      SendOptionCommand(verb == kWill ? kDont : kWont, option);
      return;
  }
}

void TelnetConnection::HandleSubnegotiation(const std::string& data) {
  if (data.size() < 2 || static_cast<unsigned char>(data[0]) != kOptTerminalType ||
      static_cast<unsigned char>(data[1]) != kSubSend) {
    return;
  }
  if (OnTermType) OnTermType(this);
  std::string answer = {static_cast<char>(kIac), static_cast<char>(kSb),
                        static_cast<char>(kOptTerminalType), static_cast<char>(kSubIs)};
  answer += term_type_;
  answer += {static_cast<char>(kIac), static_cast<char>(kSe)};
  Send(answer.data(), static_cast<std::int32_t>(answer.size()));
}

}  // namespace net
