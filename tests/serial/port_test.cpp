// The port on real pseudo-terminals (the kernel's tty layer) and, where a test must choose
// what the device reports, on the fake device: notifications, I/O, the event thread and
// its dispatch, closing from every awkward place, and line settings read back.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kernel_termios.h"
#include "serial/fake_device.h"
#include "serial/linux_device.h"
#include "serial/serial_port.h"
#include "ui/application.h"
#include "ui/dialogs.h"
#include "ui/poll_loop.h"

namespace serial {
namespace {

using namespace std::chrono_literals;

// A pseudo-terminal: the test plays the far end on the master; the port opens the slave
// by name. The test keeps its own slave descriptor to read settings back.
struct Pty {
  Pty() {
    char name[128];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) std::abort();
    // openpty returns a path such as /dev/pts/N. substr(5) drops the leading /dev/, since the port
    // takes a name below /dev.
    port = std::string(name).substr(5);  // below /dev/
    // The master is non-blocking, so Receive's read returns at once when poll times out, instead
    // of hanging.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  }
  ~Pty() {
    CloseMaster();
    ::close(slave);
  }
  void CloseMaster() {
    // Setting -1 makes a second call, including the one from the destructor, close nothing.
    if (master >= 0) ::close(master);
    master = -1;
  }
  void Send(const std::string& bytes) const {
    ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Whatever the port sent, until `n` bytes or the time-out.
  std::string Receive(std::size_t n, std::chrono::milliseconds timeout = 2000ms) const {
    std::string got;
    auto end = std::chrono::steady_clock::now() + timeout;
    while (got.size() < n && std::chrono::steady_clock::now() < end) {
      struct pollfd p = {master, POLLIN, 0};
      ::poll(&p, 1, 20);
      char buf[4096];
      ssize_t r = ::read(master, buf, sizeof buf);
      if (r > 0) got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
  }
  int master = -1, slave = -1;
  std::string port;
};

// The GUI side: a real-time poll loop with an application around it.
struct Gui {
  // A default-constructed loop runs on real time, unlike the virtual clock in the control tests.
  ui::PollLoop loop;
  ui::RecordingDialogs dialogs;
  ui::HeadlessPlatform platform;
  ui::Application app{loop, dialogs, platform};
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds t = 3000ms) {
    return loop.RunUntil(done, t);
  }
  // Serves the loop for a while of real time.
  void RunFor(std::chrono::milliseconds t) {
    // The predicate never holds, so RunUntil just serves the loop for t.
    loop.RunUntil([] { return false; }, t);
  }
};

class PortOnPty : public ::testing::Test {
 protected:
  // The port is pointed at the slave of the fixture's own pseudo-terminal.
  PortOnPty() { port.SetPort(pty.port); }
  ~PortOnPty() override {
    // Handlers refer to the test's state: none may run while the port goes away.
    port.OnRxChar = nullptr;
    port.OnTxEmpty = nullptr;
    port.OnAfterClose = nullptr;
    port.OnBeforeClose = nullptr;
    port.OnCTSChange = port.OnDSRChange = port.OnRLSDChange = nullptr;
    // Close runs only after every handler above is cleared, so none can fire into the test's state
    // while closing.
    port.Close();
  }
  // The cast relies on the port's default device being a LinuxDevice, which is what Wakeups is
  // read from.
  LinuxDevice& Device() { return static_cast<LinuxDevice&>(port.GetDevice()); }

