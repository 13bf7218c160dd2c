// The settings model: texts, the flow-control summary, odd queue sizes, the control block
// and time-out records, their mapping onto termios, and when settings reach the device.
#include <termios.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "serial/fake_device.h"
#include "serial/line_settings.h"
#include "serial/serial_port.h"

namespace serial {
namespace {

// The baud texts show that parsing ignores letter case ("custom" and "CUSTOM" both give brCustom)
// and that unknown or empty text falls back to br9600. " 9600" also gives br9600, so this case
// alone cannot tell a trimmed parse from the fallback.
TEST(SerialTexts, ConversionsBothWays) {
  struct Case {
    std::string text;
    BaudRate want;
  } baud[] = {{"115200", BaudRate::br115200}, {"abc", BaudRate::br9600},
              {"custom", BaudRate::brCustom}, {"CUSTOM", BaudRate::brCustom},
              {"110", BaudRate::br110},       {"256000", BaudRate::br256000},
              {"", BaudRate::br9600},         {" 9600", BaudRate::br9600}};
  for (const Case& c : baud) EXPECT_EQ(StrToBaudRate(c.text), c.want) << c.text;

  EXPECT_EQ(StrToFlowControl("hardware"), FlowControl::fcHardware);
  EXPECT_EQ(StrToFlowControl("SOFTWARE"), FlowControl::fcSoftware);
  EXPECT_EQ(StrToFlowControl("None"), FlowControl::fcNone);
  // Unlike the other parsers, an empty flow-control text maps to fcCustom rather than to a
  // default. Unknown stop-bit, data-bit and parity texts fall back to one stop bit, eight data
  // bits and no parity.
  EXPECT_EQ(StrToFlowControl(""), FlowControl::fcCustom);
  EXPECT_EQ(StrToStopBits("1.5"), StopBits::sbOne5StopBits);
  EXPECT_EQ(StrToStopBits("3"), StopBits::sbOneStopBit);
  EXPECT_EQ(StrToDataBits("7"), DataBits::dbSeven);
  EXPECT_EQ(StrToDataBits("9"), DataBits::dbEight);
  EXPECT_EQ(StrToParity("space"), ParityBits::prSpace);
  EXPECT_EQ(StrToParity("x"), ParityBits::prNone);

  // Every member's text reads back as the member itself.
  for (int i = 0; i < 16; ++i) {
    // The loop bounds cover 16 baud members, 4 flow-control and data-bit members, 5 parity members
    // and 3 stop-bit members, each numbered from zero.
    auto b = static_cast<BaudRate>(i);
    EXPECT_EQ(StrToBaudRate(BaudRateToStr(b)), b) << i;
  }
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(StrToFlowControl(FlowControlToStr(static_cast<FlowControl>(i))),
              static_cast<FlowControl>(i));
    EXPECT_EQ(StrToDataBits(DataBitsToStr(static_cast<DataBits>(i))), static_cast<DataBits>(i));
  }
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(StrToParity(ParityToStr(static_cast<ParityBits>(i))), static_cast<ParityBits>(i));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(StrToStopBits(StopBitsToStr(static_cast<StopBits>(i))), static_cast<StopBits>(i));
  // The printed texts are capitalised while parsing accepts any case, so "Hardware" and "Custom"
  // parse back to the same members.
  EXPECT_EQ(FlowControlToStr(FlowControl::fcHardware), "Hardware");
  EXPECT_EQ(BaudRateToStr(BaudRate::brCustom), "Custom");
}

TEST(SerialTexts, EventMaskIsExactBothWays) {
  // The mask for all events is 0x05FF, and single events occupy single bits: evRing is 0x0100, and
  // evTxEmpty plus evRxFlag give 0x0006. The loop then round-trips every word from 0 to 1023
  // through FromWord, the mask and back.
  EXPECT_EQ(EventsToMask(kAllEvents), 0x05FFu);
  EXPECT_EQ(EventsToMask({SerialEvent::evRing}), 0x0100u);
  EXPECT_EQ(EventsToMask({SerialEvent::evTxEmpty, SerialEvent::evRxFlag}), 0x0006u);
  for (unsigned w = 0; w < 1024; ++w) {
    SerialEvents e = SerialEvents::FromWord(static_cast<std::uint16_t>(w));
    EXPECT_EQ(MaskToEvents(EventsToMask(e)), e) << w;
  }
}

TEST(SerialError, MessageCarriesCodeTextAndSystemNumber) {
  // A code given with a system number gets that number appended in parentheses to the code's fixed
  // text. Without one, SystemError reports -1 and the text has no suffix. Code 18's text is the
  // one the link tests below expect.
  SerialPortError with(1, 2);
  EXPECT_EQ(std::string(with.what()), "Unable to open com port (win error code: 2)");
  EXPECT_EQ(with.ErrorCode(), 1);
  EXPECT_EQ(with.SystemError(), 2);
  SerialPortError without(18);
  EXPECT_EQ(std::string(without.what()), "Link (un)registration failed");
  EXPECT_EQ(without.SystemError(), -1);
}

// The summary classifies only four fields: RTS mode, CTS output flow, XON/XOFF in and XON/XOFF
// out. Hardware is RTS handshake with CTS and no XON/XOFF; software is RTS disabled, no CTS and
// both XON/XOFF directions; none is all four off. Every other mix in the table reads as fcCustom.
TEST(SerialFlowControlSummary, ClassifiesAndRewritesOnlyItsFourFields) {
  using R = RTSFlowControl;
  struct Case {
    R rts;
    bool cts, xin, xout;
    FlowControl want;
  } cases[] = {
      {R::rtsHandshake, true, false, false, FlowControl::fcHardware},
      {R::rtsDisable, false, true, true, FlowControl::fcSoftware},
      {R::rtsDisable, false, false, false, FlowControl::fcNone},
      {R::rtsHandshake, true, false, true, FlowControl::fcCustom},
      {R::rtsEnable, false, false, false, FlowControl::fcCustom},
      {R::rtsDisable, false, true, false, FlowControl::fcCustom},
      {R::rtsDisable, true, false, false, FlowControl::fcCustom},
  };
  for (const Case& c : cases) {
    SerialFlowControl fc;
    fc.SetControlRTS(c.rts);
    fc.SetOutCTSFlow(c.cts);
    fc.SetXonXoffIn(c.xin);
    fc.SetXonXoffOut(c.xout);
    EXPECT_EQ(fc.FlowControl(), c.want) << static_cast<int>(c.rts) << c.cts << c.xin << c.xout;
  }

  SerialFlowControl fc;
  EXPECT_EQ(fc.FlowControl(), FlowControl::fcNone);
  // DTR mode and DSR sensitivity lie outside the summary, so the values set here must survive
  // every later SetFlowControl call.
  fc.SetControlDTR(DTRFlowControl::dtrEnable);
  fc.SetDSRSensitivity(true);
  fc.SetControlRTS(R::rtsHandshake);
  fc.SetOutCTSFlow(true);
  fc.SetXonXoffOut(true);
  EXPECT_EQ(fc.FlowControl(), FlowControl::fcCustom);
  fc.SetFlowControl(FlowControl::fcCustom);  // changes nothing
  EXPECT_EQ(fc.ControlRTS(), R::rtsHandshake);
  // fcNone disables RTS and clears CTS and both XON/XOFF flags, yet DTR enable and DSR sensitivity
  // stay as set.
  fc.SetFlowControl(FlowControl::fcNone);
  EXPECT_EQ(fc.ControlRTS(), R::rtsDisable);
  EXPECT_FALSE(fc.OutCTSFlow());
  EXPECT_FALSE(fc.XonXoffOut());
  EXPECT_FALSE(fc.XonXoffIn());
  EXPECT_EQ(fc.ControlDTR(), DTRFlowControl::dtrEnable);
  EXPECT_TRUE(fc.DSRSensitivity());
  fc.SetFlowControl(FlowControl::fcSoftware);
  EXPECT_TRUE(fc.XonXoffIn() && fc.XonXoffOut());
  EXPECT_EQ(fc.FlowControl(), FlowControl::fcSoftware);
  // Switching from software to hardware must clear both XON/XOFF flags, since a leftover one would
  // make the summary read fcCustom.
  fc.SetFlowControl(FlowControl::fcHardware);
  EXPECT_EQ(fc.FlowControl(), FlowControl::fcHardware);
  EXPECT_FALSE(fc.XonXoffIn());
}

// Only positive odd sizes lose one: 1025 becomes 1024 and 1 becomes 0. Even sizes, zero and
// negatives, including the odd -3, are stored unchanged, for both input and output queues.
TEST(SerialBufferSizes, PositiveOddSizesAreStoredOneLess) {
  struct Case {
    std::int32_t set, want;
  } cases[] = {{1025, 1024}, {4097, 4096}, {1, 0}, {2, 2}, {0, 0}, {-3, -3}, {-4, -4}};
  for (const Case& c : cases) {
    SerialBuffer b;
    b.SetInputSize(c.set);
    b.SetOutputSize(c.set);
    EXPECT_EQ(b.InputSize(), c.want) << c.set;
    EXPECT_EQ(b.OutputSize(), c.want) << c.set;
  }
}

TEST(SerialDcb, DefaultsGiveTheDocumentedBlock) {
  SerialPort port(std::make_unique<FakeDevice>());
  // A port that was never opened still builds a block. Its XonLim and XoffLim of 256 are a quarter
  // of the default 1024-byte input size. Flags holds only 0x0001, which every block built in these
  // tests keeps.
  Dcb d = port.BuildDcb();
  EXPECT_EQ(d.DCBlength, 28u);
  EXPECT_EQ(d.BaudRate, 9600u);
  EXPECT_EQ(d.Flags, 0x0001u);
  EXPECT_EQ(d.XonLim, 256);
  EXPECT_EQ(d.XoffLim, 256);
  EXPECT_EQ(d.ByteSize, 8);
  EXPECT_EQ(d.Parity, 0);
  EXPECT_EQ(d.StopBits, 0);
  EXPECT_EQ(d.XonChar, 17);
  EXPECT_EQ(d.XoffChar, 19);
  EXPECT_EQ(d.ErrorChar, 0);
  EXPECT_EQ(d.EofChar, 0);
  EXPECT_EQ(d.EvtChar, 0);
  EXPECT_EQ(d.wReserved, 0);
  EXPECT_EQ(d.wReserved1, 0);
}

// Each case starts from a fresh port, so settings from one case never leak into another. The
// expected Flags are the default 0x0001 plus the bits for that case's settings.
TEST(SerialDcb, EachSettingLandsInItsField) {
  struct Case {
    const char* name;
    std::function<void(SerialPort&)> set;
    std::function<bool(const Dcb&)> check;
  } cases[] = {
      {"custom rate",
       [](SerialPort& p) {
         // The custom rate only goes into the block while the baud setting is brCustom. In the
         // next case a custom rate is set first and then br56000, and the block carries 56000.
         p.SetBaudRate(BaudRate::brCustom);
         p.SetCustomBaudRate(31250);
       },
       [](const Dcb& d) { return d.BaudRate == 31250; }},
      {"custom rate ignored",
       [](SerialPort& p) {
         p.SetCustomBaudRate(31250);
         p.SetBaudRate(BaudRate::br56000);
       },
       [](const Dcb& d) { return d.BaudRate == 56000; }},
      {"discard null", [](SerialPort& p) { p.SetDiscardNull(true); },
       [](const Dcb& d) { return d.Flags == 0x0801; }},
      {"collector's port",
       [](SerialPort& p) {
         p.FlowControl().SetOutCTSFlow(true);
         p.FlowControl().SetControlDTR(DTRFlowControl::dtrEnable);
         p.FlowControl().SetControlRTS(RTSFlowControl::rtsHandshake);
         p.FlowControl().SetDSRSensitivity(true);
       },
       [](const Dcb& d) { return d.Flags == (0x0001 | 0x0004 | 0x0010 | 0x2000 | 0x0040); }},
      {"everything else",
       [](SerialPort& p) {
         p.FlowControl().SetOutDSRFlow(true);
         p.FlowControl().SetControlDTR(DTRFlowControl::dtrHandshake);
         p.FlowControl().SetControlRTS(RTSFlowControl::rtsToggle);
         p.FlowControl().SetXonXoffOut(true);
         p.FlowControl().SetXonXoffIn(true);
         p.FlowControl().SetTxContinueOnXoff(true);
         p.FlowControl().SetXonChar('A');
         p.FlowControl().SetXoffChar('B');
         p.SetEventChar('\n');
       },
       [](const Dcb& d) {
         return d.Flags == (0x0001 | 0x0008 | 0x0020 | 0x3000 | 0x0100 | 0x0200 | 0x0080) &&
                d.XonChar == 'A' && d.XoffChar == 'B' && d.EvtChar == '\n';
       }},
      {"parity check and replace",
       [](SerialPort& p) {
         // Check and replace together add 0x0402 to the default flags and put the replacement
         // character in ErrorChar. The next case shows that replace without check leaves both
         // Flags and ErrorChar at their defaults.
         p.Parity().SetCheck(true);
         p.Parity().SetReplace(true);
         p.Parity().SetReplaceChar('?');
       },
       [](const Dcb& d) { return d.Flags == 0x0403 && d.ErrorChar == '?'; }},
      {"replace without check sets nothing",
       [](SerialPort& p) {
         p.Parity().SetReplace(true);
         p.Parity().SetReplaceChar('?');
       },
       [](const Dcb& d) { return d.Flags == 0x0001 && d.ErrorChar == 0; }},
      {"7E2",
       [](SerialPort& p) {
         // The block uses 2 for even parity and 2 for two stop bits; the next case uses 4 for
         // space parity and 1 for one and a half stop bits.
         p.SetDataBits(DataBits::dbSeven);
         p.Parity().SetBits(ParityBits::prEven);
         p.SetStopBits(StopBits::sbTwoStopBits);
       },
       [](const Dcb& d) { return d.ByteSize == 7 && d.Parity == 2 && d.StopBits == 2; }},
      {"5 bits, space, 1.5",
       [](SerialPort& p) {
         p.SetDataBits(DataBits::dbFive);
         p.Parity().SetBits(ParityBits::prSpace);
         p.SetStopBits(StopBits::sbOne5StopBits);
       },
       [](const Dcb& d) { return d.ByteSize == 5 && d.Parity == 4 && d.StopBits == 1; }},
      {"odd input size", [](SerialPort& p) { p.Buffer().SetInputSize(4097); },
       [](const Dcb& d) { return d.XonLim == 1024 && d.XoffLim == 1024; }},
      {"largest input size", [](SerialPort& p) { p.Buffer().SetInputSize(262142); },
       [](const Dcb& d) { return d.XonLim == 65535; }},
  };
  // The limits are input size / 4 after rounding. 4097 is stored as 4096 and gives 1024. 262142 is
  // even, stays as it is, and 262142 / 4 truncates to 65535, the largest value a 16-bit limit
  // holds.
  for (const Case& c : cases) {
    SerialPort port(std::make_unique<FakeDevice>());
    c.set(port);
    EXPECT_TRUE(c.check(port.BuildDcb())) << c.name;
  }
}

// With 1 << 20 as the input size, the limit would be 262144 / 4 = 262144, wait, 1048576 / 4 =
// 262144, which is past 65535. Building the block for the next line change therefore throws
// RangeError.
TEST(SerialDcb, InputSizeBeyondSixteenBitLimitsIsARangeError) {
  auto owned = std::make_unique<FakeDevice>();
  FakeDevice& dev = *owned;
  SerialPort port(std::move(owned));
  port.SetEvents({});
  port.SetPort("fake0");
  port.Open();
  // Kept as text so the last check can compare the device's rate before and after the refused
  // change.
  std::string before_state = std::to_string(dev.line.baud);
  port.Buffer().SetInputSize(1 << 20);  // applied by SetQueues only; the block is built later
  dev.ResetCalls();
  // On an open port a baud change rebuilds the whole block, which now fails the 16-bit limit
  // check.
  EXPECT_THROW(port.SetBaudRate(BaudRate::br19200), RangeError);
  EXPECT_EQ(dev.Calls("SetLine"), 0);             // refused before any system call
  EXPECT_EQ(port.BaudRate(), BaudRate::br19200);  // the stored value stays
  EXPECT_EQ(std::to_string(dev.line.baud), before_state);
}

TEST(SerialTimeoutRecord, MinusOneIsAllOnesOtherNegativesAreRangeErrors) {
  SerialPort port(std::make_unique<FakeDevice>());
  // The defaults give an all-ones read interval, zero read totals, a write multiplier of 100 and a
  // write constant of 1000.
  CommTimeouts t = port.BuildTimeouts();
  EXPECT_EQ(t.ReadIntervalTimeout, 0xFFFFFFFFu);
  EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(t.ReadTotalTimeoutConstant, 0u);
  EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 100u);
  EXPECT_EQ(t.WriteTotalTimeoutConstant, 1000u);
  port.Timeouts().SetReadInterval(0);
  EXPECT_EQ(port.BuildTimeouts().ReadIntervalTimeout, 0u);
  // A negative value other than -1 is accepted when set; the RangeError comes only when the record
  // is built.
  port.Timeouts().SetWriteTotalConstant(-2);
  EXPECT_THROW(port.BuildTimeouts(), RangeError);
}

