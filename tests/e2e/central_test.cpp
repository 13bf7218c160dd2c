// Three sites, one central database: three headless collectors, each fed by a simulator
// of its own, push into one PostgreSQL server that is killed and restarted while they
// collect and once stopped for a minute; one collector is killed and restarted while it
// pushes, another starts again without its local database. At the end the central
// database holds exactly what the three simulators sent, once each.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "calls/central.h"
#include "e2e_data.h"
#include "e2e_process.h"
#include "tests/common/pg_server.h"

namespace e2e {
namespace {

// The rows "calls list" must show for what a simulator sent: its fields (--log-fields)
// and its lines (--log, records only), in the order sent.
std::vector<std::vector<std::string>> ExpectedRows(const std::string& site,
                                                   const std::string& fields_file,
                                                   const std::string& log_file) {
  std::vector<std::string> records;
  const std::string log = Slurp(log_file);
  for (std::size_t pos = 0; pos < log.size();) {
    const std::size_t e = log.find("\r\n", pos);
    const std::string line = log.substr(pos, e - pos);
    pos = e == std::string::npos ? log.size() : e + 2;
    if (!line.empty() && line[0] >= '0' && line[0] <= '9') records.push_back(line);
  }
  std::vector<std::vector<std::string>> rows;
  const std::string fields = Slurp(fields_file);
  auto or_empty = [](const std::string& v) { return v == "null" ? "" : v; };
  std::size_t i = 0;
  for (std::size_t pos = 0; pos < fields.size(); ++i) {
    const std::size_t e = fields.find('\n', pos);
    const Object f = ParseFlatJson(fields.substr(pos, e - pos));
    pos = e + 1;
    const bool incoming = f.at("incoming") == "true";
    rows.push_back({site, f.at("date"), f.at("time"), f.at("ext"), f.at("co"),
                    incoming ? "in" : "out", incoming ? f.at("caller_id") : f.at("dialled"),
                    f.at("caller_id"), f.at("ddi"), or_empty(f.at("ring_s")), f.at("duration_s"),
                    or_empty(f.at("cost")), f.at("currency"), f.at("account"), f.at("condition"),
                    i < records.size() ? records[i] : "?",
                    // No directory of extension names here: ext_name and department empty.
                    "", ""});
  }
  if (records.size() != rows.size()) throw HarnessError("log and fields differ in length");
  return rows;
}

struct Site {
  std::string name;
  TempDir sim_dir;
  CollectorDir dir;
  std::optional<Pbxsim> sim;
  std::optional<Child> dravik;
  int runs = 0;