  Pty pty;
  Gui gui;
  // Members are destroyed in reverse order, so port goes before gui and pty, which it uses.
  SerialPort port;
  std::vector<std::string> seen;
};

TEST_F(PortOnPty, OpenAndCloseNotifyInOrder) {
  SerialLink link;
  link.OnConnection = [&](bool on) {
    seen.push_back(std::string("link-conn:") + (on ? "1" : "0"));
  };
  link.OnCtsSignal = [&](bool on) { seen.push_back(std::string("link-cts:") + (on ? "1" : "0")); };
  link.OnDsrSignal = [&](bool on) { seen.push_back(std::string("link-dsr:") + (on ? "1" : "0")); };
  link.OnRlsdSignal = [&](bool on) {
    seen.push_back(std::string("link-rlsd:") + (on ? "1" : "0"));
  };
  port.AttachLink(&link);
  port.OnBeforeOpen = [&] { seen.push_back("before-open"); };
  port.OnAfterOpen = [&] { seen.push_back("after-open"); };
  port.OnCTSChange = [&](bool on) { seen.push_back(std::string("cts:") + (on ? "1" : "0")); };
  port.OnDSRChange = [&](bool on) { seen.push_back(std::string("dsr:") + (on ? "1" : "0")); };
  port.OnRLSDChange = [&](bool on) { seen.push_back(std::string("rlsd:") + (on ? "1" : "0")); };
  port.OnBeforeClose = [&] { seen.push_back("before-close"); };
  port.OnAfterClose = [&] {
    seen.push_back(std::string("after-close connected=") + (port.Connected() ? "1" : "0"));
  };

  port.Open();
  port.Open();  // harmless
  EXPECT_TRUE(port.Connected());
  EXPECT_TRUE(port.ThreadRunning());
  // Open reports the link's connection between before-open and after-open. Then each line's state
  // goes to the link first and to the port handler second. A pty has no modem lines, so all of
  // them read 0.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"before-open", "link-conn:1", "after-open", "link-cts:0",
                                      "cts:0", "link-dsr:0", "dsr:0", "link-rlsd:0", "rlsd:0"}));
  seen.clear();
  port.Close();
  port.Close();  // harmless
  // On close, all three link reports come before the port's own, then before-close, then the link
  // disconnect. By after-close, Connected is already false.
  EXPECT_EQ(seen, (std::vector<std::string>{"link-cts:0", "link-dsr:0", "link-rlsd:0", "cts:0",
                                            "dsr:0", "rlsd:0", "before-close", "link-conn:0",
                                            "after-close connected=0"}));
  EXPECT_FALSE(port.ThreadRunning());
  port.DetachLink(&link);
}

TEST_F(PortOnPty, MissingDeviceFailsWithCodeOneAndTheSystemNumber) {
  int before_open = 0, after_open = 0;
  port.OnBeforeOpen = [&] { ++before_open; };
  port.OnAfterOpen = [&] { ++after_open; };
  // No device has this name. The test expects code 1 with the system number set, and after-open
  // never runs.
  port.SetPort("dravik-test-no-such-tty");
  try {
    port.Open();
    FAIL() << "opened a missing device";
  } catch (const SerialPortError& e) {
    EXPECT_EQ(e.ErrorCode(), 1);
    EXPECT_EQ(e.SystemError(), 2);
    EXPECT_EQ(std::string(e.what()), "Unable to open com port (win error code: 2)");
  }
  EXPECT_EQ(before_open, 1);
  EXPECT_EQ(after_open, 0);
  EXPECT_FALSE(port.Connected());
  EXPECT_FALSE(port.ThreadRunning());
}

// The second opener must fail with code 1 and a positive system error, while the first keeps
// working.
TEST_F(PortOnPty, ASecondOpenerIsRefused) {
  port.Open();
  SerialPort second;
  second.SetPort(pty.port);
  try {
    second.Open();
    FAIL() << "two owners of one device";
  } catch (const SerialPortError& e) {
    EXPECT_EQ(e.ErrorCode(), 1);
    EXPECT_GT(e.SystemError(), 0);
  }
  EXPECT_FALSE(second.Connected());
  EXPECT_EQ(port.WriteStr("ok"), 2);  // the owner is not disturbed
  EXPECT_EQ(pty.Receive(2), "ok");
  port.Close();
  // Once the first port has released the device, the same second object opens it.
  second.Open();  // free again once released
  EXPECT_TRUE(second.Connected());
}

TEST_F(PortOnPty, RawBytesBothWaysWithoutAnEventThread) {
  // With no events, no thread is started. Reads and writes below run directly on the test thread.
  port.SetEvents({});
  port.Open();
  EXPECT_FALSE(port.ThreadRunning());
  std::string all;
  // Every byte value 0 to 255, including CR, LF and the flow-control characters.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));

  EXPECT_EQ(port.WriteStr(all), 256);
  EXPECT_EQ(pty.Receive(256), all);  // no CR/LF translation, no flow characters eaten

  pty.Send(all);
  std::string got, part;
  auto end = std::chrono::steady_clock::now() + 2s;
  // The bytes may arrive in pieces, so reads repeat. Each read asks for 300, more than the 256
  // sent, and takes whatever is queued.
  while (got.size() < all.size() && std::chrono::steady_clock::now() < end) {
    port.ReadStr(part, 300);
    got += part;
  }
  EXPECT_EQ(got, all);

  // A zero-byte read returns 0 and leaves the string empty. A zero-byte write also returns 0.
  EXPECT_EQ(port.ReadStr(part, 0), 0);
  EXPECT_EQ(part, "");
  EXPECT_EQ(port.WriteStr(""), 0);
}

