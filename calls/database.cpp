#include "calls/database.h"

#include "calls/local_schema.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace calls {

namespace {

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
base::ErrorKind DatabaseError::KindOf(int code) {
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return base::ErrorKind::kBusy;
    case SQLITE_FULL:
      return base::ErrorKind::kFull;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return base::ErrorKind::kCorrupt;
    default:
      return base::ErrorKind::kIo;
  }
}

Database::Use::Use(Database& db) : db_(db) {
#ifndef NDEBUG
  const std::thread::id me = std::this_thread::get_id();
  std::thread::id none;
  if (!db_.user_.compare_exchange_strong(none, me)) {
    assert(none == me && "a Database is used by two threads at once");
  }
  ++db_.uses_;
#endif
}

Database::Use::~Use() {
#ifndef NDEBUG
  if (--db_.uses_ == 0) db_.user_.store(std::thread::id());
#endif
}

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
    if (e.Corrupt() || e.Kind() == base::ErrorKind::kNotADatabase) {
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
  const Use use(*this);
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
  const Use use(*this);
  FlushCalls();
  return db_;
}

void Database::FlushCalls() {
  const Use use(*this);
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
  const Use use(*this);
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
  const Use use(*this);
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
  const Use use(*this);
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
  const Use use(*this);
  FlushCalls();
  std::unordered_set<std::int64_t> out;
  for (LineKind kind : {LineKind::kCall, LineKind::kUnparsed, LineKind::kEvent}) {
    Statement s(db_, std::string("SELECT line_hash FROM ") + TableOf(kind) + " WHERE id > ?1");
    sqlite3_bind_int64(s.get(), 1, after.Of(kind));
    while (s.Step()) out.insert(sqlite3_column_int64(s.get(), 0));
  }
  return out;
}

std::uint64_t Database::RowCount() {
  const Use use(*this);
  FlushCalls();
  Statement s(db_,
              "SELECT (SELECT count(*) FROM calls) + (SELECT count(*) FROM unparsed) + "
              "(SELECT count(*) FROM events)");
  return s.Step() ? static_cast<std::uint64_t>(sqlite3_column_int64(s.get(), 0)) : 0;
}

}  // namespace calls
