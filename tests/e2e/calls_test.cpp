// The call database end to end: the PBX simulator into the headless collector, then
// "dravik calls" as a user runs it. What the database holds is checked against the fields
// the simulator says it put into each record (--log-fields), never against our parser.
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "e2e_data.h"
#include "e2e_process.h"

namespace e2e {
namespace {

// Each line of the simulator's --log-fields file is one flat JSON object, so the result holds one
// entry per record in the order the records were sent.
std::vector<Object> ReadFields(const std::string& path) {
  std::vector<Object> out;
  std::string text = Slurp(path);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t e = text.find('\n', pos);
    out.push_back(ParseFlatJson(text.substr(pos, e - pos)));
    pos = e + 1;
  }
  return out;
}

// The list's "line" column; the extension's name and department follow it.
constexpr std::size_t kLineColumn = 14;

// The outcome of one command run: its exit status and everything it wrote to standard output and
// standard error.
struct CallsRun {
  int status;
  std::string out, err;
};

// "dravik calls ARGS" from the collector's directory.
CallsRun Calls(const CollectorDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "calls");
  ChildOptions o = dir.Options(args, "calls.err");
  o.stdout_file = dir.File("calls.out");
  int status;
  {
    // The Child lives only in this block, so the process has been waited on and the object
    // destroyed before the two output files are read.
    Child c(o);
    status = c.Wait(60s);
  }
  return {status, Slurp(dir.File("calls.out")), Slurp(dir.File("calls.err"))};
}

// The log's lines end in CRLF, so each step moves past two bytes; a line counts as a record only
// when its first byte is a digit.
std::vector<std::string> Records(const std::string& sent_log) {
  // The simulator's log holds headers and rules too; records start with a date.
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < sent_log.size()) {
    std::size_t e = sent_log.find("\r\n", pos);
    std::string line = sent_log.substr(pos, e - pos);
    pos = e + 2;
    if (!line.empty() && line[0] >= '0' && line[0] <= '9') out.push_back(line);
  }
  return out;
}

class CallDatabase : public ::testing::Test {
 protected:
  std::string Log() const { return sim_dir_.File("pbxsim.log"); }
  std::string Fields() const { return sim_dir_.File("fields.json"); }
  std::string SimErr() const { return sim_dir_.File("pbxsim.err"); }
  std::string DravikErr() const { return dir_.File("dravik.err"); }

  // The simulator listens on loopback port 0, so the system picks a free port, which sim_->Port()
  // then hands to the collector's settings. "--rate 0" and "--count" ask for `records` records,
  // logged raw to pbxsim.log and as fields to fields.json. The collector starts headless only
  // after the config is written. The method returns once the simulator has exited with 0 and the
  // journal matches the simulator's log, where an empty CompareJournal result means equal.
  void Collect(const std::vector<std::string>& extra, int records) {
    std::vector<std::string> args = {
        "--telnet", "--listen", "127.0.0.1:0",  "--rate", "0", "--count", std::to_string(records),
        "--log",    Log(),      "--log-fields", Fields()};
    args.insert(args.end(), extra.begin(), extra.end());
    sim_.emplace(args, SimErr());
    Settings settings;
    settings.host_port = sim_->Port();
    settings.time_step_ms = 100;
    dir_.WriteConfig(settings);
    // extra_ini_ is appended after WriteConfig, so its sections come after the generated settings.
    if (!extra_ini_.empty()) {
      test_support::Spit(dir_.File("Config.ini"), Slurp(dir_.File("Config.ini")) + extra_ini_);
    }
    dravik_.emplace(dir_.Options({"--headless"}));
    ASSERT_EQ(sim_->process().Wait(60s), 0) << Slurp(SimErr()) << Slurp(DravikErr());
    ASSERT_TRUE(
        WaitUntil([&] { return CompareJournal(Slurp(dir_.Journal()), Slurp(Log())).empty(); }, 20s))
        << CompareJournal(Slurp(dir_.Journal()), Slurp(Log()));
  }
  // Rows of "calls list --format csv" without the header once the database holds `n`.
  std::vector<std::vector<std::string>> WaitForCalls(std::size_t n) {
    std::vector<std::vector<std::string>> rows;
    // The list is run again every 100 ms for up to 30 s until it has n rows plus the header. On
    // timeout the last rows read are returned anyway, so callers check the size themselves.
    WaitUntil(
        [&] {
          CallsRun r = Calls(dir_, {"list", "--format", "csv"});
          if (r.status != 0) return false;
          rows = ParseCsv(r.out);
          return rows.size() == n + 1;
        },
        30s, 100ms);
    return rows;
  }
  void Stop() {
    // The collector must still be running here, and SIGTERM must end it with status 0 within 5 s.
    EXPECT_TRUE(dravik_->Running()) << Slurp(DravikErr());
    dravik_->Signal(SIGTERM);
    EXPECT_EQ(dravik_->Wait(5s), 0) << Slurp(DravikErr());
  }

