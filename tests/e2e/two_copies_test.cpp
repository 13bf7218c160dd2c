// Two copies of the window program on one desktop, under a real X server (Xvfb) driven by
// xdotool: the second copy shows its warning box and never its main window, asks the
// first copy to come to the front and ends with status 0; once the first has ended, or
// was killed, the next copy starts normally.
//
// Without a window manager the first copy cannot be seen taking the input focus (the X
// server gives it to no one once the box closes), but its raise is plain X: a foreign
// window (xmessage) is put over the first copy's main window, and the first copy's window
// must be above it again after the request, and not before the box was answered.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "e2e_process.h"
#include "x_display.h"

namespace e2e {
namespace {

constexpr const char* kMainCaption = "Tessel Terminal";
constexpr const char* kMessage = "Only one instance of Dravik is available !";

// The copies share a private X server.
class TwoCopies : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string missing = XDisplay::MissingProgram(); !missing.empty()) {
      GTEST_SKIP() << missing << " is not installed (scripts/setup.sh)";
    }
    x_.emplace();
  }

  // Starts a copy and waits until it shows a window or ends.
  std::unique_ptr<Child> Dravik(const std::string& log) {
    auto copy = std::make_unique<Child>(dir_.Options({}, log, x_->env()));
    WaitUntil([&] { return !copy->Running() || !x_->Windows(copy->pid(), ".").empty(); }, 15s,
              100ms);
    return copy;
  }

  TempDir tmp_;
  CollectorDir dir_;  // every copy runs from it and shares its runtime directory
  std::optional<XDisplay> x_;
};

TEST_F(TwoCopies, SecondShowsTheMessageRaisesTheFirstAndEnds) {
  std::unique_ptr<Child> first = Dravik("first.err");
  const unsigned long main1 = x_->WaitForWindow(first->pid(), kMainCaption);
  ASSERT_NE(main1, 0u) << Slurp(dir_.File("first.err"));

  ChildOptions cover_options;
  cover_options.argv = {"/usr/bin/xmessage", "-geometry", "1280x1024+0+0", "cover"};
  cover_options.env = x_->env();
  cover_options.stderr_file = tmp_.File("xmessage.err");
  cover_options.stdout_file = tmp_.File("xmessage.out");
  Child cover(cover_options);
  // xmessage names no process on its window; it is the only one of its name here.
  const unsigned long cover_window = x_->WaitForWindow(0, "^xmessage$");
  ASSERT_NE(cover_window, 0u);
  ASSERT_TRUE(WaitUntil([&] { return x_->Above(cover_window, main1); }, 5s, 50ms));

  std::unique_ptr<Child> second = Dravik("second.err");
  const unsigned long box = x_->WaitForWindow(second->pid(), "^Dravik$");
  ASSERT_NE(box, 0u) << Slurp(dir_.File("second.err"));
  EXPECT_TRUE(x_->Windows(second->pid(), kMainCaption).empty())
      << "the second copy showed its window";
  bool readable = false;
  const std::string text = x_->LabelText(box, &readable);
  if (readable) {
    EXPECT_EQ(text, kMessage);
  } else {
    std::cout << "note: python3 with tkinter is missing, the box's text was not read\n";
  }
  // The request follows the answer: nothing has raised the first copy yet.
  EXPECT_TRUE(x_->Above(cover_window, main1));
  EXPECT_TRUE(second->Running());

  // Aimed at the box: a Return that reached another window would press its focused button.
  x_->Tool({"/usr/bin/xdotool", "windowfocus", "--sync", std::to_string(box)});
  x_->Tool({"/usr/bin/xdotool", "key", "--window", std::to_string(box), "Return"});
  EXPECT_EQ(second->Wait(5s), 0) << Slurp(dir_.File("second.err"));
  EXPECT_TRUE(WaitUntil([&] { return x_->Above(main1, cover_window); }, 5s, 50ms))
      << "the first copy did not come to the front";
  EXPECT_TRUE(first->Running());
  // The second copy never touched the journal or the settings.
  EXPECT_FALSE(std::filesystem::exists(dir_.Journal()));

  EXPECT_EQ(first->Stop(), 0) << Slurp(dir_.File("first.err"));
  std::unique_ptr<Child> third = Dravik("third.err");
  EXPECT_NE(x_->WaitForWindow(third->pid(), kMainCaption), 0u) << Slurp(dir_.File("third.err"));
  EXPECT_TRUE(x_->Windows(third->pid(), "^Dravik$").empty());
}

TEST_F(TwoCopies, KilledCopyLeavesNothingThatStopsTheNext) {
  std::unique_ptr<Child> first = Dravik("first.err");
  ASSERT_NE(x_->WaitForWindow(first->pid(), kMainCaption), 0u) << Slurp(dir_.File("first.err"));
  first->Signal(SIGKILL);
  ASSERT_EQ(first->Wait(5s), 128 + SIGKILL);

  std::unique_ptr<Child> next = Dravik("next.err");
  EXPECT_NE(x_->WaitForWindow(next->pid(), kMainCaption), 0u)
      << "running " << next->Running() << " status " << next->Wait(0ms) << "\n"
      << Slurp(dir_.File("next.err")) << x_->ToolOutput({"/usr/bin/xwininfo", "-root", "-tree"});
  EXPECT_TRUE(x_->Windows(next->pid(), "^Dravik$").empty()) << "the next copy showed the message";
}

}  // namespace
}  // namespace e2e