TEST_F(PortOnPty, ReadReturnsWhatIsQueuedAtOnce) {
  port.SetEvents({});
  port.Open();
  std::string text = "stale";
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(port.ReadStr(text, 5), 0);  // nothing queued: no wait
  EXPECT_EQ(text, "");
  pty.Send("abc");
  auto end = std::chrono::steady_clock::now() + 2s;
  // Waits until all three bytes are queued, so the timed read below measures only the read.
  while (port.InputCount() < 3 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(1ms);
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(port.ReadStr(text, 5), 3);
  // The read asked for 5 bytes but returns the 3 queued ones at once, without waiting for more.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
  EXPECT_EQ(text, "abc");
}

TEST_F(PortOnPty, ReadTimeoutsWaitAsConfigured) {
  port.SetEvents({});
  // With interval 0 and a total constant of 150, a read that gets nothing waits about 150 ms. The
  // bounds of 140 to 1000 ms leave room for scheduling.
  port.Timeouts().SetReadInterval(0);
  port.Timeouts().SetReadTotalConstant(150);
  port.Open();
  std::string text;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(port.ReadStr(text, 4), 0);
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 140ms);
  EXPECT_LT(waited, 1000ms);
  // Bytes that arrive during the wait are collected until the count is reached.
  std::thread sender([&] {
    std::this_thread::sleep_for(30ms);
    pty.Send("wxyz");
  });
  EXPECT_EQ(port.ReadStr(text, 4), 4);
  EXPECT_EQ(text, "wxyz");
  sender.join();
}

TEST_F(PortOnPty, EveryArrivalIsReportedOnceOnTheGuiThread) {
  std::string received;
  int calls = 0;
  bool on_gui = true;
  port.OnRxChar = [&](int count) {
    ++calls;
    // Records whether any call ran off the GUI thread.
    on_gui = on_gui && gui.app.IsGuiThread();
    std::string part;
    EXPECT_EQ(port.ReadStr(part, count), count);
    received += part;
  };
  port.Open();
  // Each chunk is awaited before the next is sent, so every arrival is a separate report, three in
  // all.
  for (const char* chunk : {"first line\r\n", "second\r\n", "x"}) {
    std::string want = received + chunk;
    pty.Send(chunk);
    ASSERT_TRUE(gui.RunUntil([&] { return received == want; })) << received;
  }
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(on_gui);
}

TEST_F(PortOnPty, UnreadDataIsNotReportedAgainUntilMoreArrives) {
  std::vector<int> counts;
  // The handler reads nothing, so the three bytes stay queued.
  port.OnRxChar = [&](int count) { counts.push_back(count); };  // reads nothing
  port.Open();
  pty.Send("abc");
  ASSERT_TRUE(gui.RunUntil([&] { return counts.size() == 1; }));
  std::uint64_t wakeups = Device().Wakeups();
  gui.RunFor(300ms);
  EXPECT_EQ(counts, std::vector<int>{3});
  // No spinning on the queued bytes (the kernel may wake an edge-triggered wait a second
  // time for one arrival; that wake is not reported).
  EXPECT_LE(Device().Wakeups(), wakeups + 1);
  pty.Send("de");
  ASSERT_TRUE(gui.RunUntil([&] { return counts.size() == 2; }));
  // The second report counts 5: the 3 unread bytes plus the 2 new ones, so the count covers
  // everything queued.
  EXPECT_EQ(counts, (std::vector<int>{3, 5}));
}

TEST_F(PortOnPty, AnIdleOpenPortNeverWakes) {
  port.Open();
  gui.RunFor(500ms);
  // Serving 500 ms with the port open and silent must cause no wake-up at all.
  EXPECT_EQ(Device().Wakeups(), 0u);
}

