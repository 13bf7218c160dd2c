#include "calls/central.h"

#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <cstring>

namespace calls {

namespace {

// Creating the schema, under an advisory lock so that collectors starting together do
// not race. The line is kept as bytes (what the PBX sent need not be UTF-8); a row's key
// is its site, the line's SHA-256 and its copy number. `instr` lets both backends take
// the same search SQL. `call_days` is kept by statement triggers, in the pushing
// transaction, so reports by day, month, site or extension never scan the calls; with
// `site_days`, the same without the extension, a few rows per site and day, for the
// reports that neither name nor group by one.
constexpr const char* kCentralSchema = R"sql(
CREATE TABLE dravik_meta(key text PRIMARY KEY, value text NOT NULL);
CREATE FUNCTION instr(text, text) RETURNS integer LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
  AS 'SELECT strpos($1, $2)';
CREATE TABLE calls(
  id bigserial PRIMARY KEY,
  site text NOT NULL,
  start text NOT NULL,
  ext text NOT NULL,
  co text NOT NULL,
  direction text NOT NULL,
  number text NOT NULL,
  caller_id text NOT NULL,
  ddi text NOT NULL,
  ring_s integer,
  duration_s integer NOT NULL,
  cost_milli bigint,
  currency text NOT NULL,
  account text NOT NULL,
  condition text NOT NULL,
  unanswered integer NOT NULL,
  line bytea NOT NULL,
  copy integer NOT NULL,
  received text
);
CREATE UNIQUE INDEX calls_key ON calls(site, sha256(line), copy);
CREATE INDEX calls_start ON calls(start);
CREATE INDEX calls_site_start ON calls(site, start);
CREATE INDEX calls_ext ON calls(ext, start);
CREATE TABLE unparsed(
  id bigserial PRIMARY KEY,
  site text NOT NULL,
  line bytea NOT NULL,
  copy integer NOT NULL,
  received text
);
CREATE UNIQUE INDEX unparsed_key ON unparsed(site, sha256(line), copy);
CREATE TABLE call_days(
  site text NOT NULL,
  day text NOT NULL,
  ext text NOT NULL,
  direction text NOT NULL,
  currency text NOT NULL,
  count bigint NOT NULL,
  unanswered bigint NOT NULL,
  duration_s bigint NOT NULL,
  cost_milli bigint NOT NULL,
  costed bigint NOT NULL,
  PRIMARY KEY (site, day, ext, direction, currency)
);
CREATE TABLE site_days(
  site text NOT NULL,
  day text NOT NULL,
  direction text NOT NULL,
  currency text NOT NULL,
  count bigint NOT NULL,
  unanswered bigint NOT NULL,
  duration_s bigint NOT NULL,
  cost_milli bigint NOT NULL,
  costed bigint NOT NULL,
  PRIMARY KEY (site, day, direction, currency)
);
CREATE FUNCTION call_days_apply() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER
  SET search_path FROM CURRENT AS $$
BEGIN
  IF TG_OP <> 'INSERT' THEN
    INSERT INTO call_days AS d
      SELECT site, substr(start, 1, 10), ext, direction, currency, -count(*),
             -sum(unanswered), -sum(duration_s), -coalesce(sum(cost_milli), 0),
             -count(cost_milli)
      FROM old_rows GROUP BY 1, 2, 3, 4, 5
    ON CONFLICT (site, day, ext, direction, currency) DO UPDATE SET
      count = d.count + excluded.count, unanswered = d.unanswered + excluded.unanswered,
      duration_s = d.duration_s + excluded.duration_s,
      cost_milli = d.cost_milli + excluded.cost_milli, costed = d.costed + excluded.costed;
    INSERT INTO site_days AS d
      SELECT site, substr(start, 1, 10), direction, currency, -count(*), -sum(unanswered),
             -sum(duration_s), -coalesce(sum(cost_milli), 0), -count(cost_milli)
      FROM old_rows GROUP BY 1, 2, 3, 4
    ON CONFLICT (site, day, direction, currency) DO UPDATE SET
      count = d.count + excluded.count, unanswered = d.unanswered + excluded.unanswered,
      duration_s = d.duration_s + excluded.duration_s,
      cost_milli = d.cost_milli + excluded.cost_milli, costed = d.costed + excluded.costed;
  END IF;
  IF TG_OP <> 'DELETE' THEN
    INSERT INTO call_days AS d
      SELECT site, substr(start, 1, 10), ext, direction, currency, count(*),
             sum(unanswered), sum(duration_s), coalesce(sum(cost_milli), 0), count(cost_milli)
      FROM new_rows GROUP BY 1, 2, 3, 4, 5
    ON CONFLICT (site, day, ext, direction, currency) DO UPDATE SET
      count = d.count + excluded.count, unanswered = d.unanswered + excluded.unanswered,
      duration_s = d.duration_s + excluded.duration_s,
      cost_milli = d.cost_milli + excluded.cost_milli, costed = d.costed + excluded.costed;
    INSERT INTO site_days AS d
      SELECT site, substr(start, 1, 10), direction, currency, count(*), sum(unanswered),
             sum(duration_s), coalesce(sum(cost_milli), 0), count(cost_milli)
      FROM new_rows GROUP BY 1, 2, 3, 4
    ON CONFLICT (site, day, direction, currency) DO UPDATE SET
      count = d.count + excluded.count, unanswered = d.unanswered + excluded.unanswered,
      duration_s = d.duration_s + excluded.duration_s,
      cost_milli = d.cost_milli + excluded.cost_milli, costed = d.costed + excluded.costed;
  END IF;
  RETURN NULL;
END $$;
CREATE TRIGGER calls_days_insert AFTER INSERT ON calls REFERENCING NEW TABLE AS new_rows
  FOR EACH STATEMENT EXECUTE FUNCTION call_days_apply();
CREATE TRIGGER calls_days_update AFTER UPDATE ON calls
  REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows
  FOR EACH STATEMENT EXECUTE FUNCTION call_days_apply();
CREATE TRIGGER calls_days_delete AFTER DELETE ON calls REFERENCING OLD TABLE AS old_rows
  FOR EACH STATEMENT EXECUTE FUNCTION call_days_apply();
)sql";

// The server's SQLSTATE for a row whose unique key is there already.
constexpr const char* kUniqueViolation = "23505";

// Any number; it names the lock the schema's creation takes.
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(7492024)";

constexpr const char* kCallColumns =
    "start, ext, co, direction, number, caller_id, ddi, ring_s, duration_s, cost_milli, "
    "currency, account, condition, unanswered, line, copy, received";

// Rewrites '?' placeholders outside quotes as $1, $2, ...
std::string Numbered(const std::string& sql) {
  std::string out;
  int n = 0;
  char quote = 0;
  for (char c : sql) {
    if (quote) {
      if (c == quote) quote = 0;
      out += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
      out += c;
    } else if (c == '?') {
      out += "$" + std::to_string(++n);
    } else {
      out += c;
    }
  }
  return out;
}

class PgRows : public ResultRows {
 public:
  explicit PgRows(PGresult* res) : res_(res), rows_(PQntuples(res)) {}
  ~PgRows() override { PQclear(res_); }
  bool Next() override { return ++row_ < rows_; }
  bool IsNull(int col) override { return PQgetisnull(res_, row_, col) != 0; }
  std::string Text(int col) override {
    const char* v = PQgetvalue(res_, row_, col);
    const int n = PQgetlength(res_, row_, col);
    if (PQftype(res_, col) == 17 /* bytea */) {
      std::size_t len = 0;
      unsigned char* bytes = PQunescapeBytea(reinterpret_cast<const unsigned char*>(v), &len);
      if (!bytes) return "";
      std::string out(reinterpret_cast<const char*>(bytes), len);
      PQfreemem(bytes);
      return out;
    }
    return std::string(v, static_cast<std::size_t>(n));
  }
  std::int64_t Int(int col) override {
    const char* v = PQgetvalue(res_, row_, col);
    return v && *v ? std::strtoll(v, nullptr, 10) : 0;
  }

