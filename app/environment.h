// Where the collector keeps its files, passed to the main window as one value so that a
// test can run it in directories of its own.
//
// The program's directory holds "Config.ini"; the working directory holds the journal
// "PBXSMDR.TXT"; the registry directory holds the registry files of the settings. The
// window program takes the first two from the process (the directory of its own
// executable, and the directory it was started in) and uses the system's registry files
// (/etc/dravik for the local machine); tests hand in temporary ones. The wall
// clock shown by the clock labels is part of the same seam, so that tests on a virtual
// clock see times that move with it.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace desktop {
class TrayBackend;
}

namespace app {

struct Environment {
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  std::string program_dir;   // where Config.ini lives
  std::string work_dir;      // where PBXSMDR.TXT lives; empty: the current directory
  WallClock wall_clock;      // empty: the system clock
  desktop::TrayBackend* tray_backend = nullptr;  // the desktop's tray; none when null
  std::string registry_dir;  // the registry files; empty: the system's
  // The user's state directory for dravik, where records go at a stop when neither the
  // journal nor a file beside it can be written; empty: $XDG_STATE_HOME/dravik, else
  // ~/.local/state/dravik.
  std::string state_dir;

  // The program's own directory (from /proc/self/exe) and the current directory.
  static Environment FromProcess();

  // `name` inside `dir`; a bare name when `dir` is empty.
  static std::string Join(const std::string& dir, const std::string& name);
  std::string ConfigIniPath() const { return Join(program_dir, "Config.ini"); }
  std::string RecordFilePath() const { return Join(work_dir, "PBXSMDR.TXT"); }
  // `state_dir`, or the one the process's environment names ("" when it names none).
  std::string StateDir() const;
  std::chrono::system_clock::time_point Now() const {
    return wall_clock ? wall_clock() : std::chrono::system_clock::now();
  }
};

}  // namespace app
