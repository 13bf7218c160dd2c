// The call database: an SQLite file ("PBXCALLS.db" beside the journal) derived from the
// journal. Calls go to `calls`, lines that are not calls and not headers, rules or empty
// lines to `unparsed`, each with the line's bytes as received. The schema's version is the
// database's user_version; a database made by a newer program is refused and left as it
// is. The file is in WAL mode, so searches never wait for the collector's writes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "calls/parser.h"

struct sqlite3;
struct sqlite3_stmt;

namespace calls {

inline constexpr int kSchemaVersion = 1;
inline constexpr const char* kDatabaseName = "PBXCALLS.db";

class DatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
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
  std::uint64_t calls = 0, unparsed = 0, skipped = 0;
};

// One prepared statement, finalized with its owner.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return stmt_; }
  // Steps once; true while a row is there. Throws DatabaseError.
  bool Step();
  void Reset();

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

class Database {
 public:
  enum class Mode { kRead, kWrite };
  // kWrite creates the file (and the schema) when missing; kRead needs it to exist.
  // Throws NoDatabaseError, SchemaTooNewError or DatabaseError.
  Database(const std::string& path, Mode mode);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  sqlite3* handle() const { return db_; }
  const std::string& Path() const { return path_; }

  // While the database is locked by another writer, `keep_waiting` is asked every few
  // milliseconds; the wait ends (with a DatabaseError) when it says no. By default the
  // wait goes on for up to ten minutes.
  void SetBusyWait(std::function<bool()> keep_waiting) { keep_waiting_ = std::move(keep_waiting); }

  // Parses and stores the lines in one transaction.
  AddCounts Add(const std::vector<ReceivedLine>& lines, DateOrder order);
  // How many stored rows (calls and unparsed) hold exactly this line.
  std::uint64_t Copies(std::string_view line);
  // The same in one table: calls, or unparsed lines.
  std::uint64_t Copies(std::string_view line, bool call);
  // The hashes of every stored line.
  std::unordered_set<std::int64_t> LineHashes();
  // Rows of both tables.
  std::uint64_t RowCount();
  // Whether the trigram index of the numbers is there (a database last opened for writing
  // by an older program lacks it); EnsureNumberIndex() makes and fills it.
  bool HasNumberIndex();
  void EnsureNumberIndex();

  void Exec(const char* sql);
  void Begin();  // an immediate (write) transaction
  void Commit();
  void Rollback() noexcept;
  // Stores one line already parsed; inside a transaction.
  void Insert(std::string_view line, const ParsedLine& parsed, std::string_view received);

 private:
  void CreateOrCheckSchema(bool writable);
  static int BusyHandler(void* self, int count);

  std::string path_;
  sqlite3* db_ = nullptr;
  std::function<bool()> keep_waiting_;
  int busy_rounds_ = 0;
  std::optional<Statement> insert_call_, insert_unparsed_, copies_call_, copies_unparsed_;
};

// The journal to import does not exist.
class NoJournalError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};

// A 64-bit FNV-1a hash of a line: the index that finds its copies.
std::int64_t LineHash(std::string_view line);

struct ImportCounts {
  std::uint64_t lines = 0;     // lines read from the journal
  std::uint64_t calls = 0;     // calls added
  std::uint64_t unparsed = 0;  // unparsed rows added
  std::uint64_t held = 0;      // calls or unparsed lines the database already held
  std::uint64_t skipped = 0;   // headers, rules, empty lines, the preamble
};

struct ImportOptions {
  DateOrder order = DateOrder::kDMY;
  // Lines that the journal starts with when the window's opening text was written to it:
  // skipped when the journal begins with exactly these.
  std::vector<std::string> preamble;
  // Only the first `limit` bytes of the journal count (whole lines).
  std::optional<std::uint64_t> limit;
  // Called now and then with the bytes read so far and the total.
  std::function<void(std::uint64_t done, std::uint64_t total)> progress;
  // Asked now and then; true ends the import with ImportCancelled. What was committed
  // stays, and copy counting lets a later import go on from there.
  std::function<bool()> cancelled;
};

class ImportCancelled : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};

// Adds the journal's lines that the database lacks: for each distinct line text, only the
// copies beyond those already held, so importing the same journal again adds nothing and
// identical lines stay separate calls. Commits in batches, so a collector writing at the
// same time waits only briefly. Throws DatabaseError (the journal unreadable, the database
// failing).
ImportCounts Import(Database& db, const std::string& journal, const ImportOptions& options);

}  // namespace calls
