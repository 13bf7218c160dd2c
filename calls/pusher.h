// The push of a collector's calls to the central database (see calls/central.h).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "calls/central_connection.h"
#include "calls/database.h"

namespace calls {

struct PushOptions {
  std::string database;  // the local SQLite file
  std::string central;   // libpq connection string
  std::string site;
  std::size_t batch = 5000;                      // rows per transaction at most
  std::chrono::milliseconds idle{500};           // a look for new rows when not woken
  std::chrono::milliseconds min_backoff{250};    // the first wait after a failure
  std::chrono::milliseconds max_backoff{30000};  // waits double up to this
  std::chrono::seconds lag_notice{300};          // behind longer than this: Lagging()
};

// The start or the end of a time the push failed, for the owner's log.
struct PushEvent {
  enum class Kind {
    kFailing,  // the first failure after pushing worked (or at start): `reason` says why
    kBack,     // caught up again: `calls` were sent since the failure began
  };
  Kind kind = Kind::kFailing;
  std::string reason;
  std::uint64_t calls = 0;
  std::chrono::system_clock::time_point since;  // when the failing began
};

// Pushes the local database's rows to the central database on a thread of its own. It
// reads the local file through a connection of its own (WAL: the writer never waits for
// it) and writes only its high-water mark there, once per batch.
class Pusher {
 public:
  explicit Pusher(PushOptions options);
  // Stops at once: a batch in flight is cut off, a connect given up; rows not
  // acknowledged go again next time.
  ~Pusher();
  Pusher(const Pusher&) = delete;
  Pusher& operator=(const Pusher&) = delete;

  // New rows were stored locally: look now rather than at the next idle round.
  void Wake();

  // Rows sent in committed batches since start (repeats included).
  std::uint64_t Pushed() const { return pushed_.load(); }
  // Batches committed since start.
  std::uint64_t Batches() const { return batches_.load(); }
  // The last failure; "" after a batch went through or when nothing was pending.
  std::string Error() const;
  // Nothing pending at the last look.
  bool CaughtUp() const { return caught_up_.load(); }
  // Rows pending and not caught up for longer than the lag notice time.
  bool Lagging() const;
  // The central database is of a newer schema: nothing is pushed.
  bool TooNew() const { return too_new_.load(); }
  // Each outage's start and end since the last call, oldest first (the latest few
  // hundred, should nobody ask).
  std::vector<PushEvent> TakeEvents();

 private:
  void Run();
  void Pass();
  // A batch of rows in COPY text format: rows after `after` up to `last`.
  struct Batch {
    std::string data;
    std::int64_t last = 0;
    std::size_t rows = 0;
  };
  Batch ReadBatch(bool calls_table, std::int64_t after);
  // Sends `batch` in one transaction and then moves the mark; `meanwhile` runs once, while
  // the server inserts (or at once when the batch is empty).
  void Deliver(bool calls_table, const Batch& batch, const std::function<void()>& meanwhile);
  void Sleep(std::chrono::milliseconds how_long);
  void SetError(const std::string& message);
  void AddEvent(PushEvent event);
  // Nothing is pending: says so, and ends a failing time.
  void CaughtUpNow();
  // After a failed pass: says why, drops the connections that may be broken and waits
  // `backoff`, which then doubles up to the limit.
  void Backoff(const std::string& why, bool reopen_local, std::chrono::milliseconds& backoff);
  // The steps of a pass. Each of the first two says false when there is nothing to do
  // (no local database yet; stopping); PushPending() false: stopped half way.
  bool OpenLocal();
  bool ConnectCentral();
  void LoadMark();
  bool PushPending();
  RowMarks Marks() const;  // the marks of the rows sent
  void DropCentral();      // closes the central connection
  int MarkSchema();        // the local schema the stored mark belongs to; -1: none
  void WriteMark(int schema);

  PushOptions options_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false, woken_ = false;
  int socket_ = -1;  // the central connection's, while there is one
  std::string error_;
  std::vector<PushEvent> events_;
  std::chrono::steady_clock::time_point caught_up_at_;
  std::atomic<bool> caught_up_{false}, too_new_{false};
  std::atomic<std::uint64_t> pushed_{0}, batches_{0};

  // The thread's own.
  std::unique_ptr<Database> local_;
  std::unique_ptr<CentralConnection> central_;
  std::string central_id_;
  bool repush_ = false;
  bool conflicts_ = false;  // a batch of this pass met rows the central database has  // the mark
                            // was reset for a new local schema: update what differs
  std::int64_t mark_calls_ = 0, mark_unparsed_ = 0;
  bool mark_loaded_ = false;
  // The failing that is going on, if any: since when, and the calls sent since.
  std::optional<std::chrono::system_clock::time_point> failing_since_;
  std::uint64_t calls_since_failing_ = 0;
  std::thread thread_;
};

}  // namespace calls
