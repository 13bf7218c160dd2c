// fuzz_telnet: arbitrary bytes through the telnet parser, cut into blocks the way reads
// would cut them, with a recording fake in place of the socket. The first byte chooses the
// block size, so commands and subnegotiations split across blocks get explored too.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "net/telnet_connection.h"
#include "tests/net/fake_socket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t block = 1 + data[0] % 64 * 32;  // 1 .. 2017 bytes
  ++data;
  --size;

  auto socket = std::make_unique<net::FakeSocket>();
  net::FakeSocket* fake = socket.get();
  net::TelnetConnection conn(std::move(socket));
  std::size_t delivered = 0;
  conn.OnDataAvailable = [&](net::TelnetConnection*, const char* buffer, std::int32_t len) {
    if (len <= 0 || len > net::TelnetConnection::kDataBufferSize || buffer[len] != '\0') {
      __builtin_trap();
    }
    delivered += static_cast<std::size_t>(len);
  };
  conn.OnDisplay = [](net::TelnetConnection*, const std::string&) {};
  conn.OnLocalEcho = [](net::TelnetConnection*) {};
  conn.OnTermType = [](net::TelnetConnection*) {};
  conn.OnSendLoc = [](net::TelnetConnection*) {};

  for (std::size_t off = 0; off < size; off += block) {
    fake->Deliver(
        std::string(reinterpret_cast<const char*>(data) + off, std::min(block, size - off)));
  }
  // Data never grows: every delivered byte came from the input.
  if (delivered > size) __builtin_trap();
  return 0;
}
