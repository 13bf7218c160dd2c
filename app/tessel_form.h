// The main window of the collector: every control with its design-time state, the timers,
// start-up, exit, the window state looks and the receive pipeline.
//
// The window keeps no state of its own beside its controls: the medium is the text of
// MediumComboBox, the login step the tag of Timer1, advanced options the top of Memo1
// (176), and so on; handlers in other files read and write the same controls. Each row of
// the window state model is one Look* function that applies exactly that row's changes.
//
// Received bytes enter through AppendReceived() into the receive buffer BuforMemo. Each
// change of the buffer runs the line cutter (BuforMemoChange): every complete line (ended
// by CR LF or a bare LF) is cut out, cleaned of overprinted parts (text up to a CR or a
// form feed, at most two of each) and appended to the RX window Memo1; the tail stays in
// the buffer, up to 64 KiB, past which it is cut as it stands. With
// "Write data to file after any Rx " on, the RX window then goes to the journal. A failed
// write raises one keyed, non-modal notice naming the file, reception goes on, the next
// change of the buffer tries again, and a write that succeeds clears the notice.
//
// Construction builds the design-time window; FormCreate() is the start-up and is run by
// whoever creates the window, once the hooks below are in place. The work that other
// parts of the program do is reached through controls (the hidden Load/Save config
// buttons, ConnectButton) or through the hooks, whose empty state does nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/about_form.h"
#include "app/call_feed.h"
#include "app/clock_label.h"
#include "app/collector.h"
#include "app/environment.h"
#include "app/failure_report.h"
#include "app/login_watch.h"
#include "app/receive_pipeline.h"
#include "app/record_file.h"
#include "app/settings.h"
#include "app/state_file.h"
#include "desktop/one_instance.h"
#include "desktop/tray_icon.h"
#include "net/telnet_terminal.h"
#include "serial/port_combo_box.h"
#include "serial/port_led.h"
#include "serial/serial_port.h"
#include "store/config_store.h"
#include "ui/application.h"
#include "ui/controls.h"
#include "ui/timer.h"

namespace app {

// Colour of a read-only text box (0x00BBGGRR): a pale blue-grey.
inline constexpr ui::Color kReadOnlyColor = 0xF7F1EE;
// Top of the RX window while advanced options are on; its height then.
inline constexpr int kAdvancedMemoTop = 176;
inline constexpr int kAdvancedMemoHeight = 209;
// A host or port that no session can be asked for.
inline constexpr const char* kHostInvalidMessage = "PBX IP or Host name invalid!";
// The Panasonic PBX's factory password: the default of the "Pass :" box.
inline constexpr const char* kDefaultPbxPassword = "KVTPNRD";

class TesselForm : public ui::Form {
 public:
  // With a collector of its own, over the RX window's lines.
  TesselForm(ui::Application& app, Environment env);
  // Wired to `collector` (the service's, which outlives the window).
  TesselForm(ui::Application& app, Environment env, Collector& collector);
  ~TesselForm() override;

  // --- Start-up, show, exit ----------------------------------------------------------
  void FormCreate();
  void FormShow();
  // A close request from the window system: handled as Exit; false when Exit refused.
  bool FormCloseQuery() { return ExitProcedure(); }
  void CloseButtonClick() { ExitProcedure(); }
  void TerminateFlatButtonClick() { ExitProcedure(); }
  // Refuses while DisconnectButton is enabled; otherwise saves the settings and ends the
  // program. Returns whether the program ends.
  bool ExitProcedure();
  void MinimizeFlatButtonClick();
  void ApStartTimerTimer();
  void Image3MouseDown(const ui::MouseEvent& e);
  // The end of a move of the window: edge snapping against the work area.
  void FormMoved();
  void WwwLabelClick() { AboutForm1.UrlLabel1.UserClick(); }
  void AboutBitBtnClick() { app_.ShowModal(AboutForm1); }