 private:
  PGresult* res_;
  int rows_;
  int row_ = -1;
};

// A text field for a text column: the server refuses NUL and bytes that are not UTF-8,
// which would stop the push at that row for good; they become '?' (the line keeps them).
void AppendUtf8Text(std::string& out, std::string_view text) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  for (std::size_t i = 0; i < text.size();) {
    const unsigned c = b(i);
    std::size_t n = c < 0x80                 ? 1
                    : c >= 0xF0 && c <= 0xF4 ? 4
                    : c >= 0xE0              ? 3
                    : c >= 0xC2 && c < 0xE0  ? 2
                                             : 0;
    if (n > 1 && i + n <= text.size()) {
      for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) n = 0;
      }
      if (n == 3 && ((c == 0xE0 && b(i + 1) < 0xA0) || (c == 0xED && b(i + 1) >= 0xA0))) n = 0;
      if (n == 4 && ((c == 0xF0 && b(i + 1) < 0x90) || (c == 0xF4 && b(i + 1) >= 0x90))) n = 0;
    } else if (n > 1) {
      n = 0;
    }
    if (n == 0 || c == 0) {
      out += '?';
      ++i;
      continue;
    }
    for (std::size_t k = 0; k < n; ++k) {
      const char ch = text[i + k];
      switch (ch) {
        case '\\':
          out += "\\\\";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        default:
          out += ch;
      }
    }
    i += n;
  }
}