TEST_F(PortOnPty, WriteIsFollowedByOutputEmpty) {
  int empties = 0;
  SerialLink link;
  std::vector<std::string> activity;
  // The link records transmit activity and sent blocks. The expected sequence is tx-on, then the
  // block, then tx-off.
  link.OnTransmitActivity = [&](bool on) { activity.push_back(on ? "tx-on" : "tx-off"); };
  link.OnSentBlock = [&](const char* b, int n) { activity.push_back("sent:" + std::string(b, n)); };
  port.AttachLink(&link);
  port.OnTxEmpty = [&] { ++empties; };
  port.Open();
  EXPECT_EQ(port.WriteStr("ping"), 4);
  ASSERT_TRUE(gui.RunUntil([&] { return empties == 1; }));
  EXPECT_EQ(activity, (std::vector<std::string>{"tx-on", "sent:ping", "tx-off"}));
  EXPECT_EQ(pty.Receive(4), "ping");
  port.Close();
  port.DetachLink(&link);
}

// The far end goes away (a pseudo-terminal's master closed, as an adapter pulled): the
// port closes with its usual notifications and only then says why, once, as a failed
// read: through OnEventError, or the application's report without one.
TEST_F(PortOnPty, FarEndClosedClosesThePortThenReportsAReadError) {
  for (bool handler : {true, false}) {
    SCOPED_TRACE(handler ? "OnEventError" : "error report");
    // Each round gets its own pseudo-terminal, so closing its master leaves the fixture's pty
    // usable.
    Pty far;
    port.SetPort(far.port);
    seen.clear();
    gui.dialogs.messages.clear();
    port.OnAfterClose = [&] { seen.push_back("closed"); };
    auto said = [&](const std::string& what) {
      // Adds " while open" when the port is still connected. The expected lists therefore prove
      // each report comes after the close.
      seen.push_back(what + (port.Connected() ? " while open" : ""));
    };
    port.OnEventError = nullptr;
    if (handler) {
      port.OnEventError = [&](std::exception_ptr e) {
        try {
          std::rethrow_exception(e);
        } catch (const SerialPortError& err) {
          said("error " + std::to_string(err.ErrorCode()) + " " +
               std::to_string(err.SystemError()));
        }
      };
    }
    gui.dialogs.on_message = [&](const ui::RecordingDialogs::Message&) { said("box"); };
    port.Open();
    far.CloseMaster();
    // Waits for the close plus one report, then serves 100 ms more to show that nothing further
    // arrives.
    ASSERT_TRUE(gui.RunUntil([&] { return seen.size() >= 2; }));
    gui.RunFor(100ms);  // nothing more follows
    EXPECT_FALSE(port.Connected());
    if (handler) {
      // The handler receives error code 3 with EIO as the system number, and no message box
      // appears.
      EXPECT_EQ(seen, (std::vector<std::string>{"closed", "error 3 " + std::to_string(EIO)}));
      EXPECT_TRUE(gui.dialogs.messages.empty());
    } else {
      EXPECT_EQ(seen, (std::vector<std::string>{"closed", "box"}));
      ASSERT_EQ(gui.dialogs.messages.size(), 1u);
      // Without a handler, one box appears, naming the failed read and the hang-up.
      EXPECT_NE(gui.dialogs.messages[0].text.find("ReadFile function failed"), std::string::npos)
          << gui.dialogs.messages[0].text;
      EXPECT_NE(gui.dialogs.messages[0].text.find("hung up"), std::string::npos)
          << gui.dialogs.messages[0].text;
    }
  }
  port.OnEventError = nullptr;
  gui.dialogs.on_message = nullptr;
}

