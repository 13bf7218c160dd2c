// The call database: an SQLite file ("PBXCALLS.db" beside the journal) derived from the
// journal. Calls go to `calls`, records that are not calls (log in/out, reminders, ring
// records) to `events`, lines that are none of these and not headers, rules or empty
// lines to `unparsed`, each with the line's bytes as received. The schema's version is the
// database's user_version; a database made by a newer program is refused and left as it
// is. The file is in WAL mode, so searches never wait for the collector's writes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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
// SQLite; the questions below tell the faults apart that the collector handles itself.
class DatabaseError : public base::Error {
 public:
  explicit DatabaseError(const std::string& message, int code = 0)
      : base::Error(message), code_(code) {}
  int Code() const { return code_; }
  // Another connection holds the lock.
  bool Busy() const;
  // The disk is full, or the free space reserve is reached.
  bool Full() const;
  // The file is damaged or is no SQLite database at all.
  bool Corrupt() const;
  // The file or its directory cannot be written.
  bool ReadOnly() const;

 private:
  int code_;
};
// The file is no call database: not SQLite at all (Corrupt()), empty, or SQLite with
// other tables.
class NotADatabaseError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};
// The file is a call database of a later schema than this program knows.
class SchemaTooNewError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};
// Opening for reading found no database at the path.
class NoDatabaseError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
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

// The journal to import does not exist.
class NoJournalError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};

// A 64-bit FNV-1a hash of a line: the index that finds its copies.
std::int64_t LineHash(std::string_view line);

struct ImportCounts {
  std::uint64_t from = 0;      // the byte of the journal the reading began at
  std::uint64_t to = 0;        // the byte after the last line taken
  std::uint64_t lines = 0;     // lines read from the journal
  std::uint64_t calls = 0;     // calls added
  std::uint64_t unparsed = 0;  // unparsed rows added
  std::uint64_t held = 0;      // calls or unparsed lines the database already held
  std::uint64_t skipped = 0;   // headers, rules, empty lines, the preamble
  std::uint64_t events = 0;    // records that are not calls, added
};

// How far a journal was imported, kept in the database's table `import_position` (made
// when missing, beside the schema): the size taken, digests of its first and last bytes
// (a journal replaced or rewritten no longer matches) and the last row ids then, so that
// lines stored after it count as copies of the lines that follow.
struct ImportPosition {
  std::uint64_t size = 0;
  std::int64_t head = 0, tail = 0;
  RowMarks last;
};
std::optional<ImportPosition> ReadImportPosition(Database& db, const std::string& journal);
// Records that the database holds the journal's lines up to `size`, as an import that
// ended there would, so that the next one reads only what follows: for a writer that
// stored the lines itself. False, and nothing recorded, when the journal is shorter or
// `size` is not at the end of a line.
bool RecordImportPosition(Database& db, const std::string& journal, std::uint64_t size);

struct ImportOptions {
  DateOrder order = DateOrder::kDMY;
  // The window's opening text, which a journal starts with when the collector made it
  // (and holds in its middle when two journals were joined): skipped wherever the whole
  // block stands, and only the whole block.
  std::vector<std::string> preamble;
  // Only the first `limit` bytes of the journal count (whole lines).
  std::optional<std::uint64_t> limit;
  // Called now and then with the bytes read so far and the total.
  std::function<void(std::uint64_t done, std::uint64_t total)> progress;
  // Asked at every line; true ends the import with ImportCancelled. What was committed
  // stays, and copy counting lets a later import go on from there.
  std::function<bool()> cancelled;
  // Called every few thousand rows and before every commit; throwing ends the import
  // (the collector's free space reserve).
  std::function<void()> check;
  // Read only what follows the position recorded for this journal, when the journal still
  // matches it, and record the new one (the collector's catch-up).
  bool resume = false;
};

class ImportCancelled : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};

// Adds the journal's lines that the database lacks: for each distinct line text, only the
// copies beyond those already held, so importing the same journal again adds nothing and
// identical lines stay separate calls. A line ends at LF, with one CR before it removed.
// The journal is read piece by piece, never whole. Commits in batches, so a collector
// writing at the same time waits only briefly. Throws DatabaseError (the journal
// unreadable, the database failing).
ImportCounts Import(Database& db, const std::string& journal, const ImportOptions& options);

}  // namespace calls