  std::string extra_ini_;  // appended to Config.ini
  TempDir sim_dir_;
  CollectorDir dir_;
  // Both processes are optional so each test starts them itself, with the arguments and settings
  // it needs.
  std::optional<Pbxsim> sim_;
  std::optional<Child> dravik_;
};

class CallsEndToEnd : public CallDatabase, public ::testing::WithParamInterface<const char*> {};

// Each run sends 60 records in the given format, then checks every CSV row against the fields the
// simulator logged, the per-extension report against totals computed here, and a re-import of the
// collector's own journal.
TEST_P(CallsEndToEnd, DatabaseHoldsEveryRecordAsSent) {
  constexpr int kRecords = 60;
  // "FORMAT" or "FORMAT names".
  const std::string param = GetParam();
  // find(' ') on a bare format gives npos, and substr keeps the whole string: "120" stays "120",
  // while "80c names" gives "80c" plus --names.
  std::vector<std::string> args = {
      "--format", param.substr(0, param.find(' ')), "--split", "--drop-every", "7", "--page", "10"};
  if (param.find(" names") != std::string::npos) args.push_back("--names");
  ASSERT_NO_FATAL_FAILURE(Collect(args, kRecords));
  const auto rows = WaitForCalls(kRecords);
  Stop();
  const std::vector<Object> fields = ReadFields(Fields());
  const std::vector<std::string> records = Records(Slurp(Log()));
  ASSERT_EQ(fields.size(), static_cast<std::size_t>(kRecords));
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kRecords));
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kRecords) + 1) << Slurp(dir_.File("calls.out"));
  EXPECT_EQ(rows[0], (std::vector<std::string>{"date", "time", "ext", "co", "direction", "number",
                                               "caller_id", "ddi", "ring_s", "duration_s", "cost",
                                               "currency", "account", "condition", "line",
                                               "ext_name", "department"}));
  // A JSON null becomes an empty CSV cell; any other value is compared as written.
  auto or_empty = [](const std::string& v) { return v == "null" ? "" : v; };
  for (int i = 0; i < kRecords; ++i) {
    SCOPED_TRACE(records[static_cast<std::size_t>(i)]);
    const Object& f = fields[static_cast<std::size_t>(i)];
    // Direction decides the number column: an incoming call lists the caller id, an outgoing one
    // the dialled number.
    const bool incoming = f.at("incoming") == "true";
    const std::vector<std::string> expected = {
        f.at("date"),
        f.at("time"),
        f.at("ext"),
        f.at("co"),
        incoming ? "in" : "out",
        incoming ? f.at("caller_id") : f.at("dialled"),
        f.at("caller_name") + f.at("caller_id"),  // as printed
        f.at("ddi"),
        or_empty(f.at("ring_s")),
        f.at("duration_s"),
        or_empty(f.at("cost")),
        f.at("currency"),
        f.at("account"),
        f.at("condition"),
        records[static_cast<std::size_t>(i)],
        "",
        "",
    };
    EXPECT_EQ(rows[static_cast<std::size_t>(i) + 1], expected);
  }

  // The report's totals, computed here from what the simulator sent.
  struct Totals {
    long count = 0, answered = 0, unanswered = 0, duration = 0, cents = 0;
    bool costed = false;
    std::string currency;
  };
  std::map<std::string, Totals> by_ext;
  for (const Object& f : fields) {
    Totals& t = by_ext[f.at("ext")];
    ++t.count;
    // Only an incoming call with answered false counts as unanswered; every outgoing call counts
    // as answered.
    const bool unanswered = f.at("incoming") == "true" && f.at("answered") == "false";
    ++(unanswered ? t.unanswered : t.answered);
    t.duration += std::stol(f.at("duration_s"));
    t.currency = f.at("currency");  // one per layout
    if (f.at("cost") != "null") {
      t.costed = true;
      const std::string c = f.at("cost");
      // The cost is taken in cents from its two-decimal text: "12.34" gives 12*100 + 34 = 1234,
      // and "0.45" gives 45.
      t.cents += std::stol(c.substr(0, c.find('.'))) * 100 + std::stol(c.substr(c.find('.') + 1));
    }
  }
  CallsRun report = Calls(dir_, {"report", "--by", "ext", "--format", "csv"});
  ASSERT_EQ(report.status, 0) << report.err;
  const auto report_rows = ParseCsv(report.out);
  ASSERT_EQ(report_rows.size(), by_ext.size() + 1) << report.out;
  EXPECT_EQ(report_rows[0],
            (std::vector<std::string>{"ext", "count", "answered", "unanswered", "duration_s",
                                      "avg_duration_s", "cost", "currency"}));
  for (std::size_t i = 1; i < report_rows.size(); ++i) {
    const auto& r = report_rows[i];
    // Each report row must name an extension seen in the fields, exactly once.
    ASSERT_EQ(by_ext.count(r[0]), 1u) << r[0];
    const Totals& t = by_ext[r[0]];
    char cost[32] = "";
    // Cents go back to text the same way: 1234 gives "12.34". The cell stays empty when no record
    // of that extension had a cost.
    if (t.costed) std::snprintf(cost, sizeof cost, "%ld.%02ld", t.cents / 100, t.cents % 100);
    // The average over answered calls rounds half up: 10 s over 4 calls gives (10 + 2) / 4 = 3.
    // With no answered calls it is 0.
    const long avg = t.answered ? (t.duration + t.answered / 2) / t.answered : 0;
    EXPECT_EQ(r,
              (std::vector<std::string>{r[0], std::to_string(t.count), std::to_string(t.answered),
                                        std::to_string(t.unanswered), std::to_string(t.duration),
                                        std::to_string(avg), cost, t.currency}));
  }

  // Live collection, then an import of its own journal: nothing to add (the journal's
  // opening text included).
  CallsRun import = Calls(dir_, {"import"});
  ASSERT_EQ(import.status, 0) << import.err;
  // Importing the journal the collector already stored adds nothing, and the list that follows
  // must equal the rows read before.
  EXPECT_NE(import.err.find(" 0 calls added, 0 unparsed lines added"), std::string::npos)
      << import.err;
  CallsRun after = Calls(dir_, {"list", "--format", "csv"});
  EXPECT_EQ(ParseCsv(after.out), rows);
}

