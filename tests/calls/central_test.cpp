// The central store against a real PostgreSQL server of the test's own: the push from a
// local database (each row once, whatever is sent again), the server away and back, a
// central schema of a newer program, a local re-parse, a stop while the server says
// nothing, and the query layer reading the same calls from both backends.
#include "calls/central.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "calls/import.h"
#include "calls/query.h"
#include "tests/common/pg_server.h"
#include "tests/common/temp_dir.h"

namespace calls {
namespace {

using test_support::PgServer;
using test_support::Slurp;
using test_support::Spit;
using test_support::TempDir;
using namespace std::chrono_literals;

const std::string kA = "06/11/13 13:36     108 0003 <D>581234567<I>876543210  0'00 00:00'51 TR";
const std::string kB = "06/11/13 13:41     112 0002 0048225551234 00:05'03 EUR00000.45 1234 AN";
const std::string kC = "07/11/13 09:00     101 0001 0612 00:01'00 EUR00000.10";
const std::string kD = "07/11/13 23:59     101 0001 0613 00:00'10";
// Bytes that are not UTF-8 must not stop the push.
const std::string kGarbage = "garbage \xff\xfe\x01 line";

std::string Journal(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\r\n";
  return s;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// One PostgreSQL server for the whole program: making a cluster takes seconds. Each test
// has a database of its own.
PgServer& Server() {
  static PgServer* server = new PgServer();
  return *server;
}

class Central : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    dbname_ = "t" + std::to_string(++n);
    CentralConnection admin(Server().Conninfo());
    admin.Exec("CREATE DATABASE " + dbname_);
  }
  std::string Conninfo() const { return Server().Conninfo(dbname_); }
  std::string LocalPath() const { return dir / "PBXCALLS.db"; }
  std::string JournalPath() const { return dir / "PBXSMDR.TXT"; }
  void ImportLines(const std::vector<std::string>& lines) {
    Spit(JournalPath(), Journal(lines));
    Database db(LocalPath(), Database::Mode::kWrite);
    Import(db, JournalPath(), {});
  }
  PushOptions Options(const std::string& site) const {
    PushOptions o;
    o.database = LocalPath();
    o.central = Conninfo();
    o.site = site;
    o.batch = 3;  // several batches even for a few rows
    o.idle = 50ms;
    o.min_backoff = 50ms;
    o.max_backoff = 200ms;
    return o;
  }
  std::int64_t CentralScalar(const std::string& sql) {
    CentralConnection c(Conninfo());
    PGresult* r = c.Query(sql, {});
    const std::int64_t v = PQntuples(r) > 0 && !PQgetisnull(r, 0, 0)
                               ? std::strtoll(PQgetvalue(r, 0, 0), nullptr, 10)
                               : -1;
    PQclear(r);
    return v;
  }
  // Pushes until the pusher has nothing left.
  void PushAll(const std::string& site) {
    Pusher p(Options(site));
    p.Wake();
    ASSERT_TRUE(WaitFor([&] { return p.CaughtUp(); })) << p.Error();
  }

