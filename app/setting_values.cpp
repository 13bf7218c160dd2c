/*
 * Reads each setting through the store and checks it against the form or range the program takes.
 * A value that fails is recorded in problems_ as one line naming its section, key, value and what
 * is wanted, and the caller's fallback is returned instead. Raw tells an absent key from a present
 * one, so only values actually present can be refused.
 */
#include "app/setting_values.h"

#include "store/text.h"

namespace app {

namespace {

// A stored value no save writes tells an absent key from any value.
const std::string kAbsent =
    "\x01"
    "absent";

}  // namespace

// Only ASCII letters, digits, '-', '_' and '.' pass, 1 to 32 of them: "lyon ; a comment" fails at
// its first space.
bool ValidSiteName(const std::string& name) {
  if (name.empty() || name.size() > 32) return false;
  for (const unsigned char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool CheckedSettings::Raw(const char* section, const char* key, std::string& text) {
  // The store returns the given default for a missing key, so getting kAbsent back means the key
  // is absent.
  text = store_.ReadString(section, key, kAbsent);
  return text != kAbsent;
}

void CheckedSettings::Refuse(const char* section, const char* key, const std::string& value,
                             const char* want) {
  problems_.push_back(std::string("the setting [") + section + "] " + key + "=" + value +
                      " is not " + want);
}

std::int32_t CheckedSettings::Integer(const char* section, const char* key, std::int32_t fallback,
                                      std::int32_t min, std::int32_t max) {
  std::string text;
  if (!Raw(section, key, text)) return fallback;
  const auto value = store::ParseInteger(text, store_.Target() != store::ConfigTarget::itRegistry);
  // A value that will not parse and one outside min..max are both refused. For example, TimeStep=0
  // with range 1..3600000 yields a problem line and the fallback 2000.
  if (!value || *value < min || *value > max) {
    const std::string want =
        "a whole number from " + std::to_string(min) + " to " + std::to_string(max);
    Refuse(section, key, text, want.c_str());
    return fallback;
  }
  return *value;
}

bool CheckedSettings::Bool(const char* section, const char* key, bool fallback) {
  std::string text;
  if (!Raw(section, key, text)) return fallback;
  const auto value = store::ParseInteger(text, store_.Target() != store::ConfigTarget::itRegistry);
  if (!value) {
    Refuse(section, key, text, "0 (off) or 1 (on)");
    return fallback;
  }
  // Any non-zero number is on, so 2 and -1 read as true.
  return *value != 0;
}

std::string CheckedSettings::Port(const char* section, const char* key, const char* fallback) {
  std::string text;
  if (!Raw(section, key, text)) return fallback;
  // An empty port is kept empty rather than replaced by the fallback.
  if (text.empty()) return text;
  const auto value = store::ParseInteger(text, false);
  if (!value || *value < 1 || *value > 65535) {
    Refuse(section, key, text, "a port from 1 to 65535");
    return fallback;
  }
  return text;
}

std::string CheckedSettings::Site(const char* section, const char* key) {
  std::string text;
  if (!Raw(section, key, text) || text.empty()) return {};
  if (!ValidSiteName(text)) {
    Refuse(section, key, text, "a site name of 1 to 32 letters, digits, '-', '_' or '.'");
    return {};
  }
  return text;
}

std::uint64_t CheckedSettings::Bytes(const char* section, const char* key, std::uint64_t fallback) {
  std::string text;
  if (!Raw(section, key, text)) return fallback;
  // At most 19 digits stays below 2^64, so stoull cannot overflow; signs and spaces are refused.
  if (text.empty() || text.size() > 19 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    Refuse(section, key, text, "a number of bytes");
    return fallback;
  }
  return std::stoull(text);
}

}  // namespace app
