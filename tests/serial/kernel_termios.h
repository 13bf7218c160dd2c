// Reads a tty's settings through the kernel's termios2 record, which carries the exact
// speed of an arbitrary rate (the plain termios record only has speed codes).
#pragma once

#include <cstdint>

namespace serial::testing {

struct KernelLine {
  std::uint32_t cflag = 0;
  std::uint32_t ispeed = 0;
  std::uint32_t ospeed = 0;
};

bool ReadKernelLine(int fd, KernelLine* out);

}  // namespace serial::testing
