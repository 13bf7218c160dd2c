// The call database: an SQLite file ("PBXCALLS.db" beside the journal) derived from the
// journal. Calls go to `calls`, records that are not calls (log in/out, reminders, ring
// records) to `events`, lines that are none of these and not headers, rules or empty
// lines to `unparsed`, each with the line's bytes as received. The schema's version is the
// database's user_version; a database made by a newer program is refused and left as it
// is. The file is in WAL mode, so searches never wait for the collector's writes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "calls/parser.h"

struct sqlite3;
struct sqlite3_stmt;

namespace calls {

// 2: the events table, the currency in the time index; rows of version 1 are parsed again.
inline constexpr int kSchemaVersion = 2;
inline constexpr const char* kDatabaseName = "PBXCALLS.db";

// `Code()` is SQLite's extended result code of the failure, 0 when it did not come from
// SQLite; its kind follows from it (busy, full, corrupt, else io). The questions below
// tell the faults apart that the collector handles itself.
class DatabaseError : public base::Error {
 public:
  explicit DatabaseError(const std::string& message, int code = 0)
      : DatabaseError(message, code, KindOf(code)) {}
  int Code() const { return code_; }
  // Another connection holds the lock.
  bool Busy() const;
  // The disk is full, or the free space reserve is reached.
  bool Full() const;
  // The file is damaged or is no SQLite database at all.
  bool Corrupt() const;
  // The file or its directory cannot be written.
  bool ReadOnly() const;

 protected:
  DatabaseError(const std::string& message, int code, base::ErrorKind kind)
      : base::Error(message, kind), code_(code) {}

 private:
  static base::ErrorKind KindOf(int code);
  int code_;
};
// The file is no call database: not SQLite at all (Corrupt()), empty, or SQLite with
// other tables.
class NotADatabaseError : public DatabaseError {
 public:
  explicit NotADatabaseError(const std::string& message, int code = 0)
      : DatabaseError(message, code, base::ErrorKind::kNotADatabase) {}
};
// The file is a call database of a later schema than this program knows.
class SchemaTooNewError : public DatabaseError {
 public:
  explicit SchemaTooNewError(const std::string& message)
      : DatabaseError(message, 0, base::ErrorKind::kTooNew) {}
};
// Opening for reading found no database at the path (or no call database in the central
// one).
class NoDatabaseError : public DatabaseError {
 public:
  explicit NoDatabaseError(const std::string& message)
      : DatabaseError(message, 0, base::ErrorKind::kNoDatabase) {}
};

// A line as the collector received it; `received` is the local time it arrived
// ("YYYY-MM-DD HH:MM:SS"), empty when it is unknown (imported from a journal).
struct ReceivedLine {
  std::string text;
  std::string received;
};

struct AddCounts {
  std::uint64_t calls = 0, unparsed = 0, skipped = 0, events = 0;
};

// The last row id of each table at some moment: rows after them were made since.
struct RowMarks {
  std::int64_t call = 0, unparsed = 0, event = 0;
  std::int64_t Of(LineKind kind) const {
    return kind == LineKind::kCall ? call : kind == LineKind::kEvent ? event : unparsed;
  }
};

struct ImportPosition;

// A stored row as the central push sends it.
struct StoredRow {
  // A call's fields as stored (NULL: not printed).
  struct CallFields {
    std::string start, ext, co, direction, number, caller_id, ddi;
    std::optional<std::int64_t> ring_s;
    std::int64_t duration_s = 0;
    std::optional<std::int64_t> cost_milli;
    std::string currency, account, condition;
    std::int64_t unanswered = 0;
  };
  std::int64_t id = 0;
  std::string line;
  std::optional<std::string> received;
  std::int64_t copy = 0;           // which copy of its line it is: the rows of that line before it
  std::optional<CallFields> call;  // a row of the calls; none for an unparsed line
};

// How far the rows were pushed to one central database for one site, and the local
// schema version they were pushed in (-1: a re-push is half way).
struct PushMark {
  int schema = -1;
  RowMarks sent;  // call and unparsed
};

// One prepared statement, finalized with its owner.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return stmt_; }
  // Steps once; true while a row is there. Throws DatabaseError; the statement is then
  // reset and its bindings cleared, as after Reset().
  bool Step();
  // Ready for the next use: reset, every binding NULL.
  void Reset();

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// A Database (one SQLite connection and its prepared statements) is one thread's at a
// time: a thread may hand it to another (a pool of readers), but two threads never use it
// at once. Debug builds assert it.
class Database {
 public:
  enum class Mode { kRead, kWrite };
  // kWrite creates the file (and the schema) when missing; kRead needs it to exist.
  // Throws NoDatabaseError, NotADatabaseError, SchemaTooNewError or DatabaseError. A
  // reader that may not make the -shm file beside a database no collector has open reads
  // the file as it is.
  Database(const std::string& path, Mode mode);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // For statements of the caller's own. Calls held for a multi-row insert are written
  // first, so that whatever it asks or changes sees them.
  sqlite3* handle();
  const std::string& Path() const { return path_; }

  // While the database is locked by another writer, `keep_waiting` is asked every few
  // milliseconds; the wait ends (with a DatabaseError) when it says no. By default the
  // wait goes on for up to ten minutes.
  void SetBusyWait(std::function<bool()> keep_waiting) { keep_waiting_ = std::move(keep_waiting); }

