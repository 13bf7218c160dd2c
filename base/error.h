// The one base of every error the program raises: it carries the message text that the
// standard error report shows. Each subsystem derives its own (SerialPortError,
// SocketError, IniFileError, DatabaseError, ...). It lives below every other folder, so
// the store and the call database use it without depending on the toolkit layer.
#pragma once

#include <stdexcept>
#include <string>

namespace base {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
  std::string Message() const { return what(); }
};

}  // namespace base
