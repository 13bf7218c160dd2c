// The central call store: one PostgreSQL database that the collectors of several sites
// push their calls into, and that `dravik calls` and the web view read.
//
// Each collector keeps its own SQLite database; a Pusher thread sends what it stores to
// the central database in batches, one transaction each, from a high-water mark kept in
// the local database (table `central_push`). Delivery is at least once; the central key
// names a row by its content (site, the line's bytes, which copy of identical lines it
// is), so a batch sent twice, a restarted collector or a local database rebuilt from the
// journal adds nothing. When the local schema version changes (a re-parse of old rows),
// the mark starts again from the beginning and rows whose fields differ are updated.
#pragma once

#include <libpq-fe.h>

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

#include "calls/database.h"
#include "calls/query.h"

namespace calls {

inline constexpr int kCentralSchemaVersion = 1;

class CentralError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};
// The central database was made by a newer program; it is neither written nor read.
class CentralTooNewError : public CentralError {
 public:
  using CentralError::CentralError;
};

// Whether a --db or Central= value names a PostgreSQL database (a postgresql:// URI or a
// libpq key=value string) rather than a file.
bool IsCentralConninfo(const std::string& text);
// The connection string without any password, for messages and logs.
std::string RedactConninfo(const std::string& conninfo);

// One libpq connection. Every failure throws CentralError with libpq's message (which
// never holds the password) and the redacted target.
class CentralConnection {
 public:
  // `connect_timeout_s` bounds the connect when the string sets none; a connect gives up
  // early, within a tenth of a second, once `stopping` says so.
  explicit CentralConnection(const std::string& conninfo, int connect_timeout_s = 10,
                             const std::function<bool()>& stopping = {});
  ~CentralConnection();
  CentralConnection(const CentralConnection&) = delete;
  CentralConnection& operator=(const CentralConnection&) = delete;

  PGconn* handle() const { return conn_; }
  const std::string& Target() const { return target_; }
  void Exec(const std::string& sql);
  // A statement with text parameters ('?' or $n placeholders as written); the result is
  // owned by the caller.
  PGresult* Query(const std::string& sql, const std::vector<std::string>& values);
  // A statement sent without waiting for its result, which Receive() then waits for.
  void Send(const std::string& sql, const std::vector<std::string>& values);
  // The result of the statement sent (owned by the caller). A failure throws, unless its
  // SQLSTATE is `tolerated_state`: then it returns nullptr.
  PGresult* Receive(const char* tolerated_state = nullptr);
  // Makes the schema when the database has none (`create`), or checks its version.
  // Throws CentralTooNewError, or NoDatabaseError when there is none and `create` is false.
  void EnsureSchema(bool create);
  // The central database's identity, made with its schema: a new database is a new
  // destination, so a site's high-water mark belongs to it.
  std::string Id();
  // Sends `copy_data` (COPY text format) into `table`.
  void CopyIn(const std::string& table, const std::string& copy_data);
  [[noreturn]] void Fail(const std::string& what);

 private:
  PGconn* conn_ = nullptr;
  std::string target_;
};

// Reading the central database through the query layer; its rows have a site.
class CentralSource : public QuerySource {
 public:
  explicit CentralSource(CentralConnection& conn) : conn_(conn) {}
  std::unique_ptr<ResultRows> Run(const std::string& sql,
                                  const std::vector<std::string>& values) override;
  bool HasSites() const override { return true; }
  bool HasDaySummary() const override { return true; }
  bool HasSiteDaySummary() const override;

 private:
  CentralConnection& conn_;
  mutable std::optional<bool> site_days_;
};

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
  void DropCentral();  // closes the central connection
  int MarkSchema();    // the local schema the stored mark belongs to; -1: none
  void WriteMark(int schema);

  PushOptions options_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false, woken_ = false;
  int socket_ = -1;  // the central connection's, while there is one
  std::string error_;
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
  std::thread thread_;
};

}  // namespace calls
