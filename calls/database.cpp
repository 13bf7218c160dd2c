#include "calls/database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace calls {

namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE calls(
  id INTEGER PRIMARY KEY,
  start TEXT NOT NULL,          -- the PBX's local time, YYYY-MM-DD HH:MM
  ext TEXT NOT NULL,
  co TEXT NOT NULL,
  direction TEXT NOT NULL,      -- in, out, internal
  number TEXT NOT NULL,         -- the other party
  caller_id TEXT NOT NULL,
  ddi TEXT NOT NULL,
  ring_s INTEGER,
  duration_s INTEGER NOT NULL,
  cost_milli INTEGER,           -- thousandths of the currency unit
  currency TEXT NOT NULL,
  account TEXT NOT NULL,
  condition TEXT NOT NULL,
  unanswered INTEGER NOT NULL,
  line BLOB NOT NULL,           -- the line's bytes as received
  line_hash INTEGER NOT NULL,
  received TEXT                 -- when the collector received it; NULL when imported
);
CREATE TABLE unparsed(
  id INTEGER PRIMARY KEY,
  line BLOB NOT NULL,
  line_hash INTEGER NOT NULL,
  received TEXT
);
)sql";

// Added by version 2; a version 1 database gets it at its first open for writing.
constexpr const char* kEventsTable = R"sql(
CREATE TABLE IF NOT EXISTS events(
  id INTEGER PRIMARY KEY,
  start TEXT NOT NULL,
  ext TEXT NOT NULL,
  co TEXT NOT NULL,
  event TEXT NOT NULL,          -- as printed: "LOG IN", "Timed Reminder/Start", ...
  condition TEXT NOT NULL,
  line BLOB NOT NULL,
  line_hash INTEGER NOT NULL,
  received TEXT
);
)sql";

// The indexes: by time (covering what a report by day or month sums), by extension (also
// covering, so a report by extension reads no call's row; it replaces a narrower one), and
// by line for the copy counting of imports. Made again at every open for writing, so a
// bulk import that dropped them and was cut short leaves nothing missing.
constexpr const char* kIndexes = R"sql(
CREATE INDEX IF NOT EXISTS calls_start ON calls(start, unanswered, duration_s, cost_milli, currency);
CREATE INDEX IF NOT EXISTS calls_ext_totals ON calls(ext, start, unanswered, duration_s, cost_milli, currency);
DROP INDEX IF EXISTS calls_ext;
CREATE INDEX IF NOT EXISTS calls_line ON calls(line_hash);
CREATE INDEX IF NOT EXISTS unparsed_line ON unparsed(line_hash);
CREATE INDEX IF NOT EXISTS events_line ON events(line_hash);
)sql";
// The numbers' trigram index: a search for any part of a number of three or more digits
// looks up the calls that hold it instead of reading them all. Triggers keep it, so every
// writer (an older program's too) leaves it complete; made and filled at the first open for
// writing that lacks it. It keeps no copy of the text and no sizes (only MATCH is asked of
// it). A caller id that holds the number is indexed alone, as a part of the number is a
// part of it (most incoming calls are so); else the number and the caller id.
std::string NumberTexts(const std::string& row) {
  const std::string holds = "instr(" + row + ".caller_id, " + row + ".number) > 0";
  return "CASE WHEN " + holds + " THEN " + row + ".caller_id ELSE " + row +
         ".number END, CASE WHEN " + holds + " THEN '' ELSE " + row + ".caller_id END";
}
std::string NumberIndexSql() {
  return "CREATE VIRTUAL TABLE calls_numbers USING fts5(number, caller_id, content='', "
         "columnsize=0, tokenize='trigram');\n"
         "CREATE TRIGGER calls_numbers_add AFTER INSERT ON calls BEGIN\n"
         "  INSERT INTO calls_numbers(rowid, number, caller_id) VALUES (new.id, " +
         NumberTexts("new") +
         ");\n"
         "END;\n"
         "CREATE TRIGGER calls_numbers_remove AFTER DELETE ON calls BEGIN\n"
         "  INSERT INTO calls_numbers(calls_numbers, rowid, number, caller_id)\n"
         "    VALUES ('delete', old.id, " +
         NumberTexts("old") +
         ");\n"
         "END;\n"
         "CREATE TRIGGER calls_numbers_change AFTER UPDATE ON calls BEGIN\n"
         "  INSERT INTO calls_numbers(calls_numbers, rowid, number, caller_id)\n"
         "    VALUES ('delete', old.id, " +
         NumberTexts("old") +
         ");\n"
         "  INSERT INTO calls_numbers(rowid, number, caller_id) VALUES (new.id, " +
         NumberTexts("new") +
         ");\n"
         "END;\n"
         "INSERT INTO calls_numbers(rowid, number, caller_id) SELECT id, " +
         NumberTexts("calls") + " FROM calls;\n";
}
// The mark of the index's present form in its statement: an older one kept a copy.
constexpr const char* kNumberIndexForm = "content=''";
constexpr const char* kDropNumberIndex = R"sql(
DROP TRIGGER IF EXISTS calls_numbers_add;
DROP TRIGGER IF EXISTS calls_numbers_remove;
DROP TRIGGER IF EXISTS calls_numbers_change;
DROP TABLE IF EXISTS calls_numbers;
)sql";
constexpr const char* kDropIndexes = R"sql(
DROP INDEX IF EXISTS calls_start;
DROP INDEX IF EXISTS calls_ext;
DROP INDEX IF EXISTS calls_ext_totals;
DROP INDEX IF EXISTS calls_line;
DROP INDEX IF EXISTS unparsed_line;
DROP INDEX IF EXISTS events_line;
)sql";

