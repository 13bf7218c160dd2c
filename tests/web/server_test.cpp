// The web server over a real call database in a temporary directory, asked through a
// real HTTP client on a loopback port the system picked.
#include "web/server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "calls/database.h"
#include "calls/query.h"
#include "tests/common/temp_dir.h"
#include "web/auth.h"

namespace web {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::TempDir;

// One SMDR line (day/month/year as the PBX writes by default).
std::string Line(const std::string& when, const std::string& ext, const std::string& number,
                 const std::string& duration = "00:01'00", const std::string& tail = "") {
  // Joins the fields with the spacing the parser reads; the 0001 field and the cost are fixed, and
  // tail carries a condition such as NA.
  return when + "    " + ext + " 0001 " + number + "  " + duration + " EUR00001.50 " + tail;
}

// A connection from a loopback address of the test's choosing: the server tells clients
// apart by their address.
class Raw {
 public:
  // Binding to from before connecting makes the server see that loopback address as the client, so
  // one process can act as many clients.
  Raw(const std::string& from, int port, int timeout_s = 10) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // connected_ is true only if both bind and connect succeed; tests check it before sending.
    connected_ = bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                 connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{timeout_s, 0};
    // The receive time-out bounds each recv, so Read returns what it has after timeout_s seconds
    // of silence.
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Raw() { close(fd_); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;
  bool connected() const { return connected_; }
  bool Send(const std::string& data) {
    // True only when the whole buffer goes out in one send; MSG_NOSIGNAL turns a write to a closed
    // connection into an error return instead of SIGPIPE.
    return send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // What arrives until the server closes, `until` shows up, or the time-out.
  std::string Read(const std::string& until = "") {
    std::string got;
    char buf[16384];
    // recv gives 0 when the server closes and −1 on error or time-out; either ends the loop.
    for (ssize_t n; (n = recv(fd_, buf, sizeof buf, 0)) > 0;) {
      got.append(buf, static_cast<std::size_t>(n));
      if (!until.empty() && got.find(until) != std::string::npos) break;
    }
    return got;
  }
  // Whether the server closes the connection within the time (what it sends is skipped).
  bool ClosedWithin(std::chrono::milliseconds t) {
    const auto end = std::chrono::steady_clock::now() + t;
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
      // Waits up to 50 ms a round for input; a 0-byte read is an orderly close, and any error but
      // EAGAIN, such as a reset, also counts as closed.
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) == 1) {
        const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
      }
    }
    return false;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// In "HTTP/1.1 200 OK" the code is the three characters from index 9; a reply not starting like a
// status line gives −1.
int StatusOf(const std::string& response) {
  return response.rfind("HTTP/1.", 0) == 0 && response.size() > 12
             ? std::stoi(response.substr(9, 3))
             : -1;
}

// The test process's resident memory (the server runs in it), in MB; "VmHWM" is its peak.
double MemoryMb(const char* which = "VmRSS") {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(std::string(which) + ":", 0) == 0) {
      // A line "VmRSS:   20480 kB" yields 20480 / 1024 = 20 MB.
      return std::stod(line.substr(line.find_first_of("0123456789"))) / 1024;
    }
  }
  return -1;
}

// The sanitizer's allocator keeps freed memory in quarantine (256 MB by default), so the
// process's memory there says nothing of the server's: the bounds are checked in the
// normal build.
#ifdef __SANITIZE_ADDRESS__
constexpr bool kMemoryTells = false;
#else
constexpr bool kMemoryTells = true;
#endif

class WebServer : public ::testing::Test {
 protected:
  // Only the path is chosen; the file appears when a test first calls AddLines, so a server can
  // start before it exists.
  void SetUp() override { db_path_ = dir_.File(calls::kDatabaseName); }
  void TearDown() override { StopServer(); }

  void AddLines(const std::vector<std::string>& lines) {
    calls::Database db(db_path_, calls::Database::Mode::kWrite);
    std::vector<calls::ReceivedLine> received;
    // Every line gets the same received timestamp, which the event stream later reports as
    // last_stored.
    for (const std::string& l : lines) received.push_back({l, "2026-01-02 03:04:05"});
    db.Add(received, calls::DateOrder::kDMY);
  }

  // 120 calls, one a minute on 2013-11-06 from 08:00, extensions 101..104, numbers
  // 0550000 + i; every fifth incoming and unanswered.
  void AddSample() {
    std::vector<std::string> lines;
    for (int i = 0; i < 120; ++i) {
      char when[32];
      // i = 61 gives 09:01; extensions cycle 101..104, so each has 30 calls.
      std::snprintf(when, sizeof when, "06/11/13 %02d:%02d", 8 + i / 60, i % 60);
      const std::string ext = std::to_string(101 + i % 4);
      const std::string number = std::to_string(5500000 + i);
      // i = 0, 5, ..., 115 are the 24 incoming, zero-length, unanswered calls; the other 96 are
      // outgoing with a 0 before the number.
      if (i % 5 == 0) {
        lines.push_back(Line(when, ext, "<I>" + number, "00:00'00", "NA"));
      } else {
        lines.push_back(Line(when, ext, "0" + number));
      }
    }
    AddLines(lines);
  }

