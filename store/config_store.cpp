/*
 * Implements ConfigStore's reads and writes on top of the INI, registry, file and cipher helpers.
 * Each public Read/Write call resolves its section through ResolveSection, which also records
 * last_section_ for a later blank section. ReadValue or WriteValue then dispatches on Active() to
 * the INI file, the in-memory document or the registry key built from RegistryKey(). Strings pass
 * through EncodeString/DecodeString only while encoded_ is set, and integers and booleans are
 * always plain text. The in-memory document exists only while Active() is itMemIniFile: SetTarget
 * loads it and drops it, and UpdateFile saves it.
 */
#include "store/config_store.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "store/cipher.h"
#include "store/file_io.h"
#include "store/text.h"

namespace store {
namespace {

// Returns what follows the last '/', or the whole path when there is none: "a/b.exe" gives
// "b.exe", and "dir/" gives "".
std::string BaseName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A dot anywhere in the last component counts, so "a.b.c" or ".hidden" is kept as given by
// SetIniFile.
bool HasExtension(const std::string& path) { return BaseName(path).find('.') != std::string::npos; }

// "/opt/dravik/dravik" -> "/opt/dravik/dravik.INI"; "a/b.exe" -> "a/b.INI".
std::string ChangeExtension(const std::string& path, const std::string& extension) {
  std::size_t slash = path.rfind('/');
  std::size_t dot = path.rfind('.');
  // A dot counts only after the last slash, so "a.d/b" becomes "a.d/b.INI" instead of being cut
  // inside the directory name.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    return path.substr(0, dot) + extension;
  }
  return path + extension;
}

// An empty dir yields the bare name, which then stays relative to the process's working directory;
// a trailing slash on dir is not doubled.
std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

bool IsBlankText(const std::string& s) { return TrimBlanks(s).empty(); }

}  // namespace

// State of the in-memory backend: the file it was loaded from and will be saved to, and the
// document that ReadValue and WriteValue change in place.
struct ConfigStore::MemIni {
  std::string file;
  IniDocument doc;
};

// registry_ is built from locations_.registry_dir after the move, which works because locations_
// is declared before registry_ and so is initialised first.
ConfigStore::ConfigStore(Locations locations)
    : locations_(std::move(locations)), registry_(locations_.registry_dir) {}

ConfigStore::~ConfigStore() = default;

void ConfigStore::SetAlphaCounter(bool value) {
  alpha_counter_ = value;
  // Turning the counter on clips a larger limit to 26; turning it off does not restore the earlier
  // value.
  if (alpha_counter_ && max_entries_ > 26) max_entries_ = 26;
}

void ConfigStore::SetMaxEntries(std::uint8_t value) {
  max_entries_ = (alpha_counter_ && value > 26) ? 26 : value;
}

void ConfigStore::SetIniFile(const std::string& value) {
  // An empty value stays empty so that IniFileName derives the name later; "settings" becomes
  // "settings.INI".
  ini_file_ = (value.empty() || HasExtension(value)) ? value : value + ".INI";
  // The in-memory document keeps its text but is redirected, so UpdateFile writes it to the new
  // name.
  if (mem_ini_) mem_ini_->file = IniFileName();
}

ConfigTarget ConfigStore::Active() const {
  return target_ == ConfigTarget::itAuto ? ConfigTarget::itRegistry : target_;
}

void ConfigStore::SetTarget(ConfigTarget value) {
  // Setting the same target again keeps an existing in-memory document and its unsaved changes.
  if (value == target_) return;
  target_ = value;
  // Moving to any other backend discards the in-memory document without saving it. Entering
  // itMemIniFile loads the file once, and a file that does not read as kOk leaves the
  // default-constructed document.
  if (Active() != ConfigTarget::itMemIniFile) {
    mem_ini_.reset();
  } else if (!mem_ini_) {
    auto mem = std::make_unique<MemIni>();
    mem->file = IniFileName();
    std::string text;
    if (ReadWholeFile(mem->file, text) == ReadResult::kOk) mem->doc = IniDocument(text);
    mem_ini_ = std::move(mem);
  }
}

