// The main window over the "COM port" medium, on the virtual clock: Connect and its
// refusals, the port opening one wait time later, received data, Disconnect, the
// connect-failed look and Reconnect. The port is a real pseudo-terminal reached through
// a link under /dev (made here, or by socat for the end-to-end test), as the window lists
// only devices it finds there.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "app_fixture.h"
#include "serial/port_setup_form.h"

namespace app::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kWait = 2000;

// A unique name for a link under /dev.
std::string DevLinkName(const char* what) {
  static std::atomic<int> n{0};
  return "ttyDRAVIK" + std::to_string(::getpid()) + what + std::to_string(n++);
}

// A pseudo-terminal whose slave is linked as /dev/<name>; the test writes on the master.
struct PtyLink {
  PtyLink() : name(DevLinkName("pty")) {
    char pts[128];
    if (openpty(&master, &slave, pts, nullptr, nullptr) != 0) std::abort();
    ::close(slave);  // the port opens it by name
    if (::symlink(pts, ("/dev/" + name).c_str()) != 0) std::abort();
  }
  ~PtyLink() {
    Unlink();
    if (master >= 0) ::close(master);
  }
  void Unlink() { ::unlink(("/dev/" + name).c_str()); }
  // The far end goes away: the port's device hangs up (and its node is removed).
  void CloseMaster() {
    if (master >= 0) ::close(master);
    master = -1;
  }
  // The adapter plugged in again: a new pseudo-terminal under the same name.
  void Replug() {
    CloseMaster();
    char pts[128];
    if (openpty(&master, &slave, pts, nullptr, nullptr) != 0) std::abort();
    ::close(slave);
    Unlink();
    if (::symlink(pts, ("/dev/" + name).c_str()) != 0) std::abort();
  }
  void Send(const std::string& bytes) const {
    ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // What the port sent, until `n` bytes or a generous time-out.
  std::string Receive(std::size_t n) const {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got.size() < n && std::chrono::steady_clock::now() < end) {
      struct pollfd p = {master, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[256];
      const ssize_t r = ::read(master, buf, sizeof buf);
      if (r > 0) got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
  }
  std::string name;
  int master = -1, slave = -1;
};

class SerialConnectionTest : public AppTest {
 protected:
  // A started window on the COM medium with `port` picked in the port selector.
  TesselForm& Start(const std::string& port) {
    TesselForm& f = MakeForm();
    f.FormCreate();
    EXPECT_EQ(f.MediumComboBox.Text(), "COM port");
    const int i = f.ComComboBox1.IndexOf(port);
    EXPECT_GE(i, 0) << port << " not listed";
    f.ComComboBox1.UserSelect(i);
    EXPECT_EQ(f.ComPort.Port(), port);
    return f;
  }
  // The rows of the window state model, as the window shows them between events. `busy`:
  // a connection is being made or is up (Connect, panels and the RX window locked).
  void ExpectLook(TesselForm& f, const std::string& status, bool busy, bool disconnect_shown) {
    EXPECT_EQ(f.StatusLabel.Caption(), status);
    EXPECT_EQ(f.InfoLabel.Caption(), status);
    EXPECT_EQ(f.ConnectButton.Enabled(), !busy);
    EXPECT_EQ(f.DisconnectButton.Visible(), disconnect_shown);
    for (const ui::Panel* p : {&f.ToolPanel1, &f.ToolPanel2, &f.ToolPanel3}) {
      EXPECT_EQ(p->Enabled(), !busy) << p->Name();
    }
    EXPECT_EQ(f.Memo1.ReadOnly(), busy);
    if (!busy) {
      EXPECT_EQ(f.Memo1.GetColor(), ui::colors::kWhite);
    }
  }
  void ExpectConnectingLook(TesselForm& f) {
    ExpectLook(f, "Connecting", true, false);
    EXPECT_FALSE(f.DisconnectButton.Enabled());
    EXPECT_FALSE(f.SendEdit.Enabled());
    EXPECT_FALSE(f.SendButton.Enabled());
  }
  void ExpectReadyLook(TesselForm& f) {
    ExpectLook(f, "Ready to receive data", true, true);
    EXPECT_TRUE(f.DisconnectButton.Enabled());
    EXPECT_EQ(f.SendEdit.PasswordChar(), 0);
  }
  void ExpectNotConnectedLook(TesselForm& f) { ExpectLook(f, "Not connected", false, false); }
};

TEST_F(SerialConnectionTest, ConnectRefusesMissingPortAndWaitTimesThatNeverTick) {
  struct Case {
    const char* what;
    int wait;
    bool clear_port;
    const char* message;
  };
  for (Case c :
       {Case{"no port", 2000, true, "Number of COM port not specified"},
        Case{"zero wait", 0, false, "Wait time must be a positive number of milliseconds."},
        Case{"negative wait", -5, false, "Wait time must be a positive number of milliseconds."}}) {
    SCOPED_TRACE(c.what);
    PtyLink pty;
    TesselForm& f = Start(pty.name);
    if (c.clear_port) f.ComComboBox1.SetItemIndex(-1);
    f.TimeSpinEdit.SetValue(c.wait);
    dialogs.messages.clear();
    f.ConnectButton.UserClick();
    ASSERT_EQ(dialogs.messages.size(), 1u);
    EXPECT_EQ(dialogs.messages[0].text, c.message);
    EXPECT_EQ(dialogs.messages[0].caption, "Dravik");
    ExpectNotConnectedLook(f);
    EXPECT_FALSE(f.Timer1.Enabled());
    loop.AdvanceBy(ui::Millis(10 * kWait));
    EXPECT_FALSE(f.ComPort.Connected());
    EXPECT_EQ(f.StatusLabel.Caption(), "Not connected");
  }
}

TEST_F(SerialConnectionTest, ConnectOnStartApplicationClicksConnectAtStartUp) {
  // The start reads Config.ini beside the program once one lies in the current directory.
  PtyLink pty;
  for (const std::string& dir : {program_dir.path(), work_dir.path()}) {
    WriteFile(dir + "/Config.ini",
              "[Configuration]\r\nSource=0\r\nConnectOnStart=1\r\n"
              "[Communication]\r\nComPort=" +
                  pty.name + "\r\n");
  }
  TesselForm& f = MakeForm();
  f.FormCreate();
  ASSERT_TRUE(f.ConnectOnStartCheckBox.Checked());
  EXPECT_EQ(f.StatusLabel.Caption(), "Connecting");
  EXPECT_TRUE(f.Timer1.Enabled());
  EXPECT_EQ(f.Timer1.Interval(), kWait);
  EXPECT_FALSE(f.ConnectButton.Enabled());
  EXPECT_TRUE(dialogs.messages.empty());
}

// "Reconnect if connection crashed": a Disconnect that code performs on a failure path
// reconnects, and the window shows the attempt; the user's own click on Disconnect ends
// the cycle; the next Connect starts a cycle that reconnects again.
TEST_F(SerialConnectionTest, OnlyTheUsersDisconnectEndsTheReconnectCycle) {
  PtyLink pty;
  TesselForm& f = Start(pty.name);
  f.ReconnectCheckBox.SetChecked(true);
  f.ConnectButton.UserClick();
  loop.AdvanceBy(ui::Millis(kWait));
  ASSERT_TRUE(f.ComPort.Connected());
  ExpectReadyLook(f);
  EXPECT_FALSE(f.SendButton.Enabled());  // advanced options are off
  EXPECT_FALSE(f.SendEdit.Enabled());

  // A NUL inside a block is dropped; the rest of the block is kept in order.
  pty.Send(
      std::string("r1\r\nr\0"
                  "2\r\nta",
                  11));
  ASSERT_TRUE(loop.RunUntil([&] { return f.BuforMemo.Text() == "ta"; }));
  EXPECT_EQ(f.Memo1.Lines().back(), "r2");
  EXPECT_EQ(f.Memo1.Line(f.Memo1.LineCount() - 2), "r1");

  // Performed by code: the close inside it starts the next attempt, and the window says
  // so (never "Not connected" with Connect enabled while the port reopens).
  f.DisconnectButton.Click();
  EXPECT_FALSE(f.ComPort.Connected());
  EXPECT_TRUE(f.Timer1.Enabled());
  ExpectConnectingLook(f);
  loop.AdvanceBy(ui::Millis(kWait - 1));
  EXPECT_FALSE(f.ComPort.Connected());
  loop.AdvanceBy(1ms);
  ASSERT_TRUE(f.ComPort.Connected());
  ExpectReadyLook(f);

  // The user's own click: closed, and it stays closed however long we wait.
  f.DisconnectButton.UserClick();
  EXPECT_FALSE(f.ComPort.Connected());
  EXPECT_FALSE(f.Timer1.Enabled());
  ExpectNotConnectedLook(f);
  EXPECT_FALSE(f.DisconnectButton.Enabled());
  EXPECT_EQ(f.SendEdit.PasswordChar(), '#');
  loop.AdvanceBy(ui::Millis(10 * kWait));
  EXPECT_FALSE(f.ComPort.Connected());
  ExpectNotConnectedLook(f);
  EXPECT_TRUE(f.ExitProcedure());  // nothing in progress
  EXPECT_TRUE(dialogs.messages.empty());

  // A new Connect: a close by the device reconnects again, and an open that fails (the
  // device is still gone) keeps retrying, every wait time.
  f.ConnectButton.UserClick();
  loop.AdvanceBy(ui::Millis(kWait));
  ASSERT_TRUE(f.ComPort.Connected());
  pty.Unlink();
  ::close(pty.master);
  pty.master = -1;
  ASSERT_TRUE(loop.RunUntil([&] { return !f.ComPort.Connected(); }));
  EXPECT_TRUE(f.Timer1.Enabled());
  ExpectConnectingLook(f);
  dialogs.notice_count = 0;
  loop.AdvanceBy(ui::Millis(3 * kWait));
  // One a try, and the first failure said once with its target and reason.
  EXPECT_EQ(dialogs.notice_count, 3 + 1);
  EXPECT_TRUE(f.Timer1.Enabled());
  ExpectConnectingLook(f);
  EXPECT_TRUE(dialogs.messages.empty());
}

// The Tx line over the serial port: the far end gets the text and CR LF, nothing more
// (no newline translation by the tty layer), and the Tx line is emptied.
TEST_F(SerialConnectionTest, SendPutsTheTxLineAndCrLfOnTheLine) {
  PtyLink pty;
  TesselForm& f = Start(pty.name);
  f.SendEdit.UserSetText(f.AdvancedCode1);  // unlocks the Tx line
  ASSERT_TRUE(f.AdvancedOptions());
  f.ConnectButton.UserClick();
  loop.AdvanceBy(ui::Millis(kWait));
  ASSERT_TRUE(f.ComPort.Connected());
  ASSERT_TRUE(f.SendButton.Enabled());
  f.SendEdit.UserSetText("PRINT 12\n3");
  f.SendButton.UserClick();
  EXPECT_EQ(pty.Receive(12), "PRINT 12\n3\r\n");
  EXPECT_EQ(f.SendEdit.Text(), "");
  f.SendEdit.UserSetText("X");
  f.SendButton.UserClick();
  EXPECT_EQ(pty.Receive(3), "X\r\n");
  f.DisconnectButton.UserClick();
}

// A Connect performed while the port is still open gets no after-open event: the tick
// must still bring the window to "Ready to receive data".
TEST_F(SerialConnectionTest, ConnectWhileThePortIsOpenNeverSticksOnConnecting) {
  PtyLink pty;
  TesselForm& f = Start(pty.name);
  f.ConnectButton.UserClick();
  loop.AdvanceBy(ui::Millis(kWait));
  ASSERT_TRUE(f.ComPort.Connected());
  f.ConnectButton.Click();
  EXPECT_EQ(f.StatusLabel.Caption(), "Connecting");
  loop.AdvanceBy(ui::Millis(kWait));
  EXPECT_TRUE(f.ComPort.Connected());
  ExpectReadyLook(f);
  EXPECT_FALSE(f.Timer1.Enabled());
  f.DisconnectButton.UserClick();
  ExpectNotConnectedLook(f);
}

// The adapter pulled: between an arrival and its read (the read itself fails), or while
// the port waits (the device hangs up). The port closes at once and the window shows it;
// without Reconnect the error box comes after the close; with it the error is a notice
// and the port is opened again one wait time later, once the adapter is back.
TEST_F(SerialConnectionTest, AdapterPulledClosesThePortAndSaysWhy) {
  struct Case {
    const char* what;
    bool while_reading;
    bool reconnect;
  } cases[] = {
      {"read fails", true, false},
      {"read fails, Reconnect", true, true},
      {"hang-up", false, false},
      {"hang-up, Reconnect", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PtyLink pty;
    TesselForm& f = Start(pty.name);
    f.ReconnectCheckBox.SetChecked(c.reconnect);
    f.ConnectButton.UserClick();
    loop.AdvanceBy(ui::Millis(kWait));
    ASSERT_TRUE(f.ComPort.Connected());
    const auto receive = f.ComPort.OnRxChar;
    int failed_reads = 0;
    f.ComPort.OnRxChar = [&](int count) {
      pty.CloseMaster();
      try {
        receive(count);
      } catch (const serial::SerialPortError& e) {
        if (e.ErrorCode() == serial::kErrRead) ++failed_reads;
        throw;
      }
    };
    bool closed_before_report = false;
    dialogs.on_message = [&](const ui::RecordingDialogs::Message&) {
      closed_before_report = !f.ComPort.Connected() && !f.DisconnectButton.Enabled();
    };
    dialogs.messages.clear();
    dialogs.notice_count = 0;
    if (c.while_reading) {
      pty.Send("x");
    } else {
      pty.CloseMaster();
    }
    ASSERT_TRUE(loop.RunUntil([&] { return !f.ComPort.Connected(); }));
    f.ComPort.OnRxChar = receive;
    dialogs.on_message = nullptr;
    EXPECT_EQ(failed_reads, c.while_reading ? 1 : 0);
    EXPECT_FALSE(f.DisconnectButton.Enabled());
    if (!c.reconnect) {
      ASSERT_EQ(dialogs.messages.size(), 1u);
      EXPECT_NE(dialogs.messages[0].text.find("ReadFile"), std::string::npos)
          << dialogs.messages[0].text;
      EXPECT_TRUE(closed_before_report);
      ExpectNotConnectedLook(f);
      EXPECT_FALSE(f.Timer1.Enabled());
      EXPECT_EQ(dialogs.notice_count, 0);
      continue;
    }
    EXPECT_TRUE(dialogs.messages.empty());
    EXPECT_EQ(dialogs.notice_count, 1);
    ASSERT_EQ(dialogs.notices.count("serial-port"), 1u);
    EXPECT_NE(dialogs.notices["serial-port"].find("ReadFile"), std::string::npos)
        << dialogs.notices["serial-port"];
    ExpectConnectingLook(f);
    pty.Replug();
    loop.AdvanceBy(ui::Millis(kWait - 1));
    EXPECT_FALSE(f.ComPort.Connected());
    loop.AdvanceBy(1ms);
    ASSERT_TRUE(f.ComPort.Connected());
    ExpectReadyLook(f);
    EXPECT_EQ(dialogs.notices.count("serial-port"), 0u);
    pty.Send("after\r\n");
    ASSERT_TRUE(loop.RunUntil([&] { return f.Memo1.Lines().back() == "after"; }));
    f.DisconnectButton.UserClick();
  }
}

// A stored port whose device is absent at start (a USB adapter that appears later): the
// selector lists and shows it, Connect tries it, Reconnect retries it every wait time
// until the device appears, opening the list keeps it, and Exit saves it as it was.
TEST_F(SerialConnectionTest, StoredPortAbsentAtStartIsKeptTriedUntilItAppearsAndSaved) {
  const std::string name = DevLinkName("late");
  WriteFile(program_dir / "Config.ini",
            "[Configuration]\r\nSource=0\r\nConnectOnStart=1\r\nReconnect=1\r\n"
            "[Communication]\r\nComPort=" +
                name + "\r\n");
  TesselForm& f = MakeForm();
  f.FormCreate();
  EXPECT_EQ(f.ComComboBox1.Text(), name);
  EXPECT_GE(f.ComComboBox1.IndexOf(name), 0);
  EXPECT_EQ(f.ComPort.Port(), name);
  EXPECT_TRUE(dialogs.messages.empty());
  ExpectConnectingLook(f);

  loop.AdvanceBy(ui::Millis(3 * kWait));
  EXPECT_FALSE(f.ComPort.Connected());
  // One a try, and the first failure said once with its target and reason.
  EXPECT_EQ(dialogs.notice_count, 3 + 1);
  EXPECT_NE(dialogs.notices["connection"].find("cannot connect to " + name), std::string::npos);
  ASSERT_EQ(dialogs.notices.count("serial-port"), 1u);
  EXPECT_NE(dialogs.notices["serial-port"].find("Unable to open com port"), std::string::npos);
  ExpectConnectingLook(f);
  // Opening the list lists the machine's ports again; the absent one stays selected.
  int dropped_down = 0;
  f.ComComboBox1.OnDropDown = [&] { ++dropped_down; };
  f.ComComboBox1.UserDropDown();
  EXPECT_EQ(dropped_down, 1);
  EXPECT_EQ(f.ComComboBox1.Text(), name);
  EXPECT_EQ(std::count(f.ComComboBox1.Items().begin(), f.ComComboBox1.Items().end(), name), 1);

  // The adapter appears under the stored name: the next attempt opens it.
  int master = -1, slave = -1;
  char pts[128];
  ASSERT_EQ(openpty(&master, &slave, pts, nullptr, nullptr), 0);
  ::close(slave);
  ASSERT_EQ(::symlink(pts, ("/dev/" + name).c_str()), 0);
  loop.AdvanceBy(ui::Millis(kWait));
  ASSERT_TRUE(f.ComPort.Connected());
  ExpectReadyLook(f);
  EXPECT_EQ(dialogs.notices.count("serial-port"), 0u);
  ASSERT_EQ(::write(master, "rec\r\n", 5), 5);
  ASSERT_TRUE(loop.RunUntil([&] { return f.Memo1.Lines().back() == "rec"; }));

  // It goes away again; while the window retries, Exit is allowed and saves the name.
  ::unlink(("/dev/" + name).c_str());
  ::close(master);
  ASSERT_TRUE(loop.RunUntil([&] { return !f.ComPort.Connected(); }));
  f.ComComboBox1.UserDropDown();
  EXPECT_EQ(f.ComComboBox1.Text(), name);
  f.CloseButton.UserClick();
  EXPECT_TRUE(application.Terminated());
  EXPECT_TRUE(dialogs.messages.empty());
  EXPECT_NE(ReadFile(program_dir / "Config.ini").find("ComPort=" + name + "\r\n"),
            std::string::npos)
      << ReadFile(program_dir / "Config.ini");
}

// An adapter's stable name under /dev/serial/by-id is listed beside the kernel names, and
// the port opens through it.
TEST_F(SerialConnectionTest, StableNameOfAnAdapterIsListedAndOpens) {
  PtyLink pty;
  const std::string dir = "/dev/serial/by-id";
  std::error_code ec;
  const bool made_serial = !std::filesystem::exists("/dev/serial");
  std::filesystem::create_directories(dir, ec);
  ASSERT_FALSE(ec) << ec.message();
  const std::string stable = DevLinkName("usb-Dravik_Test_");
  char pts[128];
  ASSERT_EQ(ptsname_r(pty.master, pts, sizeof pts), 0);
  ASSERT_EQ(::symlink(pts, (dir + "/" + stable).c_str()), 0);
  struct Cleanup {
    std::string link;
    bool made_serial;
    ~Cleanup() {
      ::unlink(link.c_str());
      std::error_code ec;
      if (made_serial) std::filesystem::remove_all("/dev/serial", ec);
    }
  } cleanup{dir + "/" + stable, made_serial};

  TesselForm& f = Start("serial/by-id/" + stable);
  EXPECT_GE(f.ComComboBox1.IndexOf(pty.name), 0);  // the kernel-side name too
  f.ConnectButton.UserClick();
  loop.AdvanceBy(ui::Millis(kWait));
  ASSERT_TRUE(f.ComPort.Connected());
  pty.Send("by id\r\n");
  ASSERT_TRUE(loop.RunUntil([&] { return f.Memo1.Lines().back() == "by id"; }));
  f.DisconnectButton.UserClick();
}

TEST_F(SerialConnectionTest, FailedOpenShowsThePortsErrorOnceOrKeepsTryingWithReconnect) {
  for (bool reconnect : {false, true}) {
    SCOPED_TRACE(reconnect);
    PtyLink pty;
    TesselForm& f = Start(pty.name);
    pty.Unlink();  // the device is gone before the first tick
    f.ReconnectCheckBox.SetChecked(reconnect);
    dialogs.messages.clear();
    dialogs.notice_count = 0;
    f.ConnectButton.UserClick();
    loop.AdvanceBy(ui::Millis(kWait));
    EXPECT_FALSE(f.ComPort.Connected());
    EXPECT_FALSE(f.DisconnectButton.Enabled());
    EXPECT_EQ(f.SendEdit.PasswordChar(), '#');
    if (!reconnect) {
      ASSERT_EQ(dialogs.messages.size(), 1u);
      EXPECT_NE(dialogs.messages[0].text.find("Unable to open com port"), std::string::npos)
          << dialogs.messages[0].text;
      ExpectNotConnectedLook(f);
      EXPECT_FALSE(f.Timer1.Enabled());
      // Only the failure with its target, beside the box.
      EXPECT_EQ(dialogs.notice_count, 1);
      continue;
    }
    // No modal box: a notice per attempt, and the next attempt is already waiting.
    EXPECT_TRUE(dialogs.messages.empty());
    EXPECT_EQ(dialogs.notice_count, 1 + 1);  // and the failure with its target, once
    ASSERT_EQ(dialogs.notices.count("serial-port"), 1u);
    EXPECT_NE(dialogs.notices["serial-port"].find("Unable to open com port"), std::string::npos);
    EXPECT_TRUE(f.Timer1.Enabled());
    EXPECT_EQ(f.StatusLabel.Caption(), "Connecting");
    loop.AdvanceBy(ui::Millis(3 * kWait));
    EXPECT_EQ(dialogs.notice_count, 4 + 1);
    EXPECT_TRUE(dialogs.messages.empty());
    // The device comes back: the next attempt opens it and the notice goes.
    char pts[128];
    ASSERT_EQ(ptsname_r(pty.master, pts, sizeof pts), 0);
    ASSERT_EQ(::symlink(pts, ("/dev/" + pty.name).c_str()), 0);
    loop.AdvanceBy(ui::Millis(kWait));
    EXPECT_TRUE(f.ComPort.Connected());
    EXPECT_EQ(f.StatusLabel.Caption(), "Ready to receive data");
    EXPECT_EQ(dialogs.notices.count("serial-port"), 0u);
    f.ReconnectCheckBox.SetChecked(false);
    f.DisconnectButton.Click();
  }
}

TEST_F(SerialConnectionTest, LampsAndSelectorsFollowThePort) {
  PtyLink pty;
  // Before start-up loads the settings over them.
  TesselForm& f = MakeForm();
  for (const serial::PortLed* led : {&f.ComLed1, &f.ComLed2, &f.ComLed3, &f.ComLed4})
    EXPECT_EQ(led->ComPort(), &f.ComPort);
  EXPECT_EQ(f.ComLed1.LedSignal(), serial::PortLedSignal::lsCTS);
  EXPECT_EQ(f.ComLed4.LedSignal(), serial::PortLedSignal::lsRx);
  // The design defaults, as the selectors show them.
  EXPECT_EQ(f.ComComboBox2.Text(), "9600");
  EXPECT_EQ(f.ComComboBox3.Text(), "8");
  EXPECT_EQ(f.ComComboBox4.Text(), "None");
  EXPECT_EQ(f.ComComboBox5.Text(), "1");
  EXPECT_EQ(f.ComComboBox6.Text(), "Hardware");
  EXPECT_TRUE(f.ComPort.FlowControl().DSRSensitivity());
  EXPECT_EQ(f.ComPort.FlowControl().ControlDTR(), serial::DTRFlowControl::dtrEnable);
  EXPECT_EQ(f.ComPort.Port(), "COM1");

  // The hidden "Configuration" button runs the setup dialog for the port.
  platform.on_modal = [](ui::Form& form) {
    auto& d = static_cast<serial::PortSetupForm&>(form);
    d.Combo2.UserSelect(d.Combo2.IndexOf("38400"));
    d.OKButton.Click();
    return form.GetModalResult();
  };
  f.ComSetupButton.Click();
  EXPECT_EQ(f.ComPort.BaudRate(), serial::BaudRate::br38400);
  EXPECT_EQ(f.ComComboBox2.Text(), "38400");
}

// --- End to end, with socat making the virtual port -----------------------------------------

// socat joining two pseudo-terminals linked as /dev/<port> and <far>.
class Socat {
 public:
  Socat(std::string port, std::string far) : port_(std::move(port)), far_(std::move(far)) {}
  ~Socat() { Stop(); }
  void Start() {
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execlp("socat", "socat", ("pty,raw,echo=0,link=/dev/" + port_).c_str(),
               ("pty,raw,echo=0,link=" + far_).c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Both links in place, and the far end open for writing.
    auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
      if (::access(("/dev/" + port_).c_str(), F_OK) == 0 && ::access(far_.c_str(), F_OK) == 0)
        break;
      std::this_thread::sleep_for(10ms);
    }
    far_fd_ = ::open(far_.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(far_fd_, 0) << "socat did not come up";
  }
  void Stop() {
    if (far_fd_ >= 0) ::close(far_fd_);
    far_fd_ = -1;
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    // A killed socat may leave its links behind.
    ::unlink(("/dev/" + port_).c_str());
    ::unlink(far_.c_str());
  }
  void Send(const std::string& bytes) const {
    ASSERT_EQ(::write(far_fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

 private:
  std::string port_, far_;
  pid_t pid_ = -1;
  int far_fd_ = -1;
};

std::string Stty(const std::string& device) {
  std::string out;
  FILE* p = ::popen(("stty -a -F " + device + " 2>&1").c_str(), "r");
  if (!p) return out;
  std::array<char, 512> buf;
  while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
  ::pclose(p);
  return out;
}

bool HasWord(const std::string& text, const std::string& word) {
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const bool starts = at == 0 || text[at - 1] == ' ' || text[at - 1] == '\n';
    const std::size_t end = at + word.size();
    const bool ends =
        end == text.size() || text[end] == ' ' || text[end] == '\n' || text[end] == ';';
    if (starts && ends) return true;
  }
  return false;
}

TEST_F(SerialConnectionTest, EndToEndOverSocat) {
  const std::string port = DevLinkName("socat");
  Socat socat(port, work_dir / "far");
  socat.Start();
  TesselForm& f = Start(port);
  auto pick = [](serial::PortComboBox& box, const char* text) {
    box.UserSelect(box.IndexOf(text));
  };
  pick(f.ComComboBox2, "19200");
  pick(f.ComComboBox5, "2");
  pick(f.ComComboBox6, "Software");
  f.WriteRecordCheckBox.SetChecked(true);
  f.ReconnectCheckBox.SetChecked(true);
  const std::vector<std::string> before = f.Memo1.Lines();

  f.ConnectButton.UserClick();
  EXPECT_EQ(f.StatusLabel.Caption(), "Connecting");
  EXPECT_TRUE(f.Memo1.ReadOnly());
  EXPECT_FALSE(f.ToolPanel2.Enabled());
  loop.AdvanceBy(ui::Millis(kWait - 1));
  EXPECT_FALSE(f.ComPort.Connected());
  EXPECT_EQ(f.StatusLabel.Caption(), "Connecting");
  loop.AdvanceBy(1ms);
  ASSERT_TRUE(f.ComPort.Connected());
  EXPECT_EQ(f.StatusLabel.Caption(), "Ready to receive data");
  EXPECT_EQ(f.InfoLabel.Caption(), "Ready to receive data");

  const std::string stty = Stty("/dev/" + port);
  EXPECT_NE(stty.find("speed 19200 baud"), std::string::npos) << stty;
  EXPECT_TRUE(HasWord(stty, "cstopb")) << stty;
  EXPECT_TRUE(HasWord(stty, "-crtscts")) << stty;
  EXPECT_TRUE(HasWord(stty, "ixon")) << stty;
  EXPECT_TRUE(HasWord(stty, "ixoff")) << stty;

  socat.Send("AB");
  ASSERT_TRUE(loop.RunUntil([&] { return f.BuforMemo.Text() == "AB"; }));
  socat.Send("C\r\n");
  ASSERT_TRUE(loop.RunUntil([&] { return f.Memo1.LineCount() == before.size() + 1; }));
  EXPECT_EQ(f.Memo1.Lines().back(), "ABC");
  EXPECT_EQ(f.BuforMemo.Text(), "");
  std::vector<std::string> journal = before;
  journal.push_back("ABC");
  EXPECT_EQ(ReadFile(JournalPath()), JournalBytes(journal));

  // socat goes away: the port closes itself and the window starts the next attempt.
  socat.Stop();
  ASSERT_TRUE(loop.RunUntil([&] { return !f.ComPort.Connected(); }));
  EXPECT_EQ(f.StatusLabel.Caption(), "Connecting");
  EXPECT_FALSE(f.DisconnectButton.Enabled());
  loop.AdvanceBy(ui::Millis(kWait));  // the device is missing: this attempt fails quietly
  EXPECT_FALSE(f.ComPort.Connected());
  EXPECT_TRUE(dialogs.messages.empty());
  EXPECT_EQ(dialogs.notices.count("serial-port"), 1u);

  socat.Start();
  loop.AdvanceBy(ui::Millis(kWait));
  ASSERT_TRUE(f.ComPort.Connected());
  EXPECT_EQ(f.StatusLabel.Caption(), "Ready to receive data");
  socat.Send("D\r\n");
  ASSERT_TRUE(loop.RunUntil([&] { return f.Memo1.Lines().back() == "D"; }));

  f.ReconnectCheckBox.SetChecked(false);
  f.DisconnectButton.UserClick();
  EXPECT_FALSE(f.ComPort.Connected());
  ExpectNotConnectedLook(f);
}

}  // namespace
}  // namespace app::testing
