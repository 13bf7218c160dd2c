// Settings read with their check: a value that is not one the program takes is named (its
// section, key and value, and what is wanted) and the caller's default is used instead.
//
// The store itself gives the default for any value it cannot parse, silently: a pasted
// `Site=lyon ; a comment` or `TimeStep=2000ms` would then be used as it stands or quietly
// replaced. The headless service and the commands stop on a named value; the window names
// each in one message and goes on with the defaults.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/config_store.h"

namespace app {

class CheckedSettings {
 public:
  explicit CheckedSettings(store::ConfigStore& store) : store_(store) {}

  // A whole number from `min` to `max`.
  std::int32_t Integer(const char* section, const char* key, std::int32_t fallback,
                       std::int32_t min, std::int32_t max);
  // A number, 0 for off (the store takes any other for on).
  bool Bool(const char* section, const char* key, bool fallback);
  // A TCP port, 1 to 65535, kept as its text; an empty value stays empty (Connect says so).
  std::string Port(const char* section, const char* key, const char* fallback);
  // A site's name: 1 to 32 letters, digits, '-', '_' or '.'; an empty value stays empty.
  std::string Site(const char* section, const char* key);
  // A count of bytes (up to 19 digits).
  std::uint64_t Bytes(const char* section, const char* key, std::uint64_t fallback);

  // One line for each value that was not taken, in the order read.
  const std::vector<std::string>& Problems() const { return problems_; }

 private:
  // The raw text, or nothing when the key is absent.
  bool Raw(const char* section, const char* key, std::string& text);
  void Refuse(const char* section, const char* key, const std::string& value, const char* want);

  store::ConfigStore& store_;
  std::vector<std::string> problems_;
};

// Whether `name` is a site's name as Site() takes it.
bool ValidSiteName(const std::string& name);

}  // namespace app