std::string ConfigStore::ProgramFile() const {
  if (!locations_.program_file.empty()) return locations_.program_file;
  char buffer[4096];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  // A failed readlink, or a result that fills the buffer and so may be cut short, falls back to a
  // fixed name.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return "dravik";
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::string ConfigStore::IniFileName() {
  // The derived name is stored on first use, so IniFile() reports it afterwards.
  if (ini_file_.empty()) ini_file_ = ChangeExtension(ProgramFile(), ".INI");
  switch (ini_prefix_) {
    case ConfigPathPrefix::ppFixed:
      // An absolute name is kept as is; a relative one joins working_dir and stays relative when
      // working_dir is empty.
      return ini_file_.front() == '/' ? ini_file_ : JoinPath(locations_.working_dir, ini_file_);
    case ConfigPathPrefix::ppWindows:
      // ppWindows and ppSystem keep only the base name and drop any directory given in IniFile.
      return JoinPath(locations_.windows_dir, BaseName(ini_file_));
    case ConfigPathPrefix::ppSystem:
      return JoinPath(locations_.system_dir, BaseName(ini_file_));
    case ConfigPathPrefix::ppProgram:
      break;
  }
  // For program "/usr/bin/app" with IniFile "x/app.INI", the result is "/usr/bin/app.INI"; a
  // program path without a directory uses ".".
  std::string dir = DirectoryOf(ProgramFile());
  return JoinPath(dir.empty() ? "." : dir, BaseName(ini_file_));
}

std::string ConfigStore::RegistryKey() const {
  // Outer backslashes are stripped so that appending a section adds exactly one separator: "\A\B\"
  // becomes "A\B".
  std::string path = reg_path_;
  while (!path.empty() && path.front() == '\\') path.erase(0, 1);
  while (!path.empty() && path.back() == '\\') path.pop_back();
  if (path.empty()) {
    std::string name = BaseName(ProgramFile());
    // For a program named "app.bin", the key becomes "Software\app".
    path = "Software\\" + name.substr(0, name.find('.'));
  }
  return path;
}

std::string ConfigStore::NetUserName() {
  // Tries the effective user's account, then USER, then LOGNAME; when none is known the result is
  // empty and the qualified section ends in a bare ".".
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_name != nullptr) {
    return pw->pw_name;
  }
  for (const char* var : {"USER", "LOGNAME"}) {
    if (const char* v = std::getenv(var); v != nullptr) return v;
  }
  return {};
}

std::string ConfigStore::Qualify(const std::string& section) {
  // On the registry the section names a subkey, and "#ROOT" maps to empty, which the callers treat
  // as the key itself. On INI backends without common_, "Setup" becomes "Setup.ops" for user
  // "ops".
  if (Active() == ConfigTarget::itRegistry) return section == "#ROOT" ? std::string() : section;
  if (common_) return section;
  return section + "." + (net_user_ ? NetUserName() : user_);
}

std::string ConfigStore::ResolveSection(const std::string& section) {
  // A blank section reuses the stored, already qualified name without qualifying it again, so a
  // change of backend or user in between does not affect it. A first blank call qualifies "Common"
  // without storing it.
  if (IsBlankText(section)) {
    return last_section_.empty() ? Qualify("Common") : last_section_;
  }
  last_section_ = Qualify(section);
  return last_section_;
}

std::optional<std::string> ConfigStore::ReadValue(const std::string& section,
                                                  const std::string& ident) {
  std::string resolved = ResolveSection(section);
  switch (Active()) {
    case ConfigTarget::itIniFile:
      return ReadIniValue(IniFileName(), resolved, ident);
    case ConfigTarget::itMemIniFile:
      // mem_ini_ is set here, because SetTarget creates it whenever the active backend becomes
      // itMemIniFile.
      return mem_ini_->doc.Read(resolved, ident);
    default: {
      std::string key = RegistryKey();
      if (!resolved.empty()) key += "\\" + resolved;
      return registry_.ReadString(reg_root_, key, ident);
    }
  }
}