// gtest names allow no spaces, so "80c names" becomes the suffix "f80c_names".
INSTANTIATE_TEST_SUITE_P(Formats, CallsEndToEnd,
                         ::testing::Values("120", "80", "80c names", "120a names", "80 names"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return "f" + name;
                         });

// A directory at the database's path keeps the database from opening, while the journal is still
// written in full.
TEST_F(CallDatabase, UnwritableDatabaseLeavesTheJournalAndCatchesUp) {
  constexpr int kRecords = 40;
  // A directory where the database belongs.
  std::filesystem::create_directory(dir_.File("PBXCALLS.db"));
  ASSERT_NO_FATAL_FAILURE(Collect({"--split"}, kRecords));
  // The journal is complete (Collect checked it); one notice says so.
  ASSERT_TRUE(
      WaitUntil([&] { return CountLines(DravikErr(), "notice: The call database") >= 1; }, 10s))
      << Slurp(DravikErr());
  // The wait gives further store attempts time to fail; the count must stay at one notice.
  std::this_thread::sleep_for(2500ms);  // further attempts fail the same way, silently
  EXPECT_EQ(CountLines(DravikErr(), "notice: The call database"), 1) << Slurp(DravikErr());

  // With the directory gone, the next attempt creates the database, stores every record from the
  // journal, and logs "notice cleared" once.
  std::filesystem::remove(dir_.File("PBXCALLS.db"));
  const auto rows = WaitForCalls(kRecords);
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(kRecords) + 1) << Slurp(DravikErr());
  EXPECT_TRUE(WaitUntil([&] { return CountLines(DravikErr(), "notice cleared") == 1; }, 10s))
      << Slurp(DravikErr());
  Stop();
  const std::vector<std::string> records = Records(Slurp(Log()));
  // Rows and records are compared in order up to the shorter of the two, the header row skipped.
  for (std::size_t i = 0; i < records.size() && i + 1 < rows.size(); ++i) {
    EXPECT_EQ(rows[i + 1][kLineColumn], records[i]);
  }
}