// What the kernel is handed for a control block.
TEST(SerialTermiosMapping, FrameParityAndHandshake) {
  struct Case {
    const char* name;
    Dcb dcb;
    std::uint32_t want_set, want_clear;
  };
  // Builds a block holding just the fields these cases vary. The XON/XOFF characters 17 and 19
  // match a port's default block.
  auto dcb = [](std::uint32_t baud, int bits, int parity, int stop, std::uint32_t flags) {
    Dcb d;
    d.DCBlength = 28;
    d.BaudRate = baud;
    d.ByteSize = static_cast<std::uint8_t>(bits);
    d.Parity = static_cast<std::uint8_t>(parity);
    d.StopBits = static_cast<std::uint8_t>(stop);
    d.Flags = flags;
    d.XonChar = 17;
    d.XoffChar = 19;
    return d;
  };
  // Parity codes 0 to 4 are none, odd, even, mark and space, and stop codes 0 to 2 are one, one
  // and a half, and two. Mark adds PARODD with CMSPAR, space is CMSPAR without PARODD, and 1.5
  // stop bits with 5 data bits maps to CSTOPB.
  const Case cases[] = {
      {"8N1", dcb(9600, 8, 0, 0, 1), CS8 | CREAD | CLOCAL, PARENB | CSTOPB | CRTSCTS},
      {"7E2", dcb(9600, 7, 2, 2, 1), CS7 | PARENB | CSTOPB, PARODD | CMSPAR},
      {"7O1", dcb(9600, 7, 1, 0, 1), CS7 | PARENB | PARODD, CMSPAR | CSTOPB},
      {"8M1", dcb(9600, 8, 3, 0, 1), CS8 | PARENB | CMSPAR | PARODD, CSTOPB},
      {"8S1", dcb(9600, 8, 4, 0, 1), CS8 | PARENB | CMSPAR, PARODD},
      {"5N1.5", dcb(9600, 5, 0, 1, 1), CS5 | CSTOPB, PARENB},
      {"6N1", dcb(9600, 6, 0, 0, 1), CS6, CSTOPB},
      {"CTS out", dcb(19200, 8, 0, 0, 1 | kDcbOutxCtsFlow), CRTSCTS, 0},
      {"RTS handshake", dcb(19200, 8, 0, 0, 1 | kDcbRtsHandshake), CRTSCTS, 0},
      {"RTS enable", dcb(19200, 8, 0, 0, 1 | kDcbRtsEnable), 0, CRTSCTS},
  };
  for (const Case& c : cases) {
    LineSettings ls;
    std::string reason;
    // A non-zero return is an errno value with a reason text. ASSERT stops on a refusal, so the
    // flag checks never read an unfilled record.
    ASSERT_EQ(MapDcb(c.dcb, &ls, &reason), 0) << c.name << ": " << reason;
    EXPECT_EQ(ls.termios.c_cflag & c.want_set, c.want_set) << c.name;
    EXPECT_EQ(ls.termios.c_cflag & c.want_clear, 0u) << c.name;
    // Every mapped record must be raw: no canonical input, echo or signal characters, and no
    // output processing.
    EXPECT_EQ(ls.termios.c_lflag & (ICANON | ECHO | ISIG), 0u) << c.name;
    EXPECT_EQ(ls.termios.c_oflag & OPOST, 0u) << c.name;
  }
}

