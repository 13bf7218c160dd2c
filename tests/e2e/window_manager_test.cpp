// The window program under a real window manager (openbox on Xvfb, driven by xdotool),
// as on a plain desktop with several desktops and neither a tray nor a task bar: a start
// "minimized in tray" leaves the window in reach and says why, a second start brings back
// a minimized first copy onto the desktop in use, and the window stays in reach and moves
// by its title strip, also when it is wider than the screen.
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "e2e_process.h"
#include "x_display.h"

namespace e2e {
namespace {

constexpr const char* kMainCaption = "Tessel Terminal";

class UnderWindowManager : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string missing = XDisplay::MissingProgram(); !missing.empty()) {
      GTEST_SKIP() << missing << " is not installed (scripts/setup.sh)";
    }
    if (access("/usr/bin/openbox", X_OK) != 0) GTEST_SKIP() << "openbox is not installed";
    x_.emplace();
    ASSERT_TRUE(x_->StartWindowManager()) << "openbox did not come up";
    Settings s;
    s.connect_on_start = false;  // nothing to connect to here
    settings_ = s;
  }

  // Starts a copy with the settings, under `env` besides the display's.
  std::unique_ptr<Child> Dravik(const std::string& log, std::vector<std::string> env = {}) {
    dir_.WriteConfig(settings_);
    env.insert(env.end(), x_->env().begin(), x_->env().end());
    return std::make_unique<Child>(dir_.Options({}, log, env));
  }

  std::string Tool1(std::vector<std::string> argv) {
    const std::vector<std::string> words = x_->Tool(std::move(argv));
    return words.empty() ? "" : words[0];
  }
  bool Shown(pid_t pid, unsigned long window) {
    for (unsigned long w : x_->Windows(pid, kMainCaption)) {
      if (w == window) return true;
    }
    return false;
  }
  // X, Y, WIDTH and HEIGHT of a window on the screen.
  std::map<std::string, int> Geometry(unsigned long window) {
    std::map<std::string, int> g;
    for (const std::string& w :
         x_->Tool({"/usr/bin/xdotool", "getwindowgeometry", "--shell", std::to_string(window)})) {
      if (const std::size_t eq = w.find('='); eq != std::string::npos) {
        g[w.substr(0, eq)] = std::atoi(w.c_str() + eq + 1);
      }
    }
    return g;
  }
  // Presses the left button at (x, y) of the screen, moves by (dx, dy) in steps as a hand
  // does, and lets go.
  void Drag(int x, int y, int dx, int dy) {
    x_->Tool({"/usr/bin/xdotool", "mousemove", std::to_string(x), std::to_string(y), "sleep", "0.2",
              "mousedown", "1", "sleep", "0.3"});
    for (int i = 1; i <= 10; ++i) {
      x_->Tool({"/usr/bin/xdotool", "mousemove", std::to_string(x + dx * i / 10),
                std::to_string(y + dy * i / 10), "sleep", "0.05"});
    }
    x_->Tool({"/usr/bin/xdotool", "sleep", "0.2", "mouseup", "1"});
  }

  CollectorDir dir_;
  std::optional<XDisplay> x_;
  Settings settings_;
};

TEST_F(UnderWindowManager, StartMinimizedWithoutATrayKeepsTheWindowAndSaysWhyOnce) {
  settings_.run_minimized = true;
  std::unique_ptr<Child> copy = Dravik("dravik.err");
  const unsigned long main = x_->WaitForWindow(copy->pid(), kMainCaption);
  ASSERT_NE(main, 0u) << Slurp(dir_.File("dravik.err"));
  // The start-up's minimize comes one second after start; the notice with it.
  EXPECT_NE(x_->WaitForWindow(copy->pid(), "^Dravik$"), 0u) << "no notice says why";
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(Shown(copy->pid(), main)) << "minimized where nothing can bring it back";
  EXPECT_EQ(x_->Windows(copy->pid(), "^Dravik$").size(), 1u) << "one notice";
  EXPECT_TRUE(copy->Running());
}

