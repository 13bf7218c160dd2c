// The collector's side of the call database: a worker thread that stores received lines,
// fed through a bounded queue, so the database can never stall, slow or stop collection.
//
// The collector offers every line it puts into the RX window; the worker takes whatever
// has queued and stores it in one transaction. When the queue is full, or the database
// cannot be opened or written, lines are not stored but the writer is "behind": from then
// on it drops what is offered until a catch-up is asked (a failing database: until one
// succeeds). A catch-up imports the journal up to a given size (the size it had when the
// catch-up was asked, so that it holds every line offered before and none offered after)
// with copy counting, then live storing goes on. The owner asks for a catch-up at start
// and whenever the writer is behind.
//
// The owner also says now and then how long the journal is once every line offered so far
// is in it (Journaled). Where the lines stored since the last catch-up fill the journal
// exactly up to there, the database records that position, so that a catch-up reads only
// what follows it and has next to nothing to count as copies.
//
// The database never takes the journal's disk space: while the free space of its disk is
// below a reserve, nothing is stored (the writer is behind, and catches up when space
// returns). A database file that is replaced or damaged under it, or that it cannot read,
// is moved aside ("PBXCALLS.db.corrupt-<yyyymmdd-hhmmss>", with its -wal and -shm) and
// made anew, and the catch-up rebuilds it from the journal.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "calls/database.h"
#include "calls/import.h"

namespace calls {

struct WriterOptions {
  std::string database;  // the database file
  std::string journal;   // the journal it is derived from
  DateOrder order = DateOrder::kDMY;
  std::vector<std::string> preamble;  // see ImportOptions
  std::size_t capacity = 65536;       // lines waiting at most
  // The memory lines take from their offer until they are stored, at most: a collector
  // that runs for years stays small while the database is slower than the PBX.
  std::size_t capacity_bytes = 8u << 20;
  // Nothing is stored while the database's disk has less free space than this.
  std::uint64_t free_space_reserve = 64u << 20;
};

// How the last catch-up went.
struct CatchUpResult {
  bool ok = false;
  ImportCounts counts;
};

class Writer {
 public:
  explicit Writer(WriterOptions options);
  // Stores what is queued, then stops the thread.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Never blocks on the database. False when the queue is full; the journal's catch-up
  // brings the line in later.
  bool Offer(std::string line, std::string received);
  // Imports the journal's first `journal_bytes` bytes that the database lacks, after the
  // lines queued before; while it waits or runs, further catch-ups are not queued.
  void CatchUp(std::uint64_t journal_bytes);
  // Every line offered so far, and nothing else since, went to the journal, which is now
  // `journal_bytes` long.
  void Journaled(std::uint64_t journal_bytes);

  // Whether lines have been missed since the last successful catch-up.
  bool Behind() const { return behind_.load(); }
  bool CatchUpPending() const { return catch_up_pending_.load(); }
  // The last failure ("" when the last attempt worked).
  std::string Error() const;
  // Lines stored since start (calls and unparsed), and catch-ups done.
  std::uint64_t Stored() const { return stored_.load(); }
  std::uint64_t CatchUps() const { return catch_ups_.load(); }
  // Lines refused because the queue was full.
  std::uint64_t Overflows() const { return overflows_.load(); }
  // Times it waited for another connection's lock.
  std::uint64_t BusyWaits() const { return busy_waits_.load(); }
  // Journal positions recorded from the lines stored.
  std::uint64_t PositionsRecorded() const { return positions_.load(); }
  CatchUpResult LastCatchUp() const;
  // What happened to a damaged database ("" when nothing new), to be said once: the
  // first call after it returns it.
  std::string TakeRebuildMessage();
  // Blocks until everything queued now has been handled (tests, benchmarks).
  void Drain();

 private:
  struct Item {
    bool catch_up = false;
    bool journaled = false;
    std::uint64_t bytes = 0;
    std::uint64_t misses = 0;  // misses_ when the catch-up was asked
    ReceivedLine line;
  };
  void Run();
  bool Open();
  void Fail(const std::string& message);
  // Lines missed without a failure to show (the database is made anew).
  void Missed();
  // Below the reserve: why; else nothing.
  std::optional<std::string> SpaceShort() const;
  // The open file is still the one at the path, and still a database.
  void CheckFile();
  void MoveAside(const std::string& reason);
  // A store or import failed: a damaged file is moved aside, anything else is a failure.
  void Failed(const DatabaseError& e);
  void Store(std::vector<ReceivedLine>& batch);
  // `asked`: by CatchUp (else by Journaled, where the stored lines did not fill the
  // journal as they should).
  void RunCatchUp(const Item& item, bool asked);
  void RecordPosition(const Item& item);
  // No line was missed since the last successful catch-up.
  bool Unbroken();

  WriterOptions options_;
  mutable std::mutex mu_;
  std::condition_variable wake_, drained_;
  std::deque<Item> queue_;
  bool stop_ = false;
  bool busy_ = false;  // the worker holds taken items
  std::string error_;
  // Lines missed so far; the writer is behind until a catch-up asked after the last miss
  // succeeds. Nothing counts as stored before the first catch-up.
  std::uint64_t misses_ = 1;
  std::atomic<bool> behind_{true};
  // A line was refused: the rest are, too, until a catch-up is asked, which takes them
  // from the journal in one run.
  bool refusing_ = false;
  std::size_t held_bytes_ = 0;  // of lines offered and not yet stored
  bool failing_ = false;        // the worker's: the database failed; only a catch-up tries again
  std::atomic<bool> catch_up_pending_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> stored_{0}, catch_ups_{0}, overflows_{0}, busy_waits_{0},
      positions_{0};
  CatchUpResult last_catch_up_;
  std::string rebuild_message_;
  std::unique_ptr<Database> db_;  // the worker's only
  dev_t db_dev_ = 0;              // the file db_ has open
  ino_t db_ino_ = 0;
  // The worker's: the journal's length up to the last line stored, while the database
  // holds every line before it (the journal file then was journal_dev_/journal_ino_), and
  // misses_ then.
  std::optional<std::uint64_t> journal_end_;
  std::optional<std::uint64_t> recorded_;  // the position recorded last
  dev_t journal_dev_ = 0;
  ino_t journal_ino_ = 0;
  std::uint64_t unbroken_misses_ = 0;
  std::thread thread_;
};

}  // namespace calls
