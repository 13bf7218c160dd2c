// ListSerialPorts: the serial devices this machine has, by name below /dev.
//
// Real ports come from /sys/class/tty: every entry backed by a device (virtual consoles
// and the pseudo-terminal multiplexer have none), except a ttyS whose UART type reads 0
// (the legacy 8250 placeholders a PC kernel always creates). Virtual ports are the
// symbolic links directly under /dev that end at a pseudo-terminal's slave side, as socat
// and similar tools make them. Names are listed without /dev/, sorted ignoring letter
// case, each once. A directory that cannot be read raises code 23 with its errno.
// Beside the kernel names come the stable names of /dev/serial/by-id, listed as
// "serial/by-id/<name>": an adapter that comes back under another kernel name keeps its
// stable one.
#pragma once

#include <string>
#include <vector>

namespace serial {

// The directory of the stable names, below /dev.
inline constexpr const char* kStableNameDir = "serial/by-id";

// Replaces the contents of `list`.
void ListSerialPorts(std::vector<std::string>& list);

// The same over other roots (tests): `sys_tty` stands for /sys/class/tty, `dev` for /dev.
void ListSerialPortsIn(const std::string& sys_tty, const std::string& dev,
                       std::vector<std::string>& list);

}  // namespace serial
