#include "calls/database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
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

// The indexes: by time (covering what a report by day or month sums), by extension (also
// covering, so a report by extension reads no call's row; it replaces a narrower one), and
// by line for the copy counting of imports. Made again at every open for writing, so a
// bulk import that dropped them and was cut short leaves nothing missing.
constexpr const char* kIndexes = R"sql(
CREATE INDEX IF NOT EXISTS calls_start ON calls(start, unanswered, duration_s, cost_milli);
CREATE INDEX IF NOT EXISTS calls_ext_totals ON calls(ext, start, unanswered, duration_s, cost_milli);
DROP INDEX IF EXISTS calls_ext;
CREATE INDEX IF NOT EXISTS calls_line ON calls(line_hash);
CREATE INDEX IF NOT EXISTS unparsed_line ON unparsed(line_hash);
)sql";
// The numbers' trigram index: a search for any part of a number of three or more digits
// looks up the calls that hold it instead of reading them all. Triggers keep it, so every
// writer (an older program's too) leaves it complete; made and filled at the first open for
// writing that lacks it.
constexpr const char* kNumberIndex = R"sql(
CREATE VIRTUAL TABLE calls_numbers USING fts5(number, caller_id, content='calls',
  content_rowid='id', tokenize='trigram');
CREATE TRIGGER calls_numbers_add AFTER INSERT ON calls BEGIN
  INSERT INTO calls_numbers(rowid, number, caller_id) VALUES (new.id, new.number, new.caller_id);
END;
CREATE TRIGGER calls_numbers_remove AFTER DELETE ON calls BEGIN
  INSERT INTO calls_numbers(calls_numbers, rowid, number, caller_id)
    VALUES ('delete', old.id, old.number, old.caller_id);
END;
CREATE TRIGGER calls_numbers_change AFTER UPDATE ON calls BEGIN
  INSERT INTO calls_numbers(calls_numbers, rowid, number, caller_id)
    VALUES ('delete', old.id, old.number, old.caller_id);
  INSERT INTO calls_numbers(rowid, number, caller_id) VALUES (new.id, new.number, new.caller_id);
END;
INSERT INTO calls_numbers(calls_numbers) VALUES ('rebuild');
)sql";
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
)sql";

constexpr auto kDefaultBusyWait = std::chrono::minutes(10);
constexpr std::uint64_t kImportBatch = 20000;

std::string Message(sqlite3* db, const std::string& what) {
  return what + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
}

void BindText(sqlite3_stmt* s, int i, std::string_view v) {
  sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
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

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
      SQLITE_OK) {
    throw DatabaseError(Message(db, "cannot prepare a statement"));
  }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

bool Statement::Step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  const std::string msg = Message(db_, "database error");
  sqlite3_reset(stmt_);
  throw DatabaseError(msg);
}

