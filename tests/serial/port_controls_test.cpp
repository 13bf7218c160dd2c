// The port's GUI pieces: the device listing, the selectors, the lamps and the setup dialog.
// Selector and dialog tests count what reaches the fake device; lamps follow a fake port's
// events through its event thread on a virtual clock.
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "serial/fake_device.h"
#include "serial/port_combo_box.h"
#include "serial/port_led.h"
#include "serial/port_list.h"
#include "serial/port_setup_form.h"
#include "serial/serial_port.h"
#include "ui/application.h"
#include "ui/dialogs.h"
#include "ui/poll_loop.h"

namespace serial {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// TempTree builds a throwaway directory shaped like the sys and dev trees that ListSerialPortsIn
// scans, so each test creates exactly the entries it needs and removes them when it goes out of
// scope.
struct TempTree {
  TempTree() {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template has to live in a mutable
    // string whose data() is passed. A failure aborts, because no test can run without a root.
    std::string tmpl = (fs::temp_directory_path() / "dravik-ports-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
  }
  ~TempTree() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    fs::remove_all(root, ec);
  }
  // A /sys/class/tty entry; `type` is written when given (ttyS UART type).
  void SysEntry(const std::string& name, bool device, const char* type = nullptr) {
    fs::create_directories(root / "sys" / name);
    // The listing test expects entries made without a device subdirectory, such as tty0 and ptmx,
    // to be left out.
    if (device) fs::create_directories(root / "sys" / name / "device");
    // The type value is written with a trailing newline, the way sysfs files read.
    if (type) std::ofstream(root / "sys" / name / "type") << type << "\n";
  }
  fs::path root;
};

TEST(ListSerialPorts, RealPortsAndLinksToPseudoTerminalsSortedIgnoringCase) {
  TempTree t;
  t.SysEntry("ttyS0", true, "4");  // a 16550A
  t.SysEntry("ttyS1", true, "0");  // no UART behind it
  t.SysEntry("ttyUSB0", true);     // adapters
  t.SysEntry("ttyACM0", true);
  t.SysEntry("tty0", false);  // a virtual console
  t.SysEntry("ptmx", false);
  fs::create_directories(t.root / "dev");
  // openpty yields a real pseudo-terminal. Every COM link and the by-id link below point at its
  // slave path, pts, so these links resolve to a pty.
  int master = -1, slave = -1;
  char pts[128];
  ASSERT_EQ(openpty(&master, &slave, pts, nullptr, nullptr), 0);
  // All four links share one target. The expected order COM1, COM10, COM2, com3 compares
  // characters after folding case, so COM10 comes before COM2 and com3 comes after it.
  for (const char* link : {"COM2", "COM10", "com3", "COM1"})
    fs::create_symlink(pts, t.root / "dev" / link);
  fs::create_symlink("/dev/null", t.root / "dev" / "nullish");  // a character device, no pty
  // Like /dev/stdin: a pty reached through /proc is the caller's terminal, not a port.
  fs::create_symlink("/proc/self/fd/" + std::to_string(slave), t.root / "dev" / "stdin");
  // A dangling link and the regular file below must both be dropped, alongside nullish and stdin.
  fs::create_symlink("/nowhere", t.root / "dev" / "dangling");
  std::ofstream(t.root / "dev" / "plain") << "x";
  // Stable names by adapter: listed with their directory, when their device is there.
  const fs::path by_id = t.root / "dev" / "serial" / "by-id";
  fs::create_directories(by_id);
  fs::create_symlink(pts, by_id / "usb-FTDI_FT232R_A1B2-if00-port0");
  // A by-id link whose target is missing is expected to be skipped, just like a dangling link
  // directly in dev.
  fs::create_symlink("/nowhere", by_id / "usb-gone-if00-port0");
  std::ofstream(by_id / "plain") << "x";

  // The list starts with a stale entry, which shows that ListSerialPortsIn replaces the contents
  // rather than appending.
  std::vector<std::string> list = {"stale"};
  ListSerialPortsIn((t.root / "sys").string(), (t.root / "dev").string(), list);
  // Links in dev appear by their bare name. By-id entries keep their path below dev. Entries from
  // sys appear by their tty name, and the whole list is sorted together.
  EXPECT_EQ(list, (std::vector<std::string>{"COM1", "COM10", "COM2", "com3",
                                            "serial/by-id/usb-FTDI_FT232R_A1B2-if00-port0",
                                            "ttyACM0", "ttyS0", "ttyUSB0"}));
  ::close(master);
  ::close(slave);
}

TEST(ListSerialPorts, UnreadableListRaisesCode23) {
  TempTree t;
  std::vector<std::string> list;
  try {
    // The sys directory given does not exist, so the scan cannot start. The test expects
    // kErrRegError, carrying ENOENT as the system error.
    ListSerialPortsIn((t.root / "missing").string(), (t.root).string(), list);
    FAIL() << "no error";
  } catch (const SerialPortError& e) {
    EXPECT_EQ(e.ErrorCode(), kErrRegError);
    EXPECT_EQ(e.SystemError(), ENOENT);
  }
}

// A port on the fake device with an application around it (for its event thread).
class PortControls : public ::testing::Test {
 protected:
  PortControls() {
    // The raw pointer is taken before ownership moves into the port, so tests can drive and
    // inspect the device the port owns. It stays valid only as long as port.
    auto dev = std::make_unique<FakeDevice>();
    fake = dev.get();
    port = std::make_unique<SerialPort>(std::move(dev));
  }
  // The destructor body runs before any member is destroyed, so the port closes while the loop and
  // application it may post to still exist.
  ~PortControls() override { port->Close(); }

