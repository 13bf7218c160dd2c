#include "kernel_termios.h"

// The kernel's own record; this file must not see <termios.h>.
#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace serial::testing {

bool ReadKernelLine(int fd, KernelLine* out) {
  struct termios2 t;
  if (::ioctl(fd, TCGETS2, &t) != 0) return false;
  out->cflag = t.c_cflag;
  out->ispeed = t.c_ispeed;
  out->ospeed = t.c_ospeed;
  return true;
}

}  // namespace serial::testing
