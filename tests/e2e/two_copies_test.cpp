// Two copies of the window program on one desktop, under a real X server (Xvfb) driven by
// xdotool: the second copy shows its warning box and never its main window, asks the
// first copy to come to the front and ends with status 0; once the first has ended, or
// was killed, the next copy starts normally.
//
// Without a window manager the first copy cannot be seen taking the input focus (the X
// server gives it to no one once the box closes), but its raise is plain X: a foreign
// window (xmessage) is put over the first copy's main window, and the first copy's window
// must be above it again after the request, and not before the box was answered. The
// box's text is read back as the PRIMARY selection after a triple click on it (by a
// python3 tkinter one-liner), since X offers no other way to read a label.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "e2e_process.h"

namespace e2e {
namespace {

constexpr const char* kMainCaption = "Tessel Terminal";
constexpr const char* kMessage = "Only one instance of Dravik is available !";

bool Installed(const char* program) { return access(program, X_OK) == 0; }

// A private X server on a display number it picked itself.
class TwoCopies : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"/usr/bin/Xvfb", "/usr/bin/xdotool"}) {
      if (!Installed(program)) GTEST_SKIP() << program << " is not installed (scripts/setup.sh)";
    }
    ChildOptions o;
    o.argv = {"/usr/bin/Xvfb", "-displayfd", "1",  "-screen", "0",
              "1280x1024x24",  "-nolisten",  "tcp"};
    o.stderr_file = tmp_.File("xvfb.err");
    xvfb_.emplace(o);
    const std::string number = xvfb_->ReadLine(10s);
    ASSERT_FALSE(number.empty()) << Slurp(tmp_.File("xvfb.err"));
    env_ = {"DISPLAY=:" + number, "QT_QPA_PLATFORM=xcb"};
  }

  // Runs a tool against the display; returns its standard output.
  std::string ToolOutput(std::vector<std::string> argv, int* status = nullptr) {
    ChildOptions o;
    o.argv = std::move(argv);
    o.env = env_;
    o.stderr_file = tmp_.File("tool.err");
    o.stdout_file = tmp_.File("tool.out");
    const int code = Child(o).Wait(5s);
    if (status != nullptr) *status = code;
    return Slurp(o.stdout_file);
  }
  // The same, as whitespace-separated words.
  std::vector<std::string> Tool(std::vector<std::string> argv, int* status = nullptr) {
    std::istringstream words(ToolOutput(std::move(argv), status));
    std::vector<std::string> result;
    for (std::string w; words >> w;) result.push_back(w);
    return result;
  }

  // The mapped windows whose name matches `name` (a regular expression), of process `pid`
  // (by its _NET_WM_PID) unless it is 0. xdotool ORs its conditions unless told --all.
  std::vector<unsigned long> Windows(pid_t pid, const std::string& name) {
    std::vector<std::string> argv{"/usr/bin/xdotool", "search", "--all", "--onlyvisible"};
    if (pid != 0) argv.insert(argv.end(), {"--pid", std::to_string(pid)});
    argv.insert(argv.end(), {"--name", name});
    std::vector<unsigned long> ids;
    for (const std::string& w : Tool(argv)) ids.push_back(std::stoul(w));
    return ids;
  }
  unsigned long WaitForWindow(pid_t pid, const std::string& name) {
    std::vector<unsigned long> ids;
    WaitUntil([&] { return !(ids = Windows(pid, name)).empty(); }, 15s, 100ms);
    return ids.empty() ? 0 : ids.front();
  }

  // Top-level windows from the top of the stack down.
  std::vector<unsigned long> Stack() {
    std::vector<unsigned long> ids;
    for (const std::string& w : Tool({"/usr/bin/xwininfo", "-root", "-children"})) {
      if (w.rfind("0x", 0) == 0) ids.push_back(std::stoul(w, nullptr, 16));
    }
    return ids;
  }
  bool Above(unsigned long upper, unsigned long lower) {
    const std::vector<unsigned long> stack = Stack();
    const auto u = std::find(stack.begin(), stack.end(), upper);
    const auto l = std::find(stack.begin(), stack.end(), lower);
    return u != stack.end() && l != stack.end() && u < l;
  }

  // The text of a label in `window`, selected by a triple click; "" when none was found.
  // Empty too when python3 with tkinter is missing (`*readable` false then).
  std::string LabelText(unsigned long window, bool* readable) {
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

  // Starts a copy and waits until it shows a window or ends. Qt ends a program (SIGABRT)
  // whose connection to the X server fails; Xvfb now and then refuses one right after a
  // client was killed. Such a start, and only such, is tried once more.
  std::unique_ptr<Child> Dravik(const std::string& log) {
    for (int attempt = 0;; ++attempt) {
      auto copy = std::make_unique<Child>(dir_.Options({}, log, env_));
      WaitUntil([&] { return !copy->Running() || !Windows(copy->pid(), ".").empty(); }, 15s, 100ms);
      if (copy->Running() || attempt > 0 ||
          Slurp(dir_.File(log)).find("could not connect to display") == std::string::npos) {
        return copy;
      }
    }
  }

  TempDir tmp_;
  CollectorDir dir_;  // every copy runs from it and shares its runtime directory
  std::optional<Child> xvfb_;
  std::vector<std::string> env_;
};