TEST(SerialTermiosMapping, SpeedsXonXoffAndLineEmulations) {
  Dcb d;
  d.DCBlength = 28;
  d.BaudRate = 9600;
  d.ByteSize = 8;
  d.XonChar = 'Q';
  d.XoffChar = 'S';
  // All the optional flags are set at once, so one mapping shows each of them landing either in
  // termios or in the extra LineSettings fields.
  d.Flags = 1 | kDcbOutX | kDcbInX | kDcbDtrHandshake | kDcbRtsToggle | kDcbOutxDsrFlow |
            kDcbDsrSensitivity | kDcbNull | kDcbParity;
  LineSettings ls;
  std::string reason;
  ASSERT_EQ(MapDcb(d, &ls, &reason), 0) << reason;
  // 9600 has a standard code, so it goes into the speed bits as B9600 and also into the numeric
  // output speed.
  EXPECT_EQ(ls.termios.c_cflag & CBAUD, static_cast<std::uint32_t>(B9600));
  EXPECT_EQ(ls.termios.c_ospeed, 9600u);
  EXPECT_EQ(ls.termios.c_iflag & (IXON | IXOFF | INPCK),
            static_cast<std::uint32_t>(IXON | IXOFF | INPCK));
  // Input translations that would alter received bytes must stay off: CR-to-NL conversion,
  // eighth-bit stripping and restart on any character.
  EXPECT_EQ(ls.termios.c_iflag & (ICRNL | ISTRIP | IXANY), 0u);
  EXPECT_EQ(ls.termios.c_cc[VSTART], 'Q');
  EXPECT_EQ(ls.termios.c_cc[VSTOP], 'S');
  // DTR handshake turns DTR on, while RTS toggle leaves RTS off and is carried as its own flag.
  EXPECT_TRUE(ls.dtr_on);
  EXPECT_FALSE(ls.rts_on);
  EXPECT_TRUE(ls.rts_toggle);
  EXPECT_TRUE(ls.out_dsr_flow);
  EXPECT_TRUE(ls.dsr_sensitivity);
  EXPECT_TRUE(ls.discard_null);

  // Rates with no standard code all get the arbitrary-speed code and carry the number itself as
  // both input and output speed.
  for (std::uint32_t rate : {14400u, 31250u, 56000u, 128000u, 256000u}) {
    d.BaudRate = rate;
    ASSERT_EQ(MapDcb(d, &ls, &reason), 0);
    EXPECT_EQ(ls.termios.c_cflag & CBAUD, 0010000u) << rate;  // the arbitrary-speed code
    EXPECT_EQ(ls.termios.c_ospeed, rate);
    EXPECT_EQ(ls.termios.c_ispeed, rate);
  }
}

