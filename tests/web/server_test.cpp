// The web server over a real call database in a temporary directory, asked through a
// real HTTP client on a loopback port the system picked.
#include "web/server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
  return when + "    " + ext + " 0001 " + number + "  " + duration + " EUR00001.50 " + tail;
}

class WebServer : public ::testing::Test {
 protected:
  void SetUp() override { db_path_ = dir_.File(calls::kDatabaseName); }
  void TearDown() override { StopServer(); }

  void AddLines(const std::vector<std::string>& lines) {
    calls::Database db(db_path_, calls::Database::Mode::kWrite);
    std::vector<calls::ReceivedLine> received;
    for (const std::string& l : lines) received.push_back({l, "2026-01-02 03:04:05"});
    db.Add(received, calls::DateOrder::kDMY);
  }

  // 120 calls, one a minute on 2013-11-06 from 08:00, extensions 101..104, numbers
  // 0550000 + i; every fifth incoming and unanswered.
  void AddSample() {
    std::vector<std::string> lines;
    for (int i = 0; i < 120; ++i) {
      char when[32];
      std::snprintf(when, sizeof when, "06/11/13 %02d:%02d", 8 + i / 60, i % 60);
      const std::string ext = std::to_string(101 + i % 4);
      const std::string number = std::to_string(5500000 + i);
      if (i % 5 == 0) {
        lines.push_back(Line(when, ext, "<I>" + number, "00:00'00", "NA"));
      } else {
        lines.push_back(Line(when, ext, "0" + number));
      }
    }
    AddLines(lines);
  }

  void StartServer(const std::string& password_hash = "") {
    ServerOptions o;
    o.database = db_path_;
    o.host = "127.0.0.1";
    o.port = 0;
    o.password_hash = password_hash;
    o.poll = 100ms;
    server_ = std::make_unique<Server>(o);
    port_ = server_->Bind();
    thread_ = std::thread([this] { server_->Run(); });
  }
  void StopServer() {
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
    return r->status == 200 ? json::parse(r->body) : json();
  }
  // The CSV that "dravik calls list --format csv" prints for the filter.
  std::string CliCsv(const calls::Filter& f) {
    calls::Database db(db_path_, calls::Database::Mode::kRead);
    std::FILE* out = std::tmpfile();
    auto sink = calls::MakeSink(calls::Format::kCsv, out);
    calls::List(db, f, *sink);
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
  EXPECT_EQ(GetJson("/api/calls?page=3")["rows"].size(), 0u);
}

TEST_F(WebServer, FiltersAsTheCommandLineDoes) {
  AddSample();
  StartServer();
  struct Case {
    std::string query;
    std::size_t rows;
  };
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
  const Case cases[] = {
      {"/api/calls?from=yesterday", "from wants YYYY-MM-DD"},
      {"/api/calls?to=2013-02-30", "to wants"},
      {"/api/calls?direction=sideways", "direction wants in, out or internal"},
      {"/api/calls?page=-1", "page wants a number"},
      {"/api/calls?page=99999999999", "page wants a number"},
      {"/api/calls?ext=" + std::string(100, '1'), "ext is too long"},
      {"/api/report?by=colour", "by wants"},
      {"/calls.csv?direction=up", "direction wants"},
  };
  for (const Case& k : cases) {
    auto r = c.Get(k.path.c_str());
    ASSERT_TRUE(r) << k.path;
    EXPECT_EQ(r->status, 400) << k.path;
    EXPECT_NE(r->body.find(k.reason), std::string::npos) << k.path << ": " << r->body;
  }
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
    EXPECT_TRUE(r->body == cli) << k.query;
  }
}