// COPY text format: a bytea value as hex, its backslash escaped for COPY.
void AppendBytea(std::string& out, std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  out += "\\\\x";
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
}

}  // namespace

bool IsCentralConninfo(const std::string& text) {
  if (text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0) return true;
  // key=value: the first word is a keyword followed by '='.
  const std::size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  for (std::size_t i = 0; i < eq; ++i) {
    const char c = text[i];
    if (!((c >= 'a' && c <= 'z') || c == '_' || c == ' ')) return false;
  }
  return text.find('/') == std::string::npos || text.find(' ') != std::string::npos ||
         text.rfind("host=", 0) == 0 || text.rfind("dbname=", 0) == 0;
}

std::string RedactConninfo(const std::string& conninfo) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  if (!opts) {
    if (err) PQfreemem(err);
    // Not even parsable: nothing of it is shown, as it may hold anything.
    return "(a connection string that cannot be read)";
  }
  std::string out;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (!o->val || !*o->val) continue;
    if (std::strcmp(o->keyword, "password") == 0) continue;
    if (!out.empty()) out += ' ';
    out += std::string(o->keyword) + "=" + o->val;
  }
  PQconninfoFree(opts);
  return out;
}

CentralConnection::CentralConnection(const std::string& conninfo, int connect_timeout_s,
                                     const std::function<bool()>& stopping)
    : target_(RedactConninfo(conninfo)) {
  // The string's own keywords come after ours, so they win.
  // A link that dies silently is noticed within a minute instead of hanging a statement.
  const char* keys[] = {
      "connect_timeout",     "client_encoding",  "application_name", "keepalives_idle",
      "keepalives_interval", "tcp_user_timeout", "dbname",           nullptr};
  const std::string timeout = std::to_string(connect_timeout_s);
  const char* values[] = {timeout.c_str(), "UTF8",           "dravik", "30", "10",
                          "60000",         conninfo.c_str(), nullptr};
  // Connected step by step, so that a caller that is stopping need not wait for a server
  // that takes the connection and then says nothing.
  conn_ = PQconnectStartParams(keys, values, 1);
  if (!conn_) throw CentralError("cannot connect to the central database: out of memory");
  int limit_s = connect_timeout_s;
  if (PQconninfoOption* opts = PQconninfo(conn_)) {
    for (PQconninfoOption* o = opts; o->keyword; ++o) {
      if (std::strcmp(o->keyword, "connect_timeout") == 0 && o->val && std::atoi(o->val) > 0) {
        limit_s = std::atoi(o->val);
      }
    }
    PQconninfoFree(opts);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
  PostgresPollingStatusType poll_status =
      PQstatus(conn_) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
  std::string failure;
  while (poll_status != PGRES_POLLING_OK) {
    if (poll_status == PGRES_POLLING_FAILED) {
      failure = "cannot connect to the central database";
      break;
    }
    pollfd p{PQsocket(conn_),
             static_cast<short>(poll_status == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    const int ready = poll(&p, 1, 100);
    if (ready > 0) {
      poll_status = PQconnectPoll(conn_);
    } else if (ready == 0 || errno == EINTR) {
      if (stopping && stopping()) {
        failure = "connecting to the central database given up: stopping";
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        failure = "cannot connect to the central database: no answer within " +
                  std::to_string(limit_s) + " s";
        break;
      }
    } else {
      failure = "cannot connect to the central database";
      break;
    }
  }
  if (!failure.empty()) {
    // No destructor runs for a constructor that throws.
    const bool libpq_says = poll_status == PGRES_POLLING_FAILED;
    try {
      if (libpq_says) Fail(failure);
      throw CentralError(failure + " (" + target_ + ")");
    } catch (...) {
      PQfinish(conn_);
      conn_ = nullptr;
      throw;
    }
  }
  // The server's notices are for people at a console, not for the collector's log.
  PQsetNoticeProcessor(
      conn_, [](void*, const char*) {}, nullptr);
  // A statement held by a lock or a dead server must not hang the collector's pusher or
  // a search for ever.
  PQclear(PQexec(conn_, "SET statement_timeout = '300s'"));
}

CentralConnection::~CentralConnection() {
  if (conn_) PQfinish(conn_);
}

void CentralConnection::Fail(const std::string& what) {
  std::string msg = conn_ ? PQerrorMessage(conn_) : "";
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  for (char& c : msg) {
    if (c == '\n') c = ' ';
  }
  throw CentralError(what + " (" + target_ + "): " + msg);
}

void CentralConnection::Exec(const std::string& sql) {
  PGresult* res = PQexec(conn_, sql.c_str());
  const ExecStatusType st = PQresultStatus(res);
  PQclear(res);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) Fail("central database error");
}

PGresult* CentralConnection::Query(const std::string& sql, const std::vector<std::string>& values) {
  std::vector<const char*> params;
  params.reserve(values.size());
  for (const std::string& v : values) params.push_back(v.c_str());
  PGresult* res = PQexecParams(conn_, Numbered(sql).c_str(), static_cast<int>(params.size()),
                               nullptr, params.data(), nullptr, nullptr, 0);
  const ExecStatusType st = PQresultStatus(res);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    PQclear(res);
    Fail("central database error");
  }
  return res;
}

void CentralConnection::Send(const std::string& sql, const std::vector<std::string>& values) {
  std::vector<const char*> params;
  params.reserve(values.size());
  for (const std::string& v : values) params.push_back(v.c_str());
  if (PQsendQueryParams(conn_, Numbered(sql).c_str(), static_cast<int>(params.size()), nullptr,
                        params.data(), nullptr, nullptr, 0) != 1) {
    Fail("central database error");
  }
}

PGresult* CentralConnection::Receive(const char* tolerated_state) {
  PGresult* last = nullptr;
  while (PGresult* r = PQgetResult(conn_)) {
    PQclear(last);
    last = r;
  }
  const ExecStatusType st = last ? PQresultStatus(last) : PGRES_FATAL_ERROR;
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return last;
  const char* state = last ? PQresultErrorField(last, PG_DIAG_SQLSTATE) : nullptr;
  const bool tolerated = tolerated_state && state && std::strcmp(state, tolerated_state) == 0;
  PQclear(last);
  if (tolerated) return nullptr;
  Fail("central database error");
}

void CentralConnection::EnsureSchema(bool create) {
  auto version = [this]() -> int {
    PGresult* res = Query("SELECT to_regclass('dravik_meta') IS NOT NULL", {});
    const bool made = PQntuples(res) > 0 && PQgetvalue(res, 0, 0)[0] == 't';
    PQclear(res);
    if (!made) return 0;
    res = Query("SELECT value FROM dravik_meta WHERE key = 'schema_version'", {});
    const int v = PQntuples(res) > 0 ? std::atoi(PQgetvalue(res, 0, 0)) : 0;
    PQclear(res);
    return v;
  };
  int v = version();
  if (v == 0 && create) {
    Exec("BEGIN");
    try {
      Exec(kSchemaLock);
      v = version();
      if (v == 0) {
        Exec(kCentralSchema);
        Exec("INSERT INTO dravik_meta VALUES ('schema_version', '" +
             std::to_string(kCentralSchemaVersion) + "'), ('id', gen_random_uuid()::text)");
        v = kCentralSchemaVersion;
      }
      Exec("COMMIT");
    } catch (...) {
      PQclear(PQexec(conn_, "ROLLBACK"));
      throw;
    }
  }
  if (v == 0) throw NoDatabaseError("no call database in the central database (" + target_ + ")");
  if (v > kCentralSchemaVersion) {
    throw CentralTooNewError("the central database (" + target_ +
                             ") has a newer call database format (version " + std::to_string(v) +
                             "; this program knows " + std::to_string(kCentralSchemaVersion) +
                             "); it is left untouched");
  }
}

std::string CentralConnection::Id() {
  PGresult* res = Query("SELECT value FROM dravik_meta WHERE key = 'id'", {});
  std::string id = PQntuples(res) > 0 ? PQgetvalue(res, 0, 0) : "";
  PQclear(res);
  return id;
}

void CentralConnection::CopyIn(const std::string& table, const std::string& copy_data) {
  PGresult* res = PQexec(conn_, ("COPY " + table + " FROM STDIN").c_str());
  const ExecStatusType st = PQresultStatus(res);
  PQclear(res);
  if (st != PGRES_COPY_IN) Fail("central database error");
  constexpr std::size_t kChunk = 1 << 20;
  for (std::size_t p = 0; p < copy_data.size(); p += kChunk) {
    const std::size_t n = std::min(kChunk, copy_data.size() - p);
    if (PQputCopyData(conn_, copy_data.data() + p, static_cast<int>(n)) != 1) {
      Fail("central database error");
    }
  }
  if (PQputCopyEnd(conn_, nullptr) != 1) Fail("central database error");
  bool ok = true;
  while (PGresult* r = PQgetResult(conn_)) {
    if (PQresultStatus(r) != PGRES_COMMAND_OK) ok = false;
    PQclear(r);
  }
  if (!ok) Fail("central database error");
}

bool CentralSource::HasSiteDaySummary() const {
  if (!site_days_) {
    // Made with the schema since the summary by extension alone made reports over years
    // slow; a database made before has none, and a reader may lack the right to it.
    PGresult* res = conn_.Query(
        "SELECT to_regclass('site_days') IS NOT NULL AND has_table_privilege('site_days', "
        "'SELECT')",
        {});
    site_days_ = PQntuples(res) > 0 && PQgetvalue(res, 0, 0)[0] == 't';
    PQclear(res);
  }
  return *site_days_;
}

std::unique_ptr<ResultRows> CentralSource::Run(const std::string& sql,
                                               const std::vector<std::string>& values) {
  return std::make_unique<PgRows>(conn_.Query(sql, values));
}

// ---------------------------------------------------------------------------------------

namespace {

constexpr const char* kMarkTable =
    "CREATE TABLE IF NOT EXISTS central_push(central TEXT NOT NULL, site TEXT NOT NULL, "
    "schema INTEGER NOT NULL, calls_id INTEGER NOT NULL, unparsed_id INTEGER NOT NULL, "
    "PRIMARY KEY (central, site))";

int LocalSchema(Database& db) {
  Statement s(db.handle(), "PRAGMA user_version");
  return s.Step() ? sqlite3_column_int(s.get(), 0) : 0;
}

std::string ColumnBytes(sqlite3_stmt* s, int col) {
  const void* p = sqlite3_column_blob(s, col);
  const int n = sqlite3_column_bytes(s, col);
  return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : "";
}

}  // namespace

Pusher::Pusher(PushOptions options) : options_(std::move(options)) {
  caught_up_at_ = std::chrono::steady_clock::now();
  thread_ = std::thread([this] { Run(); });
}

Pusher::~Pusher() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    // A statement in flight is cut off rather than waited for: a server that has stopped
    // answering would hold it for ever (its host still acknowledges every packet, so no
    // time-out of the link ends it). A batch cut off goes again next time; a connect in
    // progress notices the stop itself.
    if (socket_ >= 0) shutdown(socket_, SHUT_RDWR);
  }
  wake_.notify_all();
  thread_.join();
}