TEST(SerialTermiosMapping, RefusesWhatCannotBeHonoured) {
  // Returns true only when the mapping answers EINVAL and also fills in a reason.
  auto refuse = [](std::uint8_t bits, std::uint8_t stop, std::uint32_t flags, char error_char,
                   std::uint32_t baud) {
    Dcb d;
    d.BaudRate = baud;
    d.ByteSize = bits;
    d.StopBits = stop;
    d.Flags = flags;
    d.ErrorChar = error_char;
    d.XonChar = 17;
    d.XoffChar = 19;
    LineSettings ls;
    std::string reason;
    int err = MapDcb(d, &ls, &reason);
    return err == EINVAL && !reason.empty();
  };
  EXPECT_TRUE(refuse(8, 1, 1, 0, 9600));  // 1.5 stop bits with 8 data bits
  EXPECT_TRUE(refuse(6, 1, 1, 0, 9600));
  EXPECT_TRUE(refuse(5, 2, 1, 0, 9600));  // two stop bits with 5 data bits
  EXPECT_TRUE(refuse(9, 0, 1, 0, 9600));
  // A non-zero error character is refused. The same flags with ErrorChar 0 map, as the last check
  // shows.
  EXPECT_TRUE(refuse(8, 0, 1 | kDcbParity | kDcbErrorChar, '?', 9600));
  EXPECT_TRUE(refuse(8, 0, 1, 0, 0));
  EXPECT_FALSE(refuse(8, 0, 1 | kDcbParity | kDcbErrorChar, 0, 9600));
}

