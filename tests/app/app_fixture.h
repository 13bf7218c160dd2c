// Shared set-up of the main window tests: a virtual-clock loop, recording dialogs, a
// headless desktop and a TesselForm whose directories are fresh temporary ones.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "app/tessel_form.h"
#include "tests/common/temp_dir.h"
#include "ui/application.h"
#include "ui/dialogs.h"
#include "ui/poll_loop.h"

namespace app::testing {

using test_support::TempDir;

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// What a whole rewrite of `lines` gives.
inline std::string JournalBytes(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\r\n";
  return s;
}

class AppTest : public ::testing::Test {
 protected:
  AppTest() : loop(ui::PollLoop::ClockMode::kVirtual), application(loop, dialogs, platform) {
    application.SetTitle("Dravik");
    platform.work_area = {0, 0, 1920, 1040};
  }

  Environment Env(const std::string& work_dir) {
    Environment env;
    env.program_dir = program_dir.path();
    env.work_dir = work_dir;
    env.registry_dir = registry_dir.path();  // never the system's registry files
    // Wall time that moves with the virtual clock, from a fixed start, unless a test
    // stops it at a time of its own.
    auto start = loop.Now();
    env.wall_clock = [this, start] {
      if (stopped_wall_clock) return *stopped_wall_clock;
      return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)) +
             std::chrono::duration_cast<std::chrono::system_clock::duration>(loop.Now() - start);
    };
    return env;
  }

  TesselForm& MakeForm() { return MakeForm(work_dir.path()); }
  TesselForm& MakeForm(const std::string& dir) {
    form = std::make_unique<TesselForm>(application, Env(dir));
    return *form;
  }
  std::string JournalPath() const { return work_dir / "PBXSMDR.TXT"; }

  // The wall time of the local date and time given, e.g. 2013-11-06 13:35:07.
  static std::chrono::system_clock::time_point LocalTime(int year, int month, int day, int hour,
                                                         int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
  }

  // Set: the wall clock of every form shows this time and stands still.
  std::optional<std::chrono::system_clock::time_point> stopped_wall_clock;
  TempDir program_dir;
  TempDir work_dir;
  TempDir registry_dir;
  ui::PollLoop loop;
  ui::RecordingDialogs dialogs;
  ui::HeadlessPlatform platform;
  ui::Application application;
  std::unique_ptr<TesselForm> form;
};

}  // namespace app::testing
