// The registry of this system: keys and string values kept in REGEDIT4 text files.
//
// Each root key has a file of its own. The program's files are /etc/dravik/registry.reg
// (HKEY_LOCAL_MACHINE), ~/.config/dravik/registry.reg (HKEY_CURRENT_USER) and, for the
// roots no part of the program uses, /etc/dravik/<root>.reg (classes_root, users,
// current_config, dyn_data). A Registry made with a directory keeps every root's file in
// that directory instead, as <root>.reg with root one of local_machine, current_user,
// classes_root, users, current_config, dyn_data (tests use a temporary one).
//
// File format: the line "REGEDIT4", then one block per key: a line "[HKEY_...\Path\Key]"
// and its values, "name"="text" (the default value as @="text"). Inside quotes a backslash
// and a double quote are written \\ and \". A string holding NUL, CR or LF also writes
// those bytes as \x00, \x0D and \x0A, so a value never spans lines; every other string is
// stored in the plain REGEDIT4 form. Other value types (dword:, hex:, hex(n):, possibly
// continued over lines ending in '\') are kept as they are; hex(2) (an expandable string)
// reads as a string. Key and value names compare ignoring ASCII letter case. Lines end
// with CR LF, LF or a lone CR; a UTF-8 byte-order mark at the start is read past and kept.
//
// Every operation reads the file, and a write replaces it atomically. A read of a missing
// file, key or value finds nothing and creates nothing; a write creates the key and its
// parents (one block each) and the file with its directories.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace store {

enum class ConfigRegRoot {
  rpClassesRoot,
  rpCurrentUser,
  rpLocalMachine,
  rpUsers,
  rpCurrentConfig,
  rpDynData
};

// "HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", ...
std::string_view RootKeyName(ConfigRegRoot root);

class RegistryError : public base::Error {
 public:
  using base::Error::Error;
};

class Registry {
 public:
  // An empty directory selects the system's files.
  explicit Registry(std::string directory = {}) : directory_(std::move(directory)) {}

  std::string FileFor(ConfigRegRoot root) const;

  // `key` is a path below the root, components separated by '\' (empty: the root itself);
  // `name` is the value's name (empty: the default value).
  // Raises RegistryError "Invalid data type for '<name>'" when the value is not a string.
  std::optional<std::string> ReadString(ConfigRegRoot root, std::string_view key,
                                        std::string_view name) const;
  // Raises RegistryError "Failed to create key <key>" when a missing key cannot be made,
  // and "Failed to set data for '<name>'" when the value cannot be stored.
  void WriteString(ConfigRegRoot root, std::string_view key, std::string_view name,
                   std::string_view value);

 private:
  std::string directory_;
};

}  // namespace store