// A handler of the port's own dispatch closes it: directly, after letting pending
// messages run, or from the loop of an error box.
TEST_F(PortOnPty, ClosingFromInsideTheDispatchDoesNotDeadlock) {
  enum How { kDirect, kAfterProcessMessages, kFromErrorBox };
  for (How how : {kDirect, kAfterProcessMessages, kFromErrorBox}) {
    SCOPED_TRACE(how);
    int after_close = 0;
    port.OnAfterClose = [&] { ++after_close; };
    // Any message box closes the port. In the kFromErrorBox round, the handler's exception leads
    // to a box, and the close happens from inside it.
    gui.dialogs.on_message = [&](const ui::RecordingDialogs::Message&) { port.Close(); };
    port.OnRxChar = [&](int) {
      if (how == kFromErrorBox) throw ui::Error("handler failed");
      if (how == kAfterProcessMessages) gui.app.ProcessMessages();
      port.Close();
      EXPECT_FALSE(port.Connected());
    };
    port.Open();
    pty.Send("click");
    ASSERT_TRUE(gui.RunUntil([&] { return !port.Connected(); }));
    // After-close runs exactly once, whichever path closed the port.
    EXPECT_EQ(after_close, 1);
    gui.RunFor(50ms);  // the stopped thread is joined from the loop
    // The port opens again at once, and works.
    port.OnRxChar = nullptr;
    port.SetEvents({});
    port.Open();
    std::string stale;
    // Drains anything left over from the earlier "click", so the check below sees only "again".
    port.ReadStr(stale, 100);
    pty.Send("again");
    std::string got;
    ASSERT_TRUE(gui.RunUntil([&] {
      std::string part;
      port.ReadStr(part, 10);
      got += part;
      return got == "again";
    }));
    port.Close();
    // Restores the full event set for the next round, which relies on OnRxChar being dispatched.
    port.SetEvents(kAllEvents);
    gui.dialogs.on_message = nullptr;
  }
}

TEST_F(PortOnPty, AfterCloseMayReopenAtOnce) {
  int opens = 0;
  port.OnAfterOpen = [&] { ++opens; };
  port.OnAfterClose = [&] {
    // Reopens only on the first close, so the fixture's final Close does not reopen.
    if (opens == 1) port.Open();
  };
  port.Open();
  port.Close();
  EXPECT_EQ(opens, 2);
  EXPECT_TRUE(port.Connected());
  EXPECT_TRUE(port.ThreadRunning());
  EXPECT_EQ(port.WriteStr("up"), 2);
  EXPECT_EQ(pty.Receive(2), "up");
}

TEST_F(PortOnPty, CloseServesTheEventAlreadyHandedOver) {
  port.OnBeforeClose = [&] { seen.push_back("before-close"); };
  port.OnAfterClose = [&] { seen.push_back("after-close"); };
  port.OnRxChar = [&](int) {
    seen.push_back(std::string("rx connected=") + (port.Connected() ? "1" : "0"));
    port.Close();  // a nested close while closing does nothing more
  };
  port.Open();
  pty.Send("x");
  std::this_thread::sleep_for(200ms);  // the thread now waits in its hand-over
  port.Close();
  // The pending receive is served between before-close and after-close, while the port still
  // reports connected. The nested Close inside it adds nothing.
  EXPECT_EQ(seen, (std::vector<std::string>{"before-close", "rx connected=1", "after-close"}));
}