void Pusher::Wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  wake_.notify_all();
}

std::string Pusher::Error() const {
  std::lock_guard lock(mu_);
  return error_;
}

bool Pusher::Lagging() const {
  std::lock_guard lock(mu_);
  return !caught_up_.load() &&
         std::chrono::steady_clock::now() - caught_up_at_ > options_.lag_notice;
}

void Pusher::SetError(const std::string& message) {
  std::lock_guard lock(mu_);
  error_ = message;
}

void Pusher::Sleep(std::chrono::milliseconds how_long) {
  std::unique_lock lock(mu_);
  wake_.wait_for(lock, how_long, [this] { return stop_ || woken_; });
  woken_ = false;
}

void Pusher::Run() {
  auto backoff = options_.min_backoff;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stop_) break;
    }
    try {
      Pass();
      backoff = options_.min_backoff;
      Sleep(options_.idle);
    } catch (const CentralTooNewError& e) {
      DropCentral();
      too_new_ = true;
      SetError(e.what());
      // Looked at again now and then: it stays too new until this program is replaced.
      Sleep(options_.max_backoff);
    } catch (const std::exception& e) {
      DropCentral();
      if (dynamic_cast<const CentralError*>(&e) == nullptr) local_.reset();
      caught_up_ = false;
      SetError(e.what());
      // Not woken early by new rows: the central side is what failed.
      const auto until = std::chrono::steady_clock::now() + backoff;
      while (std::chrono::steady_clock::now() < until) {
        std::unique_lock lock(mu_);
        if (stop_) break;
        wake_.wait_until(lock, until, [this] { return stop_; });
      }
      backoff = std::min(backoff * 2, options_.max_backoff);
    }
  }
  DropCentral();
  local_.reset();
}