  // --- Window state -------------------------------------------------------------------
  // Both status labels.
  void SetStatus(const std::string& text);
  // A state of the connection: its text in both status labels, and the collector's state.
  void ShowState(Collector::State state);
  bool AdvancedOptions() const { return Memo1.Top() == kAdvancedMemoTop; }
  // Where the focus rests while nothing may be pressed: the RX window, or the terminal
  // in the advanced view (Enter presses no button there).
  void RestFocus();
  void LookConnectAccepted();
  void LookSerialPortOpened();
  void LookSessionRequested();
  void LookSessionConnected();
  void LookDisconnectClicked();
  void LookSerialPortClosed();
  void LookSessionClosed();
  void LookConnectFailed();

  // --- Receive pipeline (the collector's, wired to the controls) -----------------------
  // The one entry of received bytes: the collector frames them; the receive buffer
  // window shows its unfinished tail.
  void AppendReceived(std::string_view bytes) { collector_.Receive(bytes); }
  // The line cutter, on every change of the receive buffer by code: its text is the
  // collector's buffer from now on.
  void BuforMemoChange();
  // Writes the RX window to the journal at once; a failure reaches the error report.
  void WriteButtonClick();
  // Writes the RX window to the journal (throws RecordFileError).
  void WriteRecordFile();
  // Start-up's load of the journal (Collector::LoadJournal).
  void LoadJournalAtStartUp();

  // --- Records the journal is behind on, at a stop (journal_rescue.cpp) ----------------
  using StopSave = Collector::StopSave;
  StopSave SaveUnwrittenAtStop() { return collector_.SaveUnwrittenAtStop(); }
  // The window program's Exit: while the journal cannot take them, asks whether to retry,
  // to save them elsewhere (a file dialog) or to exit without them. Returns false when
  // the question was closed without an answer: the program goes on.
  bool SaveUnwrittenAtExit();
  // How many lines Exit was told to leave unsaved.
  std::size_t LinesLeftUnsaved() const { return lines_left_unsaved_; }
  // Whether the RX window holds the journal's lines (loaded at start, kept after each
  // write). A collector nobody looks at (headless) holds only lines not yet written, so
  // its memory does not grow with the journal; set before FormCreate().
  bool KeepJournalLines = true;

  const Environment& GetEnvironment() const { return env_; }
  Collector& GetCollector() { return collector_; }
  RecordFile& GetRecordFile() { return collector_.Journal(); }
  CallFeed& GetCallFeed() { return collector_.Feed(); }

  // --- Hooks for the parts of the program built elsewhere ------------------------------
  // Writes bytes to the terminal's screen (start-up turns auto-wrap on through it).
  std::function<void(const std::string&)> TerminalWriteHook;
  // Minimizes to the tray; when empty, "-" minimizes the window to the task bar.
  std::function<void()> MinimizeToTrayHook;

  // --- Title strip --------------------------------------------------------------------
  ui::Image Image3{"Image3"};
  ui::Label ProductReflectionLabel{"ProductReflectionLabel"};
  ui::Label MakerReflectionLabel{"MakerReflectionLabel"};
  ui::Label InfoLabel{"InfoLabel"};
  ui::Label WwwLabel{"WwwLabel"};
  ClockLabel DateLabel1{"DateLabel1"};
  ui::Button MinimizeFrameButton{"MinimizeFrameButton", ui::Button::Kind::kFlat};
  ui::Button TerminateFrameButton{"TerminateFrameButton", ui::Button::Kind::kFlat};
  ui::Button MinimizeFlatButton{"MinimizeFlatButton", ui::Button::Kind::kFlat};
  ui::Button TerminateFlatButton{"TerminateFlatButton", ui::Button::Kind::kFlat};

  // --- Data area ----------------------------------------------------------------------
  // The telnet session to the PBX and its VT screen (5 rows of 125 columns).
  net::TelnetTerminal TelnetTerminal1;
  ui::Memo BuforMemo{"BuforMemo"};
  ui::Label Label4{"Label4"};
  ui::Label Label15{"Label15"};
  ui::Memo Memo1{"Memo1"};

