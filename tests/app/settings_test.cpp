#include <pty.h>
#include <unistd.h>

#include <filesystem>
#include <utility>
#include <vector>

#include "app/settings.h"
#include "app_fixture.h"
#include "tests/common/fifo_guard.h"

namespace app::testing {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;  // "Section/Key", value

const char* const kSaveFailed =
    "The procedure for saving the configuration failed.\n\rProbable cause: lack of access to "
    "the program directory or the system registry.";
const char* const kLoadFailed =
    "The procedure for reading configuration failed.\n\rProbable cause: lack of access to the "
    "program directory or the system registry.";
const char* const kKeyPrefix = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvane\\Dravik\\";

// The entries of an INI text in file order.
Entries IniEntries(const std::string& text) {
  Entries out;
  std::istringstream in(text);
  std::string line, section;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (line.front() == '[') {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    auto eq = line.find('=');
    out.emplace_back(section + "/" + line.substr(0, eq), line.substr(eq + 1));
  }
  return out;
}

// The string values of the program's key in a registry file, in file order.
Entries RegistryEntries(const std::string& text) {
  Entries out;
  std::istringstream in(text);
  std::string line, section;
  while (std::getline(in, line)) {
    if (line.rfind(kKeyPrefix, 0) == 0) {
      section = line.substr(std::string(kKeyPrefix).size());
      section.pop_back();  // ']'
    } else if (!line.empty() && line.front() == '"') {
      auto eq = line.find("\"=\"");
      out.emplace_back(section + "/" + line.substr(1, eq - 1),
                       line.substr(eq + 3, line.size() - eq - 4));
    }
  }
  return out;
}

std::string Lookup(const Entries& entries, const std::string& key) {
  for (const auto& [k, v] : entries) {
    if (k == key) return v;
  }
  return "<missing>";
}

// The 22 stored values after a first start without any stored settings.
const Entries kLoadDefaults = {
    {"Configuration/Source", "0"},
    {"Configuration/Medium", "0"},
    {"Configuration/RunMinimized", "0"},
    {"Configuration/ConnectOnStart", "0"},
    {"Configuration/Reconnect", "0"},
    {"Configuration/WriteRecord", "0"},
    {"Communication/ComPort", ""},
    {"Communication/BaudRate", "9600"},
    {"Communication/DataBits", "8"},
    {"Communication/Parity", "None"},
    {"Communication/StopBits", "1"},
    {"Communication/FlowControl", "None"},
    {"Communication/HostIP", "192.168.0.1"},
    {"Communication/HostPort", "2000"},
    {"Communication/Echo", "0"},
    {"Communication/TimeStep", "2000"},
    {"Communication/Requirement", "0"},
    {"Communication/RequirementData", ""},
    {"Communication/HostLogin", "0"},
    {"Communication/HostLoginData", ""},
    {"Communication/HostPass", "0"},
    {"Communication/HostPassData", ""},
};

using serial::BaudRate;
using serial::DataBits;
using serial::FlowControl;
using serial::ParityBits;
using serial::StopBits;

std::vector<int> Settings(BaudRate b, DataBits d, ParityBits p, StopBits s, FlowControl fc) {
  return {static_cast<int>(b), static_cast<int>(d), static_cast<int>(p), static_cast<int>(s),
          static_cast<int>(fc)};
}

class SettingsTest : public AppTest {
 protected:
  TesselForm& Start() {
    Environment env = Env(work_dir.path());
    env.registry_dir = registry_dir.path();
    form = std::make_unique<TesselForm>(application, env);
    return *form;
  }
  TesselForm& StartAndLoad() {
    TesselForm& f = Start();
    f.FormCreate();
    return f;
  }

  std::string IniPath() const { return program_dir / "Config.ini"; }
  std::string RegFile() const { return registry_dir / "local_machine.reg"; }
  void WriteRegistry(const std::string& blocks) { WriteFile(RegFile(), "REGEDIT4\n\n" + blocks); }

