// A private X server (Xvfb) for the checks of the window program, on a display number it
// picked itself, and the X tools (xdotool, xwininfo) those checks drive it with.
//
// A label's text is read back as the PRIMARY selection after a triple click on it (by a
// python3 tkinter one-liner), since X offers no other way to read a label.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "e2e_process.h"

namespace e2e {

class XDisplay {
 public:
  // The first program the window checks need that is not installed; "" when all are.
  static std::string MissingProgram();

  // Starts the server; throws HarnessError when it does not announce its display.
  XDisplay();

  // "DISPLAY=..." and the Qt platform that uses it, for the programs run on it.
  const std::vector<std::string>& env() const { return env_; }

  // Starts a window manager (openbox, with its stock settings: several desktops, no tray,
  // no task bar) and waits until it manages the desktops; false when it is not installed
  // or did not come up.
  bool StartWindowManager();

  // Runs a tool against the display; returns its standard output.
  std::string ToolOutput(std::vector<std::string> argv, int* status = nullptr);
  // The same, as whitespace-separated words.
  std::vector<std::string> Tool(std::vector<std::string> argv, int* status = nullptr);

  // The mapped windows whose name matches `name` (a regular expression), of process `pid`
  // (by its _NET_WM_PID) unless it is 0.
  std::vector<unsigned long> Windows(pid_t pid, const std::string& name);
  // The first such window within 15 s; 0 when none appeared.
  unsigned long WaitForWindow(pid_t pid, const std::string& name);

  // Top-level windows from the top of the stack down.
  std::vector<unsigned long> Stack();
  bool Above(unsigned long upper, unsigned long lower);

  // The first line of a label in `window`, selected by a triple click; "" when none was
  // found. Empty too when python3 with tkinter is missing (`*readable` false then).
  std::string LabelText(unsigned long window, bool* readable);

 private:
  TempDir tmp_;
  std::optional<Child> xvfb_;
  std::optional<Child> window_manager_;  // ends before the server
  std::vector<std::string> env_;
};

}  // namespace e2e
