// The window program on a real X server (Xvfb), as the desktop sees it: the title the
// window manager shows, and text selected in the RX window offered as the PRIMARY
// selection (what a middle click pastes elsewhere), read back by another X client.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "e2e_process.h"
#include "x_display.h"

namespace e2e {
namespace {

class WindowDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string missing = XDisplay::MissingProgram(); !missing.empty()) {
      GTEST_SKIP() << missing << " is not installed (scripts/setup.sh)";
    }
    x_.emplace();
    std::ofstream(dir_.Journal(), std::ios::binary)
        << "06/11/13 13:36     108 0003 <D>5812345670 00:00'12\r\n"
           "06/11/13 13:37     109 0004 <D>5812345671 00:00'34\r\n";
    window_.emplace(dir_.Options({}, "window.err", x_->env()));
    id_ = x_->WaitForWindow(window_->pid(), "Tessel Terminal");
    ASSERT_NE(id_, 0u) << Slurp(dir_.File("window.err"));
  }

  std::map<std::string, int> Geometry() {
    std::map<std::string, int> g;
    for (const std::string& w :
         x_->Tool({"/usr/bin/xdotool", "getwindowgeometry", "--shell", std::to_string(id_)})) {
      if (const std::size_t eq = w.find('='); eq != std::string::npos)
        g[w.substr(0, eq)] = std::atoi(w.c_str() + eq + 1);
    }
    return g;
  }

  CollectorDir dir_;
  std::optional<XDisplay> x_;
  std::optional<Child> window_;
  unsigned long id_ = 0;
};

TEST_F(WindowDesktop, TitleIsTheCaptionOnce) {
  // The name the window manager shows (_NET_WM_NAME, else WM_NAME), line end cut.
  std::string name = x_->ToolOutput({"/usr/bin/xdotool", "getwindowname", std::to_string(id_)});
  if (!name.empty() && name.back() == '\n') name.pop_back();
  EXPECT_EQ(name, "Dravik ::.. Tessel Terminal ");
}

TEST_F(WindowDesktop, TextSelectedInTheRxWindowIsThePrimarySelection) {
  int status = 0;
  x_->Tool({"/usr/bin/python3", "-c", "import tkinter"}, &status);
  if (status != 0) GTEST_SKIP() << "python3 with tkinter is not installed (scripts/setup.sh)";
  const std::string read_primary =
      "import tkinter\n"
      "r = tkinter.Tk(); r.withdraw()\n"
      "try: print(r.selection_get(selection='PRIMARY'), end='')\n"
      "except tkinter.TclError: pass\n";
  EXPECT_EQ(x_->ToolOutput({"/usr/bin/python3", "-c", read_primary}), "") << "nothing yet";

  // A drag along the RX window's first line (the window's top left is the RX window's
  // place less 8, 43), from its start to well inside it.
  const auto g = Geometry();
  const int y = g.at("Y") + 43 + 8;
  const int x0 = g.at("X") + 8 + 4, x1 = x0 + 150;
  x_->Tool({"/usr/bin/xdotool", "mousemove", std::to_string(x0), std::to_string(y), "mousedown",
            "1", "mousemove", std::to_string(x0 + 60), std::to_string(y), "mousemove",
            std::to_string(x1), std::to_string(y), "mouseup", "1"});
  std::string text;
  WaitUntil(
      [&] {
        return !(text = x_->ToolOutput({"/usr/bin/python3", "-c", read_primary})).empty();
      },
      5s, 200ms);
  ASSERT_GE(text.size(), 10u) << "PRIMARY: \"" << text << "\"";
  EXPECT_EQ(
      text,
      std::string("06/11/13 13:36     108 0003 <D>5812345670 00:00'12").substr(0, text.size()))
      << "the start of the first line";
}

}  // namespace
}  // namespace e2e