// --- When settings reach the device (fake device, no event thread) ---

class SerialApplyTest : public ::testing::Test {
 protected:
  // Events are cleared, so Open starts no event thread and the fake records only the port's own
  // calls. The port owns the fake; dev stays valid while port lives.
  SerialApplyTest() {
    auto owned = std::make_unique<FakeDevice>();
    dev = owned.get();
    port = std::make_unique<SerialPort>(std::move(owned));
    port->SetEvents({});
    port->SetPort("ttyFAKE0");
  }
  FakeDevice* dev;
  std::unique_ptr<SerialPort> port;
};

// Settings changed while the port is closed are only stored; the fake records no call at all.
TEST_F(SerialApplyTest, ClosedPortMakesNoDeviceCall) {
  port->SetBaudRate(BaudRate::br19200);
  port->Parity().SetBits(ParityBits::prOdd);
  port->Timeouts().SetReadTotalConstant(5);
  port->Buffer().SetInputSize(2048);
  port->FlowControl().SetFlowControl(FlowControl::fcHardware);
  EXPECT_EQ(dev->TotalCalls(), 0);
}

TEST_F(SerialApplyTest, OpenAppliesQueuesBlockAndTimeoutsInOrder) {
  port->Open();
  // The port name is placed under /dev/ to form the device path.
  EXPECT_EQ(dev->path, "/dev/ttyFAKE0");
  // Open applies the queues first, then the line, then the timeouts, and after that reads the
  // modem status three times.
  EXPECT_EQ(dev->Sequence(),
            (std::vector<std::string>{"Open", "SetQueues", "SetLine", "SetTimeouts", "ModemStatus",
                                      "ModemStatus", "ModemStatus"}));
  // 1024 is the default input size and the all-ones interval the default timeout, so Open applied
  // the untouched defaults.
  EXPECT_EQ(dev->input_size, 1024);
  EXPECT_EQ(dev->timeouts.ReadIntervalTimeout, 0xFFFFFFFFu);
  EXPECT_FALSE(port->ThreadRunning());
}

