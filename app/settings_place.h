// Where the collector's settings are, found once the way the window's load finds them, for
// the headless service and the commands alike.
//
// The load looks for "Config.ini" in the current directory only to decide where to read
// "Source" from; the values themselves come from "Config.ini" beside the program or from
// the registry file, as "Source" says. A "Config.ini" in the current directory that is not
// the one beside the program is therefore never read: it is named as not used. The place
// holds settings when it has a [Configuration] Medium key (every save writes one).
#pragma once

#include <memory>
#include <string>

#include "app/environment.h"
#include "base/error.h"
#include "store/config_store.h"

namespace app {

// A setting that cannot be used: its file cannot be read, or a value is not one the
// program takes. The message names the file, or the section, key and value.
using base::SettingError;

struct SettingsPlace {
  bool registry = false;   // the registry file; else `ini_path`
  std::string ini_path;    // Config.ini beside the program
  std::string unused_ini;  // a Config.ini in the current directory that is not read, or ""
  bool holds_settings = false;

  // "the registry file" or the INI file's path, for messages.
  std::string Where() const;
  // The line that names `unused_ini` as not used ("" when there is none).
  std::string UnusedNotice() const;
};

// Throws SettingError when the Config.ini the settings would come from exists but cannot be
// read (naming it and the system's reason).
SettingsPlace LocateSettings(const Environment& env);

// The store, pointed at `place`.
std::unique_ptr<store::ConfigStore> OpenSettings(const Environment& env,
                                                 const SettingsPlace& place);

}  // namespace app