TEST_F(PortOnPty, LineSettingsReachTheKernel) {
  port.SetEvents({});
  port.SetBaudRate(BaudRate::br19200);
  port.FlowControl().SetFlowControl(FlowControl::fcHardware);
  port.Open();
  struct termios t;
  // Reads the settings through the test's own slave descriptor, which sees what the port applied
  // to the shared device.
  ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B19200));
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u);
  EXPECT_NE(t.c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
  // Raw mode: canonical input and echo are both off.
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);

  std::string stty;
  {
    // Runs stty on the same device path as an independent check. 2>&1 puts any error text into the
    // failure output.
    FILE* f = popen(("stty -a -F /dev/" + pty.port + " 2>&1").c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[512];
    while (fgets(buf, sizeof buf, f)) stty += buf;
    pclose(f);
  }
  EXPECT_NE(stty.find("speed 19200 baud"), std::string::npos) << stty;
  EXPECT_NE(stty.find(" crtscts"), std::string::npos) << stty;
  EXPECT_NE(stty.find(" -cstopb"), std::string::npos) << stty;

  // 9600, two stop bits, XON/XOFF both ways, changed on the open port.
  port.BeginUpdate();
  port.SetBaudRate(BaudRate::br9600);
  port.SetStopBits(StopBits::sbTwoStopBits);
  port.FlowControl().SetFlowControl(FlowControl::fcSoftware);
  port.EndUpdate();
  ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
  EXPECT_NE(t.c_cflag & CSTOPB, 0u);
  EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF), static_cast<tcflag_t>(IXON | IXOFF));
  EXPECT_EQ(t.c_cc[VSTART], 17);
  EXPECT_EQ(t.c_cc[VSTOP], 19);

  // An arbitrary rate, read back through the kernel's own record.
  port.SetCustomBaudRate(31250);
  port.SetBaudRate(BaudRate::brCustom);
  // termios speed codes cannot express 31250, so the exact rate is read through termios2.
  testing::KernelLine k;
  ASSERT_TRUE(testing::ReadKernelLine(pty.slave, &k));
  EXPECT_EQ(k.ospeed, 31250u);
  EXPECT_EQ(k.ispeed, 31250u);

  // A pseudo-terminal accepts the line emulations it cannot act on.
  port.FlowControl().SetControlDTR(DTRFlowControl::dtrHandshake);
  port.FlowControl().SetControlRTS(RTSFlowControl::rtsToggle);
  port.FlowControl().SetOutDSRFlow(true);
  port.FlowControl().SetDSRSensitivity(true);
  // A pseudo-terminal reports no modem signals, but the port still accepts these settings and
  // keeps writing.
  EXPECT_EQ(port.ReadSignals(), SerialSignalSet{});
  EXPECT_EQ(port.WriteStr("dsr"), 3);
  EXPECT_EQ(pty.Receive(3), "dsr");

  // Released, the device has its old settings back.
  port.Close();
  ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
  // After close, canonical mode is back, meaning the port restored the device's earlier settings.
  EXPECT_NE(t.c_lflag & ICANON, 0u);
}

// --- Dispatch, on a fake device whose reports the test chooses ---

class PortOnFake : public ::testing::Test {
 protected:
  PortOnFake() {
    auto owned = std::make_unique<FakeDevice>();
    // Keeps a pointer to the fake before ownership moves into the port, which outlives every use
    // of dev here.
    dev = owned.get();
    port = std::make_unique<SerialPort>(std::move(owned));
    // The name only labels the port; I/O goes to the fake device.
    port->SetPort("ttyFAKE");
  }
  // Members are destroyed in reverse order, so seen and mutex would go before port. Resetting the
  // port here stops it while the handlers' targets still exist.
  ~PortOnFake() override { port.reset(); }

  // Records every handler of the per-event handling (thread-safe: smNone runs them on
  // the event thread).
  void Record() {
    // Every handler captures add by value, and add locks the mutex, so reports from the event
    // thread under smNone are safe to collect.
    auto add = [this](const std::string& s) {
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back(s);
    };
    port->OnError = [add](SerialErrors e) { add("error:" + std::to_string(e.Word())); };
    port->OnRxChar = [add](int n) { add("rx:" + std::to_string(n)); };
    port->OnTxEmpty = [add] { add("txempty"); };
    port->OnBreak = [add] { add("break"); };
    port->OnRing = [add] { add("ring"); };
    port->OnCTSChange = [add](bool on) { add(std::string("cts:") + (on ? "1" : "0")); };
    port->OnDSRChange = [add](bool on) { add(std::string("dsr:") + (on ? "1" : "0")); };
    port->OnRxFlag = [add] { add("rxflag"); };
    port->OnRLSDChange = [add](bool on) { add(std::string("rlsd:") + (on ? "1" : "0")); };
    port->OnRx80Full = [add] { add("rx80full"); };
  }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }
  void ClearSeen() {
    std::lock_guard<std::mutex> lock(mutex);
    seen.clear();
  }

  Gui gui;
  FakeDevice* dev;
  std::unique_ptr<SerialPort> port;
  std::mutex mutex;
  std::vector<std::string> seen;
};

TEST_F(PortOnFake, EveryMethodHandlesASetInTheFixedOrder) {
  const std::vector<std::string> want = {"error:1", "rx:2",  "txempty", "break",  "ring",
                                         "cts:1",   "dsr:0", "rxflag",  "rlsd:1", "rx80full"};
  for (SyncMethod m : {SyncMethod::smThreadSync, SyncMethod::smWindowSync, SyncMethod::smNone}) {
    SCOPED_TRACE(static_cast<int>(m));
    port->SetSyncMethod(m);
    port->Open();
    Record();
    ClearSeen();
    // These values are set before the event set is pushed, so the error, receive count and line
    // handlers all have something to report.
    dev->errors = kCeFrame;
    dev->modem_status = kMsCtsOn | kMsRlsdOn;
    dev->AddInput("ab");
    dev->PushEvents(0x05FF);  // every event at once
    // Waits for all ten reports, then serves 20 ms more to catch any extra one.
    ASSERT_TRUE(gui.RunUntil([&] { return Seen().size() >= want.size(); }));
    gui.RunFor(20ms);
    EXPECT_EQ(Seen(), want);
    port->Close();
    // Clears the unread "ab", so the next round's receive count starts from zero.
    dev->Purge(kPurgeRxClear);
  }
}