// A change reaches the device only when a stored value actually differs, and then as the one call
// for its record. Event changes and an unchanged port name make no call. The fcCustom summary case
// still expects one SetLine.
TEST_F(SerialApplyTest, OpenPortGetsExactlyOneUpdatePerChange) {
  port->Open();
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* op;
  } cases[] = {
      {"baud", [&] { port->SetBaudRate(BaudRate::br19200); }, "SetLine"},
      {"same baud again", [&] { port->SetBaudRate(BaudRate::br19200); }, nullptr},
      {"parity", [&] { port->Parity().SetBits(ParityBits::prEven); }, "SetLine"},
      {"summary", [&] { port->FlowControl().SetFlowControl(FlowControl::fcHardware); }, "SetLine"},
      {"summary custom", [&] { port->FlowControl().SetFlowControl(FlowControl::fcCustom); },
       "SetLine"},
      {"timeouts", [&] { port->Timeouts().SetReadTotalConstant(10); }, "SetTimeouts"},
      {"buffer", [&] { port->Buffer().SetOutputSize(4096); }, "SetQueues"},
      {"odd buffer equal after rounding", [&] { port->Buffer().SetOutputSize(4097); }, nullptr},
      {"whole parity object",
       [&] {
         SerialParity p;
         p.SetBits(ParityBits::prMark);
         port->SetParity(p);
       },
       "SetLine"},
      {"events", [&] { port->SetEvents({SerialEvent::evRxChar}); }, nullptr},
      {"same port", [&] { port->SetPort("ttyFAKE0"); }, nullptr},
  };
  // In the odd-buffer case, 4097 rounds down to the 4096 just set, so the stored size is unchanged
  // and no SetQueues follows.
  for (const Case& c : cases) {
    dev->ResetCalls();
    c.change();
    if (c.op) {
      EXPECT_EQ(dev->Sequence(), std::vector<std::string>{c.op}) << c.name;
    } else {
      EXPECT_EQ(dev->TotalCalls(), 0) << c.name;
    }
  }
  // The last line change was the mark-parity object, so the device holds all three parity bits.
  EXPECT_EQ(dev->line.termios.c_cflag & (PARENB | CMSPAR | PARODD),
            static_cast<std::uint32_t>(PARENB | CMSPAR | PARODD));
}

