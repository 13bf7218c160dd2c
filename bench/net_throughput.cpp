// telnet_throughput: 100 MB through a loopback connection, read by the async socket alone
// and by the telnet connection (socket + parsing); the data holds an IAC IAC pair every
// 4 KB. Also the parser alone over a fake socket, and what an idle connected socket costs.
// Beside each throughput it counts the ticks of a 100 ms timer on the same loop (10 a
// second when a flood does not starve the loop), and it runs a timed flood of records
// among long runs of telnet NOP commands, as a misbehaving PBX might send.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "net/telnet_connection.h"
#include "tests/net/fake_socket.h"
#include "tests/net/loopback.h"
#include "ui/poll_loop.h"

namespace {

constexpr std::size_t kTotal = 100u << 20;
using Seconds = std::chrono::duration<double>;

std::string MakeStream() {
  std::string data;
  data.reserve(kTotal + kTotal / 2048 + 2);
  std::string page(4094, 'x');
  for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<char>('0' + i % 64);
  while (data.size() < kTotal) {
    data += page;
    data += "\xff\xff";
  }
  return data;
}

// Ticks of a 100 ms timer, counted while a run floods the loop.
struct Ticks {
  explicit Ticks(ui::PollLoop& loop) : loop_(loop) {
    id_ = loop.AddTimer(ui::Millis(100), true, [this] { ++count; });
  }
  ~Ticks() { loop_.CancelTimer(id_); }
  int count = 0;

 private:
  ui::PollLoop& loop_;
  ui::EventLoop::TimerId id_;
};

struct Result {
  double mb_per_s = 0;
  double ticks_per_s = 1e9;
};

// The best throughput and the worst timer rate of the runs.
void Keep(Result& best, const Result& r) {
  best.mb_per_s = std::max(best.mb_per_s, r.mb_per_s);
  best.ticks_per_s = std::min(best.ticks_per_s, r.ticks_per_s);
}

double Mb(std::size_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Streams `data` to whoever connects to `listener`, from a thread.
std::thread Writer(net::Listener& listener, const std::string& data) {
  return std::thread([&listener, &data] {
    const int fd = listener.Accept(5000);
    if (fd < 0) return;
    net::WriteAll(fd, data);
    ::close(fd);
  });
}

Result SocketAlone(const std::string& data) {
  ui::PollLoop loop;
  Ticks ticks(loop);
  net::Listener listener;
  net::AsyncSocket socket(loop);
  std::size_t got = 0;
  bool closed = false;
  socket.OnDataAvailable = [&](net::ClientSocket*, std::uint16_t) {
    char buf[net::TelnetConnection::kReadSize];
    const std::int32_t n = socket.Receive(buf, sizeof buf);
    if (n > 0) got += static_cast<std::size_t>(n);
  };
  socket.OnSessionClosed = [&](net::ClientSocket*, std::uint16_t) { closed = true; };
  socket.SetAddr("127.0.0.1");
  socket.SetPort(listener.PortText());
  std::thread writer = Writer(listener, data);
  const auto start = std::chrono::steady_clock::now();
  socket.Connect();
  loop.RunUntil([&] { return closed; }, ui::Millis(120000));
  const double s = Seconds(std::chrono::steady_clock::now() - start).count();
  writer.join();
  if (got != data.size()) std::printf("socket alone: got %zu of %zu bytes\n", got, data.size());
  return {Mb(got) / s, ticks.count / s};
}

// A telnet connection reading from a peer that `write` feeds (on the accepted descriptor,
// from a thread) until the peer closes, with a 100 ms timer on the same loop.
struct TelnetRun {
  std::size_t got = 0;  // data bytes delivered
  double seconds = 0;
  int ticks = 0;
};

TelnetRun ReadThroughTelnet(const std::function<void(int fd)>& write) {
  ui::PollLoop loop;
  Ticks ticks(loop);
  net::Listener listener;
  net::TelnetConnection conn(loop);
  TelnetRun run;
  bool closed = false;
  conn.OnDataAvailable = [&](net::TelnetConnection*, const char*, std::int32_t n) {
    run.got += static_cast<std::size_t>(n);
  };
  conn.OnSessionClosed = [&](net::TelnetConnection*, std::uint16_t) { closed = true; };
  conn.SetHost("127.0.0.1");
  conn.SetPort(listener.PortText());
  std::thread writer([&] {
    const int fd = listener.Accept(5000);
    if (fd < 0) return;
    write(fd);
    ::close(fd);
  });
  const auto start = std::chrono::steady_clock::now();
  conn.Connect();
  loop.RunUntil([&] { return closed; }, ui::Millis(120000));
  run.seconds = Seconds(std::chrono::steady_clock::now() - start).count();
  writer.join();
  run.ticks = ticks.count;
  return run;
}

Result SocketAndTelnet(const std::string& data) {
  const TelnetRun run = ReadThroughTelnet([&](int fd) { net::WriteAll(fd, data); });
  const std::size_t expected = data.size() - data.size() / 4096;  // each pair gives one byte
  if (run.got != expected) std::printf("telnet: got %zu of %zu data bytes\n", run.got, expected);
  return {Mb(data.size()) / run.seconds, run.ticks / run.seconds};
}

double ParserAlone(const std::string& data) {
  auto socket = std::make_unique<net::FakeSocket>();
  net::FakeSocket* fake = socket.get();
  net::TelnetConnection conn(std::move(socket));
  std::size_t got = 0;
  conn.OnDataAvailable = [&](net::TelnetConnection*, const char*, std::int32_t n) {
    got += static_cast<std::size_t>(n);
  };
  std::vector<std::string> blocks;
  for (std::size_t off = 0; off < data.size(); off += 2048)
    blocks.push_back(data.substr(off, 2048));
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& b : blocks) fake->DeliverView(b);
  const double s = Seconds(std::chrono::steady_clock::now() - start).count();
  return Mb(data.size()) / s;
}

// A PBX gone wild: records among runs of 2000 IAC NOP pairs, written as fast as the
// loopback takes them for `seconds`.
Result NopFlood(double seconds) {
  std::string pattern;
  const std::string record = std::string(120, 'r') + "\r\n";
  for (int i = 0; i < 2000; ++i) pattern += "\xff\xf1";
  pattern += record;
  std::size_t sent = 0;
  const TelnetRun run = ReadThroughTelnet([&](int fd) {
    std::string burst;
    for (int i = 0; i < 16; ++i) burst += pattern;
    const auto end = std::chrono::steady_clock::now() + Seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      net::WriteAll(fd, burst);
      sent += burst.size();
    }
  });
  const std::size_t records = sent / pattern.size();
  if (run.got != records * record.size()) {
    std::printf("flood: got %zu of %zu data bytes\n", run.got, records * record.size());
  }
  return {Mb(sent) / run.seconds, run.ticks / run.seconds};
}