TEST_F(PortOnFake, ClosingInAHandlerDropsTheRestOfTheSet) {
  port->Open();
  Record();
  // Closing inside the receive handler must stop the rest of this set: no ring and no CTS report
  // from it.
  port->OnRxChar = [&](int) { port->Close(); };
  ClearSeen();
  dev->AddInput("x");
  dev->PushEvents(kEvRxChar | kEvCts | kEvRing);
  ASSERT_TRUE(gui.RunUntil([&] { return !port->Connected(); }));
  gui.RunFor(20ms);
  // Only the close's own line reports; no ring, no line read of a closed device.
  EXPECT_EQ(Seen(), (std::vector<std::string>{"cts:0", "dsr:0", "rlsd:0"}));
  // The dropped events cause no error box either.
  EXPECT_TRUE(gui.dialogs.messages.empty());
}

TEST_F(PortOnFake, AnEmptyErrorSetCallsNoHandler) {
  port->Open();
  Record();
  ClearSeen();
  dev->errors = kCeRxParity;  // parity checking is off
  dev->PushEvents(kEvErr | kEvBreak);
  ASSERT_TRUE(gui.RunUntil([&] { return !Seen().empty(); }));
  // The error event finds nothing to report, so OnError is skipped while break still runs.
  EXPECT_EQ(Seen(), std::vector<std::string>{"break"});
}

TEST_F(PortOnFake, WindowSyncDropsEventsOfAClosedPort) {
  port->SetSyncMethod(SyncMethod::smWindowSync);
  port->Open();
  Record();
  ClearSeen();
  dev->PushEvents(kEvBreak | kEvRing);
  std::this_thread::sleep_for(100ms);  // posted, not yet run
  port->Close();
  ClearSeen();  // the close's own line reports
  gui.RunFor(50ms);
  // Events posted before the close must not run afterwards.
  EXPECT_TRUE(Seen().empty());
}

// An adapter pulled while data arrives: the read inside the receive handler fails. The port
// closes at once, with its usual notifications, and only then is the error reported, on
// the GUI thread: through OnEventError, or the application's report without one.
TEST(PortEventError, ClosesThePortAtOnceThenReportsTheError) {
  struct Case {
    const char* what;
    SyncMethod sync;
    bool handler;
  };
  for (Case c : {Case{"thread sync, OnEventError", SyncMethod::smThreadSync, true},
                 Case{"thread sync, report", SyncMethod::smThreadSync, false},
                 Case{"window sync, OnEventError", SyncMethod::smWindowSync, true},
                 Case{"no sync, report", SyncMethod::smNone, false}}) {
    SCOPED_TRACE(c.what);
    Gui gui;
    auto owned = std::make_unique<FakeDevice>();
    FakeDevice* dev = owned.get();
    SerialPort port(std::move(owned));
    port.SetPort("ttyFAKE");
    port.SetSyncMethod(c.sync);
    std::vector<std::string> seen;  // GUI thread only
    std::atomic<bool> read_failed{false};
    port.OnRxChar = [&](int n) {
      std::string text;
      try {
        port.ReadStr(text, n);
      } catch (...) {
        // The flag is atomic because, with smNone, this handler runs on the event thread.
        read_failed = true;
        // Rethrowing lets the port see the failed read and act on it.
        throw;
      }
    };
    port.OnAfterClose = [&] { seen.push_back("closed"); };
    if (c.handler) {
      port.OnEventError = [&](std::exception_ptr e) {
        EXPECT_TRUE(gui.app.IsGuiThread());
        EXPECT_FALSE(port.Connected());
        try {
          std::rethrow_exception(e);
        } catch (const SerialPortError& err) {
          seen.push_back("error " + std::to_string(err.ErrorCode()) + " " +
                         std::to_string(err.SystemError()));
        }
      };
    }
    port.Open();
    dev->AddInput("records");
    // Makes the next read on the fake fail with EIO, as with a pulled adapter.
    dev->FailWith("Read", EIO);
    dev->PushEvents(kEvRxChar);
    ASSERT_TRUE(gui.RunUntil([&] {
      // The loop runs until the port is closed and the report has arrived: two entries with a
      // handler, or one box without.
      return !port.Connected() && (c.handler ? seen.size() == 2 : !gui.dialogs.messages.empty());
    }));
    EXPECT_TRUE(read_failed);
    // The fake itself must be closed, not just the port marked disconnected.
    EXPECT_FALSE(dev->IsOpen());
    if (c.handler) {
      EXPECT_EQ(seen, (std::vector<std::string>{"closed", "error 3 " + std::to_string(EIO)}));
      EXPECT_TRUE(gui.dialogs.messages.empty());
    } else {
      EXPECT_EQ(seen, std::vector<std::string>{"closed"});
      ASSERT_EQ(gui.dialogs.messages.size(), 1u);
      EXPECT_NE(gui.dialogs.messages[0].text.find("ReadFile"), std::string::npos)
          << gui.dialogs.messages[0].text;
    }
    port.OnAfterClose = nullptr;
  }
}

