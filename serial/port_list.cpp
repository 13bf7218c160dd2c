#include "serial/port_list.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <fstream>
#include <functional>
#include <memory>
#include <string_view>

#include "serial/serial_types.h"

namespace serial {

namespace {

// Majors of the UNIX98 pseudo-terminal slaves (/dev/pts/N).
constexpr unsigned kPtsMajorFirst = 136;
constexpr unsigned kPtsMajorLast = 143;

// Calls `fn` with each entry name of `dir` (without "." and ".."); code 23 when the
// directory cannot be read.
void ForEachEntry(const std::string& dir, const std::function<void(const std::string&)>& fn) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) throw SerialPortError(kErrRegError, errno, dir);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) throw SerialPortError(kErrRegError, errno, dir);
      break;
    }
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  for (const std::string& n : names) fn(n);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The UART type of an 8250-style port; 0 is "unknown": no hardware behind the name.
bool HasUart(const std::string& entry) {
  std::ifstream in(entry + "/type");
  int type = 0;
  return in >> type && type != 0;
}

bool IsRealPort(const std::string& sys_tty, const std::string& name) {
  const std::string entry = sys_tty + "/" + name;
  if (!Exists(entry + "/device")) return false;
  if (name.rfind("ttyS", 0) == 0) return HasUart(entry);
  return true;
}

bool IsLinkToPty(const std::string& path) {
  struct stat lst;
  if (::lstat(path.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) return false;
  // /dev/stdin and its kind lead through /proc to whatever terminal the caller has: not
  // a port.
  char target[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
  if (n < 0 || std::string_view(target, static_cast<std::size_t>(n)).starts_with("/proc/"))
    return false;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const unsigned maj = major(st.st_rdev);
  return maj >= kPtsMajorFirst && maj <= kPtsMajorLast;
}

// A stable name of a device that is there now: a link that ends at a character device.
bool IsLinkToDevice(const std::string& path) {
  struct stat lst;
  struct stat st;
  return ::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode) &&
         ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

bool LessIgnoringCase(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) <
           std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

void ListSerialPortsIn(const std::string& sys_tty, const std::string& dev,
                       std::vector<std::string>& list) {
  std::vector<std::string> found;
  ForEachEntry(sys_tty, [&](const std::string& name) {
    if (IsRealPort(sys_tty, name)) found.push_back(name);
  });
  ForEachEntry(dev, [&](const std::string& name) {
    if (IsLinkToPty(dev + "/" + name)) found.push_back(name);
  });
  // The names udev gives by adapter (maker, model, serial number) survive a re-plug that
  // gives the adapter another kernel name. The directory exists only while such a
  // device is present.
  const std::string by_id = dev + "/" + kStableNameDir;
  if (Exists(by_id)) {
    ForEachEntry(by_id, [&](const std::string& name) {
      if (IsLinkToDevice(by_id + "/" + name))
        found.push_back(std::string(kStableNameDir) + "/" + name);
    });
  }
  // Case-insensitive order, ties broken by the bytes so the order never depends on the
  // directories' own.
  std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
    if (LessIgnoringCase(a, b)) return true;
    if (LessIgnoringCase(b, a)) return false;
    return a < b;
  });
  found.erase(std::unique(found.begin(), found.end()), found.end());
  list = std::move(found);
}

void ListSerialPorts(std::vector<std::string>& list) {
  ListSerialPortsIn("/sys/class/tty", "/dev", list);
}

}  // namespace serial