TEST_F(WebServer, ReportsByEveryKey) {
  AddSample();
  StartServer();
  json ext = GetJson("/api/report?by=ext");
  ASSERT_EQ(ext["rows"].size(), 4u);
  EXPECT_EQ(ext["rows"][0][0], "101");
  EXPECT_EQ(ext["rows"][0][Column(ext, "count")], "30");
  json hour = GetJson("/api/report?by=hour&direction=in");
  ASSERT_EQ(hour["rows"].size(), 2u);
  EXPECT_EQ(hour["rows"][0][0], "08");
  EXPECT_EQ(hour["rows"][0][Column(hour, "unanswered")], "12");
  json weekday = GetJson("/api/report?by=weekday");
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
  for (const char* path : {"/", "/app.js", "/style.css", "/favicon.svg", "/login"}) {
    auto r = c.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_FALSE(r->body.empty()) << path;
    EXPECT_NE(r->get_header_value("Content-Security-Policy").find("default-src 'self'"),
              std::string::npos);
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
  std::thread reader([&] {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(20, 0);
    c.Get("/events", [&](const char* data, std::size_t n) {
      std::lock_guard lock(mu);
      received.append(data, n);
      return !stop.load();
    });
  });
  auto events = [&] {
    std::lock_guard lock(mu);
    std::size_t count = 0;
    for (std::size_t p = 0; (p = received.find("event: status", p)) != std::string::npos; ++p) {
      ++count;
    }
    return count;
  };
  auto wait_for = [&](std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (events() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    return events() >= n;
  };
  ASSERT_TRUE(wait_for(1)) << "no first event";
  const auto added = std::chrono::steady_clock::now();
  AddLines({Line("07/11/13 10:00", "104", "0999")});
  ASSERT_TRUE(wait_for(2)) << "no event for the new call";
  EXPECT_LT(std::chrono::steady_clock::now() - added, 2s);
  {
    std::lock_guard lock(mu);
    EXPECT_NE(received.find("\"newest_id\":121"), std::string::npos) << received;
    EXPECT_NE(received.find("\"last_stored\":\"2026-01-02 03:04:05\""), std::string::npos);
  }
  stop = true;
  // The next event or keep-alive ends the reader; a new call makes it come at once.
  AddLines({Line("07/11/13 10:01", "104", "0998")});
  reader.join();
}

// A client that sends half a request and stalls holds one connection, nobody else.
TEST_F(WebServer, AStalledClientHoldsUpNoOne) {
  AddSample();
  StartServer();
  std::vector<int> stalled;
  for (int i = 0; i < 8; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const char half[] = "GET /api/calls HTTP/1.1\r\nHost: x\r\n";
    ASSERT_GT(write(fd, half, sizeof half - 1), 0);
    stalled.push_back(fd);
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(GetJson("/api/calls")["rows"].size(), 50u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  for (int fd : stalled) close(fd);
}

TEST_F(WebServer, WithAPasswordEverythingNeedsALogin) {
  AddSample();
  StartServer(HashPassword("correct horse"));
  httplib::Client c("127.0.0.1", port_);
  auto root = c.Get("/");
  ASSERT_TRUE(root);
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

  auto right = c.Post("/login", "password=correct+horse", "application/x-www-form-urlencoded");
  ASSERT_TRUE(right);
  EXPECT_EQ(right->status, 303);
  const std::string cookie = right->get_header_value("Set-Cookie");
  for (const char* part : {"dravik_session=", "HttpOnly", "SameSite=Strict", "Max-Age="}) {
    EXPECT_NE(cookie.find(part), std::string::npos) << cookie;
  }
  const std::string session = cookie.substr(0, cookie.find(';'));
  httplib::Headers with = {{"Cookie", "other=1; " + session}};
  auto calls = c.Get("/api/calls", with);
  ASSERT_TRUE(calls);
  EXPECT_EQ(calls->status, 200);
  EXPECT_EQ(
      c.Get("/api/calls", {{"Cookie", "dravik_session=00112233445566778899aabbccddeeff"}})->status,
      401);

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
  EXPECT_EQ(statuses, (std::vector<int>{401, 401, 401, 429}));
  // While slowed, even the right password waits its turn.
  auto r = c.Post("/login", "password=right", "application/x-www-form-urlencoded");
  EXPECT_EQ(r->status, 429);
  EXPECT_FALSE(r->get_header_value("Retry-After").empty());
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(c.Post("/login", "password=right", "application/x-www-form-urlencoded")->status, 303);
}

TEST(IsLoopback, OnlyLoopbackAddresses) {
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
  tls.enable_server_certificate_verification(false);
  auto r = tls.Post("/login", "password=pw", "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303);
  EXPECT_NE(r->get_header_value("Set-Cookie").find("; Secure"), std::string::npos)
      << "the session cookie never travels over plain HTTP";
  httplib::Client plain("127.0.0.1", port);
  plain.set_read_timeout(5, 0);
  auto p = plain.Get("/login");
  EXPECT_TRUE(!p || p->status != 200) << "plain HTTP is not served";
  server.Stop();
  t.join();

  o.key = dir / "missing.key";
  EXPECT_THROW(Server{o}, WebError);
}

}  // namespace
}  // namespace web
