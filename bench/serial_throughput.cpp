// Pushes 10 MB through a pseudo-terminal into a serial port as fast as the port takes it,
// the way the collector reads (OnRxChar on the GUI thread, one ReadStr of the count), and
// prints the rate, the event-thread wake-ups and dispatches per MB; then leaves the port
// open and idle and prints the CPU time it used.
//
//   serial_throughput [megabytes=10] [idle_seconds=10]
#include <fcntl.h>
#include <pty.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "serial/linux_device.h"
#include "serial/serial_port.h"
#include "ui/application.h"
#include "ui/dialogs.h"
#include "ui/poll_loop.h"

namespace {

// Sums user and system time for the whole process, which includes the writer thread's writes as
// well as the loop and the device's event thread.
double CpuSeconds() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const long megabytes = argc > 1 ? std::atol(argv[1]) : 10;
  const long idle_seconds = argc > 2 ? std::atol(argv[2]) : 10;
  // The size is counted in MiB, so the default of 10 gives 10485760 bytes.
  const std::size_t total = static_cast<std::size_t>(megabytes) * 1024 * 1024;

  int master = -1, slave = -1;
  char name[128];
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
    std::perror("openpty");
    return 1;
  }
  ui::PollLoop loop;
  ui::StderrDialogs dialogs;
  ui::HeadlessPlatform platform;
  ui::Application app(loop, dialogs, platform);

  serial::SerialPort port;
  // openpty names the slave like /dev/pts/3, and substr(5) drops the "/dev/" so the port is given
  // the name below /dev.
  port.SetPort(std::string(name).substr(5));
  port.SetBaudRate(serial::BaudRate::br115200);
  std::size_t received = 0;
  std::uint64_t dispatches = 0, reads = 0;
  std::string chunk;
  // Each dispatch reads exactly the count it was told about into the same chunk, overwriting the
  // previous one; only the returned byte count is kept.
  port.OnRxChar = [&](int count) {
    ++dispatches;
    received += static_cast<std::size_t>(port.ReadStr(chunk, count));
    ++reads;
  };
  try {
    port.Open();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "open: %s\n", e.what());
    return 1;
  }
  // The cast exposes the Linux device's wake-up counter, which the figures below read.
  auto& device = static_cast<serial::LinuxDevice&>(port.GetDevice());

  // Writes to the pty master block while the pty is full, so the port's reading pace sets the
  // rate. A short write restarts from the block's start, but only the byte count is checked.
  std::thread writer([&] {
    std::string block(4096, 'x');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('0' + i % 64);
    std::size_t sent = 0;
    while (sent < total) {
      // The last block shrinks to what is left; with whole MiB totals every block is a full 4096
      // bytes.
      std::size_t n = std::min(block.size(), total - sent);
      ssize_t w = ::write(master, block.data(), n);
      if (w < 0) {
        std::perror("write");
        return;
      }
      sent += static_cast<std::size_t>(w);
    }
  });
  auto t0 = std::chrono::steady_clock::now();
  double cpu0 = CpuSeconds();
  // Ends at the full count or after five minutes; the received check below tells which.
  loop.RunUntil([&] { return received >= total; }, std::chrono::minutes(5));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu = CpuSeconds() - cpu0;
  writer.join();
  if (received < total) {
    std::fprintf(stderr, "only %zu of %zu bytes arrived\n", received, total);
    return 1;
  }
  const double mb = static_cast<double>(total) / (1024.0 * 1024.0);
  std::printf("serial_throughput: %.0f MB through a pseudo-terminal in %.3f s\n", mb, seconds);
  std::printf("  rate:                 %.1f MB/s\n", mb / seconds);
  std::printf("  wake-ups per MB:      %.1f\n", static_cast<double>(device.Wakeups()) / mb);
  std::printf("  dispatches per MB:    %.1f (each: the handler's count query and one read)\n",
              static_cast<double>(dispatches) / mb);
  // For example, 10485760 bytes over 2560 reads prints 4096.
  std::printf("  bytes per read:       %.0f\n", static_cast<double>(total) / reads);
  std::printf("  CPU while receiving:  %.3f s\n", cpu);

  if (idle_seconds > 0) {
    std::uint64_t wakeups = device.Wakeups();
    double idle_cpu0 = CpuSeconds();
    // The predicate is never true, so the loop runs the full idle time and measures only what an
    // open, silent port costs.
    loop.RunUntil([] { return false; }, std::chrono::seconds(idle_seconds));
    double idle_cpu = CpuSeconds() - idle_cpu0;
    // For example, 0.05 s of CPU over 10 s prints 0.500 % of a core.
    std::printf(
        "  idle open port:       %.3f s CPU over %ld s (%.3f %% of a core), %llu wake-ups\n",
        idle_cpu, idle_seconds, 100.0 * idle_cpu / static_cast<double>(idle_seconds),
        static_cast<unsigned long long>(device.Wakeups() - wakeups));
  }
  port.Close();
  ::close(master);
  ::close(slave);
  return 0;
}
