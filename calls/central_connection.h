// One libpq connection to the central call store, and reading it through the query layer.
#pragma once

#include <libpq-fe.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "calls/database.h"
#include "calls/query.h"

namespace calls {

inline constexpr int kCentralSchemaVersion = 1;

// The central database failed or cannot be reached: a kind of its own, so that the
// collector tells it from a failure of its local file without asking which class it is.
class CentralError : public base::Error {
 public:
  explicit CentralError(const std::string& message)
      : base::Error(message, base::ErrorKind::kNetwork) {}

 protected:
  CentralError(const std::string& message, base::ErrorKind kind) : base::Error(message, kind) {}
};
// The central database was made by a newer program; it is neither written nor read.
class CentralTooNewError : public CentralError {
 public:
  explicit CentralTooNewError(const std::string& message)
      : CentralError(message, base::ErrorKind::kTooNew) {}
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

}  // namespace calls