TEST_F(UnderWindowManager, SecondStartBringsAMinimizedFirstCopyOntoTheDesktopInUse) {
  std::unique_ptr<Child> first = Dravik("first.err");
  const unsigned long main = x_->WaitForWindow(first->pid(), kMainCaption);
  ASSERT_NE(main, 0u) << Slurp(dir_.File("first.err"));
  // The title strip's "-": without a tray an ordinary minimize.
  std::map<std::string, int> g = Geometry(main);
  x_->Tool({"/usr/bin/xdotool", "mousemove", std::to_string(g["X"] + 974),
            std::to_string(g["Y"] + 17), "sleep", "0.2", "click", "1"});
  ASSERT_TRUE(WaitUntil([&] { return !Shown(first->pid(), main); }, 5s, 100ms))
      << "the window did not minimize";
  // The user has moved on to another desktop meanwhile.
  ASSERT_GT(std::atoi(Tool1({"/usr/bin/xdotool", "get_num_desktops"}).c_str()), 1);
  x_->Tool({"/usr/bin/xdotool", "set_desktop", "1"});
  ASSERT_TRUE(WaitUntil(
      [&] {
        return Tool1({"/usr/bin/xdotool", "get_desktop"}) == "1";
      },
      5s, 100ms));

  std::unique_ptr<Child> second = Dravik("second.err");
  const unsigned long box = x_->WaitForWindow(second->pid(), "^Dravik$");
  ASSERT_NE(box, 0u) << Slurp(dir_.File("second.err"));
  x_->Tool({"/usr/bin/xdotool", "windowactivate", "--sync", std::to_string(box)});
  x_->Tool({"/usr/bin/xdotool", "key", "--window", std::to_string(box), "Return"});
  EXPECT_EQ(second->Wait(5s), 0) << Slurp(dir_.File("second.err"));

  EXPECT_TRUE(WaitUntil([&] { return Shown(first->pid(), main); }, 5s, 100ms))
      << "the first copy stayed minimized";
  EXPECT_EQ(Tool1({"/usr/bin/xdotool", "get_desktop_for_window", std::to_string(main)}),
            Tool1({"/usr/bin/xdotool", "get_desktop"}))
      << "restored on a desktop the user is not on";
  EXPECT_TRUE(WaitUntil(
      [&] {
        return Tool1({"/usr/bin/xdotool", "getactivewindow"}) == std::to_string(main);
      },
      5s, 100ms))
      << "the first copy is not the active window";
  EXPECT_TRUE(first->Running());
}

TEST_F(UnderWindowManager, TheTitleStripMovesTheWindow) {
  std::unique_ptr<Child> copy = Dravik("dravik.err");
  const unsigned long main = x_->WaitForWindow(copy->pid(), kMainCaption);
  ASSERT_NE(main, 0u) << Slurp(dir_.File("dravik.err"));
  const std::map<std::string, int> before = Geometry(main);
  // Top right corner of the 1280 x 1024 screen.
  EXPECT_EQ(before.at("X"), 1280 - 1017);
  EXPECT_EQ(before.at("Y"), 0);
  // Between the product name and the status text: the title picture itself.
  Drag(before.at("X") + 260, before.at("Y") + 18, -150, 200);
  std::map<std::string, int> after;
  EXPECT_TRUE(WaitUntil(
      [&] {
        after = Geometry(main);
        return after.at("X") == before.at("X") - 150 && after.at("Y") == before.at("Y") + 200;
      },
      5s, 100ms))
      << "moved to " << after["X"] << "," << after["Y"];
}

TEST_F(UnderWindowManager, AWindowWiderThanTheScreenStaysInReach) {
  // 1017 pixels at 1.5 are 1526 on the 1280 pixel screen.
  std::unique_ptr<Child> copy = Dravik("dravik.err", {"QT_SCALE_FACTOR=1.5"});
  const unsigned long main = x_->WaitForWindow(copy->pid(), kMainCaption);
  ASSERT_NE(main, 0u) << Slurp(dir_.File("dravik.err"));
  std::map<std::string, int> g = Geometry(main);
  ASSERT_GT(g.at("WIDTH"), 1280);
  EXPECT_EQ(g.at("X"), 0) << "its left part is off the screen";
  EXPECT_EQ(g.at("Y"), 0);
  // Dragged right and down, or left off the screen: it ends against the left edge, at
  // the height the drag took it to.
  struct Move {
    int dx, dy;
  };
  for (Move m : {Move{300, 60}, Move{-400, 0}}) {
    SCOPED_TRACE(m.dx);
    const std::map<std::string, int> before = Geometry(main);
    Drag(before.at("X") + 400, before.at("Y") + 25, m.dx, m.dy);
    EXPECT_TRUE(WaitUntil(
        [&] {
          g = Geometry(main);
          return g.at("X") == 0 && g.at("Y") == before.at("Y") + m.dy;
        },
        5s, 100ms))
        << "ended at " << g["X"] << "," << g["Y"];
  }
}

}  // namespace
}  // namespace e2e
