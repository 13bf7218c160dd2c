#include "x_display.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>

namespace e2e {

std::string XDisplay::MissingProgram() {
  for (const char* program : {"/usr/bin/Xvfb", "/usr/bin/xdotool", "/usr/bin/xwininfo"}) {
    if (access(program, X_OK) != 0) return program;
  }
  return "";
}

XDisplay::XDisplay() {
  ChildOptions o;
  // -noreset: by default the server resets once its last client has gone, and that reset
  // drops every client whose connection it has accepted but not yet answered. A checking
  // tool that ends just as the window program connects would make it fail with "could not
  // connect to display".
  // -r: no key repeat. xdotool presses and releases through the server's test extension,
  // so a key that xdotool is too slow (on a loaded machine) to release would repeat, and
  // the repeats go to whatever has the focus by then: a Return that closes one copy's box
  // would go on to press the focused Exit of the copy that box brought to the front.
  o.argv = {"/usr/bin/Xvfb", "-displayfd", "1",   "-screen",  "0",
            "1280x1024x24",  "-nolisten",  "tcp", "-noreset", "-r"};
  o.stderr_file = tmp_.File("xvfb.err");
  xvfb_.emplace(o);
  const std::string number = xvfb_->ReadLine(10s);
  if (number.empty()) throw HarnessError("Xvfb announced no display: " + Slurp(o.stderr_file));
  env_ = {"DISPLAY=:" + number, "QT_QPA_PLATFORM=xcb"};
  int status = 1;
  ToolOutput({"/usr/bin/xdotool", "getdisplaygeometry"}, &status);
  if (status != 0) {
    throw HarnessError("Xvfb's display :" + number + " takes no client: " + Slurp(o.stderr_file) +
                       Slurp(tmp_.File("tool.err")));
  }
}

bool XDisplay::StartWindowManager() {
  if (access("/usr/bin/openbox", X_OK) != 0) return false;
  ChildOptions o;
  o.argv = {"/usr/bin/openbox", "--sm-disable"};
  // The stock settings, not those of whoever runs the tests.
  o.env = env_;
  o.env.push_back("HOME=" + tmp_.path());
  o.env.push_back("XDG_CONFIG_HOME=" + tmp_.File("config"));
  o.stderr_file = tmp_.File("openbox.err");
  o.stdout_file = tmp_.File("openbox.out");
  window_manager_.emplace(o);
  // The desktops exist once the manager has taken the screen.
  return WaitUntil(
      [&] {
        int status = 1;
        const std::vector<std::string> n = Tool({"/usr/bin/xdotool", "get_num_desktops"}, &status);
        return status == 0 && !n.empty() && std::atoi(n[0].c_str()) > 0;
      },
      10s, 100ms);
}

std::string XDisplay::ToolOutput(std::vector<std::string> argv, int* status) {
  ChildOptions o;
  o.argv = std::move(argv);
  o.env = env_;
  o.stderr_file = tmp_.File("tool.err");
  o.stdout_file = tmp_.File("tool.out");
  const int code = Child(o).Wait(5s);
  if (status != nullptr) *status = code;
  return Slurp(o.stdout_file);
}

std::vector<std::string> XDisplay::Tool(std::vector<std::string> argv, int* status) {
  std::istringstream words(ToolOutput(std::move(argv), status));
  std::vector<std::string> result;
  for (std::string w; words >> w;) result.push_back(w);
  return result;
}

std::vector<unsigned long> XDisplay::Windows(pid_t pid, const std::string& name) {
  // xdotool ORs its conditions unless told --all.
  std::vector<std::string> argv{"/usr/bin/xdotool", "search", "--all", "--onlyvisible"};
  if (pid != 0) argv.insert(argv.end(), {"--pid", std::to_string(pid)});
  argv.insert(argv.end(), {"--name", name});
  std::vector<unsigned long> ids;
  for (const std::string& w : Tool(argv)) ids.push_back(std::stoul(w));
  return ids;
}

unsigned long XDisplay::WaitForWindow(pid_t pid, const std::string& name) {
  std::vector<unsigned long> ids;
  WaitUntil([&] { return !(ids = Windows(pid, name)).empty(); }, 15s, 100ms);
  return ids.empty() ? 0 : ids.front();
}

std::vector<unsigned long> XDisplay::Stack() {
  std::vector<unsigned long> ids;
  for (const std::string& w : Tool({"/usr/bin/xwininfo", "-root", "-children"})) {
    if (w.rfind("0x", 0) == 0) ids.push_back(std::stoul(w, nullptr, 16));
  }
  return ids;
}

bool XDisplay::Above(unsigned long upper, unsigned long lower) {
  const std::vector<unsigned long> stack = Stack();
  const auto u = std::find(stack.begin(), stack.end(), upper);
  const auto l = std::find(stack.begin(), stack.end(), lower);
  return u != stack.end() && l != stack.end() && u < l;
}

std::string XDisplay::LabelText(unsigned long window, bool* readable) {
  std::map<std::string, int> geometry;
  for (const std::string& w :
       Tool({"/usr/bin/xdotool", "getwindowgeometry", "--shell", std::to_string(window)})) {
    if (const std::size_t eq = w.find('='); eq != std::string::npos) {
      geometry[w.substr(0, eq)] = std::atoi(w.c_str() + eq + 1);
    }
  }
  const std::string read_primary =
      "import sys, tkinter\n"
      "r = tkinter.Tk(); r.withdraw()\n"
      "try: print(r.selection_get(selection='PRIMARY'))\n"
      "except tkinter.TclError: pass\n";
  int status = 0;
  Tool({"/usr/bin/python3", "-c", "import tkinter"}, &status);
  *readable = status == 0;
  if (!*readable) return "";
  // The label sits right of the icon, in the upper part of the box.
  for (int dy = 10; dy < geometry["HEIGHT"] / 2 + 10; dy += 5) {
    // One click first: a box not yet active may take it for its activation.
    Tool({"/usr/bin/xdotool", "mousemove", std::to_string(geometry["X"] + geometry["WIDTH"] / 2),
          std::to_string(geometry["Y"] + dy), "click", "1", "sleep", "0.5", "click", "--repeat",
          "3", "--delay", "80", "1"});
    std::string text = ToolOutput({"/usr/bin/python3", "-c", read_primary});
    if (!text.empty()) return text.substr(0, text.find('\n'));
  }
  return "";
}

}  // namespace e2e