void ConfigStore::WriteValue(const std::string& section, const std::string& ident,
                             const std::string& value) {
  std::string resolved = ResolveSection(section);
  switch (Active()) {
    case ConfigTarget::itIniFile:
      WriteIniValue(IniFileName(), resolved, ident, value);
      return;
    case ConfigTarget::itMemIniFile:
      // Write refuses unusable names, such as an empty section or an identifier containing '=';
      // this surfaces as IniFileError although nothing touched the disk.
      if (!mem_ini_->doc.Write(resolved, ident, value)) {
        throw IniFileError("Unable to write to " + mem_ini_->file);
      }
      return;
    default: {
      std::string key = RegistryKey();
      if (!resolved.empty()) key += "\\" + resolved;
      registry_.WriteString(reg_root_, key, ident, value);
      return;
    }
  }
}

void ConfigStore::UpdateFile() {
  if (!mem_ini_) return;
  if (ReplaceFile(mem_ini_->file, mem_ini_->doc.Text()) != 0) {
    throw IniFileError("Unable to write to " + mem_ini_->file);
  }
}

std::string ConfigStore::EncodeString(const std::string& value) {
  switch (crypt_mode_) {
    case ConfigCryptMode::icmKey:
      // The output may hold any byte value; the backends store such bytes in escaped form.
      return EncryptBytes(value, enc_key_);
    case ConfigCryptMode::icmTextKey:
      return ArmourBytes(EncryptBytes(value, enc_key_));
    case ConfigCryptMode::icmCustom:
      break;
  }
  std::string data = value;
  if (OnEncodeString) OnEncodeString(data);
  return data;
}

std::string ConfigStore::DecodeString(const std::string& value) {
  switch (crypt_mode_) {
    case ConfigCryptMode::icmKey:
      return DecryptBytes(value, enc_key_);
    case ConfigCryptMode::icmTextKey:
      // Text that is no armour (edited by hand) has no password in it: read as empty.
      return DecryptBytes(UnarmourText(value).value_or(std::string()), enc_key_);
    case ConfigCryptMode::icmCustom:
      break;
  }
  std::string data = value;
  if (OnDecodeString) OnDecodeString(data);
  return data;
}

std::string ConfigStore::ReadString(const std::string& section, const std::string& ident,
                                    const std::string& default_value) {
  if (!encoded_) return ReadValue(section, ident).value_or(default_value);
  // The default goes through the same DecodeString path as a stored value; with icmCustom it comes
  // back unchanged only if the two handlers undo each other.
  std::string scrambled_default = EncodeString(default_value);
  return DecodeString(ReadValue(section, ident).value_or(scrambled_default));
}

std::int32_t ConfigStore::ReadInteger(const std::string& section, const std::string& ident,
                                      std::int32_t default_value) {
  std::optional<std::string> text = ReadValue(section, ident);
  if (!text) return default_value;
  // The in-memory backend counts as INI here, as itIniFile does.
  bool from_ini = Active() != ConfigTarget::itRegistry;
  return ParseInteger(*text, from_ini).value_or(default_value);
}

bool ConfigStore::ReadBool(const std::string& section, const std::string& ident,
                           bool default_value) {
  // Any nonzero integer reads true, and a value that does not parse gives back the default's 1 or
  // 0.
  return ReadInteger(section, ident, default_value ? 1 : 0) != 0;
}

void ConfigStore::WriteString(const std::string& section, const std::string& ident,
                              const std::string& value) {
  // Only strings are scrambled; WriteInteger and WriteBool store plain text even when encoded_ is
  // set.
  WriteValue(section, ident, encoded_ ? EncodeString(value) : value);
}

void ConfigStore::WriteInteger(const std::string& section, const std::string& ident,
                               std::int32_t value) {
  WriteValue(section, ident, std::to_string(value));
}

void ConfigStore::WriteBool(const std::string& section, const std::string& ident, bool value) {
  WriteValue(section, ident, value ? "1" : "0");
}

}  // namespace store
