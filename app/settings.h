// The collector's settings: where the main window keeps them and the values they start from.
//
// Every setting is the state of a control on the main window. The load at start-up reads
// 22 named values from the configuration store into the controls, the save at exit writes
// them back in the same order; nothing else touches the store. The store keeps them in
// "Config.ini" in the program's directory or under HKEY_LOCAL_MACHINE\SOFTWARE\Orvane\Dravik,
// as "Config location :" says; only the PBX password is scrambled (key 7492, which stored
// files depend on). Two more values, the access codes of the advanced options, are read by
// the load but never written, so a saved file keeps exactly its 22 values.
#pragma once

#include <cstdint>

#include "app/environment.h"
#include "store/config_store.h"

namespace app {

inline constexpr const char* kConfigIniName = "Config.ini";
inline constexpr const char* kConfigRegistryPath = "SOFTWARE\\Orvane\\Dravik";
inline constexpr std::uint16_t kConfigEncKey = 7492;
// Access codes used when the settings name none.
inline constexpr const char* kDefaultAdvancedCode1 = "507318";
inline constexpr const char* kDefaultAdvancedCode2 = "4qmvetronplidas";

inline constexpr const char* kSaveFailedMessage =
    "The procedure for saving the configuration failed.\n\rProbable cause: lack of access to "
    "the program directory or the system registry.";
inline constexpr const char* kLoadFailedMessage =
    "The procedure for reading configuration failed.\n\rProbable cause: lack of access to the "
    "program directory or the system registry.";
inline constexpr const char* kTypicalSetMessage =
    "Typical Panasonic PBX data for COM and ETH port set.\n\rTo see more options please type "
    "in the Tx window\n\rPanasonic password dedicated for PBX documentation.";

// The store's view of the outside world for the window's environment: the program file in
// the program's directory, the registry files, the working directory.
store::Locations StoreLocations(const Environment& env);

}  // namespace app
