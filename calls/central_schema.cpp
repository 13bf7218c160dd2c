// The central database's schema: made by the first collector that finds none, checked by
// every reader.
#include "calls/central_connection.h"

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

// Any number; it names the lock the schema's creation takes.
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(7492024)";

}  // namespace

// Reads the version, and only when it is 0 and `create` is set does it open a transaction, take
// the advisory lock and read it again before making anything. For example, on an empty database
// with `create` true: the first read gives 0, the second under the lock still 0, so the schema and
// meta rows are made, v becomes 1 and both checks below pass.
void CentralConnection::EnsureSchema(bool create) {
  // Gives 0 when the meta table is missing or has no schema_version row; a value that atoi cannot
  // read as a number also gives 0.
  auto version = [this]() -> int {
    // to_regclass yields NULL for a name it cannot find instead of raising an error, so asking
    // about a database with no schema does not fail the query.
    PGresult* res = Query("SELECT to_regclass('dravik_meta') IS NOT NULL", {});
    // A boolean comes back from libpq in text as 't' or 'f', so only the first character is looked
    // at.
    const bool made = PQntuples(res) > 0 && PQgetvalue(res, 0, 0)[0] == 't';
    PQclear(res);
    if (!made) return 0;
    res = Query("SELECT value FROM dravik_meta WHERE key = 'schema_version'", {});
    const int v = PQntuples(res) > 0 ? std::atoi(PQgetvalue(res, 0, 0)) : 0;
    PQclear(res);
    return v;
  };
  // The first read is outside any transaction: a database that already has its schema never waits
  // on the lock.
  int v = version();
  if (v == 0 && create) {
    // pg_advisory_xact_lock holds its lock until the transaction ends, so it must be taken inside
    // BEGIN; the COMMIT or ROLLBACK below releases it.
    Exec("BEGIN");
    try {
      Exec(kSchemaLock);
      // Read again under the lock: another collector may have made the schema between the first
      // read and the lock, and creating the tables a second time would fail.
      v = version();
      if (v == 0) {
        // The tables, the triggers and the meta rows that follow are in one transaction, so
        // another connection sees either all of the schema or none of it.
        Exec(kCentralSchema);
        // The 'id' row written here is the identity that Id() later returns; a database made anew
        // gets a new random one.
        Exec("INSERT INTO dravik_meta VALUES ('schema_version', '" +
             std::to_string(kCentralSchemaVersion) + "'), ('id', gen_random_uuid()::text)");
        // Set directly, so the checks below pass without reading the version a third time.
        v = kCentralSchemaVersion;
      }
      Exec("COMMIT");
    } catch (...) {
      PQclear(PQexec(conn_, "ROLLBACK"));
      throw;
    }
  }
  // v is still 0 here only when no schema exists and `create` was false.
  if (v == 0) throw NoDatabaseError("no call database in the central database (" + target_ + ")");
  // Only a newer version is refused; an equal or older one passes. With kCentralSchemaVersion at
  // 1, a stored "2" throws.
  if (v > kCentralSchemaVersion) {
    throw CentralTooNewError("the central database (" + target_ +
                             ") has a newer call database format (version " + std::to_string(v) +
                             "; this program knows " + std::to_string(kCentralSchemaVersion) +
                             "); it is left untouched");
  }
}

// Expects the schema to exist (call EnsureSchema first): without dravik_meta the query fails and
// Query throws. Returns an empty string when there is no 'id' row.
std::string CentralConnection::Id() {
  PGresult* res = Query("SELECT value FROM dravik_meta WHERE key = 'id'", {});
  // The value is copied into the string before PQclear frees the result that PQgetvalue points
  // into.
  std::string id = PQntuples(res) > 0 ? PQgetvalue(res, 0, 0) : "";
  PQclear(res);
  return id;
}

}  // namespace calls