  // --- Program configuration ----------------------------------------------------------
  ui::Panel ToolPanel1{"ToolPanel1"};
  ui::Label BankLabel{"BankLabel"};
  ui::ComboBox BankComboBox{"BankComboBox"};
  ui::Label MediumLabel{"MediumLabel"};
  ui::ComboBox MediumComboBox{"MediumComboBox"};
  ui::CheckBox RunMinimizedCheckBox{"RunMinimizedCheckBox"};
  ui::CheckBox ConnectOnStartCheckBox{"ConnectOnStartCheckBox"};
  ui::CheckBox ReconnectCheckBox{"ReconnectCheckBox"};
  ui::CheckBox WriteRecordCheckBox{"WriteRecordCheckBox"};
  ui::Button WriteButton{"WriteButton"};

  // --- COM port configuration ---------------------------------------------------------
  // The serial port to the PBX. Declared before its selectors and lamps, which must let go
  // of it first.
  serial::SerialPort ComPort;
  ui::Panel ToolPanel2{"ToolPanel2"};
  ui::Label ComLabel1{"ComLabel1"}, ComLabel2{"ComLabel2"}, ComLabel3{"ComLabel3"},
      ComLabel4{"ComLabel4"}, ComLabel5{"ComLabel5"}, ComLabel6{"ComLabel6"};
  // Bound to ComPort: port, baud rate, data bits, parity, stop bits, flow control.
  serial::PortComboBox ComComboBox1{"ComComboBox1"}, ComComboBox2{"ComComboBox2"},
      ComComboBox3{"ComComboBox3"}, ComComboBox4{"ComComboBox4"}, ComComboBox5{"ComComboBox5"},
      ComComboBox6{"ComComboBox6"};
  // CTS, DSR, TX and RX of ComPort.
  serial::PortLed ComLed1, ComLed2, ComLed3, ComLed4;
  ui::Label ComLedLabel1{"ComLedLabel1"}, ComLedLabel2{"ComLedLabel2"},
      ComLedLabel3{"ComLedLabel3"}, ComLedLabel4{"ComLedLabel4"};
  ui::Button ComSetupButton{"ComSetupButton"};

  // --- ETH port configuration ---------------------------------------------------------
  ui::Panel ToolPanel3{"ToolPanel3"};
  ui::Label HostNameLabel{"HostNameLabel"};
  ui::ComboBox HostNameEdit{"HostNameEdit", ui::ComboBox::Style::kDropDown};
  ui::Label PortLabel{"PortLabel"};
  ui::Edit PortEdit{"PortEdit"};
  ui::CheckBox LocalEchoCheckBox{"LocalEchoCheckBox"};
  ui::Label EchoLabel{"EchoLabel"};
  ui::Label TimeLabel{"TimeLabel"};
  ui::SpinEdit TimeSpinEdit{"TimeSpinEdit"};
  ui::CheckBox RequirementCheckBox{"RequirementCheckBox"};
  ui::Label RequirementLabel{"RequirementLabel"};
  ui::Edit RequirementEdit{"RequirementEdit"};
  ui::CheckBox LoginCheckBox{"LoginCheckBox"};
  ui::Label LoginLabel{"LoginLabel"};
  ui::Edit LoginEdit{"LoginEdit"};
  ui::CheckBox PassCheckBox{"PassCheckBox"};
  ui::Label PassLabel{"PassLabel"};
  ui::Edit PassEdit{"PassEdit"};
  ui::Button PassBitBtn{"PassBitBtn", ui::Button::Kind::kBitmap};
  // Network lamps: lit pictures (hidden until data moves) over unlit ones.
  ui::Image ComLed7{"ComLed7"}, ComLed8{"ComLed8"}, ComLed5{"ComLed5"}, ComLed6{"ComLed6"};
  ui::Label EthLedLabel1{"EthLedLabel1"}, EthLedLabel2{"EthLedLabel2"};
  ui::Button EchoOnButton{"EchoOnButton"};
  ui::Button EchoOffButton{"EchoOffButton"};

