// The call database end to end: the PBX simulator into the headless collector, then
// "dravik calls" as a user runs it. What the database holds is checked against the fields
// the simulator says it put into each record (--log-fields), never against our parser.
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "e2e_process.h"

namespace e2e {
namespace {

using Object = std::map<std::string, std::string>;  // JSON null is "null", text as it is

// One flat JSON object as pbxsim writes it: text without escapes, numbers, null, true,
// false.
Object ParseFlatJson(const std::string& s) {
  Object o;
  std::size_t i = s.find('{');
  if (i == std::string::npos) throw HarnessError("not an object: " + s);
  ++i;
  while (i < s.size() && s[i] != '}') {
    if (s[i] == ',' || s[i] == ' ') {
      ++i;
      continue;
    }
    const std::size_t k1 = s.find('"', i) + 1, k2 = s.find('"', k1);
    const std::string key = s.substr(k1, k2 - k1);
    i = s.find(':', k2) + 1;
    if (s[i] == '"') {
      const std::size_t v2 = s.find('"', i + 1);
      o[key] = s.substr(i + 1, v2 - i - 1);
      i = v2 + 1;
    } else {
      const std::size_t v2 = s.find_first_of(",}", i);
      o[key] = s.substr(i, v2 - i);
      i = v2;
    }
  }
  return o;
}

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

// RFC 4180: rows end in CR LF; a quoted field may hold commas, quotes (doubled) and line
// ends.
std::vector<std::vector<std::string>> ParseCsv(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      row.push_back(field);
      field.clear();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      row.push_back(field);
      field.clear();
      rows.push_back(row);
      row.clear();
      ++i;
    } else {
      field += c;
    }
  }
  if (!field.empty() || !row.empty()) throw HarnessError("CSV without its last CR LF");
  return rows;
}

// The list's "line" column; the extension's name and department follow it.
constexpr std::size_t kLineColumn = 14;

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
    Child c(o);
    status = c.Wait(60s);
  }
  return {status, Slurp(dir.File("calls.out")), Slurp(dir.File("calls.err"))};
}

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
    dravik_.emplace(dir_.Options({"--headless"}));
    ASSERT_EQ(sim_->process().Wait(60s), 0) << Slurp(SimErr()) << Slurp(DravikErr());
    ASSERT_TRUE(
        WaitUntil([&] { return CompareJournal(Slurp(dir_.Journal()), Slurp(Log())).empty(); }, 20s))
        << CompareJournal(Slurp(dir_.Journal()), Slurp(Log()));
  }
  // Rows of "calls list --format csv" without the header once the database holds `n`.
  std::vector<std::vector<std::string>> WaitForCalls(std::size_t n) {
    std::vector<std::vector<std::string>> rows;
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
    EXPECT_TRUE(dravik_->Running()) << Slurp(DravikErr());
    dravik_->Signal(SIGTERM);
    EXPECT_EQ(dravik_->Wait(5s), 0) << Slurp(DravikErr());
  }

  TempDir sim_dir_;
  CollectorDir dir_;
  std::optional<Pbxsim> sim_;
  std::optional<Child> dravik_;
};

class CallsEndToEnd : public CallDatabase, public ::testing::WithParamInterface<const char*> {};