void Statement::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Database::Database(const std::string& path, Mode mode) : path_(path) {
  if (mode == Mode::kRead) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      throw NoDatabaseError("no call database " + path);
    }
  }
  const int flags =
      (mode == Mode::kRead ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
      SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    const std::string msg = Message(db_, "cannot open the call database " + path);
    sqlite3_close(db_);
    db_ = nullptr;
    throw DatabaseError(msg);
  }
  sqlite3_extended_result_codes(db_, 0);
  sqlite3_busy_handler(db_, &Database::BusyHandler, this);
  // Imports and reports over a million calls touch a lot of pages.
  sqlite3_exec(db_, "PRAGMA cache_size = -65536", nullptr, nullptr, nullptr);
  try {
    CreateOrCheckSchema(mode == Mode::kWrite);
  } catch (...) {
    insert_call_.reset();
    insert_unparsed_.reset();
    copies_call_.reset();
    copies_unparsed_.reset();
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

Database::~Database() {
  insert_call_.reset();
  insert_unparsed_.reset();
  copies_call_.reset();
  copies_unparsed_.reset();
  if (db_) sqlite3_close(db_);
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
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = std::string("database error in ") + path_ + ": " + (err ? err : "?");
    sqlite3_free(err);
    throw DatabaseError(msg);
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
    if (!writable) throw DatabaseError(path_ + " is not a call database");
    Begin();
    try {
      // Checked again inside the write lock: another program may have just made it.
      version = user_version();
      if (version == 0) {
        Statement tables(db_, "SELECT count(*) FROM sqlite_master");
        if (tables.Step() && sqlite3_column_int(tables.get(), 0) != 0) {
          throw DatabaseError(path_ + " is not a call database");
        }
        Exec(kSchema);
        Exec(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
      }
      Commit();
    } catch (...) {
      Rollback();
      throw;
    }
    if (version > kSchemaVersion) throw SchemaTooNewError(path_ + " has a newer format");
  }
  if (writable) {
    Exec(kIndexes);
    EnsureNumberIndex();
    Exec("PRAGMA journal_mode = WAL");
    // The database is derived from the journal: a power cut may cost its last
    // transactions, which the next start-up import brings back.
    Exec("PRAGMA synchronous = NORMAL");
  }
}

bool Database::HasNumberIndex() {
  Statement s(db_, "SELECT count(*) FROM sqlite_master WHERE name = 'calls_numbers'");
  return s.Step() && sqlite3_column_int(s.get(), 0) > 0;
}

void Database::EnsureNumberIndex() {
  if (HasNumberIndex()) return;
  Begin();
  try {
    // Checked again inside the write lock: another writer may have just made it.
    if (!HasNumberIndex()) Exec(kNumberIndex);
    Commit();
  } catch (...) {
    Rollback();
    throw;
  }
}

void Database::Begin() { Exec("BEGIN IMMEDIATE"); }
void Database::Commit() { Exec("COMMIT"); }
void Database::Rollback() noexcept {
  if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void Database::Insert(std::string_view line, const ParsedLine& parsed, std::string_view received) {
  if (parsed.kind == LineKind::kCall) {
    if (!insert_call_) {
      insert_call_.emplace(db_,
                           "INSERT INTO calls(start, ext, co, direction, number, caller_id, ddi, "
                           "ring_s, duration_s, cost_milli, currency, account, condition, "
                           "unanswered, line, line_hash, received) VALUES "
                           "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    }
    const Call& c = parsed.call;
    sqlite3_stmt* s = insert_call_->get();
    BindText(s, 1, c.Start());
    BindText(s, 2, c.ext);
    BindText(s, 3, c.co);
    BindText(s, 4, DirectionText(c.direction));
    BindText(s, 5, c.number);
    BindText(s, 6, c.caller_id);
    BindText(s, 7, c.ddi);
    if (c.ring_s) sqlite3_bind_int(s, 8, *c.ring_s);
    sqlite3_bind_int(s, 9, c.duration_s);
    if (c.cost_milli) sqlite3_bind_int64(s, 10, *c.cost_milli);
    BindText(s, 11, c.currency);
    BindText(s, 12, c.account);
    BindText(s, 13, c.condition);
    sqlite3_bind_int(s, 14, c.unanswered ? 1 : 0);
    BindBlob(s, 15, line);
    sqlite3_bind_int64(s, 16, LineHash(line));
    BindOptionalText(s, 17, received);
    insert_call_->Step();
    insert_call_->Reset();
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
  Begin();
  try {
    for (const ReceivedLine& l : lines) {
      ParsedLine parsed = ParseLine(l.text, order);
      if (parsed.kind == LineKind::kCall) {
        ++counts.calls;
      } else if (parsed.kind == LineKind::kUnparsed) {
        ++counts.unparsed;
      } else {
        ++counts.skipped;
        continue;
      }
      Insert(l.text, parsed, l.received);
    }
    Commit();
  } catch (...) {
    Rollback();
    throw;
  }
  return counts;
}

std::uint64_t Database::Copies(std::string_view line) {
  return Copies(line, true) + Copies(line, false);
}

std::uint64_t Database::Copies(std::string_view line, bool call) {
  std::optional<Statement>& stmt = call ? copies_call_ : copies_unparsed_;
  if (!stmt) {
    stmt.emplace(db_, call ? "SELECT count(*) FROM calls WHERE line_hash = ?1 AND line = ?2"
                           : "SELECT count(*) FROM unparsed WHERE line_hash = ?1 AND line = ?2");
  }
  sqlite3_stmt* s = stmt->get();
  sqlite3_bind_int64(s, 1, LineHash(line));
  BindBlob(s, 2, line);
  std::uint64_t n = stmt->Step() ? static_cast<std::uint64_t>(sqlite3_column_int64(s, 0)) : 0;
  stmt->Reset();
  return n;
}

std::unordered_set<std::int64_t> Database::LineHashes() {
  std::unordered_set<std::int64_t> out;
  for (const char* sql : {"SELECT line_hash FROM calls", "SELECT line_hash FROM unparsed"}) {
    Statement s(db_, sql);
    while (s.Step()) out.insert(sqlite3_column_int64(s.get(), 0));
  }
  return out;
}

std::uint64_t Database::RowCount() {
  Statement s(db_, "SELECT (SELECT count(*) FROM calls) + (SELECT count(*) FROM unparsed)");
  return s.Step() ? static_cast<std::uint64_t>(sqlite3_column_int64(s.get(), 0)) : 0;
}

namespace {

// The journal's bytes, mapped read-only for the time of an import.
class MappedFile {
 public:
  explicit MappedFile(const std::string& path) {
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
    size_ = static_cast<std::size_t>(st.st_size);
    if (size_ > 0) {
      void* p = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
      if (p == MAP_FAILED) {
        close(fd_);
        throw DatabaseError("cannot read " + path + " (" + std::strerror(errno) + ")");
      }
      data_ = static_cast<const char*>(p);
      madvise(p, size_, MADV_SEQUENTIAL);
    }
  }
  ~MappedFile() {
    if (data_) munmap(const_cast<char*>(data_), size_);
    close(fd_);
  }
  std::string_view View() const { return {data_ ? data_ : "", size_}; }

 private:
  int fd_ = -1;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

ImportCounts Import(Database& db, const std::string& journal, const ImportOptions& options) {
  MappedFile file(journal);
  std::string_view text = file.View();
  if (options.limit && *options.limit < text.size()) text = text.substr(0, *options.limit);
  // The journal's lines end in CR LF; a file without any is taken line by line at LF.
  const std::string_view end_of_line = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";

  ImportCounts counts;
  struct Seen {
    std::uint64_t in_journal = 0;
    std::uint64_t held = 0;
  };
  std::unordered_map<std::string_view, Seen> seen;
  // The lines the database holds, by hash: a line whose hash is not among them has no
  // copy there, and needs no look-up.
  const std::unordered_set<std::int64_t> held_hashes = db.LineHashes();
  // Into an empty database the indexes are made once at the end, which is far quicker
  // than keeping them up to date row by row.
  const bool bulk = held_hashes.empty() && text.size() > (8u << 20);
  if (bulk) {
    db.Exec(kDropIndexes);
    db.Exec(kDropNumberIndex);
  }
  std::size_t pos = 0;
  std::size_t preamble_line = 0;
  bool in_preamble = !options.preamble.empty();
  std::uint64_t in_batch = 0;
  auto last_progress = std::chrono::steady_clock::now();

  // The preamble counts only when the journal starts with all of it.
  if (in_preamble) {
    std::size_t p = 0;
    for (const std::string& expected : options.preamble) {
      std::size_t e = text.find(end_of_line, p);
      if (e == std::string_view::npos || text.substr(p, e - p) != expected) {
        in_preamble = false;
        break;
      }
      p = e + end_of_line.size();
    }
  }

  db.Begin();
  try {
    while (pos < text.size()) {
      std::size_t e = text.find(end_of_line, pos);
      std::size_t next;
      if (e == std::string_view::npos) {
        // An unfinished last line counts only when the whole file is read.
        if (options.limit) break;
        e = text.size();
        next = e;
      } else {
        next = e + end_of_line.size();
      }
      std::string_view line = text.substr(pos, e - pos);
      pos = next;
      ++counts.lines;
      if (in_preamble) {
        if (++preamble_line == options.preamble.size()) in_preamble = false;
        ++counts.skipped;
        continue;
      }
      ParsedLine parsed = ParseLine(line, options.order);
      if (parsed.kind != LineKind::kCall && parsed.kind != LineKind::kUnparsed) {
        ++counts.skipped;
        continue;
      }
      auto [it, fresh] = seen.try_emplace(line);
      if (fresh && held_hashes.count(LineHash(line)) != 0) {
        it->second.held = db.Copies(line, parsed.kind == LineKind::kCall);
      }
      if (++it->second.in_journal <= it->second.held) {
        ++counts.held;
        continue;
      }
      db.Insert(line, parsed, {});
      ++(parsed.kind == LineKind::kCall ? counts.calls : counts.unparsed);
      if (++in_batch == kImportBatch) {
        // Let a collector writing to the same database in.
        db.Commit();
        db.Begin();
        in_batch = 0;
      }
      if (options.cancelled && counts.lines % 4096 == 0 && options.cancelled()) {
        throw ImportCancelled("import of " + journal + " cancelled");
      }
      if (options.progress && counts.lines % 16384 == 0) {
        auto now = std::chrono::steady_clock::now();
        if (now - last_progress >= std::chrono::seconds(1)) {
          last_progress = now;
          options.progress(pos, text.size());
        }
      }
    }
    db.Commit();
  } catch (...) {
    db.Rollback();
    if (bulk) {
      db.Exec(kIndexes);
      db.EnsureNumberIndex();
    }
    throw;
  }
  if (bulk) {
    db.Exec(kIndexes);
    db.EnsureNumberIndex();
  }
  return counts;
}

}  // namespace calls
