/*
 * Hands each received line to a database writer and checks on it, and on the central push, once a
 * second. Start must run after SetFreeSpaceReserve, SetCentral and SetJournalWhole, because it
 * copies their values into the writer and pusher options. Start builds the pusher when Central and
 * Site are both set, adds the repeating timer and runs one Check at once. The writer is made
 * lazily by EnsureWriter, the first time journaling is on, and is kept from then on. Check
 * compares the writer's counters with the last values seen, so each catch-up, overflow and notice
 * is acted on once.
 */
#include "app/call_feed.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "app/receive_pipeline.h"
#include "ui/dialogs.h"

namespace app {

namespace {

constexpr auto kCheckPeriod = std::chrono::seconds(1);

// Formats as "YYYY-MM-DD HH:MM:SS" in the local zone; the 19 characters fit the 32-byte buffer.
std::string LocalTime(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  char b[32];
  std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm);
  return b;
}

}  // namespace

bool CentralSettings::MissingSite() const {
  // A Site of only spaces or tabs counts as missing, but only while Central is set; with no
  // Central nothing is missing.
  return !central.empty() && site.find_first_not_of(" \t") == std::string::npos;
}

CallFeed::CallFeed(ui::Application& app, const Environment& env) : app_(app), env_(env) {}

CallFeed::~CallFeed() {
  // A timer id of 0 means no timer was added, as when Start returned early because the feed is
  // disabled.
  if (timer_ != 0) app_.Loop().CancelTimer(timer_);
}

std::string CallFeed::DatabasePath() const {
  return Environment::Join(env_.work_dir, calls::kDatabaseName);
}

void CallFeed::Start(bool enabled, calls::DateOrder order, std::string journal,
                     std::function<bool()> journal_on) {
  enabled_ = enabled;
  order_ = order;
  journal_ = std::move(journal);
  journal_on_ = std::move(journal_on);
  // Checked before the enabled test, so the notice appears even when the database is off.
  if (central_.MissingSite()) {
    app_.GetDialogs().ShowNotice(
        kCentralNotice,
        "[Calls] Central= is set but Site= is not: the calls are not sent to the central "
        "database. Set Site= to this site's short name in the settings.");
  }
  if (!enabled_) return;
  if (!central_.central.empty() && !central_.MissingSite()) {
    calls::PushOptions o;
    o.database = DatabasePath();
    o.central = central_.central;
    o.site = central_.site;
    // A negative lag setting is clamped to 0 s.
    o.lag_notice = std::chrono::seconds(std::max(0, central_.lag_notice_s));
    ui::LogLine("calls are sent to the central database " +
                calls::RedactConninfo(central_.central) + " as site " + central_.site);
    pusher_ = std::make_unique<calls::Pusher>(std::move(o));
  }
  // Repeats every kCheckPeriod (1 s); a disabled feed never reaches this line and has no timer.
  timer_ = app_.Loop().AddTimer(kCheckPeriod, true, [this] { Check(); });
  // Start-up: what the journal holds that the database lacks.
  Check();
}

bool CallFeed::EnsureWriter() {
  if (writer_) return true;
  // Makes no writer while the feed is off, no journal_on callback is set or journaling is off now.
  if (!enabled_ || !journal_on_ || !journal_on_()) return false;
  calls::WriterOptions o;
  o.database = DatabasePath();
  o.journal = journal_;
  o.order = order_;
  // The window's opening text goes to a journal that did not exist: it holds no calls.
  o.preamble = DesignTimeRxLines();
  o.free_space_reserve = free_space_reserve_;
  writer_ = std::make_unique<calls::Writer>(std::move(o));
  return true;
}

std::string CallFeed::Received(std::string line) {
  // When disabled, lines pass straight through and nothing is recorded, not even as missed.
  if (!enabled_) return line;
  if (!EnsureWriter() || !journal_on_()) {
    // Not journaled now; should it be later, a catch-up brings it in.
    missed_ = true;
    return line;
  }
  // Each line is stamped with the local time from the environment's clock, not from the writer.
  writer_->Offer(line, LocalTime(env_.Now()));
  return line;
}