TEST_P(CallsEndToEnd, DatabaseHoldsEveryRecordAsSent) {
  constexpr int kRecords = 60;
  ASSERT_NO_FATAL_FAILURE(
      Collect({"--format", GetParam(), "--split", "--drop-every", "7", "--page", "10"}, kRecords));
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
  auto or_empty = [](const std::string& v) { return v == "null" ? "" : v; };
  for (int i = 0; i < kRecords; ++i) {
    SCOPED_TRACE(records[static_cast<std::size_t>(i)]);
    const Object& f = fields[static_cast<std::size_t>(i)];
    const bool incoming = f.at("incoming") == "true";
    const std::vector<std::string> expected = {
        f.at("date"),
        f.at("time"),
        f.at("ext"),
        f.at("co"),
        incoming ? "in" : "out",
        incoming ? f.at("caller_id") : f.at("dialled"),
        f.at("caller_id"),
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
  };
  std::map<std::string, Totals> by_ext;
  for (const Object& f : fields) {
    Totals& t = by_ext[f.at("ext")];
    ++t.count;
    const bool unanswered = f.at("incoming") == "true" && f.at("answered") == "false";
    ++(unanswered ? t.unanswered : t.answered);
    t.duration += std::stol(f.at("duration_s"));
    if (f.at("cost") != "null") {
      t.costed = true;
      const std::string c = f.at("cost");
      t.cents += std::stol(c.substr(0, c.find('.'))) * 100 + std::stol(c.substr(c.find('.') + 1));
    }
  }
  CallsRun report = Calls(dir_, {"report", "--by", "ext", "--format", "csv"});
  ASSERT_EQ(report.status, 0) << report.err;
  const auto report_rows = ParseCsv(report.out);
  ASSERT_EQ(report_rows.size(), by_ext.size() + 1) << report.out;
  EXPECT_EQ(report_rows[0], (std::vector<std::string>{"ext", "count", "answered", "unanswered",
                                                      "duration_s", "avg_duration_s", "cost"}));
  for (std::size_t i = 1; i < report_rows.size(); ++i) {
    const auto& r = report_rows[i];
    ASSERT_EQ(by_ext.count(r[0]), 1u) << r[0];
    const Totals& t = by_ext[r[0]];
    char cost[32] = "";
    if (t.costed) std::snprintf(cost, sizeof cost, "%ld.%02ld", t.cents / 100, t.cents % 100);
    const long avg = t.answered ? (t.duration + t.answered / 2) / t.answered : 0;
    EXPECT_EQ(r, (std::vector<std::string>{r[0], std::to_string(t.count),
                                           std::to_string(t.answered), std::to_string(t.unanswered),
                                           std::to_string(t.duration), std::to_string(avg), cost}));
  }

  // Live collection, then an import of its own journal: nothing to add (the journal's
  // opening text included).
  CallsRun import = Calls(dir_, {"import"});
  ASSERT_EQ(import.status, 0) << import.err;
  EXPECT_NE(import.err.find(" 0 calls added, 0 unparsed lines added"), std::string::npos)
      << import.err;
  CallsRun after = Calls(dir_, {"list", "--format", "csv"});
  EXPECT_EQ(ParseCsv(after.out), rows);
}

INSTANTIATE_TEST_SUITE_P(Formats, CallsEndToEnd, ::testing::Values("120", "80"));

TEST_F(CallDatabase, UnwritableDatabaseLeavesTheJournalAndCatchesUp) {
  constexpr int kRecords = 40;
  // A directory where the database belongs.
  std::filesystem::create_directory(dir_.File("PBXCALLS.db"));
  ASSERT_NO_FATAL_FAILURE(Collect({"--split"}, kRecords));
  // The journal is complete (Collect checked it); one notice says so.
  ASSERT_TRUE(
      WaitUntil([&] { return CountLines(DravikErr(), "notice: The call database") >= 1; }, 10s))
      << Slurp(DravikErr());
  std::this_thread::sleep_for(2500ms);  // further attempts fail the same way, silently
  EXPECT_EQ(CountLines(DravikErr(), "notice: The call database"), 1) << Slurp(DravikErr());

  std::filesystem::remove(dir_.File("PBXCALLS.db"));
  const auto rows = WaitForCalls(kRecords);
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(kRecords) + 1) << Slurp(DravikErr());
  EXPECT_TRUE(WaitUntil([&] { return CountLines(DravikErr(), "notice cleared") == 1; }, 10s))
      << Slurp(DravikErr());
  Stop();
  const std::vector<std::string> records = Records(Slurp(Log()));
  for (std::size_t i = 0; i < records.size() && i + 1 < rows.size(); ++i) {
    EXPECT_EQ(rows[i + 1][kLineColumn], records[i]);
  }
}

TEST(CallsCommand, ImportTwiceAndIdenticalLines) {
  CollectorDir dir;
  const std::string a = "06/11/13 13:36     108 0003 <I>876543210  0'05 00:00'51 AN";
  const std::string b = "06/11/13 13:41     112 0002 0048225551234 00:05'03 EUR00000.45";
  test_support::Spit(dir.File("old.txt"), a + "\r\n" + a + "\r\n" + b + "\r\nnoise\r\n");
  CallsRun first = Calls(dir, {"import", "old.txt", "--db", "x.db"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.err.find("3 calls added, 1 unparsed lines added"), std::string::npos)
      << first.err;
  CallsRun list1 = Calls(dir, {"list", "--db", "x.db", "--format", "csv"});
  CallsRun second = Calls(dir, {"import", "old.txt", "--db=x.db"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.err.find(" 0 calls added, 0 unparsed lines added, 4 already held"),
            std::string::npos)
      << second.err;
  CallsRun list2 = Calls(dir, {"list", "--db", "x.db", "--format", "csv"});
  EXPECT_EQ(list2.out, list1.out);
  const auto rows = ParseCsv(list2.out);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1][kLineColumn], a);  // the same line, two calls
  EXPECT_EQ(rows[2][kLineColumn], a);
  CallsRun unanswered = Calls(dir, {"list", "--db", "x.db", "--ext", "108", "--direction", "in",
                                    "--from", "2013-11-06 13:36", "--to", "2013-11-06"});
  ASSERT_EQ(unanswered.status, 0);
  EXPECT_EQ(std::count(unanswered.out.begin(), unanswered.out.end(), '\n'), 3) << unanswered.out;
}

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
    sqlite3_exec(raw, "PRAGMA journal_mode=DELETE; PRAGMA user_version = 2", nullptr, nullptr,
                 nullptr);
    sqlite3_close(raw);
  }
  const std::string before = Slurp(dir.File("PBXCALLS.db"));
  for (auto args : {std::vector<std::string>{"list"}, {"import", "j.txt"}}) {
    CallsRun r = Calls(dir, args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("newer"), std::string::npos) << r.err;
  }
  EXPECT_EQ(Slurp(dir.File("PBXCALLS.db")), before);

  CallsRun help = Calls(dir, {"list", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--unanswered"), std::string::npos);
}

}  // namespace
}  // namespace e2e