  TempDir dir;
  std::string dbname_;
};

TEST_F(Central, EveryRowOnceWhateverIsSentAgain) {
  // Three copies of one line, two of another, an unparsed line with bytes that are not
  // UTF-8.
  const std::vector<std::string> lines = {kA, kB, kA, kC, kGarbage, kA, kB, kD};
  ImportLines(lines);
  PushAll("north");
  EXPECT_EQ(CentralScalar("SELECT count(*) FROM calls WHERE site = 'north'"), 7);
  EXPECT_EQ(CentralScalar("SELECT count(*) FROM unparsed WHERE site = 'north'"), 1);
  EXPECT_EQ(CentralScalar("SELECT max(copy) FROM calls"), 2);
  // The line kept byte for byte.
  {
    CentralConnection c(Conninfo());
    CentralSource source(c);
    auto rows = source.Run("SELECT line FROM unparsed", {});
    ASSERT_TRUE(rows->Next());
    EXPECT_EQ(rows->Text(0), kGarbage);
  }

  // The mark lost (a local database rebuilt from the journal), a collector restarted:
  // everything goes again and nothing is added.
  {
    Database db(LocalPath(), Database::Mode::kWrite);
    db.Exec("DELETE FROM central_push");
  }
  PushAll("north");
  std::filesystem::remove(LocalPath());
  ImportLines(lines);
  PushAll("north");
  EXPECT_EQ(CentralScalar("SELECT count(*) FROM calls"), 7);
  EXPECT_EQ(CentralScalar("SELECT count(*) FROM unparsed"), 1);

  // One more copy of a held line is a new call; the same journal at another site is
  // that site's.
  std::vector<std::string> more = lines;
  more.push_back(kA);
  ImportLines(more);
  PushAll("north");
  PushAll("south");
  EXPECT_EQ(CentralScalar("SELECT count(*) FROM calls WHERE site = 'north'"), 8);
  EXPECT_EQ(CentralScalar("SELECT count(*) FROM calls WHERE site = 'south'"), 8);
  // The daily summary the push keeps holds the same totals as the calls.
  EXPECT_EQ(CentralScalar("SELECT sum(count) FROM call_days"), 16);
  EXPECT_EQ(CentralScalar("SELECT sum(duration_s) FROM call_days"),
            CentralScalar("SELECT sum(duration_s) FROM calls"));
  EXPECT_EQ(CentralScalar("SELECT sum(cost_milli) FROM call_days"),
            CentralScalar("SELECT sum(cost_milli) FROM calls"));
}

TEST_F(Central, ServerAwayThenBackLagsAndCatchesUp) {
  ImportLines({kA, kB});
  PushOptions o = Options("east");
  o.lag_notice = 1s;
  // A password in the string must never show in what the pusher says.
  o.central = Conninfo() + " password=S3cretPw";
  Pusher p(o);
  ASSERT_TRUE(WaitFor([&] { return p.CaughtUp(); })) << p.Error();
  EXPECT_FALSE(p.Lagging());

  Server().Kill();
  ImportLines({kA, kB, kC, kD});
  p.Wake();
  ASSERT_TRUE(WaitFor([&] { return !p.Error().empty(); }));
  EXPECT_FALSE(p.CaughtUp());
  ASSERT_TRUE(WaitFor([&] { return p.Lagging(); }, 10s));
  EXPECT_EQ(p.Error().find("S3cretPw"), std::string::npos) << p.Error();
  EXPECT_NE(p.Error().find("port="), std::string::npos) << p.Error();

  Server().Start();
  ASSERT_TRUE(WaitFor([&] { return p.CaughtUp(); })) << p.Error();
  EXPECT_FALSE(p.Lagging());
  EXPECT_EQ(p.Error(), "");
  EXPECT_EQ(CentralScalar("SELECT count(*) FROM calls"), 4);
}

// What the owner logs: a failing time is said at its first failure, with the reason, and
// not again while it lasts; its end says how many calls went in the meantime.
TEST_F(Central, FailingIsSaidAtOnceAndItsEndCountsTheCallsSent) {
  ImportLines({kA, kGarbage});
  std::vector<PushEvent> events;
  auto take = [&](Pusher& p) {
    for (PushEvent& e : p.TakeEvents()) events.push_back(std::move(e));
    return events.size();
  };
  {
    // Refused by the server at every attempt (as a wrong password would be).
    PushOptions o = Options("east");
    o.central = Conninfo() + " user=nobody_here";
    Pusher p(o);
    ASSERT_TRUE(WaitFor([&] { return take(p) > 0; }, 5s));
    std::this_thread::sleep_for(1s);  // several more attempts
    take(p);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, PushEvent::Kind::kFailing);
    EXPECT_NE(events[0].reason.find("nobody_here"), std::string::npos) << events[0].reason;
  }
  events.clear();

  Pusher p(Options("east"));
  ASSERT_TRUE(WaitFor([&] { return p.CaughtUp(); })) << p.Error();
  EXPECT_EQ(take(p), 0u) << "nothing failed";
  Server().Kill();
  ImportLines({kA, kGarbage, kB, kC, kD, kGarbage});
  p.Wake();
  ASSERT_TRUE(WaitFor([&] { return take(p) > 0; }));
  const auto failed_at = std::chrono::system_clock::now();
  EXPECT_EQ(events[0].kind, PushEvent::Kind::kFailing);
  EXPECT_NE(events[0].reason.find("port="), std::string::npos) << events[0].reason;
  Server().Start();
  ASSERT_TRUE(WaitFor([&] { return p.CaughtUp(); })) << p.Error();
  take(p);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].kind, PushEvent::Kind::kBack);
  EXPECT_EQ(events[1].calls, 3u) << "the calls, not the unparsed line";
  EXPECT_EQ(events[1].since, events[0].since);
  EXPECT_LE(events[1].since, failed_at);
}