TEST_F(SerialApplyTest, BeginEndUpdateAppliesOnceAtTheEnd) {
  port->Open();
  dev->ResetCalls();
  // BeginUpdate calls nest. The inner EndUpdate applies nothing; only the outer one applies each
  // changed record once, in the same queue, line, timeouts order as Open.
  port->BeginUpdate();
  port->BeginUpdate();
  port->SetBaudRate(BaudRate::br38400);
  port->SetDataBits(DataBits::dbSeven);
  port->Parity().SetBits(ParityBits::prEven);
  port->SetStopBits(StopBits::sbTwoStopBits);
  port->Timeouts().SetReadInterval(0);
  port->Buffer().SetInputSize(512);
  port->EndUpdate();
  EXPECT_EQ(dev->TotalCalls(), 0);
  port->EndUpdate();
  EXPECT_EQ(dev->Sequence(), (std::vector<std::string>{"SetQueues", "SetLine", "SetTimeouts"}));
  // 7E2 at 38400 is what the kernel would be handed.
  const TermiosRecord& t = dev->line.termios;
  EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | PARODD | CSTOPB),
            static_cast<std::uint32_t>(CS7 | PARENB | CSTOPB));
  EXPECT_EQ(t.c_ospeed, 38400u);
  dev->ResetCalls();
  port->EndUpdate();  // unbalanced: nothing
  EXPECT_EQ(dev->TotalCalls(), 0);
}

TEST_F(SerialApplyTest, PortChangeWhileOpenReopensTheNewDevice) {
  std::vector<std::string> seen;
  // The handlers record their order. A port change while open closes the old device fully before
  // opening the new one, and after-open already sees the new path.
  port->OnBeforeClose = [&] { seen.push_back("before-close"); };
  port->OnAfterClose = [&] { seen.push_back("after-close"); };
  port->OnBeforeOpen = [&] { seen.push_back("before-open"); };
  port->OnAfterOpen = [&] { seen.push_back("after-open:" + dev->path); };
  port->Open();
  seen.clear();
  port->SetPort("ttyFAKE1");
  EXPECT_EQ(seen, (std::vector<std::string>{"before-close", "after-close", "before-open",
                                            "after-open:/dev/ttyFAKE1"}));
  EXPECT_TRUE(port->Connected());
  port.reset();  // the handlers refer to this test's locals
}