void Pusher::DropCentral() {
  {
    std::lock_guard lock(mu_);
    socket_ = -1;
  }
  central_.reset();
}

void Pusher::Pass() {
  if (!local_) {
    if (access(options_.database.c_str(), F_OK) != 0) {
      // Nothing stored locally yet: nothing to push.
      caught_up_ = true;
      std::lock_guard lock(mu_);
      caught_up_at_ = std::chrono::steady_clock::now();
      return;
    }
    local_ = std::make_unique<Database>(options_.database, Database::Mode::kWrite);
    local_->SetBusyWait([this] {
      std::lock_guard lock(mu_);
      return !stop_;
    });
    local_->Exec(kMarkTable);
    mark_loaded_ = false;
  }
  // Pending at all? Looked at without the central database, which may be away.
  if (mark_loaded_ && !repush_ && MarkSchema() == LocalSchema(*local_)) {
    Statement s(local_->handle(),
                "SELECT EXISTS(SELECT 1 FROM calls WHERE id > ?1) OR "
                "EXISTS(SELECT 1 FROM unparsed WHERE id > ?2)");
    sqlite3_bind_int64(s.get(), 1, mark_calls_);
    sqlite3_bind_int64(s.get(), 2, mark_unparsed_);
    if (s.Step() && sqlite3_column_int(s.get(), 0) == 0) {
      caught_up_ = true;
      SetError("");
      std::lock_guard lock(mu_);
      caught_up_at_ = std::chrono::steady_clock::now();
      return;
    }
  }
  if (!central_) {
    central_ = std::make_unique<CentralConnection>(options_.central, 10, [this] {
      std::lock_guard lock(mu_);
      return stop_;
    });
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      socket_ = PQsocket(central_->handle());
    }
    central_->EnsureSchema(true);
    too_new_ = false;
    const std::string id = central_->Id();
    if (id != central_id_) mark_loaded_ = false;
    central_id_ = id;
  }
  if (!mark_loaded_) {
    const int schema = LocalSchema(*local_);
    Statement s(local_->handle(),
                "SELECT schema, calls_id, unparsed_id FROM central_push WHERE central = ?1 AND "
                "site = ?2");
    sqlite3_bind_text(s.get(), 1, central_id_.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s.get(), 2, options_.site.c_str(), -1, SQLITE_TRANSIENT);
    mark_calls_ = mark_unparsed_ = 0;
    repush_ = false;
    if (s.Step()) {
      if (sqlite3_column_int(s.get(), 0) == schema) {
        mark_calls_ = sqlite3_column_int64(s.get(), 1);
        mark_unparsed_ = sqlite3_column_int64(s.get(), 2);
      } else {
        // The local rows were parsed again: all of them go again, and central rows whose
        // fields differ are brought up to date.
        repush_ = true;
      }
    }
    mark_loaded_ = true;
  }
  // Each table's next batch is read from the local database while the server inserts
  // the one before it.
  conflicts_ = false;
  Batch next_calls = ReadBatch(true, mark_calls_);
  Batch next_unparsed = ReadBatch(false, mark_unparsed_);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
    }
    if (next_calls.rows == 0 && next_unparsed.rows == 0) break;
    const Batch calls = std::move(next_calls);
    Deliver(true, calls, [&] { next_calls = ReadBatch(true, calls.last); });
    const Batch unparsed = std::move(next_unparsed);
    Deliver(false, unparsed, [&] { next_unparsed = ReadBatch(false, unparsed.last); });
    if (calls.rows < options_.batch && unparsed.rows < options_.batch) {
      // Both tables were read to their end: a steady stream of calls is no lag.
      std::lock_guard lock(mu_);
      caught_up_at_ = std::chrono::steady_clock::now();
    }
  }
  repush_ = false;
  WriteMark(LocalSchema(*local_));
  caught_up_ = true;
  SetError("");
  std::lock_guard lock(mu_);
  caught_up_at_ = std::chrono::steady_clock::now();
}