void CallFeed::CheckCentral() {
  // Without a pusher there is nothing to watch; Check still goes on to the writer.
  if (!pusher_) return;
  const std::string target = calls::RedactConninfo(central_.central);
  // Into the log as they happen: the lag notice below comes only after a while.
  for (const calls::PushEvent& e : pusher_->TakeEvents()) {
    if (e.kind == calls::PushEvent::Kind::kFailing) {
      ui::LogLine("central push failing: " + e.reason +
                  "; the calls are kept here and sent when it works again");
    } else {
      ui::LogLine("central push works again: " + std::to_string(e.calls) +
                  (e.calls == 1 ? " call" : " calls") + " sent since it failed at " +
                  LocalTime(e.since));
    }
  }
  // The too-new notice is shown once; the flag is reset only when TooNew turns false.
  if (pusher_->TooNew()) {
    if (!central_too_new_) {
      central_too_new_ = true;
      app_.GetDialogs().ShowNotice(kCentralNotice,
                                   pusher_->Error() + ". This site's calls are not sent to it.");
    }
    return;
  }
  central_too_new_ = false;
  // One lag notice per episode; the caught-up notice follows only when a lag notice was shown.
  if (pusher_->Lagging()) {
    if (!central_lagging_) {
      central_lagging_ = true;
      const std::string error = pusher_->Error();
      app_.GetDialogs().ShowNotice(kCentralNotice,
                                   "The central database " + target + " is more than " +
                                       std::to_string(central_.lag_notice_s) +
                                       " s behind with this site's calls" +
                                       (error.empty() ? std::string() : ": " + error) +
                                       ". They are kept here and sent when it can be reached.");
    }
  } else if (central_lagging_ && pusher_->CaughtUp()) {
    central_lagging_ = false;
    app_.GetDialogs().ShowNotice(kCentralNotice, "The central database " + target +
                                                     " has caught up with this site's calls.");
  }
}

void CallFeed::Check() {
  CheckCentral();
  // Nothing more is done while journaling is off; missed_ stays set, so the catch-up waits until
  // journaling is back on.
  if (!EnsureWriter() || !journal_on_()) return;
  // Requests a catch-up only when none is pending, so a slow one is not queued twice.
  if ((writer_->Behind() || missed_) && !writer_->CatchUpPending()) {
    // Everything offered so far has been through its journal write: the journal's size
    // now separates the lines a catch-up must import from the lines still queued.
    struct stat st;
    const std::uint64_t size =
        stat(journal_.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    writer_->CatchUp(size);
    // Cleared once the catch-up is requested; lines missed later set it again.
    missed_ = false;
  } else if (!writer_->Behind() && !missed_ && !writer_->CatchUpPending() && journal_whole_ &&
             journal_whole_()) {
    // Likewise: the journal holds exactly the lines offered.
    struct stat st;
    // Tells the writer the journal's current length only in a quiet state with the whole journal
    // on disk.
    if (stat(journal_.c_str(), &st) == 0)
      writer_->Journaled(static_cast<std::uint64_t>(st.st_size));
  }
  // CatchUps counts finished catch-ups; comparing it with the last count seen logs each one once.
  if (const std::uint64_t done = writer_->CatchUps(); done != catch_ups_seen_) {
    catch_ups_seen_ = done;
    const calls::CatchUpResult r = writer_->LastCatchUp();
    // Failed catch-ups and ones that read no lines are not logged.
    if (r.ok && r.counts.lines > 0) {
      ui::LogLine("call database: caught up from " + journal_ + ", bytes " +
                  std::to_string(r.counts.from) + " to " + std::to_string(r.counts.to) + ": " +
                  std::to_string(r.counts.calls) + " calls and " +
                  std::to_string(r.counts.unparsed) + " unparsed lines added, " +
                  std::to_string(r.counts.held) + " already held");
    }
  }
  // The rebuild message is taken, so it is shown once.
  if (std::string rebuilt = writer_->TakeRebuildMessage(); !rebuilt.empty()) {
    app_.GetDialogs().ShowNotice(kCallDatabaseRebuiltNotice, rebuilt);
  }
  std::string error = writer_->Error();
  const std::uint64_t overflows = writer_->Overflows();
  // An error, or an overflow count that moved since the last tick, raises the notice. Comparing
  // the text keeps an unchanged notice from being shown again.
  if (!error.empty() || overflows != overflows_seen_) {
    overflows_seen_ = overflows;
    const std::string text =
        "The call database " + DatabasePath() + " is not being kept: " +
        (error.empty() ? "records arrive faster than it stores them" : error) +
        ". The journal keeps every record; the database catches up from it when it can.";
    if (text != notice_) {
      notice_ = text;
      app_.GetDialogs().ShowNotice(kCallDatabaseNotice, text);
    }
  } else if (!notice_.empty() && !writer_->Behind()) {
    notice_.clear();
    app_.GetDialogs().ClearNotice(kCallDatabaseNotice);
  }
}

}  // namespace app