  void StartServer(const std::string& password_hash = "",
                   const std::function<void(ServerOptions&)>& tweak = {}) {
    ServerOptions o;
    o.database = db_path_;
    o.host = "127.0.0.1";
    o.port = 0;
    o.password_hash = password_hash;
    o.poll = 100ms;
    // tweak edits the options after these defaults and before the server is built.
    if (tweak) tweak(o);
    server_ = std::make_unique<Server>(o);
    // Bind runs on this thread, so the chosen port is known, and a bind error thrown here, before
    // Run starts on the server thread.
    port_ = server_->Bind();
    thread_ = std::thread([this] { server_->Run(); });
  }
  void StopServer() {
    // Returns at once with no server, so a test may stop the server itself and TearDown may call
    // this again.
    if (!server_) return;
    server_->Stop();
    thread_.join();
    server_.reset();
  }
  httplib::Client Client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10, 0);
    return c;
  }
  json GetJson(const std::string& path, int expect = 200) {
    auto c = Client();
    auto r = c.Get(path.c_str());
    EXPECT_TRUE(r) << path;
    if (!r) return json();
    EXPECT_EQ(r->status, expect) << path << ": " << r->body;
    // Only a 200 body is parsed; other statuses give an empty json value.
    return r->status == 200 ? json::parse(r->body) : json();
  }
  // The CSV that "dravik calls list --format csv" (or report with a key) prints.
  std::string CliCsv(const calls::Filter& f, std::optional<calls::ReportKey> key = {}) {
    calls::Database db(db_path_, calls::Database::Mode::kRead);
    std::FILE* out = std::tmpfile();
    auto sink = calls::MakeSink(calls::Format::kCsv, out);
    if (key) {
      calls::Report(db, f, *key, *sink);
    } else {
      calls::List(db, f, *sink);
    }
    std::string text;
    std::rewind(out);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
    std::fclose(out);
    return text;
  }

  TempDir dir_;
  std::string db_path_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// Rows are arrays in the order of "columns"; this finds a column's index, or −1.
int Column(const json& j, const std::string& name) {
  for (std::size_t i = 0; i < j["columns"].size(); ++i) {
    if (j["columns"][i] == name) return static_cast<int>(i);
  }
  return -1;
}

TEST_F(WebServer, ServesTheCallsNewestFirstPageByPage) {
  AddSample();
  StartServer();
  json p0 = GetJson("/api/calls");
  // Pages hold 50 rows, newest first: page 0 is i = 119..70 (09:59 to 09:10), page 1 is 69..20,
  // page 2 the last 20 (08:19 to 08:00).
  ASSERT_EQ(p0["rows"].size(), 50u);
  EXPECT_TRUE(p0["more"]);
  const int time = Column(p0, "time");
  EXPECT_EQ(p0["rows"][0][time], "09:59");
  EXPECT_EQ(p0["rows"][49][time], "09:10");
  json p2 = GetJson("/api/calls?page=2");
  ASSERT_EQ(p2["rows"].size(), 20u);
  EXPECT_FALSE(p2["more"]);
  EXPECT_EQ(p2["rows"][0][time], "08:19");
  EXPECT_EQ(p2["rows"][19][time], "08:00");
  // A page past the end is an empty list, not an error.
  EXPECT_EQ(GetJson("/api/calls?page=3")["rows"].size(), 0u);
}

TEST_F(WebServer, FiltersAsTheCommandLineDoes) {
  AddSample();
  StartServer();
  struct Case {
    std::string query;
    std::size_t rows;
  };
  // ext=101 is i % 4 == 0, 30 calls; out with ext=102 is its 30 calls less the incoming i = 5, 25,
  // ..., 105, so 24; 09:00 to 09:09 is ten minutes inclusive.
  const Case cases[] = {
      {"ext=101", 30},
      {"number=550001", 10},  // 5500010..5500019
      {"number=5500119", 1},  // an outgoing number holds a leading 0
      {"direction=in", 24},
      {"direction=out&ext=102", 24},
      {"unanswered=1", 24},
      {"condition=NA", 24},
      {"from=2013-11-06T09:00&to=2013-11-06%2009:09", 10},
      {"to=2013-11-06", 50},  // a date alone: the whole day (first page)
      {"from=2013-11-07", 0},
  };
  for (const Case& c : cases) {
    json j = GetJson("/api/calls?" + c.query);
    EXPECT_EQ(j["rows"].size(), c.rows) << c.query;
  }
}

TEST_F(WebServer, RefusesBadRequestsWithAReason) {
  AddSample();
  StartServer();
  auto c = Client();
  struct Case {
    std::string path, reason;
  };
  // Each request must give 400 with its reason in the body; 99999999999 is too large for a page
  // number.
  const Case cases[] = {
      {"/api/calls?from=yesterday", "from wants YYYY-MM-DD"},
      {"/api/calls?to=2013-02-30", "to wants"},
      {"/api/calls?direction=sideways", "direction wants in, out or internal"},
      {"/api/calls?page=-1", "page wants a number"},
      {"/api/calls?page=99999999999", "page wants a number"},
      {"/api/calls?ext=" + std::string(100, '1'), "ext is too long"},
      {"/api/report?by=colour", "by wants"},
      {"/calls.csv?direction=up", "direction wants"},
      {"/api/report?by=site", "by=site needs the central database"},
      {"/report.csv?by=site", "by=site needs the central database"},
      {"/api/calls?page=1&older=yesterday", "older wants"},
  };
  for (const Case& k : cases) {
    auto r = c.Get(k.path.c_str());
    ASSERT_TRUE(r) << k.path;
    EXPECT_EQ(r->status, 400) << k.path;
    EXPECT_NE(r->body.find(k.reason), std::string::npos) << k.path << ": " << r->body;
  }
  // A 20000-character value makes the request line too long; any error status passes.
  auto r = c.Get(("/api/calls?ext=" + std::string(20000, '1')).c_str());
  ASSERT_TRUE(r);
  EXPECT_GE(r->status, 400) << "an overlong request line is refused";
  EXPECT_EQ(c.Get("/nothing-here")->status, 404);
}