  // --- Control panel ------------------------------------------------------------------
  ui::Panel ToolPanel4{"ToolPanel4"};
  ui::Button TypicalConfigBitBtn{"TypicalConfigBitBtn", ui::Button::Kind::kBitmap};
  ui::CheckBox AddTxCheckBox{"AddTxCheckBox"};
  ui::Edit SendEdit{"SendEdit"};
  ui::Button SendButton{"SendButton"};
  ui::Label StatusCaptionLabel{"StatusCaptionLabel"};
  ui::Label StatusLabel{"StatusLabel"};
  ui::Button ConnectButton{"ConnectButton"};
  ui::Button DisconnectButton{"DisconnectButton"};
  ui::Button AboutBitBtn{"AboutBitBtn", ui::Button::Kind::kBitmap};
  ui::Button CloseButton{"CloseButton"};
  ui::Button SaveConfigBitBtn{"SaveConfigBitBtn", ui::Button::Kind::kBitmap};
  ui::Button LoadConfigBitBtn{"LoadConfigBitBtn", ui::Button::Kind::kBitmap};

  // In the bottom strip that the window's height cuts off: never seen.
  ClockLabel DateLabel2{"DateLabel2"};

  ui::Timer Timer1;
  ui::Timer Timer2;
  ui::Timer Timer3;
  ui::Timer ApStartTimer;

  AboutForm AboutForm1;

  // --- Desktop: tray icon and single-instance guard ------------------------------------
  // The tray of the environment, or none (headless mode, tests).
  desktop::HeadlessTrayBackend NoTrayBackend;
  desktop::TrayIcon TrayIcon1;
  desktop::OneInstance OneInstance1;
  // The constructor's part: the tray's hint and minimize mode, the guard's message.
  void BuildDesktop();
  // Hiding the icon brings the application window back.
  void TrayIcon1DblClick() { TrayIcon1.SetVisible(false); }

  // --- Connection control and the serial medium (connection.cpp) ----------------------
  // The constructor's part: the port's design defaults and the handlers below.
  void BuildConnection();
  // Validates, enters the Connecting look and starts Timer1 with the wait time.
  void ConnectButtonClick();
  // Step 0 opens the port or requests the session; steps 1 and 2 log in; then the
  // connect-failed check.
  void Timer1Timer();
  void ConnectionStep();
  void DisconnectButtonClick();
  void ComPortAfterOpen();
  // With Reconnect on, every close of the port clicks Connect again, except after the
  // user's own click on Disconnect.
  void ComPortAfterClose();
  // An I/O error while the port's events were handled; the port is closed already.
  void ComPortEventError(std::exception_ptr error);
  void ComPortRxChar(int count);
  // The hidden "Configuration" button: the port's setup dialog.
  void ComSetupButtonClick();

