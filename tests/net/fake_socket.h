// A recording stand-in for the client socket under the telnet connection: received blocks
// are queued by the test and handed out by Receive(); everything sent, and every call that
// changes the socket, is recorded in order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "net/async_socket.h"

namespace net {

class FakeSocket : public ClientSocket {
 public:
  // One Receive() answer: bytes, or (when `result` is not positive) 0 or -1 with `error`.
  struct Read {
    std::string bytes;
    std::int32_t result = 1;
    std::int32_t error = 0;
    const std::string* view = nullptr;  // handed out instead of `bytes`, without a copy
  };

  SocketState State() const override { return state; }
  void SetProto(const std::string& v) override { calls.push_back("proto:" + v); }
  void SetPort(const std::string& v) override { calls.push_back("port:" + v); }
  void SetAddr(const std::string& v) override { calls.push_back("addr:" + v); }
  void Connect() override {
    calls.push_back("connect");
    state = SocketState::wsConnecting;
  }
  void Close() override {
    calls.push_back("close");
    if (state == SocketState::wsClosed) return;
    state = SocketState::wsClosed;
    if (OnSessionClosed) OnSessionClosed(this, 0);
  }
  std::int32_t Receive(void* buffer, std::int32_t size) override {
    if (reads.empty()) {
      last_error = kWsaEWouldBlock;
      return -1;
    }
    Read r = std::move(reads.front());
    reads.pop_front();
    if (r.result <= 0) {
      last_error = r.error;
      return r.result;
    }
    const std::string& bytes = r.view != nullptr ? *r.view : r.bytes;
    const std::size_t n = std::min(bytes.size(), static_cast<std::size_t>(size));
    std::copy_n(bytes.data(), n, static_cast<char*>(buffer));
    if (n < bytes.size()) reads.push_front({bytes.substr(n)});
    return static_cast<std::int32_t>(n);
  }
  std::int32_t Send(const void* data, std::int32_t len) override {
    if (state != SocketState::wsConnected) throw SocketError("Socket is not connected", 10057);
    sent.emplace_back(static_cast<const char*>(data), static_cast<std::size_t>(len));
    if (on_sent) on_sent(sent.back());
    return len;
  }
  std::int32_t LastError() const override { return last_error; }

  // Queues `bytes` and delivers one data notification for them, swallowing what the
  // handler throws as the real socket's read loop does.
  void Deliver(const std::string& bytes) {
    reads.push_back({bytes});
    Notify();
  }
  // The same without copying `bytes` (which must outlive the call).
  void DeliverView(const std::string& bytes) {
    reads.push_back({{}, 1, 0, &bytes});
    Notify();
  }
  void Notify() {
    try {
      if (OnDataAvailable) OnDataAvailable(this, 0);
    } catch (...) {
    }
  }

  SocketState state = SocketState::wsConnected;
  std::deque<Read> reads;
  std::vector<std::string> sent;
  std::vector<std::string> calls;
  std::int32_t last_error = 0;
  std::function<void(const std::string&)> on_sent;
};

}  // namespace net
