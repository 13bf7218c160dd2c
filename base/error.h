// The one base of every error the program raises: the message text that the standard
// error report shows, and its kind, which is what callers decide by (retry, move a file
// aside, which exit status) instead of by the class that was thrown. Each subsystem
// derives its own (SerialPortError, SocketError, IniFileError, DatabaseError, ...). It
// lives below every other folder, so the store and the call database use it without
// depending on the toolkit layer.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>

namespace base {

enum class ErrorKind {
  kUsage,         // the command line asks for something that cannot be
  kSetting,       // a setting has a value the program does not take
  kNoDatabase,    // the database to read is not there
  kNotADatabase,  // the file is something else than a call database
  kTooNew,        // made by a newer version of the program: left as it is
  kBusy,          // another process holds the lock
  kFull,          // the disk, or its free space reserve, is full
  kCorrupt,       // the file is damaged
  kCancelled,     // the work was stopped on request (the program is ending)
  kNetwork,       // a peer (the central database, a PBX) failed or cannot be reached
  kIo,            // the system refused an operation on a file or a device
};

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, ErrorKind kind = ErrorKind::kIo)
      : std::runtime_error(message), kind_(kind) {}
  std::string Message() const { return what(); }
  ErrorKind Kind() const { return kind_; }

 private:
  ErrorKind kind_;
};

// The command line is wrong: the command's help says how it goes.
class UsageError : public Error {
 public:
  explicit UsageError(const std::string& message) : Error(message, ErrorKind::kUsage) {}
};
// A setting the program needs has a value it does not take.
class SettingError : public Error {
 public:
  explicit SettingError(const std::string& message) : Error(message, ErrorKind::kSetting) {}
};

// The exit status of a command that ends with an error of this kind: 2 for what the user
// can put right (the command line, a setting, the file named), 1 for a failure met on
// the way.
constexpr int ExitStatus(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kUsage:
    case ErrorKind::kSetting:
    case ErrorKind::kNoDatabase:
    case ErrorKind::kNotADatabase:
    case ErrorKind::kTooNew:
      return 2;
    case ErrorKind::kBusy:
    case ErrorKind::kFull:
    case ErrorKind::kCorrupt:
    case ErrorKind::kCancelled:
    case ErrorKind::kNetwork:
    case ErrorKind::kIo:
      return 1;
  }
  return 1;
}
// The kind of anything thrown: what is no Error of ours is a failure met on the way.
inline ErrorKind KindOf(const std::exception& e) {
  const auto* error = dynamic_cast<const Error*>(&e);
  return error ? error->Kind() : ErrorKind::kIo;
}
inline int ExitStatus(const std::exception& e) { return ExitStatus(KindOf(e)); }

// How a command (`command` is its name, e.g. "dravik calls") ends on an error: one line on
// standard error, which points to the command's help for a usage error, and the status.
inline int CommandFailed(const char* command, const std::exception& e) {
  const bool usage = KindOf(e) == ErrorKind::kUsage;
  std::fprintf(stderr, "%s: %s%s%s%s\n", command, e.what(), usage ? " (see " : "",
               usage ? command : "", usage ? " --help)" : "");
  return ExitStatus(e);
}

}  // namespace base