// SIGSTOP or SIGCONT to the server and every process it started: a server that takes
// connections (its host still answers) and then says nothing.
void SignalServer(int sig) {
  const pid_t postmaster = Server().pid();
  kill(postmaster, sig);
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string stat = Slurp(e.path() / "stat");
    const std::size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + paren + 2, "%*c %ld", &ppid) == 1 && ppid == postmaster) {
      kill(static_cast<pid_t>(std::atol(e.path().filename().c_str())), sig);
    }
  }
}

TEST_F(Central, StopIsPromptWhenTheServerStopsAnswering) {
  ImportLines({kA});
  // Stops the pusher from another thread; the time it took, or nothing when it did not end
  // within 5 s (the server is woken then, so that it ends at all).
  auto timed_stop = [](std::unique_ptr<Pusher> p) -> std::optional<double> {
    const auto t0 = std::chrono::steady_clock::now();
    auto done = std::async(std::launch::async, [&p] { p.reset(); });
    if (done.wait_for(5s) != std::future_status::ready) {
      SignalServer(SIGCONT);
      done.wait();
      return std::nullopt;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  {
    // A batch in flight: the server stops between two batches.
    auto p = std::make_unique<Pusher>(Options("north"));
    ASSERT_TRUE(WaitFor([&] { return p->CaughtUp() && p->Pushed() == 1; })) << p->Error();
    SignalServer(SIGSTOP);
    ImportLines({kA, kB});
    p->Wake();
    std::this_thread::sleep_for(500ms);
    const std::optional<double> s = timed_stop(std::move(p));
    SignalServer(SIGCONT);
    ASSERT_TRUE(s.has_value()) << "the stop waited for the batch in flight";
    EXPECT_LT(*s, 1.0);
  }
  {
    // A connect in progress: the server stops before the pusher connects.
    SignalServer(SIGSTOP);
    ImportLines({kA, kB, kC});
    auto p = std::make_unique<Pusher>(Options("north"));
    std::this_thread::sleep_for(500ms);
    const std::optional<double> s = timed_stop(std::move(p));
    SignalServer(SIGCONT);
    ASSERT_TRUE(s.has_value()) << "the stop waited for the connect";
    EXPECT_LT(*s, 1.0);
  }
  // What was cut off goes next time, once.
  PushAll("north");
  EXPECT_EQ(CentralScalar("SELECT count(*) FROM calls"), 3);
}

TEST_F(Central, NewerCentralSchemaIsNotWritten) {
  {
    CentralConnection c(Conninfo());
    c.EnsureSchema(true);
    c.Exec("UPDATE dravik_meta SET value = '99' WHERE key = 'schema_version'");
  }
  ImportLines({kA, kB});
  Pusher p(Options("west"));
  ASSERT_TRUE(WaitFor([&] { return p.TooNew(); }));
  EXPECT_NE(p.Error().find("newer"), std::string::npos) << p.Error();
  EXPECT_EQ(CentralScalar("SELECT count(*) FROM calls"), 0);
  // Reading refuses it too.
  CentralConnection c(Conninfo());
  EXPECT_THROW(c.EnsureSchema(false), CentralTooNewError);
}

TEST_F(Central, LocalReparseUpdatesCentralRows) {
  ImportLines({kA, kB, kC, kGarbage});
  PushAll("north");
  // A newer program parsed the rows again: one call's fields changed, the unparsed line
  // became a call, and the schema version is no longer the one the mark was kept under.
  {
    Database db(LocalPath(), Database::Mode::kWrite);
    db.Exec("UPDATE calls SET ext = '999', duration_s = duration_s + 100 WHERE id = 1");
    db.Exec(
        "INSERT INTO calls(start, ext, co, direction, number, caller_id, ddi, duration_s, "
        "currency, account, condition, unanswered, line, line_hash) SELECT '2013-11-07 10:00', "
        "'120', '', 'out', '', '', '', 5, '', '', '', 0, line, line_hash FROM unparsed");
    db.Exec("DELETE FROM unparsed");
    db.Exec("UPDATE central_push SET schema = schema - 1");
  }
  const std::int64_t before = CentralScalar("SELECT sum(duration_s) FROM calls");
  PushAll("north");
  EXPECT_EQ(CentralScalar("SELECT count(*) FROM calls WHERE ext = '999'"), 1);
  EXPECT_EQ(CentralScalar("SELECT count(*) FROM calls"), 4);
  EXPECT_EQ(CentralScalar("SELECT count(*) FROM unparsed"), 0);
  EXPECT_EQ(CentralScalar("SELECT sum(duration_s) FROM calls"), before + 105);
  EXPECT_EQ(CentralScalar("SELECT sum(duration_s) FROM call_days"), before + 105);
  EXPECT_EQ(CentralScalar("SELECT sum(count) FROM call_days WHERE ext = '999'"), 1);
  EXPECT_EQ(CentralScalar("SELECT sum(duration_s) FROM site_days"), before + 105);
  EXPECT_EQ(CentralScalar("SELECT sum(count) FROM site_days WHERE day = '2013-11-07'"),
            CentralScalar("SELECT count(*) FROM calls WHERE start LIKE '2013-11-07%'"));
}

// A sink that keeps the rows as CSV text.
std::string Csv(const std::function<void(RowSink&)>& run) {
  char* buf = nullptr;
  std::size_t size = 0;
  std::FILE* f = open_memstream(&buf, &size);
  {
    auto sink = MakeSink(Format::kCsv, f);
    run(*sink);
  }
  std::fclose(f);
  std::string out(buf, size);
  std::free(buf);
  return out;
}

// Drops the first CSV column (the central list's site).
std::string WithoutFirstColumn(const std::string& csv) {
  std::string out;
  std::size_t pos = 0;
  while (pos < csv.size()) {
    const std::size_t e = csv.find("\r\n", pos);
    const std::string line = csv.substr(pos, e - pos);
    out += line.substr(line.find(',') + 1) + "\r\n";
    pos = e + 2;
  }
  return out;
}

TEST_F(Central, BothBackendsAnswerAlike) {
  ImportLines({kA, kB, kA, kC, kD, kGarbage});
  PushAll("north");
  Database local(LocalPath(), Database::Mode::kRead);
  SqliteSource lite(local);
  CentralConnection conn(Conninfo());
  conn.EnsureSchema(false);
  CentralSource pg(conn);

  struct Case {
    const char* name;
    Filter filter;
  };
  Filter by_ext;
  by_ext.ext = "101";
  Filter by_number;
  by_number.number = "2555";
  Filter by_time;
  by_time.from = "2013-11-06 13:40";
  by_time.to = "2013-11-07";
  Filter limited;
  limited.limit = 2;
  Filter site;
  site.site = "north";
  const std::vector<Case> cases = {{"all", {}},       {"ext", by_ext},    {"number", by_number},
                                   {"time", by_time}, {"limit", limited}, {"site", site}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Filter local_filter = c.filter;
    local_filter.site.clear();
    const std::string expected = Csv([&](RowSink& s) { List(lite, local_filter, s); });
    const std::string got = Csv([&](RowSink& s) { List(pg, c.filter, s); });
    EXPECT_EQ(got.substr(0, 5), "site,");
    EXPECT_EQ(WithoutFirstColumn(got), expected);
    for (ReportKey key :
         {ReportKey::kExt, ReportKey::kDay, ReportKey::kMonth, ReportKey::kCo, ReportKey::kNumber,
          ReportKey::kHour, ReportKey::kWeekday, ReportKey::kDepartment}) {
      EXPECT_EQ(Csv([&](RowSink& s) { Report(pg, c.filter, key, s); }),
                Csv([&](RowSink& s) { Report(lite, local_filter, key, s); }))
          << static_cast<int>(key);
    }
  }
  // By site, and another site's filter finds nothing of this one.
  PushAll("south");
  EXPECT_EQ(Csv([&](RowSink& s) { Report(pg, {}, ReportKey::kSite, s); }),
            "site,count,answered,unanswered,duration_s,avg_duration_s,cost,currency\r\n"
            "north,3,3,0,112,37,,\r\n"
            "north,2,2,0,363,182,0.55,EUR\r\n"
            "south,3,3,0,112,37,,\r\n"
            "south,2,2,0,363,182,0.55,EUR\r\n");
  Filter nowhere;
  nowhere.site = "nowhere";
  EXPECT_EQ(Csv([&](RowSink& s) { Report(pg, nowhere, ReportKey::kDay, s); }),
            "day,count,answered,unanswered,duration_s,avg_duration_s,cost,currency\r\n");
  // Over the local database a site cannot be asked for.
  EXPECT_THROW(Report(lite, {}, ReportKey::kSite, *MakeSink(Format::kCsv, stdout)),
               NeedsSitesError);
  EXPECT_THROW(List(lite, site, *MakeSink(Format::kCsv, stdout)), NeedsSitesError);
}

TEST_F(Central, CollectorAndReaderRolesOfTheReadmeSuffice) {
  {
    CentralConnection owner(Conninfo());
    owner.EnsureSchema(true);
    // The README's grants, as a database owner runs them.
    owner.Exec(R"sql(
      DO $$ BEGIN
        IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'dravik_collector') THEN
          CREATE ROLE dravik_collector LOGIN;
          CREATE ROLE dravik_reader LOGIN;
        END IF;
      END $$;)sql");
    owner.Exec("GRANT CONNECT, TEMPORARY ON DATABASE " + dbname_ + " TO dravik_collector");
    owner.Exec(R"sql(
      GRANT USAGE ON SCHEMA public TO dravik_collector;
      GRANT SELECT, INSERT ON calls, unparsed TO dravik_collector;
      GRANT SELECT ON dravik_meta, call_days, site_days TO dravik_collector;
      GRANT USAGE ON SEQUENCE calls_id_seq, unparsed_id_seq TO dravik_collector;)sql");
    owner.Exec("GRANT CONNECT ON DATABASE " + dbname_ + " TO dravik_reader");
    owner.Exec(R"sql(
      GRANT USAGE ON SCHEMA public TO dravik_reader;
      GRANT SELECT ON calls, unparsed, call_days, site_days, dravik_meta TO dravik_reader;)sql");
  }
  ImportLines({kA, kB, kGarbage});
  {
    PushOptions o = Options("north");
    o.central += " user=dravik_collector";
    Pusher p(o);
    ASSERT_TRUE(WaitFor([&] { return p.CaughtUp(); })) << p.Error();
  }
  EXPECT_EQ(CentralScalar("SELECT sum(count) FROM call_days"), 2);
  CentralConnection reader(Conninfo() + " user=dravik_reader");
  reader.EnsureSchema(false);
  CentralSource source(reader);
  Filter f;
  f.site = "north";
  // A row per currency: one call without a cost, one in EUR.
  const std::string by_day = Csv([&](RowSink& s) { Report(source, f, ReportKey::kDay, s); });
  EXPECT_NE(by_day.find("2013-11-06,1,1,0,51,51,,\r\n"), std::string::npos) << by_day;
  EXPECT_NE(by_day.find("2013-11-06,1,1,0,303,303,0.45,EUR\r\n"), std::string::npos) << by_day;
  EXPECT_THROW(reader.Exec("DELETE FROM calls"), CentralError);
}

TEST(CentralConninfo, TellsDatabasesFromFilesAndHidesPasswords) {
  EXPECT_TRUE(IsCentralConninfo("postgresql://u@db.example/calls"));
  EXPECT_TRUE(IsCentralConninfo("postgres://u@db/calls"));
  EXPECT_TRUE(IsCentralConninfo("host=db dbname=calls"));
  EXPECT_TRUE(IsCentralConninfo("dbname=calls"));
  EXPECT_FALSE(IsCentralConninfo("PBXCALLS.db"));
  EXPECT_FALSE(IsCentralConninfo("/srv/calls/PBXCALLS.db"));
  EXPECT_FALSE(IsCentralConninfo("./a=b.db"));

  for (const std::string s : {"host=db user=u password=Hush dbname=calls",
                              "postgresql://u:Hush@db:5433/calls?sslmode=verify-full",
                              "host=db password='Hush' port=1"}) {
    const std::string r = RedactConninfo(s);
    EXPECT_EQ(r.find("Hush"), std::string::npos) << r;
    EXPECT_NE(r.find("host=db"), std::string::npos) << r;
  }
  EXPECT_EQ(RedactConninfo("host='unclosed password=Hush").find("Hush"), std::string::npos);
}

}  // namespace
}  // namespace calls