TEST_F(WebServer, CsvDownloadIsTheCommandLinesCsv) {
  AddSample();
  // A field with a comma and a quote, and bytes that are not UTF-8, pass through as the
  // command line writes them.
  AddLines({Line("07/11/13 10:00", "101", "0123", "00:02'00", "AC\"x,y\xff")});
  StartServer();
  auto c = Client();
  struct Case {
    std::string query;
    calls::Filter filter;
  };
  calls::Filter ext101;
  ext101.ext = "101";
  calls::Filter in;
  in.direction = calls::Direction::kIn;
  // The query writes the time with T, the filter with a space; both must select the same calls.
  in.from = "2013-11-06 08:30";
  const Case cases[] = {
      {"", {}}, {"?ext=101", ext101}, {"?direction=in&from=2013-11-06T08:30", in}};
  for (const Case& k : cases) {
    auto r = c.Get(("/calls.csv" + k.query).c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_NE(r->get_header_value("Content-Disposition").find("attachment"), std::string::npos);
    const std::string cli = CliCsv(k.filter);
    EXPECT_GT(cli.size(), 200u);
    // The download must equal the command line's CSV byte for byte.
    EXPECT_TRUE(r->body == cli) << k.query;
  }
}

TEST_F(WebServer, ReportCsvIsTheCommandLinesReport) {
  AddSample();
  // A caller's name that a spreadsheet would run: text in the download as on the CLI.
  AddLines({"14/03/24 09:18 101 02 <I>=HYPERLINK(1) 326811111 0'03 00:00'45 AN"});
  StartServer();
  auto c = Client();
  calls::Filter in;
  in.direction = calls::Direction::kIn;
  const struct {
    std::string query;
    calls::ReportKey key;
    calls::Filter filter;
  } cases[] = {{"", calls::ReportKey::kExt, {}},
               {"?by=number", calls::ReportKey::kNumber, {}},
               {"?by=hour&direction=in", calls::ReportKey::kHour, in},
               {"?by=day", calls::ReportKey::kDay, {}}};
  for (const auto& k : cases) {
    auto r = c.Get(("/report.csv" + k.query).c_str());
    ASSERT_TRUE(r) << k.query;
    EXPECT_EQ(r->status, 200) << k.query;
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_NE(r->get_header_value("Content-Disposition").find("filename=\"report.csv\""),
              std::string::npos);
    EXPECT_TRUE(r->body == CliCsv(k.filter, k.key)) << k.query << "\n" << r->body;
  }
  const std::string list = c.Get("/calls.csv?from=2014-03-14")->body;
  // In the list download a caller field starting with '=' gets an apostrophe in front.
  EXPECT_NE(list.find(",'=HYPERLINK(1) 326811111,"), std::string::npos) << list;
  // The line column holds the line as received, day/month/year order included.
  EXPECT_NE(list.find(",14/03/24 09:18 101"), std::string::npos)
      << "the line as received: " << list;
}

// Calls that arrive between two pages push the rows down; the older page goes on after
// the last row shown, so none is shown twice or skipped.
TEST_F(WebServer, OlderPagesNeverRepeatARow) {
  AddSample();
  StartServer();
  json p0 = GetJson("/api/calls");
  ASSERT_TRUE(p0["more"]);
  // older is handed back with the next page so the server goes on from the last row shown.
  ASSERT_TRUE(p0["older"].is_string());
  const int time = Column(p0, "time");
  EXPECT_EQ(p0["rows"][49][time], "09:10");
  // Two newer calls arrive between pages; a plain page 1 would then start two rows earlier.
  AddLines({Line("07/11/13 10:00", "104", "0999"), Line("07/11/13 10:01", "104", "0998")});
  httplib::Params params = {{"page", "1"}, {"older", p0["older"]}};
  json p1 = GetJson("/api/calls?" + httplib::detail::params_to_query_str(params));
  ASSERT_EQ(p1["rows"].size(), 50u);
  // Page 1 still starts at 09:09, right after page 0's last row, 09:10.
  EXPECT_EQ(p1["rows"][0][time], "09:09");
  EXPECT_EQ(p1["rows"][49][time], "08:20");
  params = {{"page", "2"}, {"older", p1["older"]}};
  json p2 = GetJson("/api/calls?" + httplib::detail::params_to_query_str(params));
  ASSERT_EQ(p2["rows"].size(), 20u);
  EXPECT_EQ(p2["rows"][0][time], "08:19");
  EXPECT_FALSE(p2["more"]);
  EXPECT_FALSE(p2.contains("older"));
}

// The page, its JSON and the CSV read the PBX's bytes by the one setting.
TEST_F(WebServer, PageAndCsvDecodeByTheSetting) {
  AddLines({"14/03/24 09:18 101 02 <I>\xb9KODA 0'03 00:00'45 AN"});
  for (auto [encoding, letter] : {std::pair{calls::Encoding::kWindows1250, "\xc4\x85KODA"},  // ą
                                  std::pair{calls::Encoding::kWindows1252, "\xc2\xb9KODA"}}) {  // ¹
    // The server restarts for each setting; the same stored byte must come out as that setting's
    // UTF-8 letter.
    StartServer("", [encoding](ServerOptions& o) { o.encoding = encoding; });
    json page = GetJson("/api/calls");
    ASSERT_EQ(page["rows"].size(), 1u);
    EXPECT_EQ(page["rows"][0][Column(page, "caller_id")], letter);
    auto c = Client();
    EXPECT_NE(c.Get("/calls.csv")->body.find(std::string(",") + letter + ","), std::string::npos);
    const std::string line = page["rows"][0][Column(page, "line")];
    EXPECT_NE(line.find(letter), std::string::npos) << line;
    StopServer();
  }
}

TEST_F(WebServer, ReportsByEveryKey) {
  AddSample();
  StartServer();
  json ext = GetJson("/api/report?by=ext");
  // Four extensions, 101 first with 30 calls; counts come back as strings.
  ASSERT_EQ(ext["rows"].size(), 4u);
  EXPECT_EQ(ext["rows"][0][0], "101");
  EXPECT_EQ(ext["rows"][0][Column(ext, "count")], "30");
  json hour = GetJson("/api/report?by=hour&direction=in");
  ASSERT_EQ(hour["rows"].size(), 2u);
  EXPECT_EQ(hour["rows"][0][0], "08");
  // Incoming calls fall in hours 08 and 09; in 08, i = 0, 5, ..., 55 make 12 unanswered.
  EXPECT_EQ(hour["rows"][0][Column(hour, "unanswered")], "12");
  json weekday = GetJson("/api/report?by=weekday");
  // All sample calls are on one day, so there is one weekday row.
  ASSERT_EQ(weekday["rows"].size(), 1u);
  EXPECT_EQ(weekday["rows"][0][0], "Wed");  // 6 November 2013
  for (const char* key : {"day", "month", "co", "number"}) {
    EXPECT_FALSE(GetJson(std::string("/api/report?by=") + key)["rows"].empty()) << key;
  }
}

TEST_F(WebServer, SaysSoWhileThereIsNoDatabase) {
  StartServer();
  auto c = Client();
  auto r = c.Get("/api/calls");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_NE(r->body.find("No call database yet"), std::string::npos) << r->body;
  EXPECT_EQ(c.Get("/calls.csv")->status, 503);
  // Once the collector makes it, the same server serves it.
  AddSample();
  EXPECT_EQ(GetJson("/api/calls")["rows"].size(), 50u);
}

TEST_F(WebServer, ServesThePageWithItsAssetsAndAStrictPolicy) {
  StartServer();
  auto c = Client();
  // The page, its assets and the login page are served without a session when no password is set,
  // each with a policy limiting sources to the server's own origin.
  for (const char* path : {"/", "/app.js", "/style.css", "/favicon.svg", "/login"}) {
    auto r = c.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_FALSE(r->body.empty()) << path;
    EXPECT_NE(r->get_header_value("Content-Security-Policy").find("default-src 'self'"),
              std::string::npos);
    EXPECT_FALSE(r->has_header("Strict-Transport-Security")) << "not over plain HTTP";
    // No body may load anything from an absolute or protocol-relative URL.
    for (const char* outside : {"src=\"http", "href=\"http", "src=\"//", "href=\"//", "url(http",
                                "fetch('http", "EventSource('http"}) {
      EXPECT_EQ(r->body.find(outside), std::string::npos) << path << " fetches from elsewhere";
    }
  }
}

// The server's part of the live view: each change of the newest call is one event.
TEST_F(WebServer, EventStreamTellsOfNewCalls) {
  AddSample();
  StartServer();
  std::mutex mu;
  std::string received;
  std::atomic<bool> stop{false};
  // The reader holds the event stream on its own thread and appends what arrives under mu; a false
  // return from the callback ends the request.
  std::thread reader([&] {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(20, 0);
    c.Get("/events", [&](const char* data, std::size_t n) {
      std::lock_guard lock(mu);
      received.append(data, n);
      return !stop.load();
    });
  });
  // One "event: status" line per event.
  auto events = [&] {
    std::lock_guard lock(mu);
    std::size_t count = 0;
    for (std::size_t p = 0; (p = received.find("event: status", p)) != std::string::npos; ++p) {
      ++count;
    }
    return count;
  };
  // Polls every 10 ms, up to 5 s, until n events have come.
  auto wait_for = [&](std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (events() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    return events() >= n;
  };
  ASSERT_TRUE(wait_for(1)) << "no first event";
  {
    std::lock_guard lock(mu);
    EXPECT_NE(received.find("\"newest_id\":120"), std::string::npos)
        << "the first event tells of the calls already stored: " << received;
  }
  const auto added = std::chrono::steady_clock::now();
  AddLines({Line("07/11/13 10:00", "104", "0999")});
  ASSERT_TRUE(wait_for(2)) << "no event for the new call";
  // The event for the new call must come within 2 s of the write.
  EXPECT_LT(std::chrono::steady_clock::now() - added, 2s);
  {
    std::lock_guard lock(mu);
    EXPECT_NE(received.find("\"newest_id\":121"), std::string::npos) << received;
    // last_stored echoes the received timestamp AddLines gives every line.
    EXPECT_NE(received.find("\"last_stored\":\"2026-01-02 03:04:05\""), std::string::npos);
  }
  stop = true;
  // The next event or keep-alive ends the reader; a new call makes it come at once.
  AddLines({Line("07/11/13 10:01", "104", "0998")});
  reader.join();
}

// Clients that send half a request and stall, ten times as many as there are workers,
// each from its own address, hold up nobody else: heads are read without a worker.
TEST_F(WebServer, StalledClientsBeyondTheWorkersHoldUpNoOne) {
  AddSample();
  StartServer("", [](ServerOptions& o) { o.threads = 4; });
  std::vector<std::unique_ptr<Raw>> stalled;
  for (int i = 0; i < 40; ++i) {
    stalled.push_back(std::make_unique<Raw>("127.0.1." + std::to_string(i + 1), port_));
    ASSERT_TRUE(stalled.back()->connected());
    // The head lacks the blank line that would end it.
    ASSERT_TRUE(stalled.back()->Send("GET /api/calls HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  }
  for (int i = 0; i < 10; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(GetJson("/api/calls")["rows"].size(), 50u);
    // Each of ten normal requests must be answered within 2 s while the 40 heads stay open.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
}

TEST_F(WebServer, WithAPasswordEverythingNeedsALogin) {
  AddSample();
  StartServer(HashPassword("correct horse"));
  httplib::Client c("127.0.0.1", port_);
  auto root = c.Get("/");
  ASSERT_TRUE(root);
  // Without a session the page redirects to the login page, while the paths below, app.js
  // included, get 401.
  EXPECT_EQ(root->status, 303);
  EXPECT_EQ(root->get_header_value("Location"), "/login");
  for (const char* path :
       {"/api/calls", "/api/report?by=day", "/calls.csv", "/events", "/app.js"}) {
    auto r = c.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 401) << path;
  }
  auto wrong = c.Post("/login", "password=horse", "application/x-www-form-urlencoded");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  EXPECT_NE(wrong->body.find("Wrong password."), std::string::npos);
  EXPECT_FALSE(wrong->has_header("Set-Cookie"));

  // The form-encoded + stands for the space in the password.
  auto right = c.Post("/login", "password=correct+horse", "application/x-www-form-urlencoded");
  ASSERT_TRUE(right);
  EXPECT_EQ(right->status, 303);
  const std::string cookie = right->get_header_value("Set-Cookie");
  for (const char* part : {"dravik_session=", "HttpOnly", "SameSite=Strict", "Max-Age="}) {
    EXPECT_NE(cookie.find(part), std::string::npos) << cookie;
  }
  // Only name=value is sent back, after another cookie, so the server must pick the session cookie
  // out by name.
  const std::string session = cookie.substr(0, cookie.find(';'));
  httplib::Headers with = {{"Cookie", "other=1; " + session}};
  auto calls = c.Get("/api/calls", with);
  ASSERT_TRUE(calls);
  EXPECT_EQ(calls->status, 200);
  // A well-formed session id that was never issued is refused.
  EXPECT_EQ(
      c.Get("/api/calls", {{"Cookie", "dravik_session=00112233445566778899aabbccddeeff"}})->status,
      401);

  // The cookie is expired with Max-Age=0, and the next request shows the session also ended on the
  // server.
  auto out = c.Post("/logout", with, "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 303);
  EXPECT_NE(out->get_header_value("Set-Cookie").find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(c.Get("/api/calls", with)->status, 401) << "logout ends the session";
}

TEST_F(WebServer, FailedLoginsAreSlowedPerAddress) {
  StartServer(HashPassword("right"));
  httplib::Client c("127.0.0.1", port_);
  std::vector<int> statuses;
  for (int i = 0; i < 4; ++i) {
    statuses.push_back(
        c.Post("/login", "password=wrong", "application/x-www-form-urlencoded")->status);
  }
  // The fourth wrong password in a row is refused with 429 before any check.
  EXPECT_EQ(statuses, (std::vector<int>{401, 401, 401, 429}));
  // While slowed, even the right password waits its turn.
  auto r = c.Post("/login", "password=right", "application/x-www-form-urlencoded");
  EXPECT_EQ(r->status, 429);
  EXPECT_FALSE(r->get_header_value("Retry-After").empty());
  // Waits out the 1 s delay that follows the free failures.
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(c.Post("/login", "password=right", "application/x-www-form-urlencoded")->status, 303);
}

TEST_F(WebServer, AnswersOnlyTheHostNamesItMayServe) {
  AddSample();
  const std::string hash = HashPassword("correct horse");
  struct Case {
    std::string host;
    int status;
  };
  struct Config {
    std::string password_hash;
    std::vector<std::string> hosts;
    std::vector<Case> cases;
  };
  // Each config restarts the server with its password and Hosts list; 421 is the answer for a name
  // it will not serve.
  const Config configs[] = {
      // Without a password a page elsewhere could rebind its own name to this server.
      {"",
       {},
       {{"127.0.0.1:PORT", 200},
        {"127.0.0.1", 200},
        {"LocalHost:80", 200},
        {"[::1]:PORT", 200},
        {"attacker.example", 421},
        {"attacker.example:PORT", 421},
        {"127.0.0.1.attacker.example", 421},
        {"127.0.0.1:x", 421},
        {"[::1", 421}}},
      // With one, any name (a login guards it) ...
      {hash, {}, {{"attacker.example", 303}, {"calls.example:8080", 303}}},
      // ... unless [Web] Hosts= names them.
      {hash,
       {"Calls.Example", "::1"},
       {{"calls.example:443", 303}, {"[::1]", 303}, {"attacker.example", 421}}},
  };
  for (const Config& config : configs) {
    StopServer();
    StartServer(config.password_hash, [&](ServerOptions& o) { o.hosts = config.hosts; });
    for (Case c : config.cases) {
      // PORT stands for the port the system picked.
      if (auto at = c.host.find("PORT"); at != std::string::npos) {
        c.host.replace(at, 4, std::to_string(port_));
      }
      auto r = Client().Get("/", {{"Host", c.host}});
      ASSERT_TRUE(r) << c.host;
      EXPECT_EQ(r->status, c.status)
          << c.host << " (password: " << !config.password_hash.empty() << ")";
    }
  }
}

TEST_F(WebServer, IgnoresRangeAndAnswersHeadAsGet) {
  StartServer(HashPassword("correct horse"));
  auto c = Client();
  const std::string whole = c.Get("/style.css")->body;
  std::string ranges = "bytes=0-0";
  // A Range of 2000 one-byte parts.
  for (int i = 1; i < 2000; ++i) ranges += "," + std::to_string(i) + "-" + std::to_string(i);
  auto r = c.Get("/style.css", {{"Range", ranges}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The range is ignored: a 200 with the whole body and no Content-Range.
  EXPECT_TRUE(r->body == whole) << "the whole body, once";
  EXPECT_FALSE(r->has_header("Content-Range"));
  // Whatever each path answers, HEAD must match GET's status, Location and Content-Type, with no
  // body.
  for (const char* path : {"/", "/login", "/style.css", "/api/calls"}) {
    auto get = c.Get(path);
    auto head = c.Head(path);
    ASSERT_TRUE(get && head) << path;
    EXPECT_EQ(head->status, get->status) << path;
    EXPECT_EQ(head->get_header_value("Location"), get->get_header_value("Location")) << path;
    EXPECT_EQ(head->get_header_value("Content-Type"), get->get_header_value("Content-Type"));
    EXPECT_TRUE(head->body.empty()) << path;
  }
}

TEST_F(WebServer, BoundsTheRequestHead) {
  StartServer();
  struct Case {
    std::string what;
    int header_lines;  // besides Host and Connection
    std::size_t value_size;
    int status;
  };
  // The limits lie between the cases: 100 header lines pass and 101 fail, a 30000-byte value
  // passes and 33000 fails, both failing with 431.
  const Case cases[] = {
      {"100 lines", 98, 10, 200},
      {"101 lines", 99, 10, 431},
      {"30 KB", 1, 30000, 200},
      {"33 KB", 1, 33000, 431},
  };
  for (const Case& c : cases) {
    Raw raw("127.0.0.1", port_);
    // Host, the X- lines and Connection together: 98 + 2 = 100 lines in the first case.
    std::string head = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int i = 0; i < c.header_lines; ++i) {
      head += "X-Line-" + std::to_string(i) + ": " + std::string(c.value_size, 'v') + "\r\n";
    }
    ASSERT_TRUE(raw.Send(head + "Connection: close\r\n\r\n"));
    EXPECT_EQ(StatusOf(raw.Read()), c.status) << c.what;
  }
  // Header lines without end: the server stops reading early and keeps no more memory.
  const double before = MemoryMb();
  Raw flood("127.0.0.1", port_);
  ASSERT_TRUE(flood.Send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  const std::string line = "X-Flood: " + std::string(1000, 'f') + "\r\n";
  std::size_t sent = 0;
  while (sent < 50'000'000 && flood.Send(line)) sent += line.size();
  EXPECT_LT(sent, 10'000'000u) << "the server went on reading";
  if (kMemoryTells) {
    // The flood must add under 20 MB to the process.
    EXPECT_LT(MemoryMb() - before, 20) << "MB kept for one request head";
  }
}

TEST_F(WebServer, ClosesAConnectionWhoseHeadIsNotWholeInTime) {
  StartServer("", [](ServerOptions& o) { o.head_deadline = 2s; });
  Raw slow("127.0.0.1", port_);
  ASSERT_TRUE(slow.Send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  const auto start = std::chrono::steady_clock::now();
  // A line every 300 ms keeps the connection busy, but the head never ends.
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - start < 6s) {
    // Each round waits 300 ms for a close, then sends another header line; a failed send also
    // counts as closed.
    closed = slow.ClosedWithin(300ms) || !slow.Send("X-Slow: 1\r\n");
  }
  EXPECT_TRUE(closed);
  const auto took = std::chrono::steady_clock::now() - start;
  // The close must come near the 2 s deadline: after 1.5 s, before 4 s.
  EXPECT_GT(took, 1500ms);
  EXPECT_LT(took, 4s);
  // With no database /api/status still answers 200, with newest_id −1.
  EXPECT_EQ(GetJson("/api/status")["newest_id"], -1) << "others are served";
}

// 130 clients, each from its own address, send a header line every 2 s; a normal client
// is served throughout.
TEST_F(WebServer, SlowClientsStarveNoOne) {
  AddSample();
  StartServer();
  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < 130; ++i) {
    slow.push_back(std::make_unique<Raw>("127.0.0." + std::to_string(i + 2), port_));
    ASSERT_TRUE(slow.back()->connected()) << i;
    ASSERT_TRUE(slow.back()->Send("GET /api/calls HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  }
  std::atomic<bool> done{false};
  std::thread dripper([&] {
    while (!done) {
      for (auto& r : slow) r->Send("X-Drip: 1\r\n");
      // A round of lines every 2 s, slept in 100 ms steps so done stops the dripper quickly.
      for (int i = 0; i < 20 && !done; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  auto c = Client();
  int served = 0;
  std::chrono::duration<double> slowest{0};
  const auto start = std::chrono::steady_clock::now();
  // For 7 s a normal client asks every 100 ms; over 20 answers, none slower than 1 s.
  while (std::chrono::steady_clock::now() - start < 7s) {
    const auto t = std::chrono::steady_clock::now();
    auto r = c.Get("/api/calls");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    slowest =
        std::max<std::chrono::duration<double>>(slowest, std::chrono::steady_clock::now() - t);
    ++served;
    std::this_thread::sleep_for(100ms);
  }
  done = true;
  dripper.join();
  EXPECT_GT(served, 20);
  EXPECT_LT(slowest.count(), 1.0) << "s for the slowest normal request";
}

TEST_F(WebServer, LimitsConnectionsPerClientAddress) {
  StartServer();
  std::vector<std::unique_ptr<Raw>> held;
  for (int i = 0; i < 16; ++i) {
    held.push_back(std::make_unique<Raw>("127.0.0.7", port_));
    ASSERT_TRUE(held.back()->Send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  }
  // Sixteen connections from one address are allowed, so the first stays open.
  EXPECT_FALSE(held.front()->ClosedWithin(300ms));
  Raw one_more("127.0.0.7", port_);
  // The seventeenth is closed, while another address still gets its 200.
  EXPECT_TRUE(one_more.ClosedWithin(2s)) << "a 17th connection from one address";
  Raw other("127.0.0.8", port_);
  ASSERT_TRUE(
      other.Send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(StatusOf(other.Read()), 200);
}

TEST_F(WebServer, LiveViewsAreLimitedToHalfTheWorkers) {
  AddSample();
  // Eight workers allow four live views.
  StartServer("", [](ServerOptions& o) { o.threads = 8; });
  const std::string ask = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<std::unique_ptr<Raw>> views;
  for (int i = 0; i < 4; ++i) {
    views.push_back(std::make_unique<Raw>("127.0.0.1", port_));
    ASSERT_TRUE(views.back()->Send(ask));
    // Stopping at the first event makes sure each view is streaming before the next connects.
    const std::string got = views.back()->Read("event: status");
    ASSERT_EQ(StatusOf(got), 200) << got;
  }
  Raw fifth("127.0.0.1", port_);
  ASSERT_TRUE(fifth.Send(ask));
  const std::string refused = fifth.Read("try again later.");
  EXPECT_EQ(StatusOf(refused), 503);
  EXPECT_NE(refused.find("Too many live views"), std::string::npos) << refused;
  // A view that went away frees its place once the server writes to it (the next events).
  views.pop_back();
  bool accepted = false;
  for (int i = 0; i < 20 && !accepted; ++i) {
    AddLines({Line("07/11/13 10:00", "104", "0999")});
    std::this_thread::sleep_for(300ms);
    Raw again("127.0.0.1", port_);
    again.Send(ask);
    // The reply head is enough for the status.
    accepted = StatusOf(again.Read("\r\n\r\n")) == 200;
  }
  EXPECT_TRUE(accepted);
}

TEST_F(WebServer, LogoutEndsTheLiveView) {
  AddSample();
  StartServer(HashPassword("correct horse"));
  auto login =
      Client().Post("/login", "password=correct+horse", "application/x-www-form-urlencoded");
  ASSERT_TRUE(login);
  const std::string cookie = login->get_header_value("Set-Cookie");
  const httplib::Headers with = {{"Cookie", cookie.substr(0, cookie.find(';'))}};
  std::atomic<bool> started{false}, ended{false};
  std::thread view([&] {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    // The callback never stops the stream; Get returns only when the server ends it or after the
    // 30 s time-out.
    c.Get("/events", with, [&](const char*, std::size_t) {
      started = true;
      return true;
    });
    ended = true;
  });
  for (int i = 0; i < 100 && !started; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(started);
  const auto out = std::chrono::steady_clock::now();
  EXPECT_EQ(Client().Post("/logout", with, "", "application/x-www-form-urlencoded")->status, 303);
  while (!ended && std::chrono::steady_clock::now() - out < 5s) std::this_thread::sleep_for(20ms);
  // The view's request must end within 5 s of the logout.
  EXPECT_TRUE(ended) << "the live view still runs after the logout";
  view.join();
}

// Four number reports at once (JSON and CSV) over 200,000 distinct numbers are sent as
// they are read: the server's peak memory stays far below what whole replies would take
// (about 0.7 KB a number each, over 500 MB here).
TEST_F(WebServer, NumberReportsAreSentAsTheyAreRead) {
  constexpr int kNumbers = 200000;
  {
    calls::Database db(db_path_, calls::Database::Mode::kWrite);
    std::vector<calls::ReceivedLine> lines;
    for (int i = 0; i < kNumbers; ++i) {
      char when[32];
      // i = 1500 gives day 1 + 1500 / 1440 % 28 = 2, hour 1500 / 60 % 24 = 1, minute 0; each
      // number 0600000000 + i is distinct.
      std::snprintf(when, sizeof when, "%02d/01/14 %02d:%02d", 1 + i / 1440 % 28, i / 60 % 24,
                    i % 60);
      lines.push_back({Line(when, "101", "0" + std::to_string(600000000 + i)), ""});
      // Lines go in batches of 20000.
      if (lines.size() == 20000) {
        db.Add(lines, calls::DateOrder::kDMY);
        lines.clear();
      }
    }
  }
  StartServer();
  // Writing 5 to clear_refs resets the process's peak resident size, so VmHWM measures only what
  // follows.
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts from here
  const double before = MemoryMb("VmHWM");
  std::vector<std::size_t> rows(4);
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    // Even readers take the JSON report, odd ones the CSV; each counts row ends and keeps no body.
    readers.emplace_back([&, i] {
      httplib::Client c("127.0.0.1", port_);
      c.set_read_timeout(120, 0);
      // The client keeps nothing but a count of the rows.
      auto r = c.Get(i % 2 ? "/report.csv?by=number" : "/api/report?by=number",
                     [&](const char* data, std::size_t n) {
                       rows[i] +=
                           static_cast<std::size_t>(std::count(data, data + n, i % 2 ? '\n' : ']'));
                       return true;
                     });
      EXPECT_TRUE(r && r->status == 200) << i;
    });
  }
  for (std::thread& t : readers) t.join();
  for (int i = 0; i < 4; ++i) {
    // A CSV row a line (and the header); a JSON row a ']' (and the columns' lists' ends).
    EXPECT_EQ(rows[i], static_cast<std::size_t>(kNumbers) + (i % 2 ? 1 : 3)) << i;
  }
  if (kMemoryTells) {
    // Four 200,000-row reports at once may raise the peak by under 60 MB.
    EXPECT_LT(MemoryMb("VmHWM") - before, 60) << "MB at the peak";
  }
}

// Guesses that come together, each from a new address: at most two password checks run at
// once (each takes 64 MiB), and the server counts every attempt before its check.
TEST_F(WebServer, LoginGuessesAreBoundInMemoryAndCountServerWide) {
  StartServer(HashPassword("correct horse"));
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts from here
  const double before = MemoryMb("VmHWM");
  constexpr int kGuesses = 40;
  std::vector<std::string> replies(kGuesses);
  std::vector<std::thread> guessers;
  for (int i = 0; i < kGuesses; ++i) {
    guessers.emplace_back([&, i] {
      Raw r("127.0.3." + std::to_string(i + 1), port_, 120);
      const std::string body = "password=guess" + std::to_string(i);
      r.Send(
          "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
          "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body);
      replies[i] = r.Read();
    });
  }
  for (std::thread& t : guessers) t.join();
  int checked = 0, refused = 0;
  for (const std::string& reply : replies) {
    const int status = StatusOf(reply);
    if (status == 401) ++checked;
    if (status == 429) {
      ++refused;
      EXPECT_NE(reply.find("Retry-After: "), std::string::npos) << reply;
    }
  }
  // Exactly kServerFailuresPerMinute guesses reach a check (401); the rest get 429 with
  // Retry-After.
  EXPECT_EQ(checked, LoginThrottle::kServerFailuresPerMinute);
  EXPECT_EQ(refused, kGuesses - LoginThrottle::kServerFailuresPerMinute);
  if (kMemoryTells) {
    // The peak must stay under 200 MB with 40 guesses at once.
    EXPECT_LT(MemoryMb("VmHWM") - before, 200) << "MB at the peak";
  }
  // The password is never taken from the query string.
  StopServer();
  StartServer(HashPassword("correct horse"));
  // A password only in the query string, with an empty body, must not log in.
  auto r = Client().Post("/login?password=correct+horse", "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  EXPECT_NE(r->status, 303);
}

TEST_F(WebServer, APortInUseIsRefused) {
  StartServer();
  ServerOptions o;
  o.database = db_path_;
  // The host is left at its default, which the message shows as 127.0.0.1.
  o.port = port_;
  Server second(o);
  try {
    second.Bind();
    ADD_FAILURE() << "a second server listens on the same port";
  } catch (const WebError& e) {
    EXPECT_EQ(std::string(e.what()),
              "cannot listen on 127.0.0.1:" + std::to_string(port_) + ": address in use");
  }
}

TEST(IsLoopback, OnlyLoopbackAddresses) {
  // Any 127.x.y.z and ::1 count; unspecified, private, IPv4-mapped addresses, names and the empty
  // string don't.
  for (const char* yes : {"127.0.0.1", "127.1.2.3", "::1"}) EXPECT_TRUE(IsLoopback(yes)) << yes;
  for (const char* no : {"0.0.0.0", "192.168.1.10", "::", "::ffff:10.0.0.1", "localhost", ""}) {
    EXPECT_FALSE(IsLoopback(no)) << no;
  }
}

}  // namespace
}  // namespace web

namespace web {
namespace {

// With [Web] Certificate= and Key= the same server speaks HTTPS only.
TEST(WebServerHttps, ServesOverTlsWithTheGivenCertificate) {
  TempDir dir;
  const std::string cert = dir / "web.crt", key = dir / "web.key";
  const std::string make =
      "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 -keyout " + key +
      " -out " + cert + " 2>/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0);
  ServerOptions o;
  o.database = dir / calls::kDatabaseName;
  o.port = 0;
  o.certificate = cert;
  o.key = key;
  o.password_hash = HashPassword("pw");
  Server server(o);
  const int port = server.Bind();
  EXPECT_EQ(server.Address(), "https://127.0.0.1:" + std::to_string(port) + "/");
  std::thread t([&] { server.Run(); });
  httplib::SSLClient tls("127.0.0.1", port);
  // The certificate is self-signed, so the client skips verification.
  tls.enable_server_certificate_verification(false);
  auto r = tls.Post("/login", "password=pw", "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303);
  EXPECT_NE(r->get_header_value("Set-Cookie").find("; Secure"), std::string::npos)
      << "the session cookie never travels over plain HTTP";
  // Over TLS the answer carries Strict-Transport-Security for 31536000 s, 365 days.
  EXPECT_EQ(r->get_header_value("Strict-Transport-Security"), "max-age=31536000");
  httplib::Client plain("127.0.0.1", port);
  plain.set_read_timeout(5, 0);
  auto p = plain.Get("/login");
  // Plain HTTP to the TLS port either fails or gets no 200.
  EXPECT_TRUE(!p || p->status != 200) << "plain HTTP is not served";
  server.Stop();
  t.join();

  // A missing key file makes constructing the server throw, before any Bind.
  o.key = dir / "missing.key";
  EXPECT_THROW(Server{o}, WebError);
}

}  // namespace
}  // namespace web