  // --- Settings -----------------------------------------------------------------------
  // The constructor's part: configures ConfigStore and wires the handlers below.
  void BuildSettings();
  // Load and save of the 22 stored values (the hidden Load/Save config buttons).
  void LoadConfigBitBtnClick();
  void SaveConfigBitBtnClick();
  // The 22 stored values as text (section, key, value), in the save's order.
  struct StoredValue {
    const char* section;
    const char* key;
    std::string text;
  };
  std::vector<StoredValue> StoredValues() const;
  // The store's target follows the text of "Config location :".
  void BankComboBoxClick();
  void TypicalConfigBitBtnClick();
  // A selector's text, when it is exactly one of the selector's texts, becomes the port's
  // setting; any other text changes nothing. Run on a user's pick and after the load or
  // the typical set put a text into the selector (setting it by code writes nothing).
  void ComComboBox1Click();
  void ComComboBox2Click();
  void ComComboBox3Click();
  void ComComboBox4Click();
  void ComComboBox5Click();
  void ComComboBox6Click();
  // Where the settings are kept; its locations come from the Environment.
  store::ConfigStore ConfigStore;
  // The two access codes that unlock the advanced options from the Tx line. They are
  // settings ("Configuration", "AdvancedCode1" / "AdvancedCode2") read by the load with
  // these defaults and never written by the save; the Tx line compares against them.
  std::string AdvancedCode1 = kDefaultAdvancedCode1;
  std::string AdvancedCode2 = kDefaultAdvancedCode2;
  // The call database's settings ("Calls", "Database" and "DateOrder"), read by the load
  // and never written, like the access codes.
  bool CallsDatabase = true;
  std::string CallsDateOrder = "DMY";
  std::string CallsEncoding = "windows-1250";
  // "[Calls] FreeSpaceReserve=": bytes the database leaves free on its disk.
  std::uint64_t CallsFreeSpaceReserve = kDefaultFreeSpaceReserve;
  // The central database the calls are pushed to ("Calls", "Central", "Site" and
  // "CentralLagNotice"), read the same way.
  CentralSettings CallsCentral;
  // "[Calls] QuietAlarm=": minutes without a record while connected before it is said;
  // 0 is off.
  int CallsQuietAlarmMin = 0;
  // The values the last load did not take (one line each, naming section, key and value);
  // their defaults were used. FormCreate shows them in one message unless a caller that
  // stops on them instead clears ShowSettingProblems.
  std::vector<std::string> SettingProblems;
  bool ShowSettingProblems = true;

  // --- Network medium, Tx line and echo, login sequence -------------------------------
  // (network.cpp, transmit.cpp, login.cpp.) The connect-failed flag is the tag of
  // TelnetTerminal1 (1: the last session request failed at once); the lamps count down in
  // the tags of Timer2 (receive) and Timer3 (transmit); the login step is the tag of
  // Timer1 (1: prompt check and login name next, 2: password next, 0: done).
  // The constructor's part: the session's set-up and the handlers below.
  void BuildNetwork();
  // Connect, first step, whatever the medium: the session takes host, port and width.
  void PrepareSession();
  // The network branch of the connection step: requests the session; a request that fails
  // at once stops Timer1 and raises the connect-failed flag.
  void RequestSession();
  // After every tick of Timer1: a raised flag ends the attempt with a message.
  void ConnectFailedCheck();
  // The session's part of Disconnect; its close report may run before this returns.
  void DisconnectSession();
  void TelnetTerminal1SessionConnected(net::TelnetTerminal* sender);
  void TelnetTerminal1SessionClosed(net::TelnetTerminal* sender);
  // A received block: the password's echo masked in place (the terminal shows it so), into
  // the receive buffer without its NUL bytes; the receive lamp.
  void TelnetTerminal1DataAvailable(net::TelnetTerminal* sender, char* buffer, std::int32_t& len);
  void Timer2Timer();
  // The network lamps: lit for at least one more tick of their 200 ms timer.
  void LightLamp(ui::Timer& timer, ui::Image& lamp);
  void CountDownLamp(ui::Timer& timer, ui::Image& lamp);
  // Send: the Tx line and CR LF over the medium, the echo line, an empty Tx line.
  void SendButtonClick();
  // The same with the echoed copy of the text masked (the password step).
  void SendTxLine(bool mask_echo);
  void Timer3Timer();
  // The access codes.
  void SendEditChange();
  void LocalEchoCheckBoxClick();
  void TelnetTerminal1LocalEcho(net::TelnetTerminal* sender);
  void PassBitBtnClick();
  // Login steps 1 (prompt check, login name) and 2 (password) on Timer1.
  void LoginStep();
  void PasswordStep();

