// The journal as unattended runs meet it: one the collector cannot read is never touched
// (the records of the run land in a new file beside it), and a second collector on the
// same journal, headless or the window program (under a private X server), ends with
// status 3 while the first goes on collecting everything.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "e2e_process.h"
#include "store/file_io.h"
#include "x_display.h"

namespace e2e {
namespace {

class Journal : public ::testing::Test {
 protected:
  std::string Log() const { return sim_dir_.File("pbxsim.log"); }
  std::string SimErr() const { return sim_dir_.File("pbxsim.err"); }
  void StartSim(const std::string& count, const std::string& rate) {
    sim_.emplace(std::vector<std::string>{"--telnet", "--listen", "127.0.0.1:0", "--rate", rate,
                                          "--count", count, "--log", Log()},
                 SimErr());
  }
  // The files "PBXSMDR-*" in the collector's directory.
  std::vector<std::string> SideFiles() const {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      const std::string name = e.path().filename().string();
      if (name.rfind("PBXSMDR-", 0) == 0) found.push_back(e.path().string());
    }
    return found;
  }

  // A headless collector on the simulator's `count` records at `rate` a second, once it
  // has written 50 of them to the journal.
  void StartCollecting(const std::string& count, const std::string& rate) {
    StartSim(count, rate);
    Settings settings;
    settings.host_port = sim_->Port();
    dir_.WriteConfig(settings);
    first_.emplace(dir_.Options({"--headless"}));
    ASSERT_TRUE(WaitUntil([&] { return Lines(Slurp(dir_.Journal())) >= 50; }, 20s))
        << Slurp(FirstErr());
  }
  std::string FirstErr() const { return dir_.File("dravik.err"); }
  // Once the simulator has sent everything within `sending`: that collector is still
  // running and its journal holds every record, also after it was stopped.
  void ExpectFirstLostNothing(std::chrono::seconds sending) {
    const std::string err = FirstErr();
    ASSERT_EQ(sim_->process().Wait(sending), 0) << Slurp(SimErr());
    const std::string sent = Slurp(Log());
    WaitUntil([&] { return CompareJournal(Slurp(dir_.Journal()), sent).empty(); }, 10s);
    EXPECT_EQ(CompareJournal(Slurp(dir_.Journal()), sent), "") << Slurp(err);
    EXPECT_TRUE(first_->Running()) << Slurp(err);
    first_->Signal(SIGTERM);
    EXPECT_EQ(first_->Wait(1s), 0) << Slurp(err);
    EXPECT_EQ(CompareJournal(Slurp(dir_.Journal()), sent), "");
  }
  // The number of lines of `text`.
  static long Lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

