#include "app/tessel_form.h"

#include <initializer_list>

#include "app/receive_pipeline.h"
#include "app/screen_snap.h"

namespace app {

namespace {

constexpr int kFormWidth = 1017;
constexpr int kFormDesignHeight = 602;
constexpr int kFormHeight = 580;
constexpr int kNormalMemoTop = 43;
constexpr int kNormalMemoHeight = 342;
constexpr int kRulerWidth = 120;

const ui::Font kFixedFont{"Courier New", 8, false, true, ui::colors::kBlack};
const ui::Font kBoldFont{"Tahoma", 8, true, false, ui::colors::kBlack};
const ui::Font kWhiteFont{"Tahoma", 8, false, false, ui::colors::kWhite};
// The terminal's cells: an 11-pixel fixed-pitch face in 8 x 13 cells.
const ui::Font kTerminalFont{"Tahoma", 8, false, true, ui::colors::kBlack};
// The title strip's navy, behind the column ruler's white figures too.
constexpr ui::Color kTitleNavy = ui::Rgb(24, 46, 86);
constexpr const char* kNoTrayNotice = "no-tray";
constexpr const char* kNoTrayMessage =
    "\"Start application minimized in tray\" is on, but this desktop has no notification "
    "area (tray): the window stays open, since a minimized window could not be brought "
    "back here.";

// "   05   10 ...  120": each multiple of five ends at its own column.
std::string RulerNumbers() {
  std::string s;
  for (int n = 5; n <= kRulerWidth; n += 5) {
    std::string num = n < 10 ? "0" + std::to_string(n) : std::to_string(n);
    s += std::string(5 - num.size(), ' ') + num;
  }
  return s;
}

// "----+----+...": a plus sign at every fifth column.
std::string RulerTicks() {
  std::string s;
  for (int col = 1; col <= kRulerWidth; ++col) s += col % 5 == 0 ? '+' : '-';
  return s;
}

void Place(ui::Container& parent, ui::Control& c, int left, int top, int width, int height) {
  c.SetBounds(left, top, width, height);
  parent.Add(c);
}

void GiveHint(ui::Control& c, const std::string& hint) {
  c.SetHint(hint);
  c.SetShowHint(true);
}

}  // namespace

TesselForm::TesselForm(ui::Application& app, Environment env)
    : TesselForm(app, std::move(env), nullptr) {}

TesselForm::TesselForm(ui::Application& app, Environment env, Collector& collector)
    : TesselForm(app, std::move(env), &collector) {}

TesselForm::TesselForm(ui::Application& app, Environment env, Collector* collector)
    : ui::Form("TesselForm"),
      TelnetTerminal1(app.Loop(), "TelnetTerminal1"),
      ComLed1("ComLed1", app.Loop()),
      ComLed2("ComLed2", app.Loop()),
      ComLed3("ComLed3", app.Loop()),
      ComLed4("ComLed4", app.Loop()),
      Timer1(app.Loop(), 2000),
      Timer2(app.Loop(), 200),
      Timer3(app.Loop(), 200),
      ApStartTimer(app.Loop(), 1000),
      AboutForm1(app),
      TrayIcon1(app, env.tray_backend ? *env.tray_backend : NoTrayBackend),
      OneInstance1(app),
      // From the parameter: env_ is initialised after the store.
      ConfigStore(StoreLocations(env)),
      app_(app),
      env_(std::move(env)),
      rx_lines_(Memo1),
      own_collector_(collector ? nullptr : std::make_unique<Collector>(app, env_, rx_lines_)),
      collector_(collector ? *collector : *own_collector_) {
  SetBorder(Border::kNone);
  SetCaption("Dravik ::.. Tessel Terminal ");
  SetBounds(0, 0, kFormWidth, kFormDesignHeight);
  BuildTitleStrip();
  BuildDataArea();
  BuildProgramPanel();
  BuildComPanel();
  BuildEthPanel();
  BuildControlPanel();
  BuildSettings();
  BuildDesktop();
  BuildNetwork();
  BuildConnection();
  BuildWatch();

  OnShow = [this] { FormShow(); };
  OnCloseQuery = [this] { return FormCloseQuery(); };
  OnMoved = [this] { FormMoved(); };
  ApStartTimer.OnTimer = [this] { ApStartTimerTimer(); };
  // The collector's receive buffer is BuforMemo's text; lines are journaled after each
  // block while "Write data to file after any Rx " is on.
  collector_.OnBufferChange = [this](bool grown, std::string_view bytes) {
    ShowBuffer(grown, bytes);
  };
  collector_.JournalOn = [this] { return WriteRecordCheckBox.Checked(); };
  collector_.SetDriver({[this] { ConnectButton.Click(); }, [this] { StopConnection(); }});
}

void TesselForm::StopConnection() {
  // Stopping is no crash: nothing may reconnect now.
  ReconnectCheckBox.SetChecked(false);
  if (DisconnectButton.Enabled() || DisconnectButton.Visible()) DisconnectButtonClick();
}

TesselForm::~TesselForm() {
  // The port closes before the controls its handlers touch go away.
  ComPort.OnAfterOpen = nullptr;
  ComPort.OnAfterClose = nullptr;
  ComPort.OnRxChar = nullptr;
  try {
    ComPort.Close();
  } catch (...) {
    // Its own destructor releases the device regardless.
  }
  DateLabel1.Stop();
  DateLabel2.Stop();
}

void TesselForm::BuildTitleStrip() {
  Place(*this, Image3, 0, 0, kFormWidth, 35);
  Image3.SetPicture("title");
  Image3.OnMouseDown = [this](const ui::MouseEvent& e) { Image3MouseDown(e); };

  Place(*this, ProductReflectionLabel, 12, 4, 120, 26);
  ProductReflectionLabel.SetCaption("Dravik");
  ProductReflectionLabel.SetFont({"Tahoma", 16, true, false, ui::colors::kWhite});
  Place(*this, MakerReflectionLabel, 136, 14, 90, 16);
  MakerReflectionLabel.SetCaption("by Orvane");
  MakerReflectionLabel.SetFont(kWhiteFont);

  Place(*this, InfoLabel, 300, 11, 220, 16);
  InfoLabel.SetFont({"Tahoma", 8, true, false, ui::colors::kWhite});
  GiveHint(InfoLabel, "Connection status");

  Place(*this, WwwLabel, 560, 11, 170, 16);
  WwwLabel.SetCaption("www.orvane.example");
  WwwLabel.SetFont(kWhiteFont);
  WwwLabel.SetHandCursor(true);
  GiveHint(WwwLabel, "Click here to visit our website !");
  WwwLabel.OnClick = [this] { WwwLabelClick(); };

  Place(*this, DateLabel1, 750, 11, 200, 16);
  DateLabel1.SetFont(kWhiteFont);
  DateLabel1.SetFormat("H:MM:SS,   ddd, d/m/yyyy");

  // Disabled copies under the two active buttons draw their frames.
  Place(*this, MinimizeFrameButton, 963, 7, 22, 20);
  Place(*this, TerminateFrameButton, 988, 7, 22, 20);
  for (ui::Button* b : {&MinimizeFrameButton, &TerminateFrameButton}) {
    b->SetEnabled(false);
    b->SetTabStop(false);
  }
  MinimizeFrameButton.SetCaption("-");
  TerminateFrameButton.SetCaption("X");
  // White on the navy strip, large enough to be found.
  const ui::Font strip_button_font{"Tahoma", 10, true, false, ui::colors::kWhite};
  for (ui::Button* b :
       {&MinimizeFrameButton, &TerminateFrameButton, &MinimizeFlatButton, &TerminateFlatButton}) {
    b->SetFont(strip_button_font);
  }
  Place(*this, MinimizeFlatButton, 963, 7, 22, 20);
  MinimizeFlatButton.SetCaption("-");
  MinimizeFlatButton.OnClick = [this] { MinimizeFlatButtonClick(); };
  Place(*this, TerminateFlatButton, 988, 7, 22, 20);
  TerminateFlatButton.SetCaption("X");
  TerminateFlatButton.OnClick = [this] { TerminateFlatButtonClick(); };
}

void TesselForm::BuildDataArea() {
  Place(*this, TelnetTerminal1, 8, 44, 1000, 74);
  TelnetTerminal1.SetColor(ui::colors::kYellow);
  TelnetTerminal1.SetBackColor(vt::BackColors::vtsYellow);
  TelnetTerminal1.SetFont(kTerminalFont);
  TelnetTerminal1.SetLineHeight(13);
  TelnetTerminal1.SetCharWidth(8);
  TelnetTerminal1.SetTopMargin(4);
  TelnetTerminal1.SetLeftMargin(6);
  TelnetTerminal1.SetRightMargin(6);
  TelnetTerminal1.SetBottomMargin(4);
  TelnetTerminal1.SetMarginColor(0);
  TelnetTerminal1.SetFKeys(2);
  TelnetTerminal1.SetMonoChrome(false);
  TelnetTerminal1.SetLocalEcho(false);
  TelnetTerminal1.SetRows(5);
  TelnetTerminal1.SetCols(125);
  TelnetTerminal1.SetBackRows(0);
  TelnetTerminal1.SetXlat(true);  // the PBX's 8-bit bytes are shown as they come
  TelnetTerminal1.SetAutoLF(false);
  TelnetTerminal1.SetAutoCR(false);
  TelnetTerminal1.SetHint("ethernet terminal window - not editable");

  // The ruler's two rows need a full line of the fixed font each: the buffer window gives
  // up two pixels of its design height for them.
  Place(*this, BuforMemo, 8, 119, 1001, 31);
  BuforMemo.SetReadOnly(true);
  BuforMemo.SetColor(kReadOnlyColor);
  BuforMemo.SetFont(kFixedFont);
  BuforMemo.SetTabStop(false);
  GiveHint(BuforMemo, "buffer window - not editable");
  BuforMemo.OnChange = [this] { BuforMemoChange(); };

  ui::Font ruler = kFixedFont;
  ruler.color = ui::colors::kWhite;
  Place(*this, Label4, 8, 150, 1001, 13);
  Label4.SetCaption(RulerNumbers());
  Label4.SetFont(ruler);
  Place(*this, Label15, 8, 163, 1001, 13);
  Label15.SetCaption(RulerTicks());
  Label15.SetFont(ruler);
  // Over the RX window's columns (it starts at the same left).
  Label4.SetIndent(ui::kMemoTextIndent);
  Label15.SetIndent(ui::kMemoTextIndent);
  // White figures need a dark band to be read on the window's light face.
  Label4.SetColor(kTitleNavy);
  Label15.SetColor(kTitleNavy);

  Place(*this, Memo1, 8, kAdvancedMemoTop, 1001, kAdvancedMemoHeight);
  Memo1.SetFont(kFixedFont);
  Memo1.SetColor(ui::colors::kWhite);
  Memo1.SetTabStop(false);
  // Out of the Tab chain, yet reachable from the keyboard (the tooltip says how).
  Memo1.SetFocusKey("Alt+R");
  GiveHint(Memo1, "RX window - editable if connection is not established");
  Memo1.SetLines(DesignTimeRxLines());

  Place(*this, DateLabel2, 8, 586, 120, 14);
  DateLabel2.SetFormat("dd'/'mm'/'yy HH:MM:SS");
  DateLabel2.SetVisible(false);
}

void TesselForm::BuildProgramPanel() {
  Place(*this, ToolPanel1, 8, 392, 232, 179);
  ToolPanel1.SetCaption("Program configuration");
  Place(ToolPanel1, BankLabel, 8, 22, 92, 16);
  BankLabel.SetCaption("Config location :");
  Place(ToolPanel1, BankComboBox, 104, 18, 120, 21);
  BankComboBox.SetItems({"INI file", "REG file"});
  BankComboBox.SetText("INI file");
  Place(ToolPanel1, MediumLabel, 8, 46, 92, 16);
  MediumLabel.SetCaption("Communication :");
  Place(ToolPanel1, MediumComboBox, 104, 42, 120, 21);
  MediumComboBox.SetItems({"COM port", "ETH port"});
  MediumComboBox.SetText("COM port");

  Place(ToolPanel1, RunMinimizedCheckBox, 8, 68, 216, 17);
  RunMinimizedCheckBox.SetCaption("Start application minimized in tray");
  Place(ToolPanel1, ConnectOnStartCheckBox, 8, 88, 216, 17);
  ConnectOnStartCheckBox.SetCaption("Connect on start application");
  Place(ToolPanel1, ReconnectCheckBox, 8, 108, 216, 17);
  ReconnectCheckBox.SetCaption("Reconnect if connection crashed");
  Place(ToolPanel1, WriteRecordCheckBox, 8, 128, 216, 17);
  WriteRecordCheckBox.SetCaption("Write data to file after any Rx ");

  Place(ToolPanel1, WriteButton, 8, 148, 216, 25);
  WriteButton.SetCaption("Write RX window data to TXT file");
  GiveHint(WriteButton, "File name is \"PBXSMDR.TXT\"");
  WriteButton.OnClick = [this] { WriteButtonClick(); };
}

void TesselForm::BuildComPanel() {
  Place(*this, ToolPanel2, 244, 392, 216, 179);
  ToolPanel2.SetCaption("COM port configuration (RS232)");
  struct Row {
    ui::Label& label;
    const char* caption;
    serial::PortComboBox& box;
    serial::PortProperty property;
  };
  Row rows[] = {
      {ComLabel1, "COM port :", ComComboBox1, serial::PortProperty::cpPort},
      {ComLabel2, "Baud rate :", ComComboBox2, serial::PortProperty::cpBaudRate},
      {ComLabel3, "Data bits :", ComComboBox3, serial::PortProperty::cpDataBits},
      {ComLabel4, "Parity :", ComComboBox4, serial::PortProperty::cpParity},
      {ComLabel5, "Stop bits :", ComComboBox5, serial::PortProperty::cpStopBits},
      {ComLabel6, "Flow control :", ComComboBox6, serial::PortProperty::cpFlowControl},
  };
  int top = 18;
  for (Row& r : rows) {
    Place(ToolPanel2, r.label, 8, top + 4, 76, 16);
    r.label.SetCaption(r.caption);
    Place(ToolPanel2, r.box, 86, top, 82, 21);
    // A pick goes to the port at once; the port's values are shown once it has its
    // design defaults (BuildConnection).
    r.box.SetAutoApply(true);
    try {
      r.box.SetComProperty(r.property);
    } catch (...) {
      // No device list (code 23): the window still works over the network.
      app_.HandleException(std::current_exception());
    }
    top += 24;
  }
  serial::PortLed* leds[] = {&ComLed1, &ComLed2, &ComLed3, &ComLed4};
  ui::Label* led_labels[] = {&ComLedLabel1, &ComLedLabel2, &ComLedLabel3, &ComLedLabel4};
  const char* led_captions[] = {"CTS", "DSR", "TX", "RX"};
  const serial::PortLedSignal signals[] = {
      serial::PortLedSignal::lsCTS, serial::PortLedSignal::lsDSR, serial::PortLedSignal::lsTx,
      serial::PortLedSignal::lsRx};
  for (int i = 0; i < 4; ++i) {
    Place(ToolPanel2, *leds[i], 174, 18 + 30 * i, 17, 17);
    leds[i]->SetKind(i < 2 ? serial::LedKind::lkGreenLight : serial::LedKind::lkRedLight);
    leds[i]->SetLedSignal(signals[i]);
    Place(ToolPanel2, *led_labels[i], 192, 20 + 30 * i, 24, 14);
    led_labels[i]->SetCaption(led_captions[i]);
  }
  Place(ToolPanel2, ComSetupButton, 120, 162, 88, 23);
  ComSetupButton.SetCaption("Configuration");
  ComSetupButton.SetVisible(false);
}

void TesselForm::BuildEthPanel() {
  Place(*this, ToolPanel3, 464, 392, 312, 179);
  ToolPanel3.SetCaption("ETH port configuration (Ethernet)");

  Place(ToolPanel3, HostNameLabel, 8, 22, 48, 16);
  HostNameLabel.SetCaption("PBX IP :");
  Place(ToolPanel3, HostNameEdit, 58, 18, 118, 21);
  HostNameEdit.SetItems({"localhost", "127.0.0.1", "192.168.0.1", "192.168.0.101"});
  HostNameEdit.SetText("192.168.0.101");
  Place(ToolPanel3, PortLabel, 188, 22, 50, 16);
  PortLabel.SetCaption("IP Port :");
  Place(ToolPanel3, PortEdit, 240, 18, 64, 21);
  PortEdit.SetText("2300");

  Place(ToolPanel3, LocalEchoCheckBox, 8, 44, 150, 17);
  LocalEchoCheckBox.SetCaption("Enable Tx Local Echo :");
  Place(ToolPanel3, EchoLabel, 170, 45, 134, 16);
  EchoLabel.SetCaption("Echo Status");

  Place(ToolPanel3, TimeLabel, 8, 68, 140, 16);
  TimeLabel.SetCaption("Wait time to login /ms/:");
  Place(ToolPanel3, TimeSpinEdit, 150, 64, 80, 21);
  TimeSpinEdit.SetValue(2000);

  // The rows below are laid out from their captions' widths, right to left in the panel.
  Place(ToolPanel3, RequirementCheckBox, 8, 90, 174, 17);
  RequirementCheckBox.SetCaption("Requirement START Rx data :");
  RequirementCheckBox.SetChecked(true);
  Place(ToolPanel3, RequirementLabel, 184, 91, 80, 16);
  RequirementLabel.SetCaption("START Rx data :");
  Place(ToolPanel3, RequirementEdit, 266, 88, 38, 21);
  RequirementEdit.SetText("-");

  Place(ToolPanel3, LoginCheckBox, 8, 114, 150, 17);
  LoginCheckBox.SetCaption("Login procedure on start:");
  LoginCheckBox.SetChecked(true);
  Place(ToolPanel3, LoginLabel, 158, 115, 36, 16);
  LoginLabel.SetCaption("Login :");
  Place(ToolPanel3, LoginEdit, 194, 112, 110, 21);
  LoginEdit.SetText("SMDR");

  Place(ToolPanel3, PassCheckBox, 8, 138, 150, 17);
  PassCheckBox.SetCaption("Pass procedure on start:");
  PassCheckBox.SetChecked(true);
  Place(ToolPanel3, PassLabel, 158, 139, 36, 16);
  PassLabel.SetCaption("Pass :");
  Place(ToolPanel3, PassEdit, 194, 136, 110, 21);
  PassEdit.SetPasswordChar('#');
  PassEdit.SetText(kDefaultPbxPassword);
  Place(ToolPanel3, PassBitBtn, 292, 136, 18, 21);
  PassBitBtn.SetGlyph("eye");
  GiveHint(PassBitBtn, "show/hide password");
  PassBitBtn.SetVisible(false);

  // Unlit lamps first, so the lit ones lie over them.
  Place(ToolPanel3, ComLed7, 8, 161, 14, 14);
  ComLed7.SetPicture("led-off");
  Place(ToolPanel3, ComLed8, 52, 161, 14, 14);
  ComLed8.SetPicture("led-off");
  Place(ToolPanel3, ComLed5, 8, 161, 14, 14);
  ComLed5.SetPicture("led-on");
  ComLed5.SetVisible(false);
  Place(ToolPanel3, ComLed6, 52, 161, 14, 14);
  ComLed6.SetPicture("led-on");
  ComLed6.SetVisible(false);
  Place(ToolPanel3, EthLedLabel1, 24, 161, 20, 14);
  EthLedLabel1.SetCaption("TX");
  Place(ToolPanel3, EthLedLabel2, 68, 161, 20, 14);
  EthLedLabel2.SetCaption("RX");

  Place(ToolPanel3, EchoOnButton, 170, 158, 64, 19);
  EchoOnButton.SetCaption("Echo On");
  EchoOnButton.SetVisible(false);
  Place(ToolPanel3, EchoOffButton, 240, 158, 64, 19);
  EchoOffButton.SetCaption("Echo Off");
  EchoOffButton.SetVisible(false);
}

void TesselForm::BuildControlPanel() {
  Place(*this, ToolPanel4, 780, 392, 229, 179);
  ToolPanel4.SetCaption("Control panel");

  Place(ToolPanel4, TypicalConfigBitBtn, 8, 18, 213, 25);
  TypicalConfigBitBtn.SetCaption("Set typical Panasonic PBX config.");
  TypicalConfigBitBtn.SetGlyph("config");

  Place(ToolPanel4, AddTxCheckBox, 8, 48, 213, 17);
  AddTxCheckBox.SetCaption("Add (plain !) Tx data to Rx window :");
  AddTxCheckBox.SetEnabled(false);

  Place(ToolPanel4, SendEdit, 8, 70, 213, 21);
  SendEdit.SetPasswordChar('#');
  GiveHint(SendEdit, "Tx window");
  Place(ToolPanel4, SendButton, 8, 95, 100, 23);
  SendButton.SetCaption("Send+Cr+LF");
  SendButton.SetEnabled(false);
  Place(ToolPanel4, AboutBitBtn, 190, 95, 31, 23);
  AboutBitBtn.SetGlyph("about");
  GiveHint(AboutBitBtn, "About this program");
  AboutBitBtn.OnClick = [this] { AboutBitBtnClick(); };
  // Reached by start-up and exit only.
  Place(ToolPanel4, SaveConfigBitBtn, 112, 95, 36, 23);
  SaveConfigBitBtn.SetCaption("Save config.");
  SaveConfigBitBtn.SetVisible(false);
  Place(ToolPanel4, LoadConfigBitBtn, 150, 95, 36, 23);
  LoadConfigBitBtn.SetCaption("Load config.");
  LoadConfigBitBtn.SetVisible(false);

  Place(ToolPanel4, StatusCaptionLabel, 8, 126, 40, 16);
  StatusCaptionLabel.SetCaption("Status :");
  Place(ToolPanel4, StatusLabel, 50, 126, 171, 16);
  StatusLabel.SetFont(kBoldFont);
  // No room for a second line above the buttons: a long status ("Login failed: <what the
  // PBX said>") ends in "..." here and shows whole in the hint and the title strip.
  StatusLabel.SetElided(true);
  StatusLabel.SetShowHint(true);

  Place(ToolPanel4, ConnectButton, 8, 148, 100, 25);
  ConnectButton.SetCaption("Connect");
  ConnectButton.SetFont(kBoldFont);
  Place(ToolPanel4, DisconnectButton, 8, 148, 100, 25);
  DisconnectButton.SetCaption("&Disconnect");
  DisconnectButton.SetFont(kBoldFont);
  DisconnectButton.SetEnabled(false);
  DisconnectButton.SetVisible(false);
  Place(ToolPanel4, CloseButton, 121, 148, 100, 25);
  CloseButton.SetCaption("Exit");
  CloseButton.SetFont(kBoldFont);
  CloseButton.OnClick = [this] { CloseButtonClick(); };
}

// --- Start-up, show, exit ---------------------------------------------------------------

void TesselForm::FormCreate() {
  Memo1.SetBounds(Memo1.Left(), kNormalMemoTop, Memo1.Width(), kNormalMemoHeight);
  // Top right corner of the work area (which need not start at x = 0); a window wider
  // than the work area starts at its left edge, so its title strip can be reached.
  ui::Rect wa = app_.GetPlatform().WorkArea();
  SetBounds(Width() > wa.Width() ? wa.left : wa.right - Width(), wa.top, Width(), kFormHeight);

  if (TerminalWriteHook) TerminalWriteHook("\x1b[?7h");
  TelnetTerminal1.SetShowHint(true);
  // Only its side effect counts: the socket layer is ready before anything connects.
  net::GetSocketLibraryInfo();

  ShowState(Collector::State::kNotConnected);
  DateLabel1.Start(app_.Loop(), env_.wall_clock);
  DateLabel2.Start(app_.Loop(), env_.wall_clock);

  try {
    LoadConfigBitBtn.Click();
  } catch (...) {
    // Silent by design: the load reports its own failures.
  }
  if (ShowSettingProblems && !SettingProblems.empty()) {
    std::string text = "Settings not taken, their defaults are used:";
    for (const std::string& line : SettingProblems) text += "\n\r" + line;
    app_.ShowMessage(text, {}, ui::MessageIcon::kWarning);
  }
  // Loaded whatever became of the settings: a journal left unloaded must not be
  // replaced by the window's text.
  LoadJournalAtStartUp();

  // A setting of the call database with a value this version does not know: its default
  // is used, and one notice says so.
  std::string unknown;
  if (!calls::DateOrderFromText(CallsDateOrder)) {
    unknown = "[Calls] DateOrder=" + CallsDateOrder + " is not one of " + calls::kDateOrderNames +
              "; DMY is used.";
  }
  if (!calls::EncodingFromText(CallsEncoding)) {
    unknown += std::string(unknown.empty() ? "" : " ") + "[Calls] Encoding=" + CallsEncoding +
               " is not one of " + calls::kEncodingNames + "; windows-1250 is used.";
  }
  if (!unknown.empty()) app_.GetDialogs().ShowNotice(kCallSettingsNotice, "Settings: " + unknown);
  CallFeed& feed = collector_.Feed();
  feed.SetFreeSpaceReserve(CallsFreeSpaceReserve);
  feed.SetCentral(CallsCentral);
  feed.SetJournalWhole([this] { return !collector_.Journal().Behind(); });
  feed.Start(CallsDatabase,
             calls::DateOrderFromText(CallsDateOrder).value_or(calls::DateOrder::kDMY),
             collector_.Journal().Path(), [this] { return WriteRecordCheckBox.Checked(); });

  StartWatch();
  if (RunMinimizedCheckBox.Checked()) ApStartTimer.SetEnabled(true);
  if (ConnectOnStartCheckBox.Checked()) ConnectButton.Click();
}

void TesselForm::FormShow() {
  for (ui::Panel* p : {&ToolPanel1, &ToolPanel2, &ToolPanel3}) p->SetTabStop(false);
  Memo1.ScrollToEnd();
  // Connecting already (connect on start): Exit would end the program on a stray Enter.
  if (!ConnectButton.Enabled() && !DisconnectButton.Enabled()) {
    RestFocus();
  } else {
    CloseButton.SetFocus();
  }
}

bool TesselForm::ExitProcedure() {
  if (DisconnectButton.Enabled()) {
    app_.ShowMessage("Closing application is not possible.\n\rData transmission in progress !", {},
                     ui::MessageIcon::kWarning);
    return false;
  }
  // Records the journal could not take are settled first: the user may still stay.
  if (!SaveUnwrittenAtExit()) return false;
  try {
    SaveConfigBitBtn.Click();
  } catch (...) {
    // The program ends all the same; the report comes first.
    app_.HandleException(std::current_exception());
  }
  app_.Terminate();
  return true;
}

void TesselForm::BuildDesktop() {
  TrayIcon1.SetMinimizeToTray(true);
  TrayIcon1.SetHint(
      "Dravik\r\n--------------------------\r\nplease double click on icon\r\nto restore "
      "application");
  TrayIcon1.OnDblClick = [this] { TrayIcon1DblClick(); };
  MinimizeToTrayHook = [this] { TrayIcon1.MinimizeApplication(); };
  OneInstance1.SetMessage("Only one instance of Dravik is available !");
  OneInstance1.SetShowMessage(true);
  OneInstance1.OnActivate = [this] { TrayIcon1.RestoreApplication(); };
}

void TesselForm::MinimizeFlatButtonClick() {
  if (MinimizeToTrayHook) {
    MinimizeToTrayHook();
  } else {
    app_.GetPlatform().MinimizeMainWindow();
  }
}

void TesselForm::ApStartTimerTimer() {
  ApStartTimer.SetEnabled(false);
  // Minimized without a tray, the window could only come back through a task bar, which
  // a desktop without a tray often lacks too: it stays shown, and says why.
  if (!TrayIcon1.TrayAvailable()) {
    app_.GetDialogs().ShowNotice(kNoTrayNotice, kNoTrayMessage);
    return;
  }
  MinimizeFlatButtonClick();
}

void TesselForm::Image3MouseDown(const ui::MouseEvent& e) {
  if (e.button == ui::MouseButton::kLeft) app_.GetPlatform().StartSystemMove();
}

void TesselForm::FormMoved() {
  ui::Rect r = SnapToWorkArea({Left(), Top(), Left() + Width(), Top() + Height()},
                              app_.GetPlatform().WorkArea());
  SetBounds(r.left, r.top, r.Width(), r.Height());
}

// --- Window state -----------------------------------------------------------------------

void TesselForm::SetStatus(const std::string& text) {
  InfoLabel.SetCaption(text);
  StatusLabel.SetCaption(text);
  StatusLabel.SetHint(text);
}

void TesselForm::ShowState(Collector::State state) {
  SetStatus(Collector::StateText(state));
  collector_.SetState(state);
}

void TesselForm::SetPanelsEnabled(bool enabled) {
  for (ui::Panel* p : {&ToolPanel1, &ToolPanel2, &ToolPanel3}) p->SetEnabled(enabled);
  // It rewrites the panels' settings: while they are locked for a connection, so is it.
  TypicalConfigBitBtn.SetEnabled(enabled);
}

void TesselForm::SetRxWindowEditable(bool editable) {
  Memo1.SetReadOnly(!editable);
  Memo1.SetColor(editable ? ui::colors::kWhite : kReadOnlyColor);
}

namespace {

bool FocusWithin(const ui::Container& container) {
  for (const ui::Control* c : container.Children()) {
    if (c->Focused()) return true;
    if (const auto* inner = dynamic_cast<const ui::Container*>(c); inner && FocusWithin(*inner))
      return true;
  }
  return false;
}

}  // namespace

void TesselForm::RestFocus() {
  if (AdvancedOptions()) {
    TelnetTerminal1.SetFocus();
  } else {
    Memo1.TakeFocus();
  }
}

void TesselForm::LookConnectAccepted() {
  // The focus must not fall from the controls locked now to the next one, Exit, where a
  // stray Enter would end the program at once.
  if (ConnectButton.Focused() || SendEdit.Focused() || SendButton.Focused() ||
      TypicalConfigBitBtn.Focused() || FocusWithin(ToolPanel1) || FocusWithin(ToolPanel2) ||
      FocusWithin(ToolPanel3)) {
    RestFocus();
  }
  SendEdit.SetEnabled(false);
  SendButton.SetEnabled(false);
  SetRxWindowEditable(false);
  BuforMemo.Clear();
  collector_.ClearBuffer();
  ShowState(Collector::State::kConnecting);
  ConnectButton.SetEnabled(false);
  SetPanelsEnabled(false);
}

void TesselForm::LookSerialPortOpened() {
  DisconnectButton.SetVisible(true);
  DisconnectButton.SetEnabled(true);
  if (AdvancedOptions()) {
    SendEdit.SetEnabled(true);
    SendButton.SetEnabled(true);
  }
  SendEdit.SetPasswordChar(0);
  ShowState(Collector::State::kReady);
}

void TesselForm::LookSessionRequested() {
  if (AdvancedOptions()) {
    SendEdit.SetEnabled(true);
    SendButton.SetEnabled(true);
  }
  DisconnectButton.SetVisible(true);
  SendEdit.SetPasswordChar(0);
}

void TesselForm::LookSessionConnected() {
  DisconnectButton.SetEnabled(true);
  DisconnectButton.SetVisible(true);
  ShowState(Collector::State::kConnected);
}

void TesselForm::LookDisconnectClicked() {
  SendButton.SetEnabled(false);
  SendEdit.SetEnabled(true);
  SendEdit.SetPasswordChar('#');
  SetPanelsEnabled(true);
  ShowState(Collector::State::kNotConnected);
  SetRxWindowEditable(true);
  DisconnectButton.SetVisible(false);
  ConnectButton.SetEnabled(true);
}

void TesselForm::LookSerialPortClosed() {
  DisconnectButton.SetEnabled(false);
  DisconnectButton.SetVisible(false);
  ConnectButton.SetEnabled(true);
  ShowState(Collector::State::kNotConnected);
  SetRxWindowEditable(true);
  SetPanelsEnabled(true);
}

void TesselForm::LookSessionClosed() {
  DisconnectButton.SetEnabled(false);
  DisconnectButton.SetVisible(false);
  if (SendButton.Enabled()) {
    SetRxWindowEditable(true);
    SetPanelsEnabled(true);
  }
  ConnectButton.SetEnabled(true);
  ShowState(Collector::State::kNotConnected);
  EchoLabel.SetCaption("Echo Status");
}

void TesselForm::LookConnectFailed() {
  ShowState(Collector::State::kNotConnected);
  ConnectButton.SetEnabled(true);
  DisconnectButton.SetVisible(false);
  SetPanelsEnabled(true);
  SetRxWindowEditable(true);
  SendEdit.SetPasswordChar('#');
  SendButton.SetEnabled(false);
}

}  // namespace app