void Idle() {
  ui::PollLoop loop;
  net::Listener listener;
  net::AsyncSocket socket(loop);
  socket.SetAddr("127.0.0.1");
  socket.SetPort(listener.PortText());
  socket.Connect();
  const int peer = listener.Accept();
  loop.RunUntil([&] { return socket.State() == net::SocketState::wsConnected; });
  const std::uint64_t wakeups = loop.Wakeups();
  const double cpu = CpuSeconds();
  loop.AddTimer(ui::Millis(1000), false, [&] { loop.Quit(); });
  loop.Run();
  std::printf("idle connected socket, 1 s: %llu loop wake-ups, %.1f ms CPU\n",
              static_cast<unsigned long long>(loop.Wakeups() - wakeups),
              (CpuSeconds() - cpu) * 1000);
  ::close(peer);
}

}  // namespace

int main() {
  const std::string data = MakeStream();
  std::printf("stream: %.0f MB, IAC IAC every 4 KB, reads of %d bytes\n", Mb(data.size()),
              net::TelnetConnection::kReadSize);
  // Best of three runs each (worst for the timer), interleaved, so a noisy neighbour or a
  // cold start skews less.
  Result socket, telnet, flood;
  double parser = 0;
  for (int run = 0; run < 3; ++run) {
    Keep(socket, SocketAlone(data));
    Keep(telnet, SocketAndTelnet(data));
    parser = std::max(parser, ParserAlone(data));
    Keep(flood, NopFlood(3.0));
  }
  std::printf("socket alone:          %8.1f MB/s  (%.3f ms per MB), 100 ms timer: %4.1f ticks/s\n",
              socket.mb_per_s, 1000 / socket.mb_per_s, socket.ticks_per_s);
  std::printf("socket + telnet parse: %8.1f MB/s  (%.3f ms per MB), 100 ms timer: %4.1f ticks/s\n",
              telnet.mb_per_s, 1000 / telnet.mb_per_s, telnet.ticks_per_s);
  std::printf("telnet parse alone:    %8.1f MB/s  (%.3f ms per MB)\n", parser, 1000 / parser);
  std::printf("parsing costs %.0f%% of the socket read it follows\n",
              100 * socket.mb_per_s / parser);
  std::printf("3 s NOP flood (telnet): %7.1f MB/s, 100 ms timer: %4.1f ticks/s\n", flood.mb_per_s,
              flood.ticks_per_s);
  Idle();
  return 0;
}
