// The collector's hand-off to the call database: every line cut into the RX window goes,
// with the local time it arrived, to the database's worker thread (calls::Writer), never
// waiting for it. The database is kept while the journal is written (headless: always)
// unless "[Calls] Database=0" turns it off. A database that cannot be kept raises one
// non-modal notice, cleared when it works again; then the lines it missed are imported
// from the journal, as they are at start-up.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/environment.h"
#include "calls/central.h"
#include "calls/encoding.h"
#include "calls/writer.h"
#include "ui/application.h"

namespace app {

// The key of the call database's notice.
inline constexpr const char* kCallDatabaseNotice = "call-database";
inline constexpr const char* kCallSettingsNotice = "call-settings";
// The key of the notice that a damaged database was moved aside and is rebuilt.
inline constexpr const char* kCallDatabaseRebuiltNotice = "call-database-rebuilt";
// The free space the database leaves on its disk unless "[Calls] FreeSpaceReserve=" says.
inline constexpr std::uint64_t kDefaultFreeSpaceReserve = 64u << 20;
// The key of the central database's notice.
inline constexpr const char* kCentralNotice = "central-database";

// Where the stored calls are pushed ("[Calls] Central=", "Site=", "CentralLagNotice=").
struct CentralSettings {
  std::string central;  // a libpq connection string; empty: no central database
  std::string site;
  int lag_notice_s = 300;
  // Central is set and Site is not: nothing is pushed.
  bool MissingSite() const;
};

class CallFeed {
 public:
  CallFeed(ui::Application& app, const Environment& env);
  ~CallFeed();
  CallFeed(const CallFeed&) = delete;
  CallFeed& operator=(const CallFeed&) = delete;

  // Before Start: the free space, in bytes, below which nothing is stored.
  void SetFreeSpaceReserve(std::uint64_t bytes) { free_space_reserve_ = bytes; }
  // Start-up, after the settings and the journal are loaded. `journal` is the file the
  // received lines go to (a new file beside an unreadable journal); `journal_on` tells
  // whether they go there now.
  void Start(bool enabled, calls::DateOrder order, std::string journal,
             std::function<bool()> journal_on);
  // Before Start: the central database the stored calls go to, by a thread of their own
  // (calls::Pusher). Central without Site raises one notice and pushes nothing.
  void SetCentral(CentralSettings settings) { central_ = std::move(settings); }
  // Before Start: whether every line received so far is in the journal (none waits in
  // memory after a failed write). While it is, the database is told the journal's length
  // now and then, so that a catch-up has only what follows to read.
  void SetJournalWhole(std::function<bool()> whole) { journal_whole_ = std::move(whole); }
  calls::Pusher* GetPusher() { return pusher_.get(); }
  // A line that entered the RX window; returned as it came, for the window.
  std::string Received(std::string line);

  // The writer, once there is one (tests).
  calls::Writer* GetWriter() { return writer_.get(); }
  std::string DatabasePath() const;
  // One look at the writer: a catch-up where lines were missed, the notice. Runs every
  // second on the loop.
  void Check();

 private:
  bool EnsureWriter();
  void CheckCentral();

  ui::Application& app_;
  const Environment& env_;
  bool enabled_ = false;
  calls::DateOrder order_ = calls::DateOrder::kDMY;
  std::string journal_;
  std::function<bool()> journal_on_;
  std::function<bool()> journal_whole_;
  bool missed_ = false;  // lines arrived while the journal was off
  std::string notice_;   // the notice shown now
  std::uint64_t overflows_seen_ = 0;
  std::uint64_t catch_ups_seen_ = 0;
  std::uint64_t free_space_reserve_ = kDefaultFreeSpaceReserve;
  std::unique_ptr<calls::Writer> writer_;
  CentralSettings central_;
  std::unique_ptr<calls::Pusher> pusher_;
  bool central_lagging_ = false;  // the lag has been said
  bool central_too_new_ = false;
  ui::EventLoop::TimerId timer_ = 0;
};

}  // namespace app