  // Parses and stores the lines in one transaction.
  AddCounts Add(const std::vector<ReceivedLine>& lines, DateOrder order);
  // How many stored rows (calls, events and unparsed) hold exactly this line.
  std::uint64_t Copies(std::string_view line);
  // The same in one table: calls, or unparsed lines.
  std::uint64_t Copies(std::string_view line, bool call);
  // The same in the table of that kind of line (kCall, kEvent or kUnparsed).
  std::uint64_t Copies(std::string_view line, LineKind kind);
  // The same among that table's rows after the given row id.
  std::uint64_t CopiesAfter(std::string_view line, LineKind kind, std::int64_t after);
  // The hashes of every stored line, or of the rows after the given row ids.
  std::unordered_set<std::int64_t> LineHashes(const RowMarks& after = {});
  // Rows of the three tables.
  std::uint64_t RowCount();
  // Whether the trigram index of the numbers is there (a database last opened for writing
  // by an older program lacks it, or has it in an older form, which answers the same);
  // EnsureNumberIndex() makes and fills it in its present form.
  bool HasNumberIndex();
  bool HasCurrentNumberIndex();
  void EnsureNumberIndex();

  void Exec(const char* sql);
  void Begin();  // an immediate (write) transaction; see Transaction
  void Commit();
  void Rollback() noexcept;
  // Closing skips the checkpoint, so nothing of the write-ahead log reaches a file that is
  // no longer ours (replaced or damaged under us).
  void CloseWithoutCheckpoint() noexcept;
  // Stores one line already parsed; inside a transaction. Calls may be held for a while
  // and written several in one statement (see FlushCalls); a commit writes them.
  void Insert(std::string_view line, const ParsedLine& parsed, std::string_view received);
  // Writes the calls Insert() holds.
  void FlushCalls();

  // Rows of the three tables made after `after`.
  std::uint64_t RowsAfter(const RowMarks& after);
  // The size of the database file's pages.
  std::uint64_t FileBytes();
  // A bulk import drops the indexes, then makes them once when it ends (which gives the
  // connection its cache and its temporary storage back).
  void DropIndexes();
  void MakeIndexes();
  // The import position of a journal (its key: the canonical path), if one is recorded.
  std::optional<ImportPosition> ReadPosition(const std::string& key);
  // Records it, with the last row ids now; inside a transaction.
  void WritePosition(const std::string& key, std::uint64_t size, std::int64_t head,
                     std::int64_t tail);

  // The schema version of the file (which Upgrade() raises).
  int SchemaVersion();
  // Whether a call or an unparsed line was stored after `marks`.
  bool HasRowsAfter(const RowMarks& marks);
  // The central push's marks (table `central_push`, made by EnsurePushMarks()), per
  // central database (its identity) and site.
  void EnsurePushMarks();
  std::optional<PushMark> ReadPushMark(const std::string& central, const std::string& site);
  void WritePushMark(const std::string& central, const std::string& site, const PushMark& mark);
  // Up to `limit` rows of the calls (`calls`) or of the unparsed lines after row id
  // `after`, in id order, each given to `each`.
  void ReadRowsAfter(bool calls, std::int64_t after, std::size_t limit,
                     const std::function<void(const StoredRow&)>& each);

  // A database of an earlier schema, opened for writing: true until Upgrade() is done.
  bool NeedsUpgrade() const { return version_ < kSchemaVersion; }
  // Parses every stored line again with this program's parser (calls that were unparsed
  // become calls, wrong fields are corrected), in batches that let other writers in, then
  // sets the schema version. Cut short (`cancelled` says yes, or an error), it starts over
  // at the next open: parsing a line again gives the same row. Returns the rows changed.
  std::uint64_t Upgrade(DateOrder order, const std::function<bool()>& cancelled = {});

 private:
  void CreateOrCheckSchema(bool writable);
  void Close() noexcept;
  static int BusyHandler(void* self, int count);

  // Debug builds: marks a use of the connection by the calling thread, for its scope.
  class Use {
   public:
    explicit Use(Database& db);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    [[maybe_unused]] Database& db_;
  };
  std::atomic<std::thread::id> user_{};
  int uses_ = 0;  // nested uses by user_

  std::string path_;
  sqlite3* db_ = nullptr;
  std::function<bool()> keep_waiting_;
  int busy_rounds_ = 0;
  int version_ = 0;  // the schema version found at open
  std::optional<Statement> insert_call_, insert_unparsed_, copies_call_, copies_unparsed_;
  std::optional<Statement> insert_event_, copies_event_;
  // Calls inserted and not yet written, and the statement that writes a full set of them.
  struct HeldCall {
    std::string line, received;
    Call call;
  };
  std::vector<HeldCall> held_calls_;
  std::optional<Statement> insert_calls_;
  // The -wal and -shm files this connection made beside the file: removed again when the
  // file turns out to be no database, so a failed look leaves nothing behind.
  std::vector<std::string> side_files_made_;
};

// One write transaction: begun by the constructor, rolled back by the destructor unless
// committed.
class Transaction {
 public:
  explicit Transaction(Database& db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void Commit();
  // Commits and begins the next one (imports in batches).
  void Renew();

 private:
  Database& db_;
  bool open_ = false;
};

// A 64-bit FNV-1a hash of a line: the index that finds its copies.
std::int64_t LineHash(std::string_view line);

// How far a journal was imported, kept in the database's table `import_position` (made
// when missing, beside the schema): the size taken, digests of its first and last bytes
// (a journal replaced or rewritten no longer matches) and the last row ids then, so that
// lines stored after it count as copies of the lines that follow.
struct ImportPosition {
  std::uint64_t size = 0;
  std::int64_t head = 0, tail = 0;
  RowMarks last;
};
}  // namespace calls