TEST_F(SerialApplyTest, FailuresCarryTheirCodesAndKeepTheValue) {
  port->Open();
  // FailWith makes the named fake call fail with the errno given; passing 0 clears it again below.
  dev->FailWith("SetLine", EIO);
  try {
    // A failed line apply throws code 7 with the errno as its system error, yet the new rate stays
    // stored.
    port->SetBaudRate(BaudRate::br57600);
    FAIL() << "no error";
  } catch (const SerialPortError& e) {
    EXPECT_EQ(e.ErrorCode(), 7);
    EXPECT_EQ(e.SystemError(), EIO);
  }
  EXPECT_EQ(port->BaudRate(), BaudRate::br57600);
  dev->FailWith("SetLine", 0);
  // Any later line change rebuilds the whole block from stored values, so the rate the device
  // refused before now arrives.
  port->FlowControl().SetXonChar(1);  // a later successful apply uses the stored rate
  EXPECT_EQ(dev->line.baud, 57600u);

  // Timeout and queue failures carry their own codes, 8 and 9.
  dev->FailWith("SetTimeouts", EINVAL);
  try {
    port->Timeouts().SetReadInterval(3);
    FAIL() << "no error";
  } catch (const SerialPortError& e) {
    EXPECT_EQ(e.ErrorCode(), 8);
  }
  dev->FailWith("SetQueues", EINVAL);
  try {
    port->Buffer().SetInputSize(10);
    FAIL() << "no error";
  } catch (const SerialPortError& e) {
    EXPECT_EQ(e.ErrorCode(), 9);
  }
  // The line refusal's reason reaches the message.
  dev->FailWith("SetQueues", 0);
  dev->FailWith("SetTimeouts", 0);
  try {
    // The mapping refuses 1.5 stop bits with 8 data bits. That refusal also surfaces as code 7
    // with EINVAL and its reason in the message, and the port stays connected.
    port->SetStopBits(StopBits::sbOne5StopBits);
    FAIL() << "no error";
  } catch (const SerialPortError& e) {
    EXPECT_EQ(e.ErrorCode(), 7);
    EXPECT_EQ(e.SystemError(), EINVAL);
    EXPECT_NE(std::string(e.what()).find("1.5 stop bits"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(port->Connected());
}

TEST_F(SerialApplyTest, FailedApplyDuringOpenLeavesThePortClosed) {
  int after_open = 0;
  port->OnAfterOpen = [&] { ++after_open; };
  // Stored without error while closed; the refusal only comes when Open applies the line.
  port->SetStopBits(StopBits::sbOne5StopBits);  // refused with 8 data bits
  // A failed apply inside Open closes the device again and skips OnAfterOpen.
  EXPECT_THROW(port->Open(), SerialPortError);
  EXPECT_FALSE(port->Connected());
  EXPECT_FALSE(dev->IsOpen());
  EXPECT_EQ(after_open, 0);
}

TEST_F(SerialApplyTest, SyncMethodCannotChangeWhileOpen) {
  port->SetSyncMethod(SyncMethod::smNone);
  port->Open();
  try {
    // Changing the sync method while connected throws code 14 and keeps the old value. Setting the
    // same value again is not a change and does not throw.
    port->SetSyncMethod(SyncMethod::smWindowSync);
    FAIL() << "no error";
  } catch (const SerialPortError& e) {
    EXPECT_EQ(e.ErrorCode(), 14);
    EXPECT_EQ(std::string(e.what()), "Cannot set property while connected");
  }
  EXPECT_EQ(port->SyncMethod(), SyncMethod::smNone);
  port->SetSyncMethod(SyncMethod::smNone);  // the same value is no change
}

TEST_F(SerialApplyTest, PathsOutsideDevAreRefusedBeforeAnyOpen) {
  // Names that climb out of /dev, absolute paths and the empty name are all refused with code 1
  // before the device is asked to open. A name that begins with a subdirectory and then climbs out
  // with .. is refused too.
  for (const char* name : {"../etc/passwd", "/etc/passwd", "", "pts/../../x"}) {
    port->SetPort(name);
    try {
      port->Open();
      FAIL() << name;
    } catch (const SerialPortError& e) {
      EXPECT_EQ(e.ErrorCode(), 1) << name;
    }
  }
  EXPECT_EQ(dev->Calls("Open"), 0);
}

TEST_F(SerialApplyTest, LinksRegisterOnceAndTrackBlockTakers) {
  // A link counts as a block taker only when its OnReceivedBlock handler is set.
  SerialLink plain, taker;
  taker.OnReceivedBlock = [](const char*, int) {};
  port->AttachLink(&plain);
  EXPECT_FALSE(port->HasBlockLink());
  port->AttachLink(&taker);
  EXPECT_TRUE(port->HasBlockLink());
  // Attaching the same link twice, or detaching one that is not attached, throws with code 18's
  // text.
  try {
    port->AttachLink(&plain);
    FAIL() << "attached twice";
  } catch (const SerialPortError& e) {
    EXPECT_EQ(std::string(e.what()), "Link (un)registration failed");
  }
  port->DetachLink(&taker);
  EXPECT_FALSE(port->HasBlockLink());
  EXPECT_THROW(port->DetachLink(&taker), SerialPortError);
}

}  // namespace
}  // namespace serial
