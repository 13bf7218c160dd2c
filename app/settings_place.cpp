#include "app/settings_place.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "app/settings.h"

namespace app {

namespace {

using store::ConfigTarget;

// A value no save ever writes tells "missing" from any stored one.
const std::string kAbsent =
    "\x01"
    "absent";

std::unique_ptr<store::ConfigStore> NewStore(const Environment& env) {
  auto s = std::make_unique<store::ConfigStore>(StoreLocations(env));
  s->SetIniFile(kConfigIniName);
  s->SetIniPrefix(store::ConfigPathPrefix::ppProgram);
  s->SetRegPath(kConfigRegistryPath);
  s->SetRegRoot(store::ConfigRegRoot::rpLocalMachine);
  return s;
}

// "Source" as the load's selector takes it: 0 is the INI file, anything else the registry.
bool SourceIsRegistry(store::ConfigStore& s) {
  try {
    return s.ReadInteger("Configuration", "Source", 0) != 0;
  } catch (const std::exception&) {
    return true;
  }
}

// Throws when `path` exists but cannot be read.
void CheckReadable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  if (errno == ENOENT) return;
  throw SettingError("the settings file " + path + " cannot be read: " + std::strerror(errno));
}

}  // namespace

std::string SettingsPlace::Where() const { return registry ? "the registry file" : ini_path; }

std::string SettingsPlace::UnusedNotice() const {
  if (unused_ini.empty()) return {};
  return unused_ini + " is not used: the settings are read from " + Where() + ".";
}

SettingsPlace LocateSettings(const Environment& env) {
  SettingsPlace place;
  place.ini_path = env.ConfigIniPath();
  const std::string here = Environment::Join(env.work_dir, kConfigIniName);
  std::error_code ec;
  const bool here_exists = std::filesystem::is_regular_file(here, ec);
  if (here_exists && !std::filesystem::equivalent(here, place.ini_path, ec)) {
    place.unused_ini = std::filesystem::absolute(here, ec).string();
  }
  auto s = NewStore(env);
  // The load's first step: "Source" from the INI file when the current directory has one,
  // else from the registry; the second reads it again from the place the first chose.
  if (here_exists) CheckReadable(place.ini_path);
  s->SetTarget(here_exists ? ConfigTarget::itIniFile : ConfigTarget::itRegistry);
  s->SetTarget(SourceIsRegistry(*s) ? ConfigTarget::itRegistry : ConfigTarget::itIniFile);
  place.registry = SourceIsRegistry(*s);
  if (!place.registry) CheckReadable(place.ini_path);
  s->SetTarget(place.registry ? ConfigTarget::itRegistry : ConfigTarget::itIniFile);
  try {
    place.holds_settings = s->ReadString("Configuration", "Medium", kAbsent) != kAbsent;
  } catch (const std::exception&) {
    place.holds_settings = false;
  }
  return place;
}

std::unique_ptr<store::ConfigStore> OpenSettings(const Environment& env,
                                                 const SettingsPlace& place) {
  auto s = NewStore(env);
  s->SetTarget(place.registry ? ConfigTarget::itRegistry : ConfigTarget::itIniFile);
  return s;
}

}  // namespace app