TEST_F(TwoCopies, SecondShowsTheMessageRaisesTheFirstAndEnds) {
  std::unique_ptr<Child> first = Dravik("first.err");
  const unsigned long main1 = WaitForWindow(first->pid(), kMainCaption);
  ASSERT_NE(main1, 0u) << Slurp(dir_.File("first.err"));

  ChildOptions cover_options;
  cover_options.argv = {"/usr/bin/xmessage", "-geometry", "1280x1024+0+0", "cover"};
  cover_options.env = env_;
  cover_options.stderr_file = tmp_.File("xmessage.err");
  cover_options.stdout_file = tmp_.File("xmessage.out");
  Child cover(cover_options);
  // xmessage names no process on its window; it is the only one of its name here.
  const unsigned long cover_window = WaitForWindow(0, "^xmessage$");
  ASSERT_NE(cover_window, 0u);
  ASSERT_TRUE(WaitUntil([&] { return Above(cover_window, main1); }, 5s, 50ms));

  std::unique_ptr<Child> second = Dravik("second.err");
  const unsigned long box = WaitForWindow(second->pid(), "^Dravik$");
  ASSERT_NE(box, 0u) << Slurp(dir_.File("second.err"));
  EXPECT_TRUE(Windows(second->pid(), kMainCaption).empty()) << "the second copy showed its window";
  bool readable = false;
  const std::string text = LabelText(box, &readable);
  if (readable) {
    EXPECT_EQ(text, kMessage);
  } else {
    std::cout << "note: python3 with tkinter is missing, the box's text was not read\n";
  }
  // The request follows the answer: nothing has raised the first copy yet.
  EXPECT_TRUE(Above(cover_window, main1));
  EXPECT_TRUE(second->Running());

  Tool({"/usr/bin/xdotool", "windowfocus", std::to_string(box)});
  Tool({"/usr/bin/xdotool", "key", "Return"});
  EXPECT_EQ(second->Wait(5s), 0) << Slurp(dir_.File("second.err"));
  EXPECT_TRUE(WaitUntil([&] { return Above(main1, cover_window); }, 5s, 50ms))
      << "the first copy did not come to the front";
  EXPECT_TRUE(first->Running());
  // The second copy never touched the journal or the settings.
  EXPECT_FALSE(std::filesystem::exists(dir_.Journal()));

  EXPECT_EQ(first->Stop(), 128 + SIGTERM);
  std::unique_ptr<Child> third = Dravik("third.err");
  EXPECT_NE(WaitForWindow(third->pid(), kMainCaption), 0u) << Slurp(dir_.File("third.err"));
  EXPECT_TRUE(Windows(third->pid(), "^Dravik$").empty());
}

TEST_F(TwoCopies, KilledCopyLeavesNothingThatStopsTheNext) {
  std::unique_ptr<Child> first = Dravik("first.err");
  ASSERT_NE(WaitForWindow(first->pid(), kMainCaption), 0u) << Slurp(dir_.File("first.err"));
  first->Signal(SIGKILL);
  ASSERT_EQ(first->Wait(5s), 128 + SIGKILL);

  std::unique_ptr<Child> next = Dravik("next.err");
  EXPECT_NE(WaitForWindow(next->pid(), kMainCaption), 0u)
      << "running " << next->Running() << " status " << next->Wait(0ms) << "\n"
      << Slurp(dir_.File("next.err")) << ToolOutput({"/usr/bin/xwininfo", "-root", "-tree"});
  EXPECT_TRUE(Windows(next->pid(), "^Dravik$").empty()) << "the next copy showed the message";
}

}  // namespace
}  // namespace e2e