// How far each journal was imported; see ImportPosition. A table of its own, made when
// missing, so that it needs no schema version.
constexpr const char* kPositionTable = R"sql(
CREATE TABLE IF NOT EXISTS import_position(
  journal TEXT PRIMARY KEY,
  size INTEGER NOT NULL,
  head INTEGER NOT NULL,
  tail INTEGER NOT NULL,
  last_call INTEGER NOT NULL,
  last_unparsed INTEGER NOT NULL,
  last_event INTEGER NOT NULL DEFAULT 0
);
)sql";

constexpr auto kDefaultBusyWait = std::chrono::minutes(10);
// A batch ends at so many rows or so many bytes of lines, whichever comes first: small
// transactions keep the write-ahead log small and let a concurrent writer in.
constexpr std::uint64_t kImportBatch = 20000;
constexpr std::uint64_t kImportBatchBytes = 4u << 20;
// The free space and the like are looked at every so many rows stored.
constexpr std::uint64_t kCheckEvery = 2048;
// The write-ahead log is checkpointed at about 1 MB and cut back to it afterwards.
constexpr int kWalCheckpointPages = 256;
constexpr const char* kWalSizeLimit = "PRAGMA journal_size_limit = 1048576";
// A writer's page cache: an import over a million calls touches a lot of pages.
constexpr const char* kWriterCache = "PRAGMA cache_size = -65536";
// While the indexes of a bulk import are made: SQLite sorts in runs of the cache's size,
// and small runs sort faster (they stay in the processor's caches) than one of 64 MB.
constexpr const char* kIndexBuildCache = "PRAGMA cache_size = -2048";

std::string Message(sqlite3* db, const std::string& what) {
  return what + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
}

int Code(sqlite3* db) { return db ? sqlite3_extended_errcode(db) : SQLITE_NOMEM; }

[[noreturn]] void Throw(const std::string& message, int code) {
  if ((code & 0xff) == SQLITE_NOTADB) throw NotADatabaseError(message, code);
  throw DatabaseError(message, code);
}

// A path as an SQLite URI's file name.
std::string UriPath(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", static_cast<unsigned char>(c));
      out += b;
    } else {
      out += c;
    }
  }
  return out;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

void BindText(sqlite3_stmt* s, int i, std::string_view v) {
  sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

// A call's fields as parameters 1 to 14 (after `base` more), in the order of the calls
// table's columns: the insert and the re-parse's update both take them so.
void BindCall(sqlite3_stmt* s, const Call& c, int base = 0) {
  BindText(s, base + 1, c.Start());
  BindText(s, base + 2, c.ext);
  BindText(s, base + 3, c.co);
  BindText(s, base + 4, DirectionText(c.direction));
  BindText(s, base + 5, c.number);
  BindText(s, base + 6, c.caller_id);
  BindText(s, base + 7, c.ddi);
  if (c.ring_s) sqlite3_bind_int(s, base + 8, *c.ring_s);
  sqlite3_bind_int(s, base + 9, c.duration_s);
  if (c.cost_milli) sqlite3_bind_int64(s, base + 10, *c.cost_milli);
  BindText(s, base + 11, c.currency);
  BindText(s, base + 12, c.account);
  BindText(s, base + 13, c.condition);
  sqlite3_bind_int(s, base + 14, c.unanswered ? 1 : 0);
}

// Calls written by one insert statement when they come in numbers. Each statement that
// inserts calls runs the number index's trigger, and SQLite opens a savepoint for it,
// at which the index writes what it holds to disk: a statement per call made that the
// greater part of storing a call. Held back and written by the hundred, a call costs a
// fraction of it.
constexpr std::size_t kCallsPerStatement = 128;
constexpr int kCallParameters = 17;

std::string CallInsertSql(std::size_t rows) {
  std::string sql =
      "INSERT INTO calls(start, ext, co, direction, number, caller_id, ddi, ring_s, duration_s, "
      "cost_milli, currency, account, condition, unanswered, line, line_hash, received) VALUES ";
  for (std::size_t i = 0; i < rows; ++i) {
    if (i > 0) sql += ',';
    sql += "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
  }
  return sql;
}

// The table that keeps lines of this kind: calls, events, or unparsed lines.
const char* TableOf(LineKind kind) {
  return kind == LineKind::kCall ? "calls" : kind == LineKind::kEvent ? "events" : "unparsed";
}

void BindBlob(sqlite3_stmt* s, int i, std::string_view v) {
  // An empty blob must not be NULL.
  sqlite3_bind_blob(s, i, v.empty() ? "" : v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

void BindOptionalText(sqlite3_stmt* s, int i, std::string_view v) {
  if (v.empty()) {
    sqlite3_bind_null(s, i);
  } else {
    BindText(s, i, v);
  }
}

}  // namespace

std::int64_t LineHash(std::string_view line) {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : line) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return static_cast<std::int64_t>(h);
}

bool DatabaseError::Busy() const {
  return (code_ & 0xff) == SQLITE_BUSY || (code_ & 0xff) == SQLITE_LOCKED;
}
bool DatabaseError::Full() const { return (code_ & 0xff) == SQLITE_FULL; }
bool DatabaseError::Corrupt() const {
  return (code_ & 0xff) == SQLITE_CORRUPT || (code_ & 0xff) == SQLITE_NOTADB;
}
bool DatabaseError::ReadOnly() const { return (code_ & 0xff) == SQLITE_READONLY; }

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
      SQLITE_OK) {
    Throw(Message(db, "cannot prepare a statement"), Code(db));
  }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