// A small disk of its own: a tmpfs mounted on an empty directory for the test's time.
class SmallDisk {
 public:
  // Mounting a tmpfs needs privileges. When it fails, mounted_ stays false and the test that uses
  // it skips; 4 << 20 is a 4 MiB disk.
  SmallDisk(const std::string& dir, std::size_t bytes) : dir_(dir) {
    std::filesystem::create_directories(dir);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  ~SmallDisk() {
    // MNT_DETACH unmounts even while files on the disk are still open.
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool Mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// Gives the first column of the query's first row, or -1 when the database cannot be opened or the
// query fails, for example before the table exists. It opens read-only, so it never creates the
// file, and waits up to 2 s on the collector's locks.
std::int64_t CountRows(const std::string& db_path, const char* sql) {
  sqlite3* db = nullptr;
  std::int64_t n = -1;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
      n = sqlite3_column_int64(s, 0);
    }
    sqlite3_finalize(s);
  }
  // The handle is closed even when the open failed.
  sqlite3_close(db);
  return n;
}

void AppendCallsSettings(const CollectorDir& dir, const std::string& values) {
  // The settings are appended after a new [Calls] header; `values` must bring its own CRLF line
  // ends.
  std::ofstream(dir.File("Config.ini"), std::ios::app) << "[Calls]\r\n" << values;
}

// The journal on a small disk filled up to below the database's free space reserve: every
// record reaches the journal while the database stores nothing, and once space returns
// the database catches up with all of them.
TEST_F(CallDatabase, FullDiskKeepsTheJournalAndTheDatabaseCatchesUpLater) {
  constexpr int kRecords = 300;
  // A 1 MiB reserve; 64 KiB blocks are written until at most 512 KiB stays free, below the reserve
  // but enough for the journal.
  constexpr std::uintmax_t kReserve = 1 << 20;
  const std::string disk = dir_.File("disk");
  SmallDisk small(disk, 4 << 20);
  if (!small.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  {
    // Leave about half the reserve free.
    std::ofstream filler(disk + "/filler", std::ios::binary);
    const std::string block(64 << 10, 'f');
    while (std::filesystem::space(disk).available > kReserve / 2) filler << block << std::flush;
  }
  // The collector's working directory is the small disk, so both files land there.
  const std::string journal = disk + "/PBXSMDR.TXT", db = disk + "/PBXCALLS.db";
  sim_.emplace(std::vector<std::string>{"--telnet", "--listen", "127.0.0.1:0", "--rate", "0",
                                        "--count", std::to_string(kRecords), "--log", Log()},
               SimErr());
  Settings settings;
  settings.host_port = sim_->Port();
  settings.time_step_ms = 100;
  dir_.WriteConfig(settings);
  AppendCallsSettings(dir_, "FreeSpaceReserve=" + std::to_string(kReserve) + "\r\n");
  ChildOptions o = dir_.Options({"--headless"});
  o.cwd = disk;
  dravik_.emplace(o);
  ASSERT_EQ(sim_->process().Wait(60s), 0) << Slurp(SimErr()) << Slurp(DravikErr());
  ASSERT_TRUE(WaitUntil([&] { return CompareJournal(Slurp(journal), Slurp(Log())).empty(); }, 20s))
      << CompareJournal(Slurp(journal), Slurp(Log())) << Slurp(DravikErr());
  ASSERT_TRUE(
      WaitUntil([&] { return CountLines(DravikErr(), "kept free for the journal") >= 1; }, 10s))
      << Slurp(DravikErr());
  // A missing database or table reads as -1, an empty table as 0; either means nothing was stored.
  EXPECT_LE(CountRows(db, "SELECT count(*) FROM calls"), 0);

  // Removing the filler frees the space. The database must then reach all 300 rows, each with a
  // distinct raw line, and clear its notice once.
  std::filesystem::remove(disk + "/filler");
  ASSERT_TRUE(WaitUntil([&] { return CountRows(db, "SELECT count(*) FROM calls") == kRecords; },
                        30s, 100ms))
      << CountRows(db, "SELECT count(*) FROM calls") << "\n"
      << Slurp(DravikErr());
  EXPECT_TRUE(WaitUntil([&] { return CountLines(DravikErr(), "notice cleared") == 1; }, 10s))
      << Slurp(DravikErr());
  EXPECT_EQ(CountRows(db, "SELECT count(DISTINCT line) FROM calls"), kRecords);
  Stop();
}

// The database overwritten with garbage while the collector runs: it says so once, moves
// the file aside with its -wal and -shm, and the database made anew holds the journal.
TEST_F(CallDatabase, GarbageDatabaseIsMovedAsideAndRebuilt) {
  constexpr int kRecords = 40;
  ASSERT_NO_FATAL_FAILURE(Collect({}, kRecords));
  const auto before = WaitForCalls(kRecords);
  ASSERT_EQ(before.size(), static_cast<std::size_t>(kRecords) + 1);
  const std::string db = dir_.File("PBXCALLS.db");
  // The write-ahead log must exist before the overwrite, since the test later expects it to be
  // moved aside with the database.
  ASSERT_TRUE(std::filesystem::exists(db + "-wal"));
  test_support::Spit(db, std::string(100000, '#'));

  ASSERT_TRUE(WaitUntil([&] { return CountLines(DravikErr(), "moved to") >= 1; }, 15s))
      << Slurp(DravikErr());
  const auto after = WaitForCalls(kRecords);
  EXPECT_EQ(after, before);
  // Later looks find a sound database: nothing more about it. (The simulator's end is
  // another notice: the reconnect finds it gone.)
  std::this_thread::sleep_for(1500ms);
  // The whole episode must bring exactly one notice about the database.
  EXPECT_EQ(CountLines(DravikErr(), "notice: The call database"), 1) << Slurp(DravikErr());
  std::vector<std::string> aside;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    const std::string name = e.path().filename();
    if (name.rfind("PBXCALLS.db.corrupt-", 0) == 0) aside.push_back(name);
  }
  // Sorted, the three names come as the database first, then "-shm", then "-wal", so both
  // companions can be checked against the first name.
  std::sort(aside.begin(), aside.end());
  ASSERT_EQ(aside.size(), 3u) << Slurp(DravikErr());
  EXPECT_EQ(aside[1], aside[0] + "-shm");
  EXPECT_EQ(aside[2], aside[0] + "-wal");
  // The moved file keeps the garbage as written; nothing was repaired in place.
  EXPECT_EQ(Slurp(dir_.File(aside[0])), std::string(100000, '#'));
  Stop();
}

// A year of records: the first start's catch-up stops at once on SIGTERM, the next goes on
// from where it was, and a start after a complete catch-up reads only the bytes added
// since.
TEST_F(CallDatabase, StartUpWithAMillionRecordsReadsOnlyWhatIsNew) {
  // Each line gets its own number i and varies day (1 + i % 28), month, hour, minute and
  // extension; i = 0 gives "01/01/13 00:00   100 0003 00000000 00:00'00".
  constexpr int kLines = 1000000;
  const std::string journal = dir_.Journal(), db = dir_.File("PBXCALLS.db");
  {
    std::ofstream out(journal, std::ios::binary);
    out << DesignTimeJournal();
    char line[64];
    for (int i = 0; i < kLines; ++i) {
      // Distinct lines: day, time, extension and number vary.
      std::snprintf(line, sizeof line, "%02d/%02d/13 %02d:%02d %5d 0003 0%07d 00:%02d'%02d\r\n",
                    1 + i % 28, 1 + i / 28 % 12, i / 336 % 24, i / 8064 % 60, 100 + i % 900, i,
                    i % 60, i / 60 % 60);
      out << line;
    }
  }
  const std::uintmax_t size = std::filesystem::file_size(journal);
  Settings settings;
  // Nothing listens on this port, so every call the database gets comes from the existing journal.
  settings.host_port = FreeLoopbackPort();  // nobody there: nothing arrives
  // It keeps trying while it catches up (without Reconnect it would end, not collecting).
  settings.reconnect = true;
  dir_.WriteConfig(settings);
  auto calls = [&] { return CountRows(db, "SELECT count(*) FROM calls"); };

  {
    Child first(dir_.Options({"--headless"}, "first.err"));
    // The first start is stopped as soon as any row is committed, polled every 20 ms.
    ASSERT_TRUE(WaitUntil([&] { return calls() > 0; }, 120s, 20ms))
        << Slurp(dir_.File("first.err"));
    const auto asked = std::chrono::steady_clock::now();
    first.Signal(SIGTERM);
    EXPECT_EQ(first.Wait(10s), 0) << Slurp(dir_.File("first.err"));
    // SIGTERM must end the catch-up within 2 s, well before the million lines are stored.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s) << Slurp(dir_.File("first.err"));
  }
  const std::int64_t kept = calls();
  ASSERT_GT(kept, 0);
  // The stop must fall somewhere in the middle, so that the second start has something left to do.
  ASSERT_LT(kept, kLines);

  // The second start goes on from the last batch the first one committed.
  {
    Child second(dir_.Options({"--headless"}, "second.err"));
    ASSERT_TRUE(WaitUntil([&] { return CountLines(dir_.File("second.err"), "caught up") >= 1; },
                          300s, 50ms))
        << Slurp(dir_.File("second.err"));
    EXPECT_EQ(second.Stop(), 0);
  }
  const std::string second_log = Slurp(dir_.File("second.err"));
  // No range starting at byte 0 means the second start resumed where the first stopped, and a
  // range ending at the file size means it reached the end.
  EXPECT_EQ(second_log.find("bytes 0 to"), std::string::npos) << second_log;
  EXPECT_NE(second_log.find(" to " + std::to_string(size) + ": "), std::string::npos) << second_log;
  EXPECT_EQ(calls(), kLines);
  EXPECT_EQ(CountRows(db, "SELECT count(DISTINCT line) FROM calls"), kLines);

  // Five records more; a start reads those bytes only.
  const std::string more = "06/11/13 13:36 108 0003 0612 00:00'09\r\n";
  // Five identical lines still count as five calls; each is 39 bytes, so the third start must read
  // exactly 195 new bytes.
  std::ofstream(journal, std::ios::app | std::ios::binary) << more << more << more << more << more;
  {
    Child third(dir_.Options({"--headless"}, "third.err"));
    ASSERT_TRUE(
        WaitUntil([&] { return CountLines(dir_.File("third.err"), "caught up") >= 1; }, 120s, 50ms))
        << Slurp(dir_.File("third.err"));
    EXPECT_EQ(third.Stop(), 0);
  }
  const std::string third_log = Slurp(dir_.File("third.err"));
  EXPECT_NE(third_log.find("bytes " + std::to_string(size) + " to " +
                           std::to_string(size + 5 * more.size()) + ": 5 calls"),
            std::string::npos)
      << third_log;
  EXPECT_EQ(calls(), kLines + 5);
}

TEST(CallsCommand, ImportTwiceAndIdenticalLines) {
  CollectorDir dir;
  const std::string a = "06/11/13 13:36     108 0003 <I>876543210  0'05 00:00'51 AN";
  const std::string b = "06/11/13 13:41     112 0002 0048225551234 00:05'03 EUR00000.45";
  // Two copies of a, one b and one unparsable line: 3 calls and 1 unparsed line on the first
  // import.
  test_support::Spit(dir.File("old.txt"), a + "\r\n" + a + "\r\n" + b + "\r\nnoise\r\n");
  CallsRun first = Calls(dir, {"import", "old.txt", "--db", "x.db"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.err.find("3 calls added, 1 unparsed lines added"), std::string::npos)
      << first.err;
  CallsRun list1 = Calls(dir, {"list", "--db", "x.db", "--format", "csv"});
  CallsRun second = Calls(dir, {"import", "old.txt", "--db=x.db"});
  ASSERT_EQ(second.status, 0) << second.err;
  // The second import adds nothing; all four lines, the unparsed one included, are already held.
  EXPECT_NE(second.err.find(" 0 calls added, 0 unparsed lines added, 4 already held"),
            std::string::npos)
      << second.err;
  CallsRun list2 = Calls(dir, {"list", "--db", "x.db", "--format", "csv"});
  EXPECT_EQ(list2.out, list1.out);
  const auto rows = ParseCsv(list2.out);
  // Header plus the three calls; both copies of a stay as separate calls.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1][kLineColumn], a);  // the same line, two calls
  EXPECT_EQ(rows[2][kLineColumn], a);
  CallsRun unanswered = Calls(dir, {"list", "--db", "x.db", "--ext", "108", "--direction", "in",
                                    "--from", "2013-11-06 13:36", "--to", "2013-11-06"});
  ASSERT_EQ(unanswered.status, 0);
  EXPECT_EQ(std::count(unanswered.out.begin(), unanswered.out.end(), '\n'), 3) << unanswered.out;
}

// Each bad invocation must end with status 2, exactly one line on standard error naming the
// culprit, and nothing on standard output. None of them may create the default database.
TEST(CallsCommand, ErrorsAreOneLineAndStatus2) {
  CollectorDir dir;
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"list", "--bogus"}, "--bogus"},
      {{"list", "--format", "xml"}, "--format"},
      {{"report"}, "--by"},
      {{"report", "--by", "week"}, "--by"},
      {{"list", "--from", "06/11/13"}, "--from"},
      {{"list", "--limit", "-1"}, "--limit"},
      {{"list"}, "PBXCALLS.db"},  // no database
      {{"import", "missing.txt"}, "missing.txt"},
      {{"frobnicate"}, "frobnicate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    CallsRun r = Calls(dir, c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(dir.File("PBXCALLS.db")));

  // A database of a newer format is refused and left as it is.
  test_support::Spit(dir.File("j.txt"), "06/11/13 13:36 108 0003 0612 00:00'09\r\n");
  ASSERT_EQ(Calls(dir, {"import", "j.txt"}).status, 0);
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(dir.File("PBXCALLS.db").c_str(), &raw), SQLITE_OK);
    // DELETE journal mode puts the change into the main file with no -wal left behind, and
    // user_version 99 marks a format newer than the command knows.
    sqlite3_exec(raw, "PRAGMA journal_mode=DELETE; PRAGMA user_version = 99", nullptr, nullptr,
                 nullptr);
    sqlite3_close(raw);
  }
  const std::string before = Slurp(dir.File("PBXCALLS.db"));
  for (auto args : {std::vector<std::string>{"list"}, {"import", "j.txt"}}) {
    CallsRun r = Calls(dir, args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("newer"), std::string::npos) << r.err;
  }
  // Both refused commands leave the file byte for byte as it was.
  EXPECT_EQ(Slurp(dir.File("PBXCALLS.db")), before);

  // The help must exit with 0 and mention every option, along with the two setting names.
  CallsRun help = Calls(dir, {"list", "--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* option :
       {"--db", "--date-order", "--by", "--format", "--help", "--from", "--to", "--ext", "--number",
        "--direction", "--unanswered", "--limit", "DateOrder", "Encoding"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
}

TEST(CallsCommand, UnknownSettingValuesStopTheCommands) {
  CollectorDir dir;
  test_support::Spit(dir.File("j.txt"), "06/11/13 13:36 108 0003 0612 00:00'09\r\n");
  // Neither value is allowed. Import stops with status 2 and creates no database, but --date-order
  // overrides the setting and lets it run, while list still stops on the Encoding.
  test_support::Spit(dir.File("Config.ini"), "[Calls]\r\nDateOrder=DYM\r\nEncoding=latin2\r\n");
  CallsRun import = Calls(dir, {"import", "j.txt"});
  EXPECT_EQ(import.status, 2);
  EXPECT_NE(import.err.find("[Calls] DateOrder=DYM is not one of DMY, MDY, YMD"), std::string::npos)
      << import.err;
  EXPECT_FALSE(std::filesystem::exists(dir.File("PBXCALLS.db")));
  // The option stands in for the setting.
  ASSERT_EQ(Calls(dir, {"import", "j.txt", "--date-order", "DMY"}).status, 0);
  CallsRun list = Calls(dir, {"list"});
  EXPECT_EQ(list.status, 2);
  EXPECT_NE(list.err.find("[Calls] Encoding=latin2 is not one of windows-1250, windows-1252, "
                          "iso-8859-1, iso-8859-2, utf-8"),
            std::string::npos)
      << list.err;
  EXPECT_EQ(std::count(list.err.begin(), list.err.end(), '\n'), 1) << list.err;
  EXPECT_EQ(list.out, "");
}

TEST_F(CallDatabase, UnknownSettingValuesAreOneLogLineAndTheDefaults) {
  // The collector does not stop on unknown values: it logs one notice naming both and goes on with
  // the defaults.
  extra_ini_ = "[Calls]\r\nDateOrder=DYM\r\nEncoding=latin2\r\n";
  constexpr int kRecords = 5;
  ASSERT_NO_FATAL_FAILURE(Collect({}, kRecords));
  std::this_thread::sleep_for(1500ms);  // the worker stores what the journal holds
  Stop();
  // DMY, the default, read pbxsim's dates; the commands need a good Encoding.
  test_support::Spit(dir_.File("Config.ini"), "[Calls]\r\nDateOrder=DMY\r\n");
  // The commands read the database the collector filled with the default DMY order; all 5 records
  // must be there.
  EXPECT_EQ(WaitForCalls(kRecords).size(), static_cast<std::size_t>(kRecords) + 1);
  EXPECT_EQ(CountLines(DravikErr(),
                       "notice: Settings: [Calls] DateOrder=DYM is not one of DMY, "
                       "MDY, YMD; DMY is used. [Calls] Encoding=latin2 is not one of"),
            1)
      << Slurp(DravikErr());
}

TEST(CallsCommand, FilesThatAreNoCallDatabaseAreLeftAsTheyAre) {
  CollectorDir dir;
  // A real one, truncated: its header still says write-ahead log.
  std::string journal;
  // 3000 distinct lines make a database larger than 40000 bytes, so cutting it in half leaves a
  // real header with its contents cut off.
  for (int i = 0; i < 3000; ++i) {
    journal += "06/11/13 13:36 108 0003 0" + std::to_string(1000000 + i) + " 00:00'09\r\n";
  }
  test_support::Spit(dir.File("j.txt"), journal);
  ASSERT_EQ(Calls(dir, {"import", "j.txt", "--db", "whole.db"}).status, 0);
  std::string truncated = Slurp(dir.File("whole.db"));
  ASSERT_GT(truncated.size(), 40000u);
  truncated.resize(truncated.size() / 2);
  const struct {
    const char* name;
    std::string bytes;
  } files[] = {
      {"empty", ""},
      {"garbage", std::string(5000, 'z')},
      {"truncated", truncated},
  };
  // Every command on every kind of non-database file must exit with status 2, name the file in one
  // line, leave its bytes as they were, and create no -wal or -shm.
  for (const auto& f : files) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"list", "--db", "x.db"},
                                                 {"report", "--by", "day", "--db", "x.db"},
                                                 {"import", "j.txt", "--db", "x.db"}}) {
      SCOPED_TRACE(std::string(f.name) + " " + args[0]);
      test_support::Spit(dir.File("x.db"), f.bytes);
      CallsRun r = Calls(dir, args);
      EXPECT_EQ(r.status, 2) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_NE(r.err.find("x.db"), std::string::npos) << r.err;
      EXPECT_EQ(Slurp(dir.File("x.db")), f.bytes);
      EXPECT_FALSE(std::filesystem::exists(dir.File("x.db-wal")));
      EXPECT_FALSE(std::filesystem::exists(dir.File("x.db-shm")));
    }
  }
}

TEST(CallsCommand, ImportSplitsLinesAsTheJournalIsWritten) {
  CollectorDir dir;
  const std::string a = "06/11/13 13:36     108 0003 <I>876543210  0'05 00:00'51 AN";
  const std::string b = "06/11/13 13:41     112 0002 0048225551234 00:05'03 EUR00000.45";
  // LF and CRLF line ends mixed in one file: all four lines are read and all four become calls.
  test_support::Spit(dir.File("mixed.txt"), a + "\n" + b + "\n" + a + "\r\n" + b + "\r\n");
  CallsRun r = Calls(dir, {"import", "mixed.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("4 lines read, 4 calls added, 0 unparsed"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace e2e