  std::string Fields() const { return sim_dir.File("fields.json"); }
  std::string Log() const { return sim_dir.File("pbxsim.log"); }
  std::string Err() const { return dir.File("dravik" + std::to_string(runs) + ".err"); }
  std::string AllErr() const {
    std::string out;
    for (int i = 1; i <= runs; ++i) out += Slurp(dir.File("dravik" + std::to_string(i) + ".err"));
    return out;
  }
  void StartCollector() {
    ++runs;
    dravik.reset();
    dravik.emplace(dir.Options({"--headless"}, "dravik" + std::to_string(runs) + ".err"));
  }
};

using Sites = std::vector<std::unique_ptr<Site>>;
using Rows = std::vector<std::vector<std::string>>;

// Records over about 80 s: they keep coming through every fault below.
constexpr int kRecords = 400;
constexpr const char* kBehind = "s behind with this site's calls";
constexpr const char* kCaughtUp = "has caught up";

// The calls the central database holds for `site`; -1 while it cannot be reached.
long CentralCount(const std::string& central, const std::string& site) {
  try {
    calls::CentralConnection c(central, 2);
    PGresult* r = c.Query("SELECT count(*) FROM calls WHERE site = ?", {site});
    const long n = std::atol(PQgetvalue(r, 0, 0));
    PQclear(r);
    return n;
  } catch (const std::exception&) {
    return -1;
  }
}

// Three sites, each a simulator and a headless collector pushing to `central`.
Sites StartSites(const std::string& central) {
  Sites sites;
  for (const char* name : {"north", "south", "east"}) {
    auto s = std::make_unique<Site>();
    s->name = name;
    s->sim.emplace(
        std::vector<std::string>{"--telnet", "--listen", "127.0.0.1:0", "--rate", "5", "--count",
                                 std::to_string(kRecords), "--log", s->Log(), "--log-fields",
                                 s->Fields(), "--seed", std::to_string(sites.size() + 1)},
        s->sim_dir.File("pbxsim.err"));
    Settings settings;
    settings.host_port = s->sim->Port();
    settings.time_step_ms = 100;
    s->dir.WriteConfig(settings);
    {
      std::ofstream ini(s->dir.File("Config.ini"), std::ios::app | std::ios::binary);
      ini << "[Calls]\r\nCentral=" << central << "\r\nSite=" << name
          << "\r\nCentralLagNotice=2\r\n";
    }
    s->StartCollector();
    sites.push_back(std::move(s));
  }
  return sites;
}

// Five crashes of the server while the sites collect; in the second a collector is killed
// while it pushes, in the third another loses its local database.
void CrashTheServerFiveTimes(test_support::PgServer& server, Site& south, Site& east) {
  for (int round = 1; round <= 5; ++round) {
    std::this_thread::sleep_for(2500ms);
    server.Kill();
    std::this_thread::sleep_for(1500ms);
    server.Start();
    if (round == 2) {
      // A collector killed while it pushes the backlog of the outage, then started again.
      std::this_thread::sleep_for(300ms);
      south.dravik->Signal(SIGKILL);
      south.dravik->Wait(5s);
      south.StartCollector();
    }
    if (round == 3) {
      // A site whose local database is lost: rebuilt from the journal at start.
      east.dravik->Signal(SIGTERM);
      ASSERT_EQ(east.dravik->Wait(10s), 0) << east.AllErr();
      for (const char* f : {"PBXCALLS.db", "PBXCALLS.db-wal", "PBXCALLS.db-shm"}) {
        std::filesystem::remove(east.dir.File(f));
      }
      east.StartCollector();
    }
  }
}

// A minute without the central database: every site says it is behind, once.
void StopTheServerForAMinute(test_support::PgServer& server, const std::string& central,
                             Sites& sites) {
  std::map<std::string, int> said;
  for (auto& s : sites) {
    // Over the last crash first, so that the minute's is a notice of its own: caught up,
    // and still so for longer than the lag that brings a notice (2 s), as a push that
    // came back late from the last crash may yet say it is behind.
    auto settled_since = std::chrono::steady_clock::now();
    int settled_at = -1;
    EXPECT_TRUE(WaitUntil(
        [&] {
          const int behind = CountLines(s->Err(), kBehind);
          const bool caught_up =
              CountLines(s->Err(), kCaughtUp) == behind && CentralCount(central, s->name) > 0;
          const auto now = std::chrono::steady_clock::now();
          if (!caught_up || behind != settled_at) {
            settled_at = caught_up ? behind : -1;
            settled_since = now;
            return false;
          }
          return now - settled_since >= 3s;
        },
        60s, 100ms))
        << s->AllErr();
    said[s->name] = settled_at;
  }
  server.Stop();
  std::this_thread::sleep_for(60s);
  for (auto& s : sites) {
    EXPECT_EQ(CountLines(s->Err(), kBehind), said[s->name] + 1) << s->AllErr();
  }
  server.Start();
}

// Every simulator sent all its records, and every site pushed all of them.
void WaitForEveryRecord(const std::string& central, Sites& sites) {
  for (auto& s : sites) {
    ASSERT_EQ(s->sim->process().Wait(120s), 0) << Slurp(s->sim_dir.File("pbxsim.err"));
  }
  for (auto& s : sites) {
    EXPECT_TRUE(WaitUntil([&] { return CentralCount(central, s->name) == kRecords; }, 60s, 200ms))
        << s->name << ": " << CentralCount(central, s->name) << "\n"
        << s->AllErr();
    // Each time it said it was behind, it says once that it caught up.
    EXPECT_TRUE(WaitUntil(
        [&] { return CountLines(s->Err(), kCaughtUp) == CountLines(s->Err(), kBehind); }, 10s))
        << s->AllErr();
  }
}

// "calls" run from `site`'s directory with `args`; its CSV output.
Rows RunCalls(Site& site, std::vector<std::string> args) {
  args.insert(args.begin(), "calls");
  ChildOptions o = site.dir.Options(args, "calls.err");
  o.stdout_file = site.dir.File("calls.out");
  Child c(o);
  EXPECT_EQ(c.Wait(60s), 0) << Slurp(site.dir.File("calls.err"));
  return ParseCsv(Slurp(site.dir.File("calls.out")));
}

// The central list is exactly `expected` (the simulators' own account), each call once.
void CheckCentralList(Site& from, const std::string& central, Rows expected) {
  auto listed = RunCalls(from, {"list", "--db", central, "--format", "csv"});
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed[0][0], "site");
  listed.erase(listed.begin());
  std::sort(listed.begin(), listed.end());
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(listed.size(), expected.size());
  EXPECT_TRUE(listed == expected);
}

// report --by site: each site's totals as its simulator sent them, a row per site and
// currency.
void CheckReportBySite(Site& from, const std::string& central, const Rows& expected) {
  auto report = RunCalls(from, {"report", "--by", "site", "--db", central, "--format", "csv"});
  std::set<std::pair<std::string, std::string>> keys;
  for (const auto& r : expected) keys.insert({r[0], r[12]});
  ASSERT_EQ(report.size(), keys.size() + 1);
  for (std::size_t i = 1; i < report.size(); ++i) {
    const std::string& name = report[i][0];
    ASSERT_EQ(report[i].size(), 8u);
    const std::string& currency = report[i][7];
    EXPECT_TRUE(keys.count({name, currency})) << name << " " << currency;
    long count = 0, duration = 0, cents = 0;
    bool costed = false;
    for (const auto& r : expected) {
      if (r[0] != name || r[12] != currency) continue;
      ++count;
      duration += std::stol(r[10]);
      if (!r[11].empty()) {
        costed = true;
        cents += std::stol(r[11].substr(0, r[11].find('.'))) * 100 +
                 std::stol(r[11].substr(r[11].find('.') + 1));
      }
    }
    char cost[32];
    std::snprintf(cost, sizeof cost, "%ld.%02ld", cents / 100, cents % 100);
    EXPECT_EQ(report[i][1], std::to_string(count)) << name;
    EXPECT_EQ(report[i][4], std::to_string(duration)) << name;
    EXPECT_EQ(report[i][6], costed ? cost : "") << name;
  }
}

TEST(CentralEndToEnd, ThreeSitesThroughCrashesAndAnOutageArriveOnceEach) {
  test_support::PgServer server;
  {
    calls::CentralConnection admin(server.Conninfo());
    admin.Exec("CREATE DATABASE central");
  }
  const std::string central = server.Conninfo("central");
  Sites sites = StartSites(central);
  Site& north = *sites[0];
  Site& south = *sites[1];
  Site& east = *sites[2];
  ASSERT_TRUE(WaitUntil([&] { return CentralCount(central, "north") > 0; }, 30s, 100ms))
      << north.AllErr();

  ASSERT_NO_FATAL_FAILURE(CrashTheServerFiveTimes(server, south, east));
  StopTheServerForAMinute(server, central, sites);
  ASSERT_NO_FATAL_FAILURE(WaitForEveryRecord(central, sites));

  // Exactly the union of what the three simulators sent, each call once: the central
  // list against the simulators' own account of the fields.
  Rows expected;
  for (auto& s : sites) {
    auto rows = ExpectedRows(s->name, s->Fields(), s->Log());
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(kRecords));
    expected.insert(expected.end(), rows.begin(), rows.end());
  }
  ASSERT_NO_FATAL_FAILURE(CheckCentralList(north, central, expected));
  ASSERT_NO_FATAL_FAILURE(CheckReportBySite(north, central, expected));
  // The restarted collector and the rebuilt database did their part: both sites pushed
  // again from the start of a run.
  EXPECT_EQ(south.runs, 2);
  EXPECT_EQ(east.runs, 2);
  for (auto& s : sites) {
    s->dravik->Signal(SIGTERM);
    EXPECT_EQ(s->dravik->Wait(20s), 0) << s->AllErr();
  }
}

TEST(CentralEndToEnd, CentralWithoutSiteEndsTheServiceWithOneLine) {
  CollectorDir dir;
  Settings settings;
  settings.host_port = FreeLoopbackPort();
  dir.WriteConfig(settings);
  {
    std::ofstream ini(dir.File("Config.ini"), std::ios::app | std::ios::binary);
    ini << "[Calls]\r\nCentral=host=127.0.0.1 port=1 dbname=x password=Hush\r\n";
  }
  Child dravik(dir.Options({"--headless"}));
  ASSERT_EQ(dravik.Wait(20s), 2) << Slurp(dir.File("dravik.err"));
  const std::string err = Slurp(dir.File("dravik.err"));
  EXPECT_EQ(CountLines(dir.File("dravik.err"), "Site="), 1) << err;
  EXPECT_EQ(CountLines(dir.File("dravik.err"), kAttemptLine), 0) << err;
  EXPECT_EQ(err.find("Hush"), std::string::npos) << err;
}

}  // namespace
}  // namespace e2e