int Pusher::MarkSchema() {
  Statement v(local_->handle(), "SELECT schema FROM central_push WHERE central = ?1 AND site = ?2");
  sqlite3_bind_text(v.get(), 1, central_id_.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(v.get(), 2, options_.site.c_str(), -1, SQLITE_TRANSIENT);
  return v.Step() ? sqlite3_column_int(v.get(), 0) : -1;
}

void Pusher::WriteMark(int schema) {
  Statement w(local_->handle(),
              "INSERT INTO central_push VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (central, site) "
              "DO UPDATE SET schema = excluded.schema, calls_id = excluded.calls_id, "
              "unparsed_id = excluded.unparsed_id");
  sqlite3_bind_text(w.get(), 1, central_id_.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(w.get(), 2, options_.site.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int(w.get(), 3, schema);
  sqlite3_bind_int64(w.get(), 4, mark_calls_);
  sqlite3_bind_int64(w.get(), 5, mark_unparsed_);
  w.Step();
}

Pusher::Batch Pusher::ReadBatch(bool calls_table, std::int64_t after) {
  const std::string table = calls_table ? "calls" : "unparsed";
  Statement rows(local_->handle(),
                 calls_table ? "SELECT id, start, ext, co, direction, number, caller_id, ddi, "
                               "ring_s, duration_s, cost_milli, currency, account, condition, "
                               "unanswered, line, received, line_hash FROM calls WHERE id > ?1 "
                               "ORDER BY id LIMIT ?2"
                             : "SELECT id, line, received, line_hash FROM unparsed WHERE id > ?1 "
                               "ORDER BY id LIMIT ?2");
  sqlite3_bind_int64(rows.get(), 1, after);
  sqlite3_bind_int64(rows.get(), 2, static_cast<sqlite3_int64>(options_.batch));
  // Which copy of its line a row is: the rows of the same line before it.
  Statement copies(local_->handle(), "SELECT count(*) FROM " + table +
                                         " WHERE line_hash = ?1 AND line = ?2 AND id < ?3");
  Batch batch;
  batch.last = after;
  std::string& data = batch.data;
  auto text = [&](sqlite3_stmt* s, int col) {
    if (sqlite3_column_type(s, col) == SQLITE_NULL) {
      data += "\\N";
    } else {
      AppendUtf8Text(data, ColumnBytes(s, col));
    }
  };
  while (rows.Step()) {
    sqlite3_stmt* s = rows.get();
    batch.last = sqlite3_column_int64(s, 0);
    const int line_col = calls_table ? 15 : 1;
    const std::string line = ColumnBytes(s, line_col);
    sqlite3_bind_int64(copies.get(), 1, sqlite3_column_int64(s, calls_table ? 17 : 3));
    sqlite3_bind_blob(copies.get(), 2, line.empty() ? "" : line.data(),
                      static_cast<int>(line.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(copies.get(), 3, batch.last);
    const std::int64_t copy = copies.Step() ? sqlite3_column_int64(copies.get(), 0) : 0;
    copies.Reset();
    if (calls_table) {
      for (int c = 1; c <= 14; ++c) {
        text(s, c);
        data += '\t';
      }
    }
    AppendBytea(data, line);
    data += '\t' + std::to_string(copy) + '\t';
    text(s, calls_table ? 16 : 2);
    data += '\n';
    ++batch.rows;
  }
  return batch;
}

void Pusher::Deliver(bool calls_table, const Batch& batch, const std::function<void()>& meanwhile) {
  if (batch.rows == 0) {
    meanwhile();
    return;
  }
  const std::string table = calls_table ? "calls" : "unparsed";
  const std::string columns = calls_table ? kCallColumns : std::string("line, copy, received");
  bool read_ahead = false;
  for (;;) {
    // A plain INSERT finds its rows' keys once; ON CONFLICT looks each up first and then
    // again to insert. New rows are the rule, so a batch goes plain until one meets a row
    // the central database has (sent before an acknowledgement was lost, or by a local
    // database rebuilt from the journal); then that batch and the rest of the pass go
    // again with ON CONFLICT.
    const bool plain = !conflicts_ && !repush_;
    central_->Exec("BEGIN");
    try {
      central_->Exec("CREATE TEMP TABLE IF NOT EXISTS push_" + table + " AS SELECT " + columns +
                     " FROM " + table + " WITH NO DATA");
      central_->Exec("TRUNCATE push_" + table);
      central_->CopyIn("push_" + table + "(" + columns + ")", batch.data);
      std::string sql = "INSERT INTO " + table + "(site, " + columns + ") SELECT ?::text, " +
                        columns + " FROM push_" + table;
      if (plain) {
        // Nothing.
      } else if (repush_ && calls_table) {
        std::string set, differs_old, differs_new;
        for (const char* c :
             {"start", "ext", "co", "direction", "number", "caller_id", "ddi", "ring_s",
              "duration_s", "cost_milli", "currency", "account", "condition", "unanswered"}) {
          if (!set.empty()) set += ", ", differs_old += ", ", differs_new += ", ";
          set += std::string(c) + " = excluded." + c;
          differs_old += std::string("calls.") + c;
          differs_new += std::string("excluded.") + c;
        }
        sql += " ON CONFLICT (site, sha256(line), copy) DO UPDATE SET " + set + " WHERE (" +
               differs_old + ") IS DISTINCT FROM (" + differs_new + ")";
      } else {
        sql += " ON CONFLICT (site, sha256(line), copy) DO NOTHING";
      }
      central_->Send(sql, {options_.site});
      if (!read_ahead) {
        read_ahead = true;
        meanwhile();
      }
      PGresult* res = central_->Receive(plain ? kUniqueViolation : nullptr);
      if (!res) {
        central_->Exec("ROLLBACK");
        conflicts_ = true;
        continue;
      }
      PQclear(res);
      if (repush_) {
        // A line parsed differently now may have changed table.
        const std::string other = calls_table ? "unparsed" : "calls";
        PQclear(central_->Query("DELETE FROM " + other + " o USING push_" + table +
                                    " p WHERE o.site = ? AND sha256(o.line) = sha256(p.line) AND "
                                    "o.copy = p.copy",
                                {options_.site}));
      }
      central_->Exec("COMMIT");
      break;
    } catch (...) {
      if (central_) PQclear(PQexec(central_->handle(), "ROLLBACK"));
      throw;
    }
  }
  (calls_table ? mark_calls_ : mark_unparsed_) = batch.last;
  pushed_ += batch.rows;
  ++batches_;
  // The mark goes to the local database after the commit: a crash in between sends the
  // batch again, which adds nothing. Half way through a re-push no schema is recorded, so
  // a restart begins it again.
  WriteMark(repush_ ? -1 : LocalSchema(*local_));
  SetError("");
}

}  // namespace calls
