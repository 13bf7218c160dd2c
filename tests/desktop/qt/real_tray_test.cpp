// The Qt tray backend on a real X server (Xvfb) with a real notification area (trayer),
// clicked by xdotool. Skipped where one of the three programs is missing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string full = dir + "/" + name;
    if (access(full.c_str(), X_OK) == 0) return full;
  }
  return {};
}

// A started program with its standard input and output on pipes.
class Process {
 public:
  Process(std::vector<std::string> argv, const std::vector<std::string>& env, int keep_fd = -1) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      if (keep_fd >= 0) fcntl(keep_fd, F_SETFD, 0);
      for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> args;
      for (std::string& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    if (in_ >= 0) close(in_);
    close(out_);
    Stop(SIGKILL);
  }

  void Send(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(write(in_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // The next line that starts with `prefix` within 10 s (other lines are skipped);
  // empty when none came.
  std::string Expect(const std::string& prefix) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      for (std::size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (line.rfind(prefix, 0) == 0) return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) return {};
      char buf[512];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return {};
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // The lines the process writes until it closes its output (at most 10 s per line).
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    for (std::string l; !(l = Expect("")).empty();) lines.push_back(l);
    return lines;
  }
  void CloseInput() {
    close(in_);
    in_ = -1;
  }
  // Ends the process with `sig` (0: waits for it to end by itself); returns its exit code.
  int Stop(int sig) {
    if (pid_ <= 0) return -1;
    if (sig) kill(pid_, sig);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
};

class RealTrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb_ = FindProgram("Xvfb");
    trayer_ = FindProgram("trayer");
    xdotool_ = FindProgram("xdotool");
    if (xvfb_.empty() || trayer_.empty() || xdotool_.empty()) {
      GTEST_SKIP() << "needs Xvfb, trayer and xdotool";
    }
    char tmpl[] = "/tmp/dravik-tray-XXXXXX";
    runtime_ = mkdtemp(tmpl);
    // Xvfb picks a free display and writes its number when it is ready. Without -noreset
    // it resets whenever its last client leaves, dropping a client it has accepted but not
    // yet answered (the probe starting just as xdotool ends).
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    x_ = std::make_unique<Process>(
        std::vector<std::string>{xvfb_, "-displayfd", std::to_string(ready[1]), "-screen", "0",
                                 "1024x768x24", "-nolisten", "tcp", "-noreset"},
        std::vector<std::string>{}, ready[1]);
    close(ready[1]);
    // Read up to the newline: Xvfb treats a closed pipe before that as fatal.
    std::string display;
    for (char c = 0; c != '\n';) {
      pollfd p{ready[0], POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 10000), 1);
      ASSERT_EQ(read(ready[0], &c, 1), 1);
      if (c != '\n') display += c;
    }
    close(ready[0]);
    display_ = "DISPLAY=:" + display;
    env_ = {display_, "QT_QPA_PLATFORM=xcb",
            "DBUS_SESSION_BUS_ADDRESS=disabled:", "XDG_RUNTIME_DIR=" + runtime_};
  }
  void TearDown() override {
    probe_.reset();
    tray_.reset();
    x_.reset();
    if (!runtime_.empty()) fs::remove_all(runtime_);
  }

  void StartTray() {
    tray_ = std::make_unique<Process>(
        std::vector<std::string>{trayer_, "--edge", "top", "--align", "right", "--widthtype",
                                 "pixel", "--width", "120", "--height", "24"},
        env_);
  }
  // Waits until the icon sits in the tray, found as a mapped window of the probe that is
  // more than a dot; returns "x y" of its centre on the screen.
  std::string IconPlace() {
    for (int i = 0; i < 50; ++i) {
      Process search({xdotool_, "search", "--onlyvisible", "--class", "^desktop_tray_probe$"},
                     env_);
      for (const std::string& id : search.Lines()) {
        Process geometry({xdotool_, "getwindowgeometry", "--shell", id}, env_);
        std::map<std::string, int> g;
        for (const std::string& line : geometry.Lines()) {
          std::size_t eq = line.find('=');
          if (eq != std::string::npos) g[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
        }
        if (g["WIDTH"] > 2 && g["HEIGHT"] > 2) {
          return std::to_string(g["X"] + g["WIDTH"] / 2) + " " +
                 std::to_string(g["Y"] + g["HEIGHT"] / 2);
        }
      }
      usleep(100000);
    }
    return {};
  }
  void DoubleClick(const std::string& place) {
    std::istringstream xy(place);
    std::string x, y;
    xy >> x >> y;
    Process click({xdotool_, "mousemove", x, y, "click", "--repeat", "2", "--delay", "80", "1"},
                  env_);
    EXPECT_EQ(click.Stop(0), 0);
  }

  std::string xvfb_, trayer_, xdotool_, runtime_, display_;
  std::vector<std::string> env_;
  std::unique_ptr<Process> x_, tray_, probe_;
};

TEST_F(RealTrayTest, MinimizeDoubleClickAndTrayRestart) {
  StartTray();
  probe_ = std::make_unique<Process>(
      std::vector<std::string>{DRAVIK_BUILD_DIR "/tests/desktop_tray_probe"}, env_);
  std::string ready = probe_->Expect("ready ");
  ASSERT_FALSE(ready.empty());
  if (ready == "ready 0") {
    ASSERT_EQ(probe_->Expect("restarted"), "restarted");
  }

  probe_->Send("minimize");
  EXPECT_EQ(probe_->Expect("state "), "state hidden 1");
  std::string place = IconPlace();
  ASSERT_FALSE(place.empty());
  DoubleClick(place);
  EXPECT_EQ(probe_->Expect("dblclick "), "dblclick shown");

  // The tray goes away while the window is in it: the window comes back; a new tray gets
  // the icon again, and it answers a double click.
  probe_->Send("minimize");
  EXPECT_EQ(probe_->Expect("state "), "state hidden 1");
  ASSERT_FALSE(IconPlace().empty());
  tray_->Stop(SIGTERM);
  EXPECT_EQ(probe_->Expect("lost "), "lost shown");
  StartTray();
  EXPECT_EQ(probe_->Expect("restarted"), "restarted");
  place = IconPlace();
  ASSERT_FALSE(place.empty());
  DoubleClick(place);
  EXPECT_EQ(probe_->Expect("dblclick "), "dblclick shown");

  probe_->CloseInput();
  EXPECT_EQ(probe_->Stop(0), 0);
}

}  // namespace