 private:
  // The stored values as the last load left them (see SaveConfigBitBtnClick).
  std::vector<StoredValue> loaded_values_;
  void BuildTitleStrip();
  void BuildDataArea();
  void BuildProgramPanel();
  void BuildComPanel();
  void BuildEthPanel();
  void BuildControlPanel();
  void SetPanelsEnabled(bool enabled);
  void SetRxWindowEditable(bool editable);
  // The write after received data: failures become the notice, never a modal box.
  void WriteRecordFileAfterRx();
  // The port could not be opened: back to Not connected, then the report (a notice and a
  // new attempt when Reconnect is on).
  void ComConnectFailed(std::exception_ptr error);
  static std::string ErrorText(std::exception_ptr error);

  TesselForm(ui::Application& app, Environment env, Collector* collector);
  // The collector's buffer, shown in BuforMemo: grown by `bytes`, or whole.
  void ShowBuffer(bool grown, std::string_view bytes);
  // The collector's Stop: nothing reconnects, the connection ends.
  void StopConnection();

  ui::Application& app_;
  Environment env_;
  MemoJournalLines rx_lines_;  // Memo1's, for a collector of the window's own
  std::unique_ptr<Collector> own_collector_;
  Collector& collector_;

  // The user's own click on Disconnect ended the connection: closes do not reconnect
  // until the next Connect.
  bool user_disconnected_ = false;
  // Counts accepted Connect clicks: tells whether a close inside Disconnect reconnected.
  unsigned connect_attempts_ = 0;
  bool showing_tail_ = false;  // BuforMemo is being set to the collector's buffer
  // Hides the echo of the password the login sent.
  EchoMask echo_mask_;
  std::size_t lines_left_unsaved_ = 0;

  // --- Watching the collection (collection_watch.cpp) --------------------------------
  // Every reason the collector is not collecting is said: a failed attempt once with its
  // reason (repeats counted), a refused login, a PBX that ends a working session.
 public:
  // The collector has stopped collecting and will not try again by itself (Reconnect is
  // off): why. The headless service ends on it.
  std::function<void(const std::string& why)> OnGaveUp;
  // While attempts keep failing: what is said of them is counted, not repeated.
  bool Failing() const;
  const FailureReport& GetFailureReport() const { return failure_report_; }
  // "<journal>.state", kept while the collector runs (from FormCreate on).
  StateFile& GetStateFile() { return state_file_; }

 private:
  void BuildWatch();
  // From the end of FormCreate: the state file and the quiet alarm, every second.
  void StartWatch();
  void WatchTick();
  // A line entered the RX window.
  void WatchLine(const std::string& line);
  void StatusChanged();
  // "host:port" or the serial port, as the attempt uses it.
  std::string ConnectTarget() const;
  // An attempt failed for `reason` (the system's or the port's text).
  void WatchAttemptFailed(const std::string& reason);
  // Records can come: the port is open, or the login was taken.
  void WatchConnected();
  // The session or the port ended, not by the user: a working one is said lost.
  void WatchClosed(const std::string& reason);
  void LoginFailed(const std::string& said);
  void GiveUpUnlessReconnecting(const std::string& why);

  FailureReport failure_report_{app_.Loop(), env_.wall_clock,
                                [this](const std::string& text) { SayConnection(text); }};
  LoginWatch login_watch_{app_.Loop()};
  void SayConnection(const std::string& text);
  // The session connected (or the port opened) and no failure has been said of it since.
  bool session_up_ = false;
  bool session_closing_ = false;  // inside WatchClosed
  StateFile state_file_{app_.Loop(), env_.RecordFilePath() + ".state"};
  ui::Timer watch_timer_{app_.Loop(), 1000};
  bool connected_ = false;  // the status says records can come
  std::chrono::steady_clock::time_point last_record_or_connect_{};
  bool quiet_raised_ = false;
  std::string pbx_day_;  // the date printed on the last record
  std::uint64_t records_on_day_ = 0;
  std::uint64_t lines_received_ = 0;
};

}  // namespace app