TEST_F(PortOnFake, HangUpClosesEvenWhenEveryPurgeFails) {
  int after_close = 0;
  port->OnAfterClose = [&] { ++after_close; };
  port->Open();
  // Every purge fails with EIO, yet the hang-up must still close the port exactly once and report
  // one read failure.
  dev->FailWith("Purge", EIO);
  dev->PushHangup();
  ASSERT_TRUE(gui.RunUntil([&] { return !port->Connected() && !gui.dialogs.messages.empty(); }));
  EXPECT_EQ(after_close, 1);
  EXPECT_FALSE(dev->IsOpen());
  ASSERT_EQ(gui.dialogs.messages.size(), 1u);
  EXPECT_NE(gui.dialogs.messages[0].text.find("ReadFile"), std::string::npos);
  port->OnAfterClose = nullptr;
}

TEST_F(PortOnFake, APurgeFailureOtherThanHangUpKeepsThePortOpen) {
  port->Open();
  // Unlike a hang-up, a purge failing with EBADF makes Close throw code 5 and leaves the port
  // open.
  dev->FailWith("Purge", EBADF);
  try {
    port->Close();
    FAIL() << "closed";
  } catch (const SerialPortError& e) {
    EXPECT_EQ(e.ErrorCode(), 5);
  }
  EXPECT_TRUE(port->Connected());
  // Passing 0 clears the injected failure, and the next Close succeeds.
  dev->FailWith("Purge", 0);
  port->Close();
  EXPECT_FALSE(port->Connected());
}

TEST_F(PortOnFake, BlockLinksTakeTheDataBeforeOnRxChar) {
  SerialLink taker, watcher;
  std::vector<std::string> got;
  taker.OnReceivedBlock = [&](const char* b, int n) { got.push_back("link:" + std::string(b, n)); };
  watcher.OnReceiveActivity = [&](bool on) { got.push_back(on ? "active" : "idle"); };
  // The watcher is attached before the taker, which shows that the activity reports come first,
  // whatever the link order.
  port->AttachLink(&watcher);
  port->AttachLink(&taker);
  port->OnRxBuf = [&](const char* b, int n) { got.push_back("buf:" + std::string(b, n)); };
  port->OnRxChar = [&](int) { got.push_back("rxchar"); };
  port->Open();
  dev->AddInput("data");
  dev->PushEvents(kEvRxChar);
  ASSERT_TRUE(gui.RunUntil([&] { return got.size() >= 4; }));
  gui.RunFor(20ms);
  // Receive activity goes on and off, then OnRxBuf, then the taker's block. OnRxChar never fires
  // because the data was already taken.
  EXPECT_EQ(got, (std::vector<std::string>{"active", "idle", "buf:data", "link:data"}));
  port->Close();
  port->DetachLink(&taker);
  port->DetachLink(&watcher);
}

}  // namespace
}  // namespace serial
