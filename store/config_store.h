// The configuration store: named values (section, identifier, value) kept in an INI file or
// in the registry, switchable between calls, with optional scrambling of strings.
//
// Every call stands alone: it resolves the section, opens the file or key, reads or writes
// one value and closes it again; nothing is cached (except by the in-memory INI backend,
// which keeps its text until UpdateFile()). Every value is stored as text: integers in
// signed decimal, booleans as "1" / "0". Reads never fail for a missing or malformed value:
// they give the caller's default. Writes raise IniFileError or RegistryError.
//
// Backend: `Target` selects it for the following calls; itAuto acts as itRegistry.
// INI file name: `IniFile` (when empty, the program file's path with the extension ".INI")
// in a directory chosen by `IniPrefix`: ppProgram the running program's directory,
// ppWindows the system's configuration directory (/etc), ppSystem the system's library
// directory (/usr/lib), ppFixed the name as given (relative to the working directory).
// Registry key: `RegRoot` \ `RegPath` \ section; section "#ROOT" means the key itself.
//
// Section resolution: a blank section means the last section resolved (or "Common"); for
// INI backends, unless `Common` is set, the section gets "." plus the logon name (NetUser)
// or `User` appended.
//
// Scrambling (`Encoded` true) applies to ReadString / WriteString only: icmKey runs the byte
// cipher with `EncKey`, icmTextKey adds the printable armour, icmCustom hands the text to
// OnEncodeString / OnDecodeString (unchanged without a handler). A scrambled read passes the
// scrambled default, so a missing value gives the caller's default back; an icmTextKey value
// that is not a valid armour (edited by hand) reads as empty. Scrambled bytes may be any
// value: both file formats store what a line cannot carry in an escaped form (ini_file.h,
// registry.h), so every value reads back exactly.
//
// The locations of the outside world (the program file, /etc, /usr/lib, the registry files,
// the working directory) come in through Locations, so tests run in their own directories.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "store/ini_file.h"
#include "store/registry.h"

namespace store {

enum class ConfigTarget { itIniFile, itRegistry, itAuto, itMemIniFile };
enum class ConfigPathPrefix { ppWindows, ppSystem, ppProgram, ppFixed };
enum class ConfigCryptMode { icmKey, icmTextKey, icmCustom };

struct Locations {
  std::string program_file;             // empty: the running program (/proc/self/exe)
  std::string windows_dir = "/etc";     // ppWindows
  std::string system_dir = "/usr/lib";  // ppSystem
  std::string registry_dir;             // empty: the system's registry files (see Registry)
  std::string working_dir;              // empty: the process's working directory (ppFixed)
};

class ConfigStore {
 public:
  static constexpr std::uint16_t kDefaultEncKey = 7492;

  explicit ConfigStore(Locations locations = {});
  virtual ~ConfigStore();
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // Properties.
  bool AlphaCounter() const { return alpha_counter_; }
  void SetAlphaCounter(bool value);
  bool Common() const { return common_; }
  void SetCommon(bool value) { common_ = value; }
  const std::string& IniFile() const { return ini_file_; }
  void SetIniFile(const std::string& value);  // a name without extension gets ".INI"
  ConfigPathPrefix IniPrefix() const { return ini_prefix_; }
  void SetIniPrefix(ConfigPathPrefix value) { ini_prefix_ = value; }
  std::uint8_t MaxEntries() const { return max_entries_; }
  void SetMaxEntries(std::uint8_t value);  // at most 26 with AlphaCounter
  bool NetUser() const { return net_user_; }
  void SetNetUser(bool value) { net_user_ = value; }
  const std::string& User() const { return user_; }
  void SetUser(const std::string& value) { user_ = value; }
  const std::string& RegPath() const { return reg_path_; }
  void SetRegPath(const std::string& value) { reg_path_ = value; }
  ConfigRegRoot RegRoot() const { return reg_root_; }
  void SetRegRoot(ConfigRegRoot value) { reg_root_ = value; }
  ConfigTarget Target() const { return target_; }
  void SetTarget(ConfigTarget value);
  std::uint16_t EncKey() const { return enc_key_; }
  void SetEncKey(std::uint16_t value) { enc_key_ = value; }
  bool Encoded() const { return encoded_; }
  void SetEncoded(bool value) { encoded_ = value; }
  ConfigCryptMode CryptMode() const { return crypt_mode_; }
  void SetCryptMode(ConfigCryptMode value) { crypt_mode_ = value; }

  // icmCustom scrambling: the handler may change the text in place.
  std::function<void(std::string& data)> OnEncodeString;
  std::function<void(std::string& data)> OnDecodeString;

  std::string ReadString(const std::string& section, const std::string& ident,
                         const std::string& default_value);
  std::int32_t ReadInteger(const std::string& section, const std::string& ident,
                           std::int32_t default_value);
  bool ReadBool(const std::string& section, const std::string& ident, bool default_value);
  void WriteString(const std::string& section, const std::string& ident, const std::string& value);
  void WriteInteger(const std::string& section, const std::string& ident, std::int32_t value);
  void WriteBool(const std::string& section, const std::string& ident, bool value);

  // The logon name of the user running the program.
  virtual std::string NetUserName();
  virtual std::string EncodeString(const std::string& value);
  virtual std::string DecodeString(const std::string& value);

  // Where the next INI call goes (fills in IniFile when it is empty), and the registry key
  // path below the root ("SOFTWARE\Orvane\Dravik"; never empty).
  std::string IniFileName();
  std::string RegistryKey() const;
  const Registry& RegistryFiles() const { return registry_; }

  // In-memory INI backend only: writes its text to its file (raises IniFileError).
  void UpdateFile();

 private:
  struct MemIni;

  ConfigTarget Active() const;
  std::string ResolveSection(const std::string& section);
  std::string Qualify(const std::string& section);
  std::optional<std::string> ReadValue(const std::string& section, const std::string& ident);
  void WriteValue(const std::string& section, const std::string& ident, const std::string& value);
  std::string ProgramFile() const;

  Locations locations_;
  Registry registry_;
  bool alpha_counter_ = false;
  bool common_ = true;
  std::string ini_file_;
  ConfigPathPrefix ini_prefix_ = ConfigPathPrefix::ppWindows;
  std::uint8_t max_entries_ = 16;
  bool net_user_ = false;
  std::string user_;
  std::string reg_path_;
  ConfigRegRoot reg_root_ = ConfigRegRoot::rpCurrentUser;
  ConfigTarget target_ = ConfigTarget::itAuto;
  std::uint16_t enc_key_ = kDefaultEncKey;
  bool encoded_ = false;
  ConfigCryptMode crypt_mode_ = ConfigCryptMode::icmKey;
  std::string last_section_;
  std::unique_ptr<MemIni> mem_ini_;
};

}  // namespace store
