/*
 * Connects to the central PostgreSQL database through libpq and turns every failure into a
 * CentralError that names the target with its password removed. The constructor connects step by
 * step under a deadline and a stop check. After that, statements run in one of three ways: waited
 * on (Exec, Query), sent and later collected (Send, then Receive), or bulk-loaded (CopyIn). SQL is
 * written with '?' placeholders and renumbered to $n before libpq sees it. CentralSource runs
 * queries on one connection and returns them as ResultRows through PgRows, which owns and frees
 * each PGresult.
 */
#include "calls/central_connection.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace calls {

namespace {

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

// Wraps one PGresult and frees it on destruction. row_ starts at -1, so the first Next moves to
// row 0, and a result with no rows returns false at once.
class PgRows : public ResultRows {
 public:
  explicit PgRows(PGresult* res) : res_(res), rows_(PQntuples(res)) {}
  ~PgRows() override { PQclear(res_); }
  bool Next() override { return ++row_ < rows_; }
  bool IsNull(int col) override { return PQgetisnull(res_, row_, col) != 0; }
  std::string Text(int col) override {
    const char* v = PQgetvalue(res_, row_, col);
    const int n = PQgetlength(res_, row_, col);
    // A bytea value arrives in text escape form and is unescaped to raw bytes. If unescaping
    // fails, the value reads as an empty string.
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
    // A NULL or empty value reads as 0. strtoll stops at the first character that is not a digit.
    return v && *v ? std::strtoll(v, nullptr, 10) : 0;
  }

 private:
  PGresult* res_;
  int rows_;
  int row_ = -1;
};

}  // namespace

// Tells a PostgreSQL connection string apart from other text, such as a path. Example: "host=db
// dbname=calls" passes the keyword check and contains a space, so it is true. "/srv/x=1" fails
// because '/' comes before '='. "a=b/c" has a '/', no space and neither prefix, so it is false.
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

// Keeps every keyword that the string sets to a nonempty value, except password. URI and key=value
// forms both parse.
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
  // The string's own connect_timeout, if positive, replaces the argument. Example: argument 10 and
  // "connect_timeout=30" give a 30 s limit.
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
  // libpq requires polling to begin as if PQconnectPoll had returned PGRES_POLLING_WRITING, unless
  // the start already failed.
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
    // The 100 ms wait makes sure the stop request and the deadline are checked even while the
    // socket stays quiet.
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

// Always throws. libpq's multi-line message is trimmed and flattened to one line, so "ERROR:
// x\nDETAIL: y\n" becomes "ERROR: x DETAIL: y".
void CentralConnection::Fail(const std::string& what) {
  std::string msg = conn_ ? PQerrorMessage(conn_) : "";
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  for (char& c : msg) {
    if (c == '\n') c = ' ';
  }
  throw CentralError(what + " (" + target_ + "): " + msg);
}

// For statements with no parameters whose rows are not needed. The result is freed before its
// status is acted on.
void CentralConnection::Exec(const std::string& sql) {
  PGresult* res = PQexec(conn_, sql.c_str());
  const ExecStatusType st = PQresultStatus(res);
  PQclear(res);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) Fail("central database error");
}

// Parameters go as text. The returned PGresult belongs to the caller, who must PQclear it. On
// failure it is freed before Fail throws.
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

// Only dispatches the statement. Receive must collect its results before anything else runs on
// this connection, because libpq allows one query in flight.
void CentralConnection::Send(const std::string& sql, const std::vector<std::string>& values) {
  std::vector<const char*> params;
  params.reserve(values.size());
  for (const std::string& v : values) params.push_back(v.c_str());
  if (PQsendQueryParams(conn_, Numbered(sql).c_str(), static_cast<int>(params.size()), nullptr,
                        params.data(), nullptr, nullptr, 0) != 1) {
    Fail("central database error");
  }
}

// Drains every pending result and keeps only the last. If nothing was pending, that counts as a
// fatal error. A caller can pass one SQLSTATE in tolerated_state to get nullptr back instead of an
// exception.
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

// copy_data must already be in COPY text format for the table. After the end marker, every
// remaining result must be COMMAND_OK.
void CentralConnection::CopyIn(const std::string& table, const std::string& copy_data) {
  PGresult* res = PQexec(conn_, ("COPY " + table + " FROM STDIN").c_str());
  const ExecStatusType st = PQresultStatus(res);
  PQclear(res);
  if (st != PGRES_COPY_IN) Fail("central database error");
  // The data goes in 1 MiB (1048576-byte) pieces because PQputCopyData takes its length as an int.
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

// The first call asks the server and caches the answer in site_days_. Later calls do not query
// again. The boolean comes back as the text 't' or 'f'.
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

// PgRows takes ownership of the result and frees it when the rows are destroyed.
std::unique_ptr<ResultRows> CentralSource::Run(const std::string& sql,
                                               const std::vector<std::string>& values) {
  return std::make_unique<PgRows>(conn_.Query(sql, values));
}

}  // namespace calls
