// Load, save and the typical set of the collector's settings, and the store they go through.

#include "app/settings.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "app/setting_values.h"
#include "app/tessel_form.h"

namespace app {

namespace {

using store::ConfigTarget;

constexpr const char* kConfiguration = "Configuration";
constexpr const char* kCommunication = "Communication";
constexpr std::pair<std::int32_t, std::int32_t> kAnyInt = {
    std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()};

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

  SettingProblems.clear();
  try {
    CheckedSettings c(s);
    // All further values come from the place this selects.
    // Any other number leaves no selection, which selects the registry.
    BankComboBox.SetItemIndex(
        c.Integer(kConfiguration, "Source", 0, kAnyInt.first, kAnyInt.second));
    BankComboBoxClick();

    MediumComboBox.SetItemIndex(c.Integer(kConfiguration, "Medium", 0, 0, 1));
    RunMinimizedCheckBox.SetChecked(c.Bool(kConfiguration, "RunMinimized", false));
    ConnectOnStartCheckBox.SetChecked(c.Bool(kConfiguration, "ConnectOnStart", false));
    ReconnectCheckBox.SetChecked(c.Bool(kConfiguration, "Reconnect", false));
    WriteRecordCheckBox.SetChecked(c.Bool(kConfiguration, "WriteRecord", false));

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
    PortEdit.SetText(c.Port(kCommunication, "HostPort", "2000"));
    LocalEchoCheckBox.SetChecked(c.Bool(kCommunication, "Echo", false));
    TimeSpinEdit.SetValue(c.Integer(kCommunication, "TimeStep", 2000, 1, 3600000));
    RequirementCheckBox.SetChecked(c.Bool(kCommunication, "Requirement", false));
    RequirementEdit.SetText(s.ReadString(kCommunication, "RequirementData", ""));
    LoginCheckBox.SetChecked(c.Bool(kCommunication, "HostLogin", false));
    LoginEdit.SetText(s.ReadString(kCommunication, "HostLoginData", ""));
    PassCheckBox.SetChecked(c.Bool(kCommunication, "HostPass", false));
    {
      EncodedScope encoded(s);
      PassEdit.SetText(s.ReadString(kCommunication, "HostPassData", ""));
    }

    AdvancedCode1 = s.ReadString(kConfiguration, "AdvancedCode1", kDefaultAdvancedCode1);
    AdvancedCode2 = s.ReadString(kConfiguration, "AdvancedCode2", kDefaultAdvancedCode2);
    CallsDatabase = c.Bool("Calls", "Database", true);
    CallsDateOrder = s.ReadString("Calls", "DateOrder", "DMY");
    CallsEncoding = s.ReadString("Calls", "Encoding", "windows-1250");
    CallsFreeSpaceReserve = c.Bytes("Calls", "FreeSpaceReserve", kDefaultFreeSpaceReserve);
    CallsCentral.central = s.ReadString("Calls", "Central", "");
    CallsCentral.site = c.Site("Calls", "Site");
    CallsCentral.lag_notice_s =
        c.Integer("Calls", "CentralLagNotice", 300, 1, std::numeric_limits<std::int32_t>::max());
    CallsQuietAlarmMin = c.Integer("Calls", "QuietAlarm", 0, 0, 525600);
    SettingProblems = c.Problems();
    loaded_values_ = StoredValues();
  } catch (const std::exception&) {
    app_.ShowMessage(kLoadFailedMessage, {}, ui::MessageIcon::kError);
  }
}

std::vector<TesselForm::StoredValue> TesselForm::StoredValues() const {
  const auto flag = [](const ui::CheckBox& box) { return std::string(box.Checked() ? "1" : "0"); };
  return {
      {kConfiguration, "Source", std::to_string(BankComboBox.ItemIndex())},
      {kConfiguration, "Medium", std::to_string(MediumComboBox.ItemIndex())},
      {kConfiguration, "RunMinimized", flag(RunMinimizedCheckBox)},
      {kConfiguration, "ConnectOnStart", flag(ConnectOnStartCheckBox)},
      {kConfiguration, "Reconnect", flag(ReconnectCheckBox)},
      {kConfiguration, "WriteRecord", flag(WriteRecordCheckBox)},
      {kCommunication, "ComPort", ComComboBox1.Text()},
      {kCommunication, "BaudRate", ComComboBox2.Text()},
      {kCommunication, "DataBits", ComComboBox3.Text()},
      {kCommunication, "Parity", ComComboBox4.Text()},
      {kCommunication, "StopBits", ComComboBox5.Text()},
      {kCommunication, "FlowControl", ComComboBox6.Text()},
      {kCommunication, "HostIP", HostNameEdit.Text()},
      {kCommunication, "HostPort", PortEdit.Text()},
      {kCommunication, "Echo", flag(LocalEchoCheckBox)},
      {kCommunication, "TimeStep", std::to_string(TimeSpinEdit.Value())},
      {kCommunication, "Requirement", flag(RequirementCheckBox)},
      {kCommunication, "RequirementData", RequirementEdit.Text()},
      {kCommunication, "HostLogin", flag(LoginCheckBox)},
      {kCommunication, "HostLoginData", LoginEdit.Text()},
      {kCommunication, "HostPass", flag(PassCheckBox)},
      // The last one, scrambled.
      {kCommunication, "HostPassData", PassEdit.Text()},
  };
}

void TesselForm::SaveConfigBitBtnClick() {
  store::ConfigStore& s = ConfigStore;
  BankComboBoxClick();
  const std::vector<StoredValue> values = StoredValues();
  // Values the load did not take were replaced by their defaults in the window: unless the
  // user changed a setting since, the file keeps what the user wrote, to be mended there.
  if (!SettingProblems.empty() && values.size() == loaded_values_.size() &&
      std::equal(values.begin(), values.end(), loaded_values_.begin(),
                 [](const StoredValue& a, const StoredValue& b) { return a.text == b.text; })) {
    return;
  }
  try {
    for (std::size_t i = 0; i + 1 < values.size(); ++i) {
      s.WriteString(values[i].section, values[i].key, values[i].text);
    }
    EncodedScope encoded(s);
    s.WriteString(values.back().section, values.back().key, values.back().text);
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