  // On a virtual clock, time moves only through AdvanceBy, so the lamp timings below are exact
  // instead of racing real time.
  ui::PollLoop loop{ui::PollLoop::ClockMode::kVirtual};
  ui::RecordingDialogs dialogs;
  ui::HeadlessPlatform platform;
  // app is declared after loop, dialogs and platform because its initializer takes them by
  // reference, and members are built in declaration order.
  ui::Application app{loop, dialogs, platform};
  FakeDevice* fake = nullptr;
  std::unique_ptr<SerialPort> port;
};

TEST_F(PortControls, SelectorShowsThePortsValueAndCodeNeverWritesIt) {
  PortComboBox baud("baud");
  baud.SetComProperty(PortProperty::cpBaudRate);
  // The baud list is expected to hold 16 entries, with Custom first.
  EXPECT_EQ(baud.Items().size(), 16u);
  EXPECT_EQ(baud.Text(), "Custom");  // no port: the first entry
  // Binding a port shows its current rate. A fresh port reads 9600.
  baud.SetComPort(port.get());
  EXPECT_EQ(baud.Text(), "9600");

  // A second port, on its own fake, shows that brCustom maps to the Custom entry.
  SerialPort custom(std::make_unique<FakeDevice>());
  custom.SetBaudRate(BaudRate::brCustom);
  baud.SetComPort(&custom);
  EXPECT_EQ(baud.Text(), "Custom");

  baud.SetComPort(port.get());
  baud.SetText("19200");
  EXPECT_EQ(baud.Text(), "19200");
  // Text that matches no entry leaves the selection where it was.
  baud.SetText("12345");  // not listed
  EXPECT_EQ(baud.Text(), "19200");
  // Neither SetText call reached the port: setting the text from code changes only what is shown.
  EXPECT_EQ(port->BaudRate(), BaudRate::br9600);

  PortComboBox parity("parity");
  parity.SetComProperty(PortProperty::cpParity);
  parity.SetComPort(port.get());
  // The match ignores case, and the entry then shows the list's own spelling.
  parity.SetText("eVeN");  // letter case ignored
  EXPECT_EQ(parity.Text(), "Even");
  EXPECT_EQ(port->Parity().Bits(), ParityBits::prNone);
}

TEST_F(PortControls, UserPickWritesThePortOnlyWithAutoApply) {
  PortComboBox bits("bits");
  bits.SetComProperty(PortProperty::cpDataBits);
  bits.SetComPort(port.get());
  std::vector<std::string> seen;
  // Each handler records the port's data bits at the moment it fires. That shows whether the write
  // happens before OnClick, between the two handlers, or after OnChange.
  bits.OnClick = [&] { seen.push_back("click:" + DataBitsToStr(port->DataBits())); };
  bits.OnChange = [&] { seen.push_back("change:" + DataBitsToStr(port->DataBits())); };

  // Without auto apply, a user pick still fires both handlers but leaves the port at eight bits.
  bits.UserSelect(bits.IndexOf("7"));
  EXPECT_EQ(port->DataBits(), DataBits::dbEight);
  bits.SetAutoApply(true);
  bits.UserSelect(bits.IndexOf("6"));
  EXPECT_EQ(port->DataBits(), DataBits::dbSix);
  // The port is written between the click and the change.
  EXPECT_EQ(seen, (std::vector<std::string>{"click:8", "change:8", "click:8", "change:6"}));
}

TEST_F(PortControls, CustomPickOnAnOpenPortPutsTheCustomRateIntoTheControlBlock) {
  // An empty event set opens the port without an event thread, so only the selector's own calls
  // reach the fake.
  port->SetEvents({});
  // The custom rate is stored before opening. Picking Custom later must send 31250 in exactly one
  // SetLine.
  port->SetCustomBaudRate(31250);
  port->Open();
  PortComboBox baud("baud");
  baud.SetComProperty(PortProperty::cpBaudRate);
  baud.SetComPort(port.get());
  baud.SetAutoApply(true);
  // The count is reset after Open, so the calls made while opening are not counted.
  fake->ResetCalls();
  baud.UserSelect(baud.IndexOf("Custom"));
  EXPECT_EQ(port->BaudRate(), BaudRate::brCustom);
  EXPECT_EQ(fake->Calls("SetLine"), 1);
  EXPECT_EQ(fake->line.baud, 31250u);
}

TEST_F(PortControls, FlowControlSelectorShowsCustomAndNoneClearsEveryFlowFlag) {
  port->FlowControl().SetControlRTS(RTSFlowControl::rtsHandshake);
  port->FlowControl().SetXonXoffIn(true);  // handshake and XON/XOFF: no named summary
  PortComboBox flow("flow");
  flow.SetComProperty(PortProperty::cpFlowControl);
  flow.SetComPort(port.get());
  // RTS handshake combined with XON/XOFF input matches no named entry, so Custom is shown.
  EXPECT_EQ(flow.Text(), "Custom");
  flow.SetAutoApply(true);
  // Picking None must clear the RTS handshake, CTS output flow and both XON/XOFF directions, not
  // just one of them.
  flow.UserSelect(flow.IndexOf("None"));
  EXPECT_EQ(port->FlowControl().ControlRTS(), RTSFlowControl::rtsDisable);
  EXPECT_FALSE(port->FlowControl().OutCTSFlow());
  EXPECT_FALSE(port->FlowControl().XonXoffIn());
  EXPECT_FALSE(port->FlowControl().XonXoffOut());
}

TEST_F(PortControls, CtsLampKeepsItsStateOnAClosedPortFollowsTheLineAndGoesOffBeforeClose) {
  PortLed led("cts", loop);
  led.SetLedSignal(PortLedSignal::lsCTS);
  led.SetState(LedState::lsOn);
  led.SetComPort(port.get());  // closed: the state stays
  EXPECT_EQ(led.State(), LedState::lsOn);

  // CTS is on when the port opens, so the lamp stays on. The next reopen, with CTS off, shows the
  // lamp reading the line again instead of keeping its old state.
  fake->modem_status = kMsCtsOn;
  port->SetEvents({});
  port->Open();
  EXPECT_EQ(led.State(), LedState::lsOn);
  fake->modem_status = 0;
  port->Close();
  port->Open();
  EXPECT_EQ(led.State(), LedState::lsOff);  // read afresh after opening
  fake->modem_status = kMsCtsOn;
  port->Close();
  port->Open();
  ASSERT_EQ(led.State(), LedState::lsOn);
  LedState at_before_close = LedState::lsOn;
  // The hook reads the lamp during OnBeforeClose; it must already be off by then.
  port->OnBeforeClose = [&] { at_before_close = led.State(); };
  port->Close();
  EXPECT_EQ(at_before_close, LedState::lsOff);
  port->OnBeforeClose = nullptr;
}

TEST_F(PortControls, BoundLampRefusesAStateByHand) {
  PortLed led("conn", loop);
  std::vector<LedState> changes;
  led.OnChange = [&](PortLed* sender, LedState s) {
    EXPECT_EQ(sender, &led);
    changes.push_back(s);
  };
  led.SetComPort(port.get());
  try {
    // The lamp is bound to a port, so a state set by hand is refused with kErrLedStateFailed.
    led.SetState(LedState::lsOn);
    FAIL() << "no error";
  } catch (const SerialPortError& e) {
    EXPECT_EQ(e.ErrorCode(), kErrLedStateFailed);
    EXPECT_EQ(e.Message(), "Cannot change led state if ComPort is selected");
  }
  // The refused call left the default off state in place.
  EXPECT_EQ(led.State(), LedState::lsOff);
  port->SetEvents({});
  port->Open();
  port->Close();
  // With no signal set, this lamp follows opening and closing: exactly one change to on, then one
  // to off. Each change passes the lamp itself as sender.
  EXPECT_EQ(changes, (std::vector<LedState>{LedState::lsOn, LedState::lsOff}));
  led.SetComPort(nullptr);
  led.SetState(LedState::lsOn);  // unbound: allowed
  EXPECT_EQ(led.State(), LedState::lsOn);
}

TEST_F(PortControls, RingPulseLastsRingDurationFromTheRingThatSwitchedItOn) {
  PortLed led("ring", loop);
  led.SetLedSignal(PortLedSignal::lsRing);
  // Each pulse lasts 500 ms of virtual time, counted from the ring that turned the lamp on.
  led.SetRingDuration(500);
  led.SetComPort(port.get());
  int rings = 0;
  port->OnRing = [&] { ++rings; };
  port->Open();
  // The helper pushes one ring and serves the loop until OnRing has run, so the lamp has seen the
  // ring before the clock moves on.
  auto ring = [&] {
    const int before = rings;
    fake->PushEvents(kEvRing);
    ASSERT_TRUE(loop.RunUntil([&] { return rings > before; }));
  };

  ring();
  EXPECT_EQ(led.State(), LedState::lsOn);
  loop.AdvanceBy(300ms);
  ring();  // does not extend the pulse
  // Pulse started at 0. After 300 + 199 = 499 ms it is still on, and at 500 ms it goes off, so the
  // second ring at 300 did not restart the count.
  loop.AdvanceBy(199ms);
  EXPECT_EQ(led.State(), LedState::lsOn);
  loop.AdvanceBy(1ms);
  EXPECT_EQ(led.State(), LedState::lsOff);

  // With the lamp off, a ring starts a fresh 500 ms pulse from its own time: on at 499 ms, off at
  // 500 ms.
  ring();  // a new pulse
  EXPECT_EQ(led.State(), LedState::lsOn);
  loop.AdvanceBy(499ms);
  EXPECT_EQ(led.State(), LedState::lsOn);
  loop.AdvanceBy(1ms);
  EXPECT_EQ(led.State(), LedState::lsOff);
  port->OnRing = nullptr;
}

TEST_F(PortControls, TxLampLightsOnWriteAndGoesOutWhenTheOutputQueueEmpties) {
  PortLed led("tx", loop);
  led.SetLedSignal(PortLedSignal::lsTx);
  led.SetComPort(port.get());
  int empties = 0;
  port->OnTxEmpty = [&] { ++empties; };
  port->Open();
  port->WriteStr("AT\r");
  // The lamp lights as soon as the write returns, before any loop work runs.
  EXPECT_EQ(led.State(), LedState::lsOn);
  // Only the output-empty event, once dispatched, puts the lamp out.
  fake->PushEvents(kEvTxEmpty);
  ASSERT_TRUE(loop.RunUntil([&] { return empties > 0; }));
  EXPECT_EQ(led.State(), LedState::lsOff);
  port->OnTxEmpty = nullptr;
}

TEST_F(PortControls, RxLampStaysLitAFewTenthsAfterTheLastByte) {
  PortLed led("rx", loop);
  led.SetLedSignal(PortLedSignal::lsRx);
  led.SetComPort(port.get());
  int blocks = 0;
  port->OnRxChar = [&](int count) {
    std::string data;
    port->ReadStr(data, count);
    ++blocks;
  };
  port->Open();
  auto receive = [&](const char* bytes) {
    const int before = blocks;
    fake->AddInput(bytes);
    fake->PushEvents(kEvRxChar);
    ASSERT_TRUE(loop.RunUntil([&] { return blocks > before; }));
  };
  receive("line 1\r\n");
  EXPECT_EQ(led.State(), LedState::lsOn) << "the port already reported idle: the lamp holds";
  // The second block arrives 60 ms later. The lamp is still on 99 ms after it and off at 100 ms,
  // so the hold restarts from the last byte.
  loop.AdvanceBy(60ms);
  receive("line 2\r\n");  // the hold counts from the last byte
  loop.AdvanceBy(99ms);
  EXPECT_EQ(led.State(), LedState::lsOn);
  loop.AdvanceBy(1ms);
  EXPECT_EQ(led.State(), LedState::lsOff);
  port->OnRxChar = nullptr;
}

// What one paint of `led` fills, as (rect, colour) pairs.
std::vector<std::pair<ui::Rect, ui::Color>> Fills(PortLed& led) {
  // Paints the lamp once into a recording canvas and keeps only the fill operations, pairing each
  // with its colour.
  ui::RecordingCanvas canvas;
  led.Paint(canvas);
  std::vector<std::pair<ui::Rect, ui::Color>> fills;
  for (const auto& op : canvas.ops) {
    if (op.kind == ui::RecordingCanvas::Op::kFill) fills.emplace_back(op.rect, op.fg);
  }
  return fills;
}

TEST_F(PortControls, LampPaintsItsPictureCentredAndOffWhileDisabled) {
  PortLed led("led", loop);
  led.SetKind(LedKind::lkGreenLight);
  // A new lamp is off, so this captures the off picture.
  const auto off = Fills(led);
  led.SetState(LedState::lsOn);
  const auto on = Fills(led);
  ASSERT_FALSE(on.empty());
  EXPECT_NE(on, off);
  // 15 x 15 in 25 x 25: five pixels in; the corner pixels are transparent.
  int min_left = 100, min_top = 100, max_right = 0, max_bottom = 0;
  for (const auto& [r, c] : on) {
    min_left = std::min(min_left, r.left);
    min_top = std::min(min_top, r.top);
    max_right = std::max(max_right, r.right);
    max_bottom = std::max(max_bottom, r.bottom);
  }
  // (25 - 15) / 2 = 5, and 5 + 15 = 20. Right and bottom are exclusive edges, giving 15 pixels
  // each way.
  EXPECT_EQ(min_left, 5);
  EXPECT_EQ(min_top, 5);
  EXPECT_EQ(max_right, 20);
  EXPECT_EQ(max_bottom, 20);

  // The state is still on, yet a disabled lamp must paint exactly the off picture.
  led.SetEnabled(false);
  EXPECT_EQ(Fills(led), off);

  // Every built-in kind has two different 15 x 15 pictures.
  for (LedKind k : {LedKind::lkRedLight, LedKind::lkGreenLight, LedKind::lkBlueLight,
                    LedKind::lkYellowLight, LedKind::lkPurpleLight, LedKind::lkBulb}) {
    // 225 pixels = 15 x 15. The on and off pictures of each kind must differ.
    Glyph a = BuiltInGlyph(k, LedState::lsOn), b = BuiltInGlyph(k, LedState::lsOff);
    EXPECT_EQ(a.width, 15);
    EXPECT_EQ(a.pixels.size(), 225u);
    EXPECT_NE(a, b);
  }
  // Custom pictures are taken only by a custom lamp.
  Glyph dot{1, 1, {ui::Rgb(1, 2, 3)}};
  // This lamp's kind is not custom, so the glyph is ignored.
  led.SetGlyphOn(dot);
  EXPECT_NE(led.GlyphOn(), dot);
  led.SetKind(LedKind::lkCustom);
  led.SetGlyphOn(dot);
  EXPECT_EQ(led.GlyphOn(), dot);
}

// The dialog on an open port; `answer` plays the user.
class SetupDialog : public PortControls {
 protected:
  // Installs the modal hook so answer runs once the dialog shows, opens the port without an event
  // thread, and resets the call log so that only the dialog's traffic is counted. The hook
  // captures answer by reference, which holds only during ShowSetupDialog.
  bool Run(const std::function<void(PortSetupForm&)>& answer) {
    platform.on_modal = [&](ui::Form& f) {
      // The cast relies on the setup dialog being the only modal form shown during Run.
      answer(static_cast<PortSetupForm&>(f));
      return f.GetModalResult();
    };
    port->SetEvents({});
    port->Open();
    fake->ResetCalls();
    return ShowSetupDialog(*port, app);
  }
};

TEST_F(SetupDialog, CancelChangesNothing) {
  bool ok = Run([](PortSetupForm& d) {
    // Combo2 starts at the port's 9600. User picks in both selectors are then cancelled.
    EXPECT_EQ(d.Combo2.Text(), "9600");
    d.Combo2.UserSelect(d.Combo2.IndexOf("19200"));
    d.Combo5.UserSelect(d.Combo5.IndexOf("Odd"));
    d.CancelButton.Click();
  });
  EXPECT_FALSE(ok);
  EXPECT_EQ(port->BaudRate(), BaudRate::br9600);
  EXPECT_EQ(port->Parity().Bits(), ParityBits::prNone);
  // Cancel must not touch the device at all: the call sequence stays empty.
  EXPECT_EQ(fake->Sequence(), std::vector<std::string>{});
}

TEST_F(SetupDialog, OkWithOnlyTheBaudChangedMakesExactlyOneUpdate) {
  const std::string name = port->Port();
  bool ok = Run([](PortSetupForm& d) {
    d.Combo2.UserSelect(d.Combo2.IndexOf("19200"));
    d.OKButton.Click();
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(port->BaudRate(), BaudRate::br19200);
  EXPECT_EQ(fake->line.baud, 19200u);
  // Changing one setting still costs one full update: exactly these three device calls, in this
  // order.
  EXPECT_EQ(fake->Sequence(), (std::vector<std::string>{"SetQueues", "SetLine", "SetTimeouts"}));
  // The fake's name is not among the machine's devices: the port keeps it.
  EXPECT_EQ(port->Port(), name);
  EXPECT_TRUE(port->Connected());
}

}  // namespace
}  // namespace serial
