// The one base of every error the program raises: it carries the message text that the
// standard error report shows. Each subsystem derives its own (SerialPortError,
// SocketError, ...).
#pragma once

#include <stdexcept>
#include <string>

namespace ui {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
  std::string Message() const { return what(); }
};

}  // namespace ui