bool Statement::Step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  const std::string msg = Message(db_, "database error");
  const int code = Code(db_);
  // Cleared as well: a later use that binds fewer values must not take this one's.
  Reset();
  Throw(msg, code);
}

void Statement::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Database::Database(const std::string& path, Mode mode) : path_(path) {
  struct stat st;
  const bool exists = stat(path.c_str(), &st) == 0;
  if (mode == Mode::kRead) {
    if (!exists || !S_ISREG(st.st_mode)) throw NoDatabaseError("no call database " + path);
    if (st.st_size == 0) throw NotADatabaseError(path + " is not a call database (an empty file)");
  }
  for (const char* suffix : {"-wal", "-shm"}) {
    if (!Exists(path + suffix)) side_files_made_.push_back(path + suffix);
  }
  auto open = [&](const std::string& name, int flags) {
    if (sqlite3_open_v2(name.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      const std::string msg = Message(db_, "cannot open the call database " + path);
      const int code = Code(db_);
      Close();
      Throw(msg, code);
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_handler(db_, &Database::BusyHandler, this);
    // A reader keeps SQLite's small default: a list or a report reads each page once (the
    // system's file cache holds them), and a large cache only costs fresh memory page by
    // page, and lets the sorts of reports grow as large.
    if (mode == Mode::kWrite) sqlite3_exec(db_, kWriterCache, nullptr, nullptr, nullptr);
    CreateOrCheckSchema(mode == Mode::kWrite);
  };
  try {
    if (mode == Mode::kWrite) {
      open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    } else {
      try {
        open(path, SQLITE_OPEN_READONLY);
      } catch (const DatabaseError& e) {
        // A reader without the right to make the shared-memory file beside a database
        // that no collector has open: with no write-ahead log the file holds everything.
        const int primary = e.Code() & 0xff;
        if ((primary != SQLITE_READONLY && primary != SQLITE_CANTOPEN) || Exists(path + "-wal")) {
          throw;
        }
        Close();
        open("file:" + UriPath(path) + "?immutable=1", SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
      }
    }
  } catch (const DatabaseError& e) {
    Close();
    // Only beside a file that is no database: nobody else can be using them then. A log
    // with anything in it is not ours to remove.
    if (e.Corrupt() || dynamic_cast<const NotADatabaseError*>(&e) != nullptr) {
      for (const std::string& f : side_files_made_) {
        struct stat side;
        if (f.ends_with("-shm") || (stat(f.c_str(), &side) == 0 && side.st_size == 0)) {
          unlink(f.c_str());
        }
      }
    }
    throw;
  } catch (...) {
    Close();
    throw;
  }
}

Database::~Database() { Close(); }

void Database::Close() noexcept {
  held_calls_.clear();
  insert_calls_.reset();
  insert_call_.reset();
  insert_unparsed_.reset();
  copies_call_.reset();
  copies_unparsed_.reset();
  insert_event_.reset();
  copies_event_.reset();
  if (db_) sqlite3_close(db_);
  db_ = nullptr;
}

void Database::CloseWithoutCheckpoint() noexcept {
  if (db_) sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  Close();
}

int Database::BusyHandler(void* self, int count) {
  auto* d = static_cast<Database*>(self);
  if (count == 0) d->busy_rounds_ = 0;
  constexpr auto kStep = std::chrono::milliseconds(5);
  if (d->keep_waiting_) {
    if (!d->keep_waiting_()) return 0;
  } else if (++d->busy_rounds_ > kDefaultBusyWait / kStep) {
    return 0;
  }
  std::this_thread::sleep_for(kStep);
  return 1;
}

void Database::Exec(const char* sql) {
  FlushCalls();
  char* err = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = std::string("database error in ") + path_ + ": " + (err ? err : "?");
    sqlite3_free(err);
    Throw(msg, Code(db_) != SQLITE_OK ? Code(db_) : rc);
  }
}

void Database::CreateOrCheckSchema(bool writable) {
  auto user_version = [&] {
    Statement s(db_, "PRAGMA user_version");
    return s.Step() ? sqlite3_column_int(s.get(), 0) : 0;
  };
  // Reading the version is the first access: a file that is not a database fails here.
  int version = user_version();
  if (version > kSchemaVersion) {
    throw SchemaTooNewError(path_ + " has a newer call database format (version " +
                            std::to_string(version) + "; this program knows " +
                            std::to_string(kSchemaVersion) + "); it is left untouched");
  }
  if (version == 0) {
    if (!writable) throw NotADatabaseError(path_ + " is not a call database");
    Transaction t(*this);
    // Checked again inside the write lock: another program may have just made it.
    version = user_version();
    if (version == 0) {
      Statement tables(db_, "SELECT count(*) FROM sqlite_master");
      if (tables.Step() && sqlite3_column_int(tables.get(), 0) != 0) {
        throw NotADatabaseError(path_ + " is not a call database");
      }
      Exec(kSchema);
      Exec(kEventsTable);
      Exec(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
      version = kSchemaVersion;
    }
    t.Commit();
    if (version > kSchemaVersion) throw SchemaTooNewError(path_ + " has a newer format");
  }
  version_ = version;
  if (writable) {
    if (version < kSchemaVersion) {
      // The time index covers the currency from version 2 on.
      Exec("DROP INDEX IF EXISTS calls_start");
      Exec(kEventsTable);
    }
    Exec(kIndexes);
    Exec(kPositionTable);
    EnsureNumberIndex();
    Exec("PRAGMA journal_mode = WAL");
    // The database is derived from the journal: a power cut may cost its last
    // transactions, which the next start-up import brings back.
    Exec("PRAGMA synchronous = NORMAL");
    // The log never grows far beyond what one transaction writes, and is cut back after
    // each checkpoint: it must not take the journal's disk space.
    Exec(kWalSizeLimit);
    Exec(("PRAGMA wal_autocheckpoint = " + std::to_string(kWalCheckpointPages)).c_str());
  }
}

bool Database::HasNumberIndex() {
  Statement s(db_, "SELECT count(*) FROM sqlite_master WHERE name = 'calls_numbers'");
  return s.Step() && sqlite3_column_int(s.get(), 0) > 0;
}

// Whether the index is there in its present form (an older one answers the same searches,
// but costs more to make and to keep).
bool Database::HasCurrentNumberIndex() {
  Statement s(db_, "SELECT instr(sql, ?1) > 0 FROM sqlite_master WHERE name = 'calls_numbers'");
  BindText(s.get(), 1, kNumberIndexForm);
  return s.Step() && sqlite3_column_int(s.get(), 0) > 0;
}

void Database::EnsureNumberIndex() {
  if (HasCurrentNumberIndex()) return;
  Transaction t(*this);
  // Checked again inside the write lock: another writer may have just made it.
  if (!HasCurrentNumberIndex()) {
    Exec(kDropNumberIndex);
    Exec(NumberIndexSql().c_str());
  }
  t.Commit();
}

void Database::Begin() { Exec("BEGIN IMMEDIATE"); }
void Database::Commit() { Exec("COMMIT"); }
void Database::Rollback() noexcept {
  held_calls_.clear();
  if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

Transaction::Transaction(Database& db) : db_(db) {
  db_.Begin();
  open_ = true;
}

Transaction::~Transaction() {
  if (open_) db_.Rollback();
}

void Transaction::Commit() {
  open_ = false;
  try {
    db_.Commit();
  } catch (...) {
    db_.Rollback();
    throw;
  }
}

void Transaction::Renew() {
  Commit();
  db_.Begin();
  open_ = true;
}

sqlite3* Database::handle() {
  FlushCalls();
  return db_;
}

void Database::FlushCalls() {
  if (held_calls_.empty()) return;
  // Gone whatever happens: a failed write fails the transaction they belong to.
  std::vector<HeldCall> calls;
  calls.swap(held_calls_);
  const bool full = calls.size() == kCallsPerStatement;
  std::optional<Statement>& stmt = full ? insert_calls_ : insert_call_;
  if (!stmt) stmt.emplace(db_, CallInsertSql(full ? kCallsPerStatement : 1));
  sqlite3_stmt* s = stmt->get();
  int base = 0;
  for (const HeldCall& c : calls) {
    BindCall(s, c.call, base);
    BindBlob(s, base + 15, c.line);
    sqlite3_bind_int64(s, base + 16, LineHash(c.line));
    BindOptionalText(s, base + 17, c.received);
    if (full) {
      base += kCallParameters;
      continue;
    }
    stmt->Step();
    stmt->Reset();
  }
  if (full) {
    stmt->Step();
    stmt->Reset();
  }
}

void Database::Insert(std::string_view line, const ParsedLine& parsed, std::string_view received) {
  if (parsed.kind == LineKind::kCall) {
    held_calls_.push_back({std::string(line), std::string(received), parsed.call});
    if (held_calls_.size() == kCallsPerStatement) FlushCalls();
  } else if (parsed.kind == LineKind::kEvent) {
    if (!insert_event_) {
      insert_event_.emplace(db_,
                            "INSERT INTO events(start, ext, co, event, condition, line, line_hash, "
                            "received) VALUES (?,?,?,?,?,?,?,?)");
    }
    const Call& c = parsed.call;
    sqlite3_stmt* s = insert_event_->get();
    BindText(s, 1, c.Start());
    BindText(s, 2, c.ext);
    BindText(s, 3, c.co);
    BindText(s, 4, parsed.event);
    BindText(s, 5, c.condition);
    BindBlob(s, 6, line);
    sqlite3_bind_int64(s, 7, LineHash(line));
    BindOptionalText(s, 8, received);
    insert_event_->Step();
    insert_event_->Reset();
  } else {
    if (!insert_unparsed_) {
      insert_unparsed_.emplace(db_,
                               "INSERT INTO unparsed(line, line_hash, received) VALUES (?,?,?)");
    }
    sqlite3_stmt* s = insert_unparsed_->get();
    BindBlob(s, 1, line);
    sqlite3_bind_int64(s, 2, LineHash(line));
    BindOptionalText(s, 3, received);
    insert_unparsed_->Step();
    insert_unparsed_->Reset();
  }
}

AddCounts Database::Add(const std::vector<ReceivedLine>& lines, DateOrder order) {
  AddCounts counts;
  Transaction t(*this);
  for (const ReceivedLine& l : lines) {
    ParsedLine parsed = ParseLine(l.text, order);
    if (parsed.kind == LineKind::kCall) {
      ++counts.calls;
    } else if (parsed.kind == LineKind::kUnparsed) {
      ++counts.unparsed;
    } else if (parsed.kind == LineKind::kEvent) {
      ++counts.events;
    } else {
      ++counts.skipped;
      continue;
    }
    Insert(l.text, parsed, l.received);
  }
  t.Commit();
  return counts;
}

std::uint64_t Database::Copies(std::string_view line) {
  return Copies(line, LineKind::kCall) + Copies(line, LineKind::kUnparsed) +
         Copies(line, LineKind::kEvent);
}

std::uint64_t Database::Copies(std::string_view line, bool call) {
  return Copies(line, call ? LineKind::kCall : LineKind::kUnparsed);
}

std::uint64_t Database::Copies(std::string_view line, LineKind kind) {
  return CopiesAfter(line, kind, 0);
}

std::uint64_t Database::CopiesAfter(std::string_view line, LineKind kind, std::int64_t after) {
  FlushCalls();
  const bool call = kind == LineKind::kCall, event = kind == LineKind::kEvent;
  std::optional<Statement>& stmt = call ? copies_call_ : event ? copies_event_ : copies_unparsed_;
  if (!stmt) {
    stmt.emplace(db_, std::string("SELECT count(*) FROM ") + TableOf(kind) +
                          " WHERE line_hash = ?1 AND line = ?2 AND id > ?3");
  }
  sqlite3_stmt* s = stmt->get();
  sqlite3_bind_int64(s, 1, LineHash(line));
  BindBlob(s, 2, line);
  sqlite3_bind_int64(s, 3, after);
  std::uint64_t n = stmt->Step() ? static_cast<std::uint64_t>(sqlite3_column_int64(s, 0)) : 0;
  stmt->Reset();
  return n;
}

std::unordered_set<std::int64_t> Database::LineHashes(const RowMarks& after) {
  FlushCalls();
  std::unordered_set<std::int64_t> out;
  for (LineKind kind : {LineKind::kCall, LineKind::kUnparsed, LineKind::kEvent}) {
    Statement s(db_, std::string("SELECT line_hash FROM ") + TableOf(kind) + " WHERE id > ?1");
    sqlite3_bind_int64(s.get(), 1, after.Of(kind));
    while (s.Step()) out.insert(sqlite3_column_int64(s.get(), 0));
  }
  return out;
}

std::uint64_t Database::Upgrade(DateOrder order, const std::function<bool()>& cancelled) {
  if (!NeedsUpgrade()) return 0;
  struct Row {
    std::int64_t id;
    std::string line, received;
  };
  constexpr int kBatch = 5000;
  std::uint64_t changed = 0;
  Statement update(db_,
                   "UPDATE calls SET start = ?1, ext = ?2, co = ?3, direction = ?4, number = ?5, "
                   "caller_id = ?6, ddi = ?7, ring_s = ?8, duration_s = ?9, cost_milli = ?10, "
                   "currency = ?11, account = ?12, condition = ?13, unanswered = ?14 "
                   "WHERE id = ?15 AND (start IS NOT ?1 OR ext IS NOT ?2 OR co IS NOT ?3 OR "
                   "direction IS NOT ?4 OR number IS NOT ?5 OR caller_id IS NOT ?6 OR ddi IS NOT "
                   "?7 OR ring_s IS NOT ?8 OR duration_s IS NOT ?9 OR cost_milli IS NOT ?10 OR "
                   "currency IS NOT ?11 OR account IS NOT ?12 OR condition IS NOT ?13 OR "
                   "unanswered IS NOT ?14)");
  for (const bool calls_table : {true, false}) {
    const std::string table = calls_table ? "calls" : "unparsed";
    Statement select(db_, "SELECT id, line, received FROM " + table +
                              " WHERE id > ? ORDER BY id LIMIT " + std::to_string(kBatch));
    Statement remove(db_, "DELETE FROM " + table + " WHERE id = ?");
    std::int64_t after = 0;
    for (;;) {
      if (cancelled && cancelled()) throw ImportCancelled("upgrade of " + path_ + " cancelled");
      std::vector<Row> rows;
      sqlite3_bind_int64(select.get(), 1, after);
      while (select.Step()) {
        sqlite3_stmt* st = select.get();
        const auto* line = static_cast<const char*>(sqlite3_column_blob(st, 1));
        const auto* received = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
        rows.push_back(
            {sqlite3_column_int64(st, 0),
             std::string(line ? line : "", static_cast<std::size_t>(sqlite3_column_bytes(st, 1))),
             received ? received : ""});
      }
      select.Reset();
      if (rows.empty()) break;
      after = rows.back().id;
      // Rows moved to another table are written before they leave this one: a cut keeps
      // both copies only until the whole upgrade runs again, never none.
      Transaction t(*this);
      for (const Row& r : rows) {
        ParsedLine p = ParseLine(r.line, order);
        if (calls_table && p.kind == LineKind::kCall) {
          sqlite3_stmt* s = update.get();
          BindCall(s, p.call);
          sqlite3_bind_int64(s, 15, r.id);
          update.Step();
          update.Reset();
          changed += static_cast<std::uint64_t>(sqlite3_changes(db_));
          continue;
        }
        if (!calls_table && p.kind != LineKind::kCall && p.kind != LineKind::kEvent) continue;
        // A line that is no call now is kept as unparsed rather than dropped, even when
        // it reads as a header.
        if (p.kind != LineKind::kCall && p.kind != LineKind::kEvent) {
          p.kind = LineKind::kUnparsed;
        }
        Insert(r.line, p, r.received);
        sqlite3_bind_int64(remove.get(), 1, r.id);
        remove.Step();
        remove.Reset();
        ++changed;
      }
      t.Commit();
    }
  }
  Transaction t(*this);
  // Rows moved between tables got new ids, which a recorded import position would take
  // for lines stored after it: the next catch-up reads the journal whole once more.
  Exec("DELETE FROM import_position");
  Exec(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
  t.Commit();
  version_ = kSchemaVersion;
  return changed;
}

std::uint64_t Database::RowCount() {
  FlushCalls();
  Statement s(db_,
              "SELECT (SELECT count(*) FROM calls) + (SELECT count(*) FROM unparsed) + "
              "(SELECT count(*) FROM events)");
  return s.Step() ? static_cast<std::uint64_t>(sqlite3_column_int64(s.get(), 0)) : 0;
}

namespace {

constexpr std::size_t kReadPiece = 1u << 20;
// A "line" without a line end is cut here rather than held whole.
constexpr std::size_t kMaxLine = 1u << 20;
// The digests of a recorded position cover so many bytes at its start and before its end.
constexpr std::uint64_t kDigestBytes = 64u << 10;

class JournalFile {
 public:
  explicit JournalFile(const std::string& path) : path_(path) {
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      const std::string msg = "cannot read " + path + " (" + std::strerror(errno) + ")";
      if (errno == ENOENT) throw NoJournalError(msg);
      throw DatabaseError(msg);
    }
    struct stat st;
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd_);
      throw DatabaseError("cannot read " + path + " (not a file)");
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
  }
  ~JournalFile() { close(fd_); }
  JournalFile(const JournalFile&) = delete;
  JournalFile& operator=(const JournalFile&) = delete;

  std::uint64_t Size() const { return size_; }
  // Up to `n` bytes from `offset` appended to `out`; fewer only at the end of the file.
  void Read(std::uint64_t offset, std::size_t n, std::string& out) const {
    const std::size_t had = out.size();
    out.resize(had + n);
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r =
          pread(fd_, out.data() + had + got, n - got, static_cast<off_t>(offset + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        out.resize(had);
        throw DatabaseError("cannot read " + path_ + " (" + std::strerror(errno) + ")");
      }
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(had + got);
  }
  // A digest of the bytes [from, to).
  std::int64_t Digest(std::uint64_t from, std::uint64_t to) const {
    std::string bytes;
    Read(from, static_cast<std::size_t>(to - from), bytes);
    return LineHash(bytes);
  }
  std::int64_t Head(std::uint64_t size) const { return Digest(0, std::min(size, kDigestBytes)); }
  std::int64_t Tail(std::uint64_t size) const {
    return Digest(size - std::min(size, kDigestBytes), size);
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// The lines of [from, end) of a journal, read a piece at a time. A line ends at LF; one
// CR before it is removed (a journal may hold both kinds, as one appended to by a program
// writing CR LF).
class LineReader {
 public:
  LineReader(const JournalFile& file, std::uint64_t from, std::uint64_t end, bool take_unfinished)
      : file_(file), start_(from), read_(from), end_(end), take_unfinished_(take_unfinished) {}

  // The next line, valid until the next call; false at the end.
  bool Next(std::string_view* line) {
    for (;;) {
      const std::size_t nl = buffer_.find('\n', pos_);
      if (nl != std::string::npos || buffer_.size() - pos_ >= kMaxLine) {
        const std::size_t e = nl != std::string::npos ? nl : pos_ + kMaxLine;
        std::size_t len = e - pos_;
        if (nl != std::string::npos && len > 0 && buffer_[e - 1] == '\r') --len;
        *line = std::string_view(buffer_).substr(pos_, len);
        pos_ = nl != std::string::npos ? e + 1 : e;
        return true;
      }
      if (read_ >= end_) {
        if (!take_unfinished_ || pos_ >= buffer_.size()) return false;
        *line = std::string_view(buffer_).substr(pos_);
        pos_ = buffer_.size();
        return true;
      }
      buffer_.erase(0, pos_);
      start_ += pos_;
      pos_ = 0;
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(kReadPiece, end_ - read_));
      const std::size_t had = buffer_.size();
      file_.Read(read_, n, buffer_);
      read_ += buffer_.size() - had;
      if (buffer_.size() - had < n) end_ = read_;  // the file is shorter than it was
    }
  }
  // The byte after the last line returned.
  std::uint64_t Offset() const { return start_ + pos_; }

 private:
  const JournalFile& file_;
  std::string buffer_;
  std::size_t pos_ = 0;
  std::uint64_t start_;  // the file offset of buffer_[0]
  std::uint64_t read_;   // the file offset after buffer_
  std::uint64_t end_;
  bool take_unfinished_;
};

// Makes the indexes a bulk import dropped, then gives the connection its cache and its
// temporary storage back (a collector's cache is small, a command's large; a collector
// keeps temporary data in memory, where this sort of a million keys must not go).
void MakeIndexes(Database& db) {
  std::string restore = kWriterCache;
  {
    Statement s(db.handle(), "PRAGMA cache_size");
    if (s.Step())
      restore = "PRAGMA cache_size = " + std::to_string(sqlite3_column_int64(s.get(), 0));
  }
  {
    Statement s(db.handle(), "PRAGMA temp_store");
    if (s.Step())
      restore += "; PRAGMA temp_store = " + std::to_string(sqlite3_column_int64(s.get(), 0));
  }
  db.Exec(kIndexBuildCache);
  db.Exec("PRAGMA temp_store = FILE");
  try {
    db.Exec(kIndexes);
    db.EnsureNumberIndex();
  } catch (...) {
    sqlite3_exec(db.handle(), restore.c_str(), nullptr, nullptr, nullptr);
    throw;
  }
  db.Exec(restore.c_str());
}

std::string JournalKey(const std::string& journal) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(journal, ec);
  return ec ? journal : p.string();
}

std::int64_t MaxId(Database& db, const char* table) {
  Statement s(db.handle(), std::string("SELECT coalesce(max(id), 0) FROM ") + table);
  return s.Step() ? sqlite3_column_int64(s.get(), 0) : 0;
}

std::optional<ImportPosition> ReadPosition(Database& db, const std::string& key) {
  // A database opened for reading may predate the table.
  Statement exists(db.handle(),
                   "SELECT count(*) FROM sqlite_master WHERE name = 'import_position'");
  if (!exists.Step() || sqlite3_column_int(exists.get(), 0) == 0) return std::nullopt;
  Statement s(db.handle(),
              "SELECT size, head, tail, last_call, last_unparsed, last_event FROM import_position "
              "WHERE journal = ?1");
  BindText(s.get(), 1, key);
  if (!s.Step()) return std::nullopt;
  ImportPosition p;
  p.size = static_cast<std::uint64_t>(sqlite3_column_int64(s.get(), 0));
  p.head = sqlite3_column_int64(s.get(), 1);
  p.tail = sqlite3_column_int64(s.get(), 2);
  p.last.call = sqlite3_column_int64(s.get(), 3);
  p.last.unparsed = sqlite3_column_int64(s.get(), 4);
  p.last.event = sqlite3_column_int64(s.get(), 5);
  return p;
}

// Inside the import's transaction: the database now holds the journal's lines up to
// `size`, and the rows made later follow it.
void WritePosition(Database& db, const std::string& key, const JournalFile& file,
                   std::uint64_t size) {
  Statement s(db.handle(),
              "INSERT OR REPLACE INTO import_position(journal, size, head, tail, last_call, "
              "last_unparsed, last_event) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  BindText(s.get(), 1, key);
  sqlite3_bind_int64(s.get(), 2, static_cast<std::int64_t>(size));
  sqlite3_bind_int64(s.get(), 3, file.Head(size));
  sqlite3_bind_int64(s.get(), 4, file.Tail(size));
  sqlite3_bind_int64(s.get(), 5, MaxId(db, "calls"));
  sqlite3_bind_int64(s.get(), 6, MaxId(db, "unparsed"));
  sqlite3_bind_int64(s.get(), 7, MaxId(db, "events"));
  s.Step();
}

}  // namespace

std::optional<ImportPosition> ReadImportPosition(Database& db, const std::string& journal) {
  return ReadPosition(db, JournalKey(journal));
}

bool RecordImportPosition(Database& db, const std::string& journal, std::uint64_t size) {
  const JournalFile file(journal);
  if (size > file.Size()) return false;
  if (size > 0) {
    std::string last;
    file.Read(size - 1, 1, last);
    if (last != "\n") return false;
  }
  Transaction t(db);
  WritePosition(db, JournalKey(journal), file, size);
  t.Commit();
  return true;
}

ImportCounts Import(Database& db, const std::string& journal, const ImportOptions& options) {
  const JournalFile file(journal);
  std::uint64_t end = file.Size();
  if (options.limit && *options.limit < end) end = *options.limit;
  const std::string key = options.resume ? JournalKey(journal) : std::string();

  // Where to begin: after the recorded position when the journal still has those bytes.
  ImportCounts counts;
  RowMarks after;
  if (options.resume) {
    if (auto p = ReadPosition(db, key);
        p && p->size <= end && file.Head(p->size) == p->head && file.Tail(p->size) == p->tail) {
      counts.from = p->size;
      after = p->last;
    }
  }
  counts.to = counts.from;

  // Rows that lines of the journal may find as their copies: every row, or after a
  // recorded position only those made since. A line whose hash is not among them has no
  // copy there and needs no look-up, nor any bookkeeping.
  const std::unordered_set<std::int64_t> held_hashes = db.LineHashes(after);
  struct Seen {
    std::uint64_t in_journal = 0;
    std::uint64_t held = 0;
  };
  std::unordered_map<std::string, Seen> seen;
  std::uint64_t held_total = 0;  // the rows above, to know when every one was matched
  {
    Statement s(db.handle(),
                "SELECT (SELECT count(*) FROM calls WHERE id > ?1) + "
                "(SELECT count(*) FROM unparsed WHERE id > ?2) + "
                "(SELECT count(*) FROM events WHERE id > ?3)");
    sqlite3_bind_int64(s.get(), 1, after.call);
    sqlite3_bind_int64(s.get(), 2, after.unparsed);
    sqlite3_bind_int64(s.get(), 3, after.event);
    if (s.Step()) held_total = static_cast<std::uint64_t>(sqlite3_column_int64(s.get(), 0));
  }

  // Into an empty database, or one small beside what is to come (a first import cut
  // short), the indexes are made once at the end, which is far quicker than keeping them
  // up to date row by row.
  const std::uint64_t coming = end - counts.from;
  bool bulk = false;
  if (held_total == 0 && coming > (8u << 20)) {
    Statement pages(db.handle(),
                    "SELECT page_count * page_size FROM pragma_page_count, pragma_page_size");
    const std::uint64_t bytes =
        pages.Step() ? static_cast<std::uint64_t>(sqlite3_column_int64(pages.get(), 0)) : 0;
    bulk = coming * 4 > bytes;  // a row takes about four times its line
  }
  if (bulk) {
    db.Exec(kDropIndexes);
    db.Exec(kDropNumberIndex);
  }
  auto last_progress = std::chrono::steady_clock::now();
  std::uint64_t in_batch = 0, batch_bytes = 0, since_check = 0;
  bool cancelled = false;

  try {
    Transaction t(db);
    auto handle = [&](std::string_view line) {
      ParsedLine parsed = ParseLine(line, options.order);
      const LineKind kind = parsed.kind;
      if (kind != LineKind::kCall && kind != LineKind::kUnparsed && kind != LineKind::kEvent) {
        ++counts.skipped;
        return;
      }
      if (held_hashes.count(LineHash(line)) != 0) {
        auto [it, fresh] = seen.try_emplace(std::string(line));
        if (fresh) it->second.held = db.CopiesAfter(line, kind, after.Of(kind));
        if (++it->second.in_journal <= it->second.held) {
          ++counts.held;
          return;
        }
      }
      db.Insert(line, parsed, {});
      ++(kind == LineKind::kCall    ? counts.calls
         : kind == LineKind::kEvent ? counts.events
                                    : counts.unparsed);
      ++in_batch;
      batch_bytes += line.size();
      if (options.check && ++since_check == kCheckEvery) {
        since_check = 0;
        options.check();
      }
    };

    // The opening text is held back while its lines come in order, and skipped when all
    // of it came; otherwise its lines are ordinary lines.
    const std::vector<std::string>& block = options.preamble;
    std::vector<std::string> pending;
    std::function<void(std::string_view)> feed = [&](std::string_view line) {
      if (!block.empty() && line == block[pending.size()]) {
        pending.emplace_back(line);
        if (pending.size() == block.size()) {
          counts.skipped += pending.size();
          pending.clear();
        }
        return;
      }
      if (pending.empty()) {
        handle(line);
        return;
      }
      std::vector<std::string> again(pending.begin() + 1, pending.end());
      const std::string first = std::move(pending.front());
      pending.clear();
      handle(first);
      for (const std::string& l : again) feed(l);
      feed(line);
    };

    // Only a journal read to its end takes an unfinished last line.
    LineReader reader(file, counts.from, end, !options.limit);
    std::string_view line;
    while (reader.Next(&line)) {
      if (options.cancelled && options.cancelled()) {
        cancelled = true;
        throw ImportCancelled("import of " + journal + " cancelled");
      }
      ++counts.lines;
      feed(line);
      if (pending.empty()) counts.to = reader.Offset();
      if (in_batch >= kImportBatch || batch_bytes >= kImportBatchBytes) {
        if (options.check) options.check();
        // A position is true only once every row that lines may find as copies was
        // found: before, one of them may stand for a line further on.
        if (options.resume && counts.held == held_total) WritePosition(db, key, file, counts.to);
        // Let a collector writing to the same database in.
        t.Renew();
        in_batch = batch_bytes = 0;
      }
      if (options.progress && counts.lines % 16384 == 0) {
        auto now = std::chrono::steady_clock::now();
        if (now - last_progress >= std::chrono::seconds(1)) {
          last_progress = now;
          options.progress(reader.Offset(), end);
        }
      }
    }
    std::vector<std::string> rest;
    rest.swap(pending);
    for (const std::string& l : rest) handle(l);  // an opening text cut short
    counts.to = reader.Offset();
    if (options.check) options.check();
    if (options.resume) WritePosition(db, key, file, counts.to);
    t.Commit();
  } catch (...) {
    // A cancelled import is a stopping program: the next open makes them.
    if (bulk && !cancelled) {
      try {
        MakeIndexes(db);
      } catch (const DatabaseError&) {
      }
    }
    throw;
  }
  if (bulk) MakeIndexes(db);
  return counts;
}

}  // namespace calls