  // A headless collector as user 65534 on root's journal of `mode`: the journal stays as
  // it was, every record of the run is in one new file beside it, and the log says so
  // once, with `failure` and the reason.
  void ExpectTheRunBesideAJournalOfMode(mode_t mode, const std::string& failure) {
    std::filesystem::remove(Log());  // the simulator adds to its log
    StartSim("300", "0");
    Settings settings;
    settings.host_port = sim_->Port();
    dir_.WriteConfig(settings);
    // A writable directory, readable settings, and root's journal.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
    ASSERT_EQ(chmod(dir_.File("Config.ini").c_str(), 0644), 0);
    std::string old;
    for (int i = 0; i < 100; ++i) old += "old record " + std::to_string(i) + "\r\n";
    test_support::Spit(dir_.Journal(), old);
    ASSERT_EQ(chmod(dir_.Journal().c_str(), mode), 0);

    ChildOptions options = dir_.Options({"--headless"});
    options.argv.insert(options.argv.begin(), {"/usr/bin/setpriv", "--reuid", "65534", "--regid",
                                               "65534", "--clear-groups"});
    Child dravik(options);
    const std::string err = dir_.File("dravik.err");

    ASSERT_EQ(sim_->process().Wait(20s), 0) << Slurp(SimErr()) << Slurp(err);
    const std::string sent = Slurp(Log());
    ASSERT_EQ(std::count(sent.begin(), sent.end(), '\n'), 300);
    ASSERT_TRUE(WaitUntil(
        [&] {
          const auto side = SideFiles();
          return side.size() == 1 && Slurp(side[0]) == sent;
        },
        10s))
        << Slurp(err);
    EXPECT_TRUE(dravik.Running()) << Slurp(err);
    dravik.Signal(SIGTERM);
    EXPECT_EQ(dravik.Wait(1s), 0) << Slurp(err);

    EXPECT_EQ(Slurp(dir_.Journal()), old);
    struct stat st;
    ASSERT_EQ(stat(dir_.Journal().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, mode);
    const auto side = SideFiles();
    ASSERT_EQ(side.size(), 1u);
    EXPECT_EQ(Slurp(side[0]), sent);
    // Said once, naming both files and the reason.
    EXPECT_EQ(CountLines(err, failure + " " + dir_.Journal()), 1) << Slurp(err);
    EXPECT_EQ(CountLines(err, side[0]), 1) << Slurp(err);
    EXPECT_EQ(CountLines(err, "Permission denied"), 1) << Slurp(err);
    test_support::Spit(err, "");
  }

  TempDir sim_dir_;
  CollectorDir dir_;
  std::optional<Pbxsim> sim_;
  std::optional<Child> first_;  // StartCollecting()'s
};

// Root's journal that the collector's user may not read (0600) or only read (0444) is
// left as it is; the run's records land in a new file beside it.
TEST_F(Journal, JournalItCannotWriteIsUnchangedAndTheRecordsLandBesideIt) {
  for (const mode_t mode : {0600, 0444}) {
    SCOPED_TRACE(mode == 0600 ? "unreadable" : "read-only");
    for (const auto& side : SideFiles()) std::filesystem::remove(side);
    ExpectTheRunBesideAJournalOfMode(mode, mode == 0600 ? "Cannot open file" : "Cannot write file");
  }
}

// A small file system that fills while records arrive, then SIGTERM: every record
// received is in the journal or in the one file the log names (the journal's disk is
// full, so that is the one in the user's state directory).
// The same for the headless collector and for the window program: a session's end stops
// the window program with SIGTERM just as a service manager stops the headless one.
class DiskFullAtStop : public Journal, public ::testing::WithParamInterface<bool> {};

TEST_P(DiskFullAtStop, KeepsEveryRecordReceivedInANamedFile) {
  const bool window = GetParam();
  TempDir small, state;
  ASSERT_EQ(mount("tmpfs", small.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m"), 0)
      << "tests run as root and mount a small tmpfs: " << std::strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{small.path()};
  const std::string journal = small / "PBXSMDR.TXT";
  std::string old;
  for (int i = 0; i < 10; ++i) old += "old record " + std::to_string(i) + "\r\n";
  test_support::Spit(journal, old);
  {
    // Full: only the journal's last page has room left, for some thirty records.
    const int fd = open((small / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    close(fd);
  }

  StartSim("200", "200");
  Settings settings;
  settings.host_port = sim_->Port();
  dir_.WriteConfig(settings);
  {
    // Only the journal is tested here: no call database on the full disk.
    std::ofstream ini(dir_.File("Config.ini"), std::ios::app);
    ini << "\r\n[Calls]\r\nDatabase=0\r\n";
  }
  std::vector<std::string> env = {"XDG_STATE_HOME=" + state.path()};
  if (window) env.push_back("QT_QPA_PLATFORM=offscreen");
  ChildOptions options =
      dir_.Options(window ? std::vector<std::string>{} : std::vector<std::string>{"--headless"},
                   "dravik.err", env);
  options.cwd = small.path();
  Child dravik(options);
  const std::string err = dir_.File("dravik.err");

  ASSERT_EQ(sim_->process().Wait(20s), 0) << Slurp(SimErr()) << Slurp(err);
  const std::string sent = Slurp(Log());
  ASSERT_EQ(std::count(sent.begin(), sent.end(), '\n'), 200);
  // The simulator's close comes after its records: once the collector has closed its end
  // too, it has read them all.
  ASSERT_TRUE(WaitUntil([&] { return !PeerOfPortOpen(sim_->Port()); }, 10s)) << Slurp(err);
  const std::string before_stop = Slurp(journal);
  ASSERT_LT(before_stop.size(), old.size() + sent.size()) << "the disk never filled";
  dravik.Signal(SIGTERM);
  EXPECT_EQ(dravik.Wait(5s), 0) << Slurp(err);

  const std::string kept_in_journal = Slurp(journal);
  ASSERT_EQ(kept_in_journal.substr(0, old.size()), old);
  std::vector<std::string> files;
  for (const std::string& d : {small.path(), state.path() + "/dravik"}) {
    if (!std::filesystem::is_directory(d)) continue;
    for (const auto& e : std::filesystem::directory_iterator(d)) {
      if (e.path().filename().string().rfind("PBXSMDR-", 0) == 0) files.push_back(e.path());
    }
  }
  ASSERT_EQ(files.size(), 1u) << Slurp(err);
  EXPECT_EQ(store::DirectoryOf(files[0]), state.path() + "/dravik");
  EXPECT_EQ(kept_in_journal.substr(old.size()) + Slurp(files[0]), sent) << Slurp(err);
  EXPECT_EQ(CountLines(err, files[0]), 1) << Slurp(err);
}

INSTANTIATE_TEST_SUITE_P(Collectors, DiskFullAtStop, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Window" : "Headless"; });

// A working directory the collector's user may list but not search: no journal can be
// opened there and no name beside it looked up. It says so and ends with status 2, at
// once, instead of searching for a free name.
TEST_F(Journal, DirectoryItMayListButNotSearchEndsWithStatus2) {
  Settings settings;
  settings.host_port = FreeLoopbackPort();
  dir_.WriteConfig(settings);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir_.File("Config.ini").c_str(), 0644), 0);
  TempDir work;
  ASSERT_EQ(chmod(work.path().c_str(), 0744), 0);

  ChildOptions options = dir_.Options({"--headless"}, "dravik.err");
  options.cwd = work.path();
  options.argv.insert(options.argv.begin(), {"/usr/bin/setpriv", "--reuid", "65534", "--regid",
                                             "65534", "--clear-groups"});
  Child dravik(options);
  const std::string err = dir_.File("dravik.err");
  EXPECT_EQ(dravik.Wait(5s), 2) << Slurp(err);
  EXPECT_EQ(CountLines(err, "dravik: Cannot look for a free file name in the directory " +
                                work.path() + " (Permission denied)"),
            1)
      << Slurp(err);
}

TEST_F(Journal, SecondHeadlessCollectorExits3AndTheFirstLosesNothing) {
  ASSERT_NO_FATAL_FAILURE(StartCollecting("1000", "200"));

  Child second(dir_.Options({"--headless"}, "dravik2.err"));
  ASSERT_EQ(second.Wait(5s), 3) << Slurp(dir_.File("dravik2.err"));
  const std::string second_err = Slurp(dir_.File("dravik2.err"));
  EXPECT_EQ(Lines(second_err), 1) << second_err;
  EXPECT_NE(second_err.find(dir_.Journal()), std::string::npos) << second_err;
  EXPECT_NE(second_err.find("process " + std::to_string(first_->pid())), std::string::npos)
      << second_err;

  ExpectFirstLostNothing(30s);
}

TEST_F(Journal, WindowProgramOnAHeldJournalShowsTheHolderInABoxAndExits3) {
  const std::string missing = XDisplay::MissingProgram();
  ASSERT_EQ(missing, "") << "not installed (scripts/setup.sh)";
  XDisplay x;
  // Long enough (30 s) to be still sending after the box was read and answered.
  ASSERT_NO_FATAL_FAILURE(StartCollecting("3000", "100"));

  // Same directory, so the same settings and journal, on a display.
  Child window(dir_.Options({}, "window.err", x.env()));
  const std::string window_err = dir_.File("window.err");
  const unsigned long box = x.WaitForWindow(window.pid(), "^Dravik$");
  ASSERT_NE(box, 0u) << "running " << window.Running() << "\n"
                     << Slurp(window_err) << x.ToolOutput({"/usr/bin/xwininfo", "-root", "-tree"});
  EXPECT_TRUE(x.Windows(window.pid(), "Tessel Terminal").empty())
      << "the window program showed its main window";
  bool readable = false;
  const std::string text = x.LabelText(box, &readable);
  ASSERT_TRUE(readable) << "python3 with tkinter is not installed (scripts/setup.sh)";
  EXPECT_NE(text.find(dir_.Journal()), std::string::npos) << text;
  EXPECT_NE(text.find("process " + std::to_string(first_->pid()) + ")"), std::string::npos) << text;
  // While the box waits, the first goes on collecting.
  const long shown = Lines(Slurp(dir_.Journal()));
  EXPECT_TRUE(WaitUntil([&] { return Lines(Slurp(dir_.Journal())) > shown; }, 10s))
      << Slurp(FirstErr());
  EXPECT_TRUE(window.Running()) << Slurp(window_err);

  // Aimed at the box: a Return that reached another window would press its focused button.
  x.Tool({"/usr/bin/xdotool", "windowfocus", "--sync", std::to_string(box)});
  x.Tool({"/usr/bin/xdotool", "key", "--window", std::to_string(box), "Return"});
  EXPECT_EQ(window.Wait(5s), 3) << Slurp(window_err);
  EXPECT_TRUE(x.Windows(window.pid(), "Tessel Terminal").empty());

  ExpectFirstLostNothing(60s);
}

}  // namespace
}  // namespace e2e
