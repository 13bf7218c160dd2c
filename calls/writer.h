// The collector's side of the call database: a worker thread that stores received lines,
// fed through a bounded queue, so the database can never stall, slow or stop collection.
//
// The collector offers every line it puts into the RX window; the worker takes whatever
// has queued and stores it in one transaction. When the queue is full, or the database
// cannot be opened or written, lines are not stored but the writer is "behind": from then
// on it drops what is offered until a catch-up succeeds. A catch-up imports the journal up
// to a given size (the size it had when the catch-up was asked, so that it holds every
// line offered before and none offered after) with copy counting, then live storing goes
// on. The owner asks for a catch-up at start and whenever the writer is behind.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "calls/database.h"

namespace calls {

struct WriterOptions {
  std::string database;  // the database file
  std::string journal;   // the journal it is derived from
  DateOrder order = DateOrder::kDMY;
  std::vector<std::string> preamble;  // see ImportOptions
  std::size_t capacity = 65536;       // lines waiting at most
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
  // Blocks until everything queued now has been handled (tests, benchmarks).
  void Drain();

 private:
  struct Item {
    bool catch_up = false;
    std::uint64_t bytes = 0;
    std::uint64_t misses = 0;  // misses_ when the catch-up was asked
    ReceivedLine line;
  };
  void Run();
  bool Open();
  void Fail(const std::string& message);
  void Store(std::vector<ReceivedLine>& batch);
  void RunCatchUp(const Item& item);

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
  bool failing_ = false;  // the worker's: the database failed; only a catch-up tries again
  std::atomic<bool> catch_up_pending_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> stored_{0}, catch_ups_{0}, overflows_{0};
  std::unique_ptr<Database> db_;  // the worker's only
  std::thread thread_;
};

}  // namespace calls
