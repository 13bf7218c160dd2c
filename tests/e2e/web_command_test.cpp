// "dravik web" as a user runs it: setting the password, the checks before it serves, a
// port already in use, and the collector's state as a monitoring system reads it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "e2e_process.h"

namespace e2e {
namespace {

// Runs "dravik web ARGS" in the directory with `input` on standard input; returns the
// exit status, standard error in `err`.
int RunWeb(const CollectorDir& dir, const std::string& args, const std::string& input,
           std::string* err) {
  std::ofstream(dir.File("web.in")) << input;
  ChildOptions o = dir.Options({}, "web.err");
  o.argv = {"/bin/sh", "-c", "exec ./dravik web " + args + " < web.in"};
  o.cwd = dir.path();
  o.stdout_file = dir.File("web.out");
  Child c(o);
  const int status = c.Wait(60s);
  *err = Slurp(dir.File("web.err"));
  return status;
}

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
// bits, so results compare directly with octal modes such as 0640.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(WebCommand, SetPasswordTakesOthersRightsToTheSettings) {
  struct Case {
    int mode;  // of an existing Config.ini; -1: none yet
    mode_t after;
  };
  // Only the others' bits are taken and group rights are left as they were: 0644 becomes 0640,
  // 0604 becomes 0600, and 0600 is unchanged; with no file yet, the new settings come out 0640.
  const Case cases[] = {{0644, 0640}, {0666, 0660}, {0600, 0600}, {0604, 0600}, {-1, 0640}};
  for (const Case& c : cases) {
    CollectorDir dir;
    const std::string ini = dir.File("Config.ini");
    // A mode of -1 writes no file, so --set-password must create Config.ini itself.
    if (c.mode >= 0) {
      std::ofstream(ini) << "[Configuration]\r\nMedium=1\r\n";
      chmod(ini.c_str(), static_cast<mode_t>(c.mode));
    }
    std::string err;
    ASSERT_EQ(RunWeb(dir, "--set-password", "long enough\n", &err), 0) << err;
    EXPECT_NE(Slurp(ini).find("PasswordHash=$argon2id$"), std::string::npos);
    EXPECT_EQ(ModeOf(ini), c.after) << std::oct << "from " << c.mode;
  }
  CollectorDir dir;
  std::string err;
  // "7 chars" is seven characters, one short of the minimum, so the command exits with 2 and must
  // not create Config.ini at all.
  EXPECT_EQ(RunWeb(dir, "--set-password", "7 chars\n", &err), 2);
  EXPECT_NE(err.find("at least 8 characters"), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists(dir.File("Config.ini")));
}

TEST(WebCommand, RefusesAPasswordOverPlainHttpBeyondLoopback) {
  CollectorDir dir;
  std::string err;
  ASSERT_EQ(RunWeb(dir, "--set-password", "long enough\n", &err), 0) << err;
  // 192.0.2.1 is no address of this machine: nothing is ever served there.
  EXPECT_EQ(RunWeb(dir, "--listen 192.0.2.1:0", "", &err), 2);
  EXPECT_NE(err.find("password would travel in clear"), std::string::npos) << err;
  { std::ofstream(dir.File("Config.ini"), std::ios::app) << "PlainHttp=1\r\n"; }
  EXPECT_EQ(RunWeb(dir, "--listen 192.0.2.1:0", "", &err), 1);
  EXPECT_NE(err.find("warning: plain HTTP on 192.0.2.1"), std::string::npos) << err;
  EXPECT_NE(err.find("cannot listen on 192.0.2.1:0: not an address of this machine"),
            std::string::npos)
      << err;
}

TEST(WebCommand, APortInUseEndsTheSecondServer) {
  CollectorDir dir;
  ChildOptions o = dir.Options({"web", "--listen", "127.0.0.1:0"}, "first.err");
  // With no stdout file, the child's standard output comes through a pipe, so ReadLine can take
  // the first line, which holds the URL with the port the system picked.
  o.stdout_file.clear();  // read through a pipe
  Child first(o);
  const std::string line = first.ReadLine(20s);
  const auto at = line.find("http://127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << line << Slurp(dir.File("first.err"));
  const std::string port = line.substr(at + 17, line.find('/', at + 17) - at - 17);
  std::string err;
  EXPECT_EQ(RunWeb(dir, "--listen 127.0.0.1:" + port, "", &err), 1);
  EXPECT_NE(err.find("cannot listen on 127.0.0.1:" + port + ": address in use"), std::string::npos)
      << err;
  // The second server failing to bind must leave the first one serving.
  EXPECT_TRUE(first.Running());
}

// "dravik web" serving `dir` on a port the system picks; returns "http://127.0.0.1:PORT".
std::string StartWeb(const CollectorDir& dir, std::unique_ptr<Child>& web) {
  ChildOptions o = dir.Options({"web", "--listen", "127.0.0.1:0"}, "web.err");
  o.stdout_file.clear();  // read through a pipe
  web = std::make_unique<Child>(o);
  const std::string line = web->ReadLine(20s);
  const auto at = line.find("http://127.0.0.1:");
  if (at == std::string::npos) {
    ADD_FAILURE() << line << Slurp(dir.File("web.err"));
    return "";
  }
  return line.substr(at, line.find('/', at + 7) - at);
}

// What tests/e2e/web_metrics.py got for `url` (see there).
nlohmann::json Ask(const CollectorDir& dir, const std::string& url,
                   const char* authorization = nullptr, bool event = false) {
  ChildOptions o;
  o.argv = {"/usr/bin/python3", std::string(DRAVIK_SOURCE_DIR) + "/tests/e2e/web_metrics.py",
            "--url", url};
  if (authorization) o.argv.insert(o.argv.end(), {"--authorization", authorization});
  if (event) o.argv.push_back("--event");
  o.stdout_file = dir.File("ask.out");
  o.stderr_file = dir.File("ask.err");
  Child ask(o);
  // On a failed request the test is marked failed and an empty object is returned, so the caller's
  // lookups find no fields rather than parsing partial output.
  if (ask.Wait(30s) != 0) {
    ADD_FAILURE() << url << ": " << Slurp(dir.File("ask.err"));
    return nlohmann::json::object();
  }
  return nlohmann::json::parse(Slurp(dir.File("ask.out")));
}

// The samples of a parsed exposition by name (labels as JSON text when there are any).
std::map<std::string, double> Samples(const nlohmann::json& reply) {
  std::map<std::string, double> out;
  // Each sample is read as [name, labels, value]; non-empty labels are appended as JSON text, so
  // the key becomes dravik_status_info{"status":"Connected"}, and a reply without "samples" yields
  // an empty map.
  for (const auto& s : reply.value("samples", nlohmann::json::array())) {
    const std::string labels = s[1].empty() ? "" : s[1].dump();
    out[s[0].get<std::string>() + labels] = s[2].get<double>();
  }
  return out;
}

// Holds the journal's lock as a running collector does.
class CollectorLock {
 public:
  explicit CollectorLock(const CollectorDir& dir)
      : fd_(open((dir.Journal() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    // A zeroed flock with SEEK_SET covers the whole file; F_SETLK does not wait, so held_ is false
    // when another process already holds the lock, and closing the descriptor in the destructor
    // releases it.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    held_ = fd_ >= 0 && fcntl(fd_, F_SETLK, &lock) == 0;
  }
  ~CollectorLock() { close(fd_); }
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

double LocalTime(const char* text) {
  std::tm tm{};
  strptime(text, "%Y-%m-%d %H:%M:%S", &tm);
  // With tm_isdst set to -1, mktime decides daylight saving for that date, so the result matches
  // the epoch seconds a local timestamp in the state file turns into.
  tm.tm_isdst = -1;
  return static_cast<double>(std::mktime(&tm));
}

TEST(WebCommand, MetricsAndTheStatusTellTheCollectorsStateWithoutAPassword) {
  CollectorDir dir;
  std::ofstream(dir.Journal() + ".state")
      << "status=Connected\nconnected=1\nsince=2026-12-13 23:50:00\n"
         "last_error=cannot connect to 127.0.0.1:9: \"refused\" \\ again\nlogin_failed=0\n"
         "last_record=2026-12-14 00:10:05\npbx_day=14/12/26\nrecords_today=42\n"
         "quiet_alarm=1\nquiet_alarm_min=240\njournal_writable=1\ndatabase_lag=3\n"
         "central_lagging=1\ncentral_error=\npid=1\n";
  // The server starts before any lock is taken, so the first request sees a state file but no
  // collector holding the journal.
  std::unique_ptr<Child> web;
  const std::string url = StartWeb(dir, web);
  ASSERT_FALSE(url.empty());

  // No collector holds the journal: the file tells of one that is gone, and is not believed.
  nlohmann::json reply = Ask(dir, url + "/metrics");
  EXPECT_EQ(reply["status"], 200) << reply.dump();
  EXPECT_EQ(reply["content_type"], "text/plain; version=0.0.4; charset=utf-8");
  std::map<std::string, double> samples = Samples(reply);
  // Without the lock the file is not believed: the check level is 3, the same as the exit status
  // of `dravik status` in that case, and the connection samples are left out entirely.
  EXPECT_EQ(samples["dravik_collector_running"], 0) << reply.dump();
  EXPECT_EQ(samples["dravik_check_level"], 3) << reply.dump();
  EXPECT_EQ(samples.count("dravik_connected"), 0u) << reply.dump();
  EXPECT_EQ(
      nlohmann::json::parse(Ask(dir, url + "/api/status")["body"].get<std::string>())["alarm"], "");

  // Once the journal's lock is held, the same file is believed, and each field becomes a sample.
  CollectorLock lock(dir);
  ASSERT_TRUE(lock.held());
  reply = Ask(dir, url + "/metrics");
  samples = Samples(reply);
  const std::map<std::string, double> want = {
      {"dravik_collector_running", 1},
      {"dravik_check_level", 1},  // WARNING: the quiet alarm and the push behind
      {"dravik_connected", 1},
      {"dravik_connected_changed_timestamp_seconds", LocalTime("2026-12-13 23:50:00")},
      {R"(dravik_status_info{"status":"Connected"})", 1},
      {R"(dravik_last_error_info{"error":"cannot connect to 127.0.0.1:9: \"refused\" \\ again"})",
       1},
      {"dravik_login_failed", 0},
      {"dravik_last_record_timestamp_seconds", LocalTime("2026-12-14 00:10:05")},
      {"dravik_records_today", 42},
      {"dravik_quiet_alarm", 1},
      {"dravik_journal_writable", 1},
      {"dravik_database_lag_records", 3},
      {"dravik_central_lagging", 1},
      {R"(dravik_central_error_info{"error":""})", 1},
  };
  // Comparing whole maps also fails on any extra sample; the last_error label keeps the quote and
  // backslash of the file's text after escaping.
  EXPECT_EQ(samples, want) << reply["body"].get<std::string>();

  // The quiet alarm in the status, asked and live; it goes when the collector does.
  auto status = nlohmann::json::parse(Ask(dir, url + "/api/status")["body"].get<std::string>());
  EXPECT_EQ(status["alarm"], "no record for 240 min") << status.dump();
  auto event =
      nlohmann::json::parse(Ask(dir, url + "/events", nullptr, true)["body"].get<std::string>());
  EXPECT_EQ(event["alarm"], "no record for 240 min") << event.dump();
}

TEST(WebCommand, WithAPasswordMetricsWantTheBearerToken) {
  CollectorDir dir;
  std::string err;
  ASSERT_EQ(RunWeb(dir, "--set-password", "long enough\n", &err), 0) << err;
  CollectorLock lock(dir);
  // The lock makes this state believed, so a sample can be checked once the token is accepted.
  std::ofstream(dir.Journal() + ".state") << "status=Connected\nconnected=1\n";
  {
    std::unique_ptr<Child> web;
    const std::string url = StartWeb(dir, web);
    ASSERT_FALSE(url.empty());
    // With a password but no MetricsToken, any bearer gets 403, and the body names the setting to
    // add.
    const nlohmann::json reply = Ask(dir, url + "/metrics", "Bearer anything");
    EXPECT_EQ(reply["status"], 403) << reply.dump();
    EXPECT_NE(reply["body"].get<std::string>().find("[Web] MetricsToken="), std::string::npos)
        << reply.dump();
    EXPECT_EQ(Ask(dir, url + "/api/status")["status"], 401) << "the rest still wants a login";
  }
  const std::string token = "kd8Wq-metrics-token-3Jx";
  // --set-password left [Web] as the file's last section.
  std::ofstream(dir.File("Config.ini"), std::ios::app) << "MetricsToken=" << token << "\r\n";
  std::unique_ptr<Child> web;
  const std::string url = StartWeb(dir, web);
  ASSERT_FALSE(url.empty());
  struct Case {
    const char* authorization;  // null: none
    int status;
  };
  const std::string right = "Bearer " + token;
  const std::string longer = right + "x";
  // The string `longer` is the right token plus "x", so a match on the token's prefix alone would
  // wrongly give 200; a Basic header is refused even though the password is set.
  const Case cases[] = {
      {nullptr, 401},          {"Bearer wrong", 401}, {longer.c_str(), 401},
      {"Basic a2Q4V3E=", 401}, {right.c_str(), 200},
  };
  for (const Case& c : cases) {
    const nlohmann::json reply = Ask(dir, url + "/metrics", c.authorization);
    EXPECT_EQ(reply["status"], c.status) << (c.authorization ? c.authorization : "none");
    if (c.status == 401) {
      EXPECT_NE(reply["www_authenticate"].get<std::string>().find("Bearer"), std::string::npos);
    } else {
      EXPECT_EQ(Samples(reply)["dravik_connected"], 1) << reply.dump();
    }
  }
  EXPECT_EQ(Ask(dir, url + "/api/status", right.c_str())["status"], 401)
      << "the token opens /metrics only";
  web.reset();
  // Once the server's Child is released, its log is searched: the token must appear nowhere in
  // web.err.
  EXPECT_EQ(Slurp(dir.File("web.err")).find(token), std::string::npos);
}

}  // namespace
}  // namespace e2e
