// Load, save and the typical set of the collector's settings, and the store they go through.

#include "app/settings.h"

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "app/tessel_form.h"

namespace app {

namespace {

using store::ConfigTarget;

constexpr const char* kConfiguration = "Configuration";
constexpr const char* kCommunication = "Communication";

// A selector whose text was set by code: its handler runs as if the user had picked it.
void PerformClick(ui::ComboBox& box) {
  if (box.OnClick) box.OnClick();
}

// The member of E whose text is exactly `text` (no letter-case folding, unlike the
// conversions' own look-up, which falls back to a default).
template <typename E>
std::optional<E> ExactMember(const std::string& text, std::string (*to_text)(E), E last) {
  for (int i = 0; i <= static_cast<int>(last); ++i) {
    if (to_text(static_cast<E>(i)) == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// Scrambling is on for exactly one call, and off again whatever that call does.
class EncodedScope {
 public:
  explicit EncodedScope(store::ConfigStore& s) : store_(s) { store_.SetEncoded(true); }
  ~EncodedScope() { store_.SetEncoded(false); }
  EncodedScope(const EncodedScope&) = delete;
  EncodedScope& operator=(const EncodedScope&) = delete;

 private:
  store::ConfigStore& store_;
};

}  // namespace

store::Locations StoreLocations(const Environment& env) {
  store::Locations l;
  // Only the program file's directory counts: the INI file has a name of its own.
  if (!env.program_dir.empty()) l.program_file = Environment::Join(env.program_dir, "dravik");
  l.registry_dir = env.registry_dir;
  l.working_dir = env.work_dir;
  return l;
}

void TesselForm::BuildSettings() {
  ConfigStore.SetIniFile(kConfigIniName);
  ConfigStore.SetIniPrefix(store::ConfigPathPrefix::ppProgram);
  ConfigStore.SetRegPath(kConfigRegistryPath);
  ConfigStore.SetRegRoot(store::ConfigRegRoot::rpLocalMachine);
  ConfigStore.SetTarget(ConfigTarget::itIniFile);
  ConfigStore.SetEncKey(kConfigEncKey);

  LoadConfigBitBtn.OnClick = [this] { LoadConfigBitBtnClick(); };
  SaveConfigBitBtn.OnClick = [this] { SaveConfigBitBtnClick(); };
  BankComboBox.OnClick = [this] { BankComboBoxClick(); };
  TypicalConfigBitBtn.OnClick = [this] { TypicalConfigBitBtnClick(); };
  ComComboBox1.OnClick = [this] { ComComboBox1Click(); };
  ComComboBox2.OnClick = [this] { ComComboBox2Click(); };
  ComComboBox3.OnClick = [this] { ComComboBox3Click(); };
  ComComboBox4.OnClick = [this] { ComComboBox4Click(); };
  ComComboBox5.OnClick = [this] { ComComboBox5Click(); };
  ComComboBox6.OnClick = [this] { ComComboBox6Click(); };
}

void TesselForm::BankComboBoxClick() {
  ConfigStore.SetTarget(BankComboBox.Text() == "INI file" ? ConfigTarget::itIniFile
                                                          : ConfigTarget::itRegistry);
}

void TesselForm::LoadConfigBitBtnClick() {
  store::ConfigStore& s = ConfigStore;
  // The test looks in the current directory, while the store's file lies beside the
  // program: where the two differ, "Source" comes from the registry first.
  std::error_code ec;
  if (std::filesystem::is_regular_file(Environment::Join(env_.work_dir, kConfigIniName), ec)) {
    s.SetTarget(ConfigTarget::itIniFile);
    BankComboBox.SetItemIndex(s.ReadInteger(kConfiguration, "Source", 0));
    BankComboBoxClick();
  } else {
    s.SetTarget(ConfigTarget::itRegistry);
  }

  try {
    // All further values come from the place this selects.
    BankComboBox.SetItemIndex(s.ReadInteger(kConfiguration, "Source", 0));
    BankComboBoxClick();

    MediumComboBox.SetItemIndex(s.ReadInteger(kConfiguration, "Medium", 0));
    RunMinimizedCheckBox.SetChecked(s.ReadBool(kConfiguration, "RunMinimized", false));
    ConnectOnStartCheckBox.SetChecked(s.ReadBool(kConfiguration, "ConnectOnStart", false));
    ReconnectCheckBox.SetChecked(s.ReadBool(kConfiguration, "Reconnect", false));
    WriteRecordCheckBox.SetChecked(s.ReadBool(kConfiguration, "WriteRecord", false));

    struct Selector {
      serial::PortComboBox& box;
      const char* key;
      const char* default_text;
    };
    const Selector selectors[] = {
        {ComComboBox1, "ComPort", ""},   {ComComboBox2, "BaudRate", "9600"},
        {ComComboBox3, "DataBits", "8"}, {ComComboBox4, "Parity", "None"},
        {ComComboBox5, "StopBits", "1"}, {ComComboBox6, "FlowControl", "None"},
    };
    for (const Selector& sel : selectors) {
      const std::string text = s.ReadString(kCommunication, sel.key, sel.default_text);
      if (&sel.box == &ComComboBox1) {
        // A port whose device is absent now (an adapter plugged in later) is still the
        // port to use: listed and selected, so Connect tries it and Exit saves it.
        ComComboBox1.SelectPortName(text);
      } else {
        // A text the list lacks leaves the selection, and so the port, as it was.
        sel.box.SetText(text);
      }
      PerformClick(sel.box);
    }

    HostNameEdit.SetText(s.ReadString(kCommunication, "HostIP", "192.168.0.1"));
    PortEdit.SetText(s.ReadString(kCommunication, "HostPort", "2000"));
    LocalEchoCheckBox.SetChecked(s.ReadBool(kCommunication, "Echo", false));
    TimeSpinEdit.SetValue(s.ReadInteger(kCommunication, "TimeStep", 2000));
    RequirementCheckBox.SetChecked(s.ReadBool(kCommunication, "Requirement", false));
    RequirementEdit.SetText(s.ReadString(kCommunication, "RequirementData", ""));
    LoginCheckBox.SetChecked(s.ReadBool(kCommunication, "HostLogin", false));
    LoginEdit.SetText(s.ReadString(kCommunication, "HostLoginData", ""));
    PassCheckBox.SetChecked(s.ReadBool(kCommunication, "HostPass", false));
    {
      EncodedScope encoded(s);
      PassEdit.SetText(s.ReadString(kCommunication, "HostPassData", ""));
    }

    AdvancedCode1 = s.ReadString(kConfiguration, "AdvancedCode1", kDefaultAdvancedCode1);
    AdvancedCode2 = s.ReadString(kConfiguration, "AdvancedCode2", kDefaultAdvancedCode2);
    CallsDatabase = s.ReadBool("Calls", "Database", true);
    CallsDateOrder = s.ReadString("Calls", "DateOrder", "DMY");
    CallsEncoding = s.ReadString("Calls", "Encoding", "windows-1250");
    {
      // Bytes; anything but a plain number keeps the default.
      const std::string reserve = s.ReadString("Calls", "FreeSpaceReserve", "");
      CallsFreeSpaceReserve = kDefaultFreeSpaceReserve;
      if (!reserve.empty() && reserve.size() <= 19 &&
          reserve.find_first_not_of("0123456789") == std::string::npos) {
        CallsFreeSpaceReserve = std::stoull(reserve);
      }
    }
    CallsCentral.central = s.ReadString("Calls", "Central", "");
    CallsCentral.site = s.ReadString("Calls", "Site", "");
    CallsCentral.lag_notice_s = s.ReadInteger("Calls", "CentralLagNotice", 300);
  } catch (const std::exception&) {
    app_.ShowMessage(kLoadFailedMessage, {}, ui::MessageIcon::kError);
  }
}

void TesselForm::SaveConfigBitBtnClick() {
  store::ConfigStore& s = ConfigStore;
  BankComboBoxClick();
  try {
    s.WriteInteger(kConfiguration, "Source", BankComboBox.ItemIndex());
    s.WriteInteger(kConfiguration, "Medium", MediumComboBox.ItemIndex());
    s.WriteBool(kConfiguration, "RunMinimized", RunMinimizedCheckBox.Checked());
    s.WriteBool(kConfiguration, "ConnectOnStart", ConnectOnStartCheckBox.Checked());
    s.WriteBool(kConfiguration, "Reconnect", ReconnectCheckBox.Checked());
    s.WriteBool(kConfiguration, "WriteRecord", WriteRecordCheckBox.Checked());
    s.WriteString(kCommunication, "ComPort", ComComboBox1.Text());
    s.WriteString(kCommunication, "BaudRate", ComComboBox2.Text());
    s.WriteString(kCommunication, "DataBits", ComComboBox3.Text());
    s.WriteString(kCommunication, "Parity", ComComboBox4.Text());
    s.WriteString(kCommunication, "StopBits", ComComboBox5.Text());
    s.WriteString(kCommunication, "FlowControl", ComComboBox6.Text());
    s.WriteString(kCommunication, "HostIP", HostNameEdit.Text());
    s.WriteString(kCommunication, "HostPort", PortEdit.Text());
    s.WriteBool(kCommunication, "Echo", LocalEchoCheckBox.Checked());
    s.WriteInteger(kCommunication, "TimeStep", TimeSpinEdit.Value());
    s.WriteBool(kCommunication, "Requirement", RequirementCheckBox.Checked());
    s.WriteString(kCommunication, "RequirementData", RequirementEdit.Text());
    s.WriteBool(kCommunication, "HostLogin", LoginCheckBox.Checked());
    s.WriteString(kCommunication, "HostLoginData", LoginEdit.Text());
    s.WriteBool(kCommunication, "HostPass", PassCheckBox.Checked());
    EncodedScope encoded(s);
    s.WriteString(kCommunication, "HostPassData", PassEdit.Text());
  } catch (const std::exception&) {
    // What was written before the failure stays written.
    app_.ShowMessage(kSaveFailedMessage, {}, ui::MessageIcon::kError);
  }
}

void TesselForm::TypicalConfigBitBtnClick() {
  const std::pair<serial::PortComboBox*, const char*> selectors[] = {
      {&ComComboBox2, "19200"}, {&ComComboBox3, "8"},        {&ComComboBox4, "None"},
      {&ComComboBox5, "1"},     {&ComComboBox6, "Hardware"},
  };
  for (const auto& [box, text] : selectors) {
    box->SetText(text);
    PerformClick(*box);
  }
  HostNameEdit.SetText("192.168.0.101");
  PortEdit.SetText("2300");
  TimeSpinEdit.SetValue(2000);
  LocalEchoCheckBox.SetChecked(false);
  RequirementCheckBox.SetChecked(true);
  RequirementEdit.SetText("-");
  LoginCheckBox.SetChecked(true);
  LoginEdit.SetText("SMDR");
  PassCheckBox.SetChecked(true);
  PassEdit.SetText(kDefaultPbxPassword);
  app_.ShowMessage(kTypicalSetMessage);
}

// The port list is the system's devices as listed into the selector.
void TesselForm::ComComboBox1Click() {
  const std::string& text = ComComboBox1.Text();
  if (!text.empty() && ComComboBox1.IndexOf(text) >= 0) ComPort.SetPort(text);
}

void TesselForm::ComComboBox2Click() {
  if (auto v =
          ExactMember(ComComboBox2.Text(), serial::BaudRateToStr, serial::BaudRate::br256000)) {
    ComPort.SetBaudRate(*v);
  }
}

void TesselForm::ComComboBox3Click() {
  if (auto v = ExactMember(ComComboBox3.Text(), serial::DataBitsToStr, serial::DataBits::dbEight)) {
    ComPort.SetDataBits(*v);
  }
}

void TesselForm::ComComboBox4Click() {
  if (auto v = ExactMember(ComComboBox4.Text(), serial::ParityToStr, serial::ParityBits::prSpace)) {
    ComPort.Parity().SetBits(*v);
  }
}

void TesselForm::ComComboBox5Click() {
  if (auto v = ExactMember(ComComboBox5.Text(), serial::StopBitsToStr,
                           serial::StopBits::sbTwoStopBits)) {
    ComPort.SetStopBits(*v);
  }
}

void TesselForm::ComComboBox6Click() {
  if (auto v = ExactMember(ComComboBox6.Text(), serial::FlowControlToStr,
                           serial::FlowControl::fcCustom)) {
    ComPort.FlowControl().SetFlowControl(*v);
  }
}

}  // namespace app