  // The line settings of the form's serial port.
  static std::vector<int> PortSettings(TesselForm& f) {
    return {static_cast<int>(f.ComPort.BaudRate()), static_cast<int>(f.ComPort.DataBits()),
            static_cast<int>(f.ComPort.Parity().Bits()), static_cast<int>(f.ComPort.StopBits()),
            static_cast<int>(f.ComPort.FlowControl().FlowControl())};
  }
  // A user's pick of `text` in a selector.
  static void Pick(serial::PortComboBox& box, const std::string& text) {
    box.UserSelect(box.IndexOf(text));
  }

  TempDir registry_dir;
};

TEST_F(SettingsTest, FirstStartShowsTheLoadDefaultsAndExitWritesAll22Values) {
  TesselForm& f = StartAndLoad();
  EXPECT_TRUE(dialogs.messages.empty());
  EXPECT_EQ(f.BankComboBox.Text(), "INI file");
  EXPECT_EQ(f.MediumComboBox.Text(), "COM port");
  for (ui::CheckBox* c : {&f.RunMinimizedCheckBox, &f.ConnectOnStartCheckBox, &f.ReconnectCheckBox,
                          &f.WriteRecordCheckBox, &f.LocalEchoCheckBox, &f.RequirementCheckBox,
                          &f.LoginCheckBox, &f.PassCheckBox}) {
    EXPECT_FALSE(c->Checked()) << c->Name();
  }
  // The selectors' clicks set the port: flow control "None" replaces the design's
  // hardware handshake. The stored port name is empty, which names no port: the port keeps
  // its design name.
  EXPECT_EQ(f.ComComboBox6.Text(), "None");
  EXPECT_EQ(PortSettings(f), Settings(BaudRate::br9600, DataBits::dbEight, ParityBits::prNone,
                                      StopBits::sbOneStopBit, FlowControl::fcNone));
  EXPECT_EQ(f.ComPort.Port(), "COM1");
  EXPECT_EQ(f.HostNameEdit.Text(), "192.168.0.1");
  EXPECT_EQ(f.PortEdit.Text(), "2000");
  EXPECT_EQ(f.TimeSpinEdit.Value(), 2000);
  EXPECT_EQ(f.RequirementEdit.Text(), "");
  EXPECT_EQ(f.LoginEdit.Text(), "");
  EXPECT_EQ(f.PassEdit.Text(), "");
  EXPECT_EQ(f.AdvancedCode1, "507318");
  EXPECT_EQ(f.AdvancedCode2, "4qmvetronplidas");
  EXPECT_FALSE(f.ConfigStore.Encoded());
  // Loading creates nothing.
  EXPECT_FALSE(std::filesystem::exists(IniPath()));
  EXPECT_TRUE(std::filesystem::is_empty(registry_dir.path()));

  f.CloseButton.UserClick();
  EXPECT_TRUE(application.Terminated());
  EXPECT_TRUE(dialogs.messages.empty());
  // Exactly the 22 values, in order: the access codes are never written.
  EXPECT_EQ(IniEntries(ReadFile(IniPath())), kLoadDefaults);
  EXPECT_FALSE(std::filesystem::exists(work_dir / "Config.ini"));
  EXPECT_TRUE(std::filesystem::is_empty(registry_dir.path()));
}

TEST_F(SettingsTest, TypicalSetThenExitStoresThePanasonicValuesAndTheNextStartReadsThemBack) {
  TesselForm& f = StartAndLoad();
  f.MediumComboBox.SetText("ETH port");
  f.ReconnectCheckBox.SetChecked(true);
  f.LocalEchoCheckBox.SetChecked(true);
  Pick(f.ComComboBox4, "Odd");
  Pick(f.ComComboBox5, "2");
  std::string port_name = f.ComPort.Port();
  f.TypicalConfigBitBtn.UserClick();

  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(dialogs.messages[0].text,
            "Typical Panasonic PBX data for COM and ETH port set.\n\rTo see more options please "
            "type in the Tx window\n\rPanasonic password dedicated for PBX documentation.");
  EXPECT_EQ(dialogs.messages[0].caption, "Dravik");
  EXPECT_EQ(PortSettings(f), Settings(BaudRate::br19200, DataBits::dbEight, ParityBits::prNone,
                                      StopBits::sbOneStopBit, FlowControl::fcHardware));
  EXPECT_EQ(f.ComPort.Port(), port_name);
  // Medium, program options and location are left alone; nothing is stored yet.
  EXPECT_EQ(f.MediumComboBox.Text(), "ETH port");
  EXPECT_TRUE(f.ReconnectCheckBox.Checked());
  EXPECT_FALSE(f.LocalEchoCheckBox.Checked());
  EXPECT_EQ(f.BankComboBox.Text(), "INI file");
  EXPECT_FALSE(std::filesystem::exists(IniPath()));

  f.CloseButton.UserClick();
  Entries saved = IniEntries(ReadFile(IniPath()));
  ASSERT_EQ(saved.size(), 22u);
  const std::pair<const char*, const char*> expected[] = {
      {"Configuration/Medium", "1"},
      {"Configuration/Reconnect", "1"},
      {"Communication/BaudRate", "19200"},
      {"Communication/FlowControl", "Hardware"},
      {"Communication/HostIP", "192.168.0.101"},
      {"Communication/HostPort", "2300"},
      {"Communication/Echo", "0"},
      {"Communication/TimeStep", "2000"},
      {"Communication/Requirement", "1"},
      {"Communication/RequirementData", "-"},
      {"Communication/HostLogin", "1"},
      {"Communication/HostLoginData", "SMDR"},
      {"Communication/HostPass", "1"},
  };
  for (const auto& [key, value] : expected) EXPECT_EQ(Lookup(saved, key), value) << key;
  // Scrambled with key 7492, as long as the password: the first byte is 'K' (0x4B) XOR the
  // key's high byte (0x1D), which is 'V'.
  std::string pass = Lookup(saved, "Communication/HostPassData");
  EXPECT_EQ(pass.size(), 7u);
  EXPECT_EQ(pass[0], 'V');
  EXPECT_NE(pass, "KVTPNRD");

  // A new start reads every value back, the password unscrambled.
  TesselForm& g = StartAndLoad();
  EXPECT_EQ(g.MediumComboBox.Text(), "ETH port");
  EXPECT_TRUE(g.ReconnectCheckBox.Checked());
  EXPECT_EQ(g.ComComboBox2.Text(), "19200");
  EXPECT_EQ(g.ComComboBox6.Text(), "Hardware");
  EXPECT_EQ(PortSettings(g), Settings(BaudRate::br19200, DataBits::dbEight, ParityBits::prNone,
                                      StopBits::sbOneStopBit, FlowControl::fcHardware));
  EXPECT_EQ(g.HostNameEdit.Text(), "192.168.0.101");
  EXPECT_EQ(g.PortEdit.Text(), "2300");
  EXPECT_TRUE(g.RequirementCheckBox.Checked() && g.LoginCheckBox.Checked() &&
              g.PassCheckBox.Checked());
  EXPECT_EQ(g.RequirementEdit.Text(), "-");
  EXPECT_EQ(g.LoginEdit.Text(), "SMDR");
  EXPECT_EQ(g.PassEdit.Text(), "KVTPNRD");
  EXPECT_FALSE(g.ConfigStore.Encoded());
}

// A stored port name that the system lists reaches the selector and the port itself.
TEST_F(SettingsTest, StoredPortNameIsLoadedIntoTheSelectorAndThePort) {
  // A pseudo-terminal linked under /dev is listed as a virtual port.
  int master = -1, slave = -1;
  char pts[128];
  ASSERT_EQ(::openpty(&master, &slave, pts, nullptr, nullptr), 0);
  ::close(slave);
  const std::string name = "ttyDRAVIK" + std::to_string(::getpid()) + "stored";
  ASSERT_EQ(::symlink(pts, ("/dev/" + name).c_str()), 0);
  WriteFile(IniPath(), "[Communication]\r\nComPort=" + name + "\r\nBaudRate=19200\r\n");
  TesselForm& f = StartAndLoad();
  ::unlink(("/dev/" + name).c_str());
  ::close(master);
  EXPECT_EQ(f.ComComboBox1.Text(), name);
  EXPECT_EQ(f.ComPort.Port(), name);
  EXPECT_EQ(f.ComPort.BaudRate(), BaudRate::br19200);
}

// Config.ini as other editors save it: a UTF-8 byte-order mark before the first section,
// CR LF or lone CR line ends. Every value loads, and the save at exit updates the file in
// place instead of adding a second section.
TEST_F(SettingsTest, ConfigIniFromOtherEditorsLoadsAndIsSavedInPlace) {
  const std::string bom = "\xEF\xBB\xBF";
  for (const std::string eol : {"\r\n", "\r"}) {
    SCOPED_TRACE(eol == "\r" ? "CR" : "CR LF");
    WriteFile(IniPath(), bom + "[Configuration]" + eol + "Medium=1" + eol + "Reconnect=1" + eol +
                             "[Communication]" + eol + "HostIP=192.0.2.5" + eol);
    TesselForm& f = StartAndLoad();
    EXPECT_EQ(f.MediumComboBox.Text(), "ETH port");
    EXPECT_TRUE(f.ReconnectCheckBox.Checked());
    EXPECT_EQ(f.HostNameEdit.Text(), "192.0.2.5");
    f.CloseButton.UserClick();
    ASSERT_TRUE(application.Terminated());
    const std::string saved = ReadFile(IniPath());
    EXPECT_EQ(saved.rfind(bom + "[Configuration]" + eol + "Medium=1" + eol, 0), 0u) << saved;
    for (const char* section : {"[Configuration]", "[Communication]"}) {
      EXPECT_EQ(saved.find(section), saved.rfind(section)) << section << " twice: " << saved;
    }
    if (eol == "\r") {
      EXPECT_EQ(saved.find('\n'), std::string::npos) << saved;
    }
  }
}

// The web view's section ([Web], written by "dravik web --set-password") is not among the
// window's values; the save at Exit leaves it as it is, in the INI file and in the registry.
TEST_F(SettingsTest, ExitKeepsTheWebSection) {
  const std::string hash = "$argon2id$v=19$m=65536,t=2,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNo";
  WriteFile(IniPath(), "[Configuration]\r\nMedium=1\r\n[Web]\r\nPasswordHash=" + hash +
                           "\r\nListen=0.0.0.0:8080\r\n");
  TesselForm& f = StartAndLoad();
  f.HostNameEdit.SetText("192.0.2.9");
  f.CloseButton.UserClick();
  ASSERT_TRUE(application.Terminated());
  const std::string saved = ReadFile(IniPath());
  EXPECT_NE(saved.find("[Web]\r\nPasswordHash=" + hash + "\r\nListen=0.0.0.0:8080\r\n"),
            std::string::npos)
      << saved;
  EXPECT_NE(saved.find("HostIP=192.0.2.9"), std::string::npos) << saved;

  WriteRegistry("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvane\\Dravik\\Web]\n\"PasswordHash\"=\"" + hash +
                "\"\n\n");
  std::filesystem::remove(IniPath());
  TesselForm& g = StartAndLoad();
  g.BankComboBox.UserSelect(1);
  g.CloseButton.UserClick();
  const std::string reg = ReadFile(RegFile());
  EXPECT_NE(reg.find("\"PasswordHash\"=\"" + hash + "\""), std::string::npos) << reg;
  EXPECT_NE(reg.find("\"HostIP\""), std::string::npos) << reg;
}

// A FIFO (or device) named like a settings file reads as an unreadable one: start-up goes
// on with the load defaults instead of waiting for ever for a writer.
TEST_F(SettingsTest, AFifoNamedLikeASettingsFileNeverHoldsUpStartUp) {
  for (const std::string& path : {IniPath(), RegFile(), work_dir / "Config.ini"}) {
    test_support::MakeFifo(path);
  }
  test_support::StuckOpenGuard ini(IniPath()), reg(RegFile());
  TesselForm& f = StartAndLoad();
  ini.Stop();
  reg.Stop();
  EXPECT_FALSE(ini.Released()) << "waited on Config.ini";
  EXPECT_FALSE(reg.Released()) << "waited on the registry file";
  EXPECT_EQ(f.StatusLabel.Caption(), "Not connected");
  EXPECT_EQ(f.HostNameEdit.Text(), "192.168.0.1");
  EXPECT_EQ(f.PortEdit.Text(), "2000");
}

TEST_F(SettingsTest, RegFileChoiceWritesUnderTheProgramKeyAndTheNextStartReadsIt) {
  TesselForm& f = StartAndLoad();
  f.BankComboBox.UserSelect(1);
  EXPECT_EQ(f.ConfigStore.Target(), store::ConfigTarget::itRegistry);
  f.HostNameEdit.SetText("192.0.2.7");
  f.PassEdit.SetText("p\"w\\d");  // quote and backslash survive the registry's escaping
  f.CloseButton.UserClick();
  EXPECT_TRUE(application.Terminated());
  EXPECT_TRUE(dialogs.messages.empty());
  EXPECT_FALSE(std::filesystem::exists(IniPath()));

  Entries saved = RegistryEntries(ReadFile(RegFile()));
  EXPECT_EQ(saved.size(), 22u);
  EXPECT_EQ(Lookup(saved, "Configuration/Source"), "1");
  EXPECT_EQ(Lookup(saved, "Communication/HostIP"), "192.0.2.7");

  // Without a Config.ini in the current directory the start goes to the registry.
  TesselForm& g = StartAndLoad();
  EXPECT_EQ(g.BankComboBox.Text(), "REG file");
  EXPECT_EQ(g.ConfigStore.Target(), store::ConfigTarget::itRegistry);
  EXPECT_EQ(g.HostNameEdit.Text(), "192.0.2.7");
  EXPECT_EQ(g.PassEdit.Text(), "p\"w\\d");
  EXPECT_TRUE(dialogs.messages.empty());
}

// The start looks for Config.ini in the current directory (the work directory here), not
// beside the program where the store keeps it.
TEST_F(SettingsTest, ConfigIniInTheCurrentDirectoryDecidesWhereSourceIsReadFirst) {
  struct Case {
    bool ini_in_current_dir;
    const char* host;
    const char* bank;
  };
  for (Case c : {Case{true, "192.0.2.1", "INI file"}, Case{false, "192.0.2.2", "REG file"}}) {
    SCOPED_TRACE(c.ini_in_current_dir);
    WriteFile(IniPath(), "[Configuration]\r\nSource=0\r\n[Communication]\r\nHostIP=192.0.2.1\r\n");
    WriteRegistry(std::string(kKeyPrefix) + "Configuration]\n\"Source\"=\"1\"\n\n" + kKeyPrefix +
                  "Communication]\n\"HostIP\"=\"192.0.2.2\"\n");
    std::filesystem::remove(work_dir / "Config.ini");
    if (c.ini_in_current_dir) WriteFile(work_dir / "Config.ini", "[Configuration]\r\nSource=1\r\n");
    TesselForm& f = StartAndLoad();
    EXPECT_EQ(f.HostNameEdit.Text(), c.host);
    EXPECT_EQ(f.BankComboBox.Text(), c.bank);
  }
}

TEST_F(SettingsTest, MalformedStoredValuesLeaveControlsOrFallBackToDefaults) {
  WriteRegistry(std::string(kKeyPrefix) +
                "Configuration]\n\"Source\"=\"7\"\n\"Medium\"=\"1\"\n"
                "\"AdvancedCode1\"=\"9911\"\n\"AdvancedCode2\"=\"Open Sesame\"\n\n" +
                kKeyPrefix +
                "Communication]\n\"BaudRate\"=\"12345\"\n\"DataBits\"=\"7\"\n"
                "\"Parity\"=\"even\"\n\"TimeStep\"=\"abc\"\n");
  TesselForm& f = Start();
  Pick(f.ComComboBox2, "4800");
  Pick(f.ComComboBox5, "1.5");
  f.TimeSpinEdit.SetValue(500);
  f.FormCreate();
  // A number outside the list is no error; a text where a number belongs is named once.
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_NE(dialogs.messages[0].text.find("[Communication] TimeStep=abc"), std::string::npos)
      << dialogs.messages[0].text;
  // "Source" outside 0..1: no selection, which selects the registry.
  EXPECT_EQ(f.BankComboBox.Text(), "");
  EXPECT_EQ(f.ConfigStore.Target(), store::ConfigTarget::itRegistry);
  EXPECT_EQ(f.MediumComboBox.Text(), "ETH port");
  // An unlisted text keeps the selector and the port as they were; the selector finds a
  // listed text whatever its letter case.
  EXPECT_EQ(f.ComComboBox2.Text(), "4800");
  EXPECT_EQ(f.ComComboBox4.Text(), "Even");
  EXPECT_EQ(PortSettings(f), Settings(BaudRate::br4800, DataBits::dbSeven, ParityBits::prEven,
                                      StopBits::sbOneStopBit, FlowControl::fcNone));
  EXPECT_EQ(f.TimeSpinEdit.Value(), 2000);
  EXPECT_EQ(f.AdvancedCode1, "9911");
  EXPECT_EQ(f.AdvancedCode2, "Open Sesame");
}

TEST_F(SettingsTest, LoadFailureShowsItsMessageKeepsWhatWasReadAndStillLoadsTheJournal) {
  WriteRegistry(std::string(kKeyPrefix) +
                "Configuration]\n\"Source\"=\"1\"\n\"Medium\"=dword:1\n\n" + kKeyPrefix +
                "Communication]\n\"HostIP\"=\"192.0.2.9\"\n");
  WriteFile(JournalPath(), "j1\r\n");
  TesselForm& f = StartAndLoad();
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(dialogs.messages[0].text, kLoadFailed);
  EXPECT_EQ(f.BankComboBox.Text(), "REG file");       // read before the failure
  EXPECT_EQ(f.HostNameEdit.Text(), "192.168.0.101");  // not reached: the design value
  EXPECT_EQ(f.AdvancedCode1, "507318");
  EXPECT_EQ(f.Memo1.Lines(), std::vector<std::string>{"j1"});
}

TEST_F(SettingsTest, SaveFailureShowsItsMessageAndTheProgramStillEnds) {
  for (bool registry : {true, false}) {
    SCOPED_TRACE(registry);
    TempDir prog, reg_parent;
    // Unwritable by structure (tests run as root): a file where a directory must be, or a
    // directory where the file must be.
    std::string reg_dir = reg_parent / "not-a-dir";
    WriteFile(reg_dir, "");
    std::filesystem::create_directory(prog / "Config.ini");

    ui::PollLoop l(ui::PollLoop::ClockMode::kVirtual);
    ui::RecordingDialogs d;
    ui::Application a(l, d, platform);
    a.SetTitle("Dravik");
    Environment env = Env(work_dir.path());
    env.program_dir = prog.path();
    env.registry_dir = reg_dir;
    TesselForm f(a, env);
    f.FormCreate();
    if (registry) f.BankComboBox.UserSelect(1);
    f.CloseButton.UserClick();
    EXPECT_TRUE(a.Terminated());
    ASSERT_EQ(d.messages.size(), 1u);
    EXPECT_EQ(d.messages[0].text, kSaveFailed);
    EXPECT_EQ(d.messages[0].caption, "Dravik");
    EXPECT_FALSE(f.ConfigStore.Encoded());
  }
}

}  // namespace
}  // namespace app::testing
