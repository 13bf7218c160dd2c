/*
 * Serves the web view of the call database. The constructor fills the listen options and the
 * allowed host names, then registers every route behind one guard. Bind polls once and starts
 * listening, and Run loops the poller until Stop. The poller keeps the newest call, the database
 * error and the collector's alarm under mu, and bumps generation whenever one of them changes;
 * /api/status and the live /events streams read that state. Data routes borrow a pooled connection
 * through WithDatabase, and lists and reports stream row by row while their lease lives inside the
 * stream.
 */
#include "web/server.h"

#include <arpa/inet.h>
#include <strings.h>
#include <sys/stat.h>

#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <semaphore>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "calls/database.h"
#include "calls/filter_reader.h"
#include "calls/output.h"
#include "calls/query.h"
#include "calls/read_pool.h"
#include "calls/text_stream.h"
#include "web/assets.h"
#include "web/auth.h"
#include "web/http_server.h"
#include "web/params.h"

namespace web {

namespace {

// The session cookie's name: set on login, cleared on logout, and read by the guard and by each
// live view to check its session.
constexpr const char* kCookie = "dravik_session";
// Rows per page of /api/calls; CallsPage asks for 51, and a 51st row only sets more to true and is
// not sent.
constexpr std::int64_t kPageSize = 50;

// Collects a result as JSON: the columns, which of them are numbers, and the rows.
class JsonRows : public calls::RowSink {
 public:
  // Resets columns, numeric and rows, so numeric[i] always goes with columns[i] and a second Begin
  // drops earlier rows.
  void Begin(const std::vector<calls::Column>& columns) override {
    out["columns"] = nlohmann::json::array();
    out["numeric"] = nlohmann::json::array();
    for (const calls::Column& c : columns) {
      out["columns"].push_back(c.name);
      out["numeric"].push_back(c.numeric);
    }
    out["rows"] = nlohmann::json::array();
  }
  // A null cell becomes JSON null rather than an empty string; every other cell goes as its text,
  // numbers included.
  void Row(const std::vector<calls::Cell>& cells) override {
    nlohmann::json row = nlohmann::json::array();
    for (const calls::Cell& c : cells) {
      if (c.null) {
        row.push_back(nullptr);
      } else {
        row.push_back(c.text);
      }
    }
    out["rows"].push_back(std::move(row));
  }
  void End() override {}
  nlohmann::json out;
};

// Compact output with no indentation; non-ASCII text stays UTF-8 instead of becoming escape
// sequences.
std::string Dump(const nlohmann::json& j) {
  // Bytes that are not UTF-8 (a PBX may send any) show as the replacement character.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Escapes the five characters special in HTML text and quoted attributes, e.g. <b> becomes
// &lt;b&gt;.
std::string HtmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// CPU time this thread has used, in milliseconds; the difference taken in WithDatabase counts only
// the work of the thread that ran the query.
double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1000 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The newline is added here, so callers pass their message without one.
void Text(http::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

}  // namespace

bool IsLoopback(const std::string& host) {
  in_addr a4;
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6;
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

struct Server::Impl {
  // pool is built from options.database, which works because options is declared before pool and
  // members initialize in declaration order.
  explicit Impl(ServerOptions o) : options(std::move(o)), pool(options.database) {}

  ServerOptions options;
  calls::ReadPool pool;
  std::set<std::string> hosts;  // lower case, IPv6 literals in brackets; empty: any
  std::unique_ptr<http::Server> http = std::make_unique<http::Server>();
  http::ListenOptions listen;
  // Set by Bind from Start's result, so Address shows 0 before Bind.
  int port = 0;
  Sessions sessions;
  LoginThrottle throttle;
  // Two permits: a third login arriving while two password checks run blocks in Login until one
  // ends.
  std::counting_semaphore<2> checks{2};

  // What the poller saw last: the newest call and when it was stored.
  std::mutex mu;
  std::condition_variable changed;
  // Bumped by Poll on each change; a live view resends only when this differs from the value it
  // last sent.
  std::uint64_t generation = 0;
  // -1 until a call is read, and again whenever a read fails.
  std::int64_t newest_id = -1;
  std::string last_stored;
  std::string db_error;
  std::string alarm;  // the collector's, as options.collector_alarm says it
  bool stopping = false;
  // Live views open now; Events adds one, turns the view away above options.threads / 2, and the
  // live reply's final callback subtracts it.
  std::atomic<int> streams{0};

  // The extension directory beside the database, read again when it changes.
  std::mutex directory_mu;
  std::shared_ptr<const calls::Directory> directory = std::make_shared<calls::Directory>();
  // {-1,-1} equals neither a stat result nor the missing-file stamp {-2,-2}, so the first
  // Directory call always loads.
  std::pair<std::int64_t, std::int64_t> directory_stamp{-1, -1};  // mtime ns, size

  // Stats the file outside the lock and reloads only when mtime or size changed; a missing file
  // loads once and again only when it appears. Callers hold a shared_ptr, so a reload never frees
  // a directory a running query still uses.
  std::shared_ptr<const calls::Directory> Directory() {
    const std::string path = calls::Directory::PathBeside(options.database);
    struct stat st;
    std::pair<std::int64_t, std::int64_t> stamp{-2, -2};
    if (stat(path.c_str(), &st) == 0) {
      stamp = {static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
               static_cast<std::int64_t>(st.st_size)};
    }
    std::lock_guard lock(directory_mu);
    if (stamp != directory_stamp) {
      directory_stamp = stamp;
      auto loaded = std::make_shared<calls::Directory>(calls::Directory::Load(path));
      // Problems are printed once per change of the file, not on every request.
      for (const std::string& problem : loaded->Problems()) {
        std::fprintf(stderr, "dravik web: %s\n", problem.c_str());
      }
      directory = std::move(loaded);
    }
    return directory;
  }

  // The constructor has already refused a certificate without a key.
  bool Secure() const { return !options.certificate.empty(); }
  bool NeedsLogin() const { return !options.password_hash.empty(); }

  // Without a password every request counts as logged in.
  bool LoggedIn(const http::Request& req) {
    return !NeedsLogin() || sessions.Valid(req.cookie(kCookie));
  }

  // Copied under mu, so all the fields come from the same Poll.
  nlohmann::json Status() {
    std::lock_guard lock(mu);
    nlohmann::json j;
    j["newest_id"] = newest_id;
    j["last_stored"] = last_stored;
    j["error"] = db_error;
    j["alarm"] = alarm;
    j["login"] = NeedsLogin();
    return j;
  }

  // Reads outside mu, so a slow database never blocks status readers. Only a change in id, time,
  // error or alarm bumps generation; two polls both seeing call 42 stored at the same time with no
  // error leave it as it was.
  void Poll() {
    std::string error;
    std::int64_t id = -1;
    std::string stored;
    try {
      auto lease = pool.Acquire();
      try {
        const calls::NewestCall newest = calls::ReadNewestCall(*lease);
        id = newest.id;
        stored = newest.stored;
      } catch (...) {
        // Any failure while reading discards the lease before the exception goes on to the
        // handlers below, which keep only its text.
        lease.Discard();
        throw;
      }
    } catch (const calls::NoDatabaseError&) {
      error = "No call database yet at " + options.database +
              ": the collector makes it when it stores its first call.";
    } catch (const std::exception& e) {
      error = e.what();
    }
    // Asked outside mu at every poll; with no callback the alarm stays empty.
    const std::string collector = options.collector_alarm ? options.collector_alarm() : "";
    {
      std::lock_guard lock(mu);
      if (id == newest_id && stored == last_stored && error == db_error && collector == alarm)
        return;
      newest_id = id;
      last_stored = stored;
      db_error = error;
      alarm = collector;
      ++generation;
      changed.notify_all();
    }
    // Called after mu is released, so live steps it sets off can take mu at once.
    http->Wake();
  }

  // Polls, then waits up to options.poll; Stop sets stopping and notifies changed, so the wait
  // ends early and the loop leaves without polling again.
  void PollLoop() {
    std::unique_lock lock(mu);
    while (!stopping) {
      // Released around Poll, which takes mu itself; std::mutex is not recursive.
      lock.unlock();
      Poll();
      lock.lock();
      changed.wait_for(lock, options.poll, [this] { return stopping; });
    }
  }

  // Runs a query with a pooled connection; database trouble becomes 503 with its reason.
  template <typename F>
  void WithDatabase(http::Response& res, F&& f) {
    try {
      auto lease = pool.Acquire();
      try {
        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = ThreadCpuMs();
        // f fills res; exceptions other than the ones caught below go on to Failed, the server's
        // exception handler.
        f(lease);
        // The time the query took (and the CPU it used, which says more on a loaded
        // machine), for the browser's developer tools and the benchmark.
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - start;
        char timing[96];
        // E.g. 12.345 ms of wall time and 3.2 ms of CPU give "db;dur=12.35, cpu;dur=3.20".
        std::snprintf(timing, sizeof timing, "db;dur=%.2f, cpu;dur=%.2f", took.count(),
                      ThreadCpuMs() - cpu_start);
        res.set_header("Server-Timing", timing);
      } catch (const calls::DatabaseError&) {
        // Only database errors reach Discard; a BadRequest thrown by f leaves the lease as it is.
        lease.Discard();
        throw;
      }
    } catch (const BadRequest& e) {
      Text(res, 400, e.what());
    } catch (const calls::NoDatabaseError&) {
      Text(res, 503, "No call database yet at " + options.database + ".");
    } catch (const calls::DatabaseError& e) {
      Text(res, 503, std::string("The call database cannot be read: ") + e.what());
    }
  }

  void Routes() {
    // Sent with every reply: scripts, styles and images come only from this server (images also as
    // data: URLs), and the page may not be framed.
    listen.default_headers = {
        {"Content-Security-Policy",
         "default-src 'self'; img-src 'self' data:; object-src 'none'; frame-ancestors 'none'; "
         "base-uri 'none'; form-action 'self'"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"X-Frame-Options", "DENY"},
    };
    if (Secure()) {
      // Browsers that once reached the view over HTTPS never fall back to plain HTTP.
      listen.default_headers.push_back({"Strict-Transport-Security", "max-age=31536000"});
    }
    // The guard runs before any route and returns true when it has answered the request itself.
    http->SetGuard(
        [this](const http::Request& req, http::Response& res) { return Guard(req, res); });
    PageRoutes(*http);
    DataRoutes(*http);
    LoginRoutes(*http);
    http->SetExceptionHandler(&Failed);
  }

  // Answers what is refused before any route: an unknown host name, and everything but the
  // login and its looks without a login.
  bool Guard(const http::Request& req, http::Response& res) {
    // The host is checked first, even for /login and /metrics, so an unknown name gets 421
    // whatever the path.
    if (!HostAllowed(req.get_header_value("Host"), hosts)) {
      Text(res, 421, "This server does not answer to that host name.");
      return true;
    }
    // /metrics skips the cookie: it is open without a password, and with one passes only with a
    // good token; on false BearerAccepted has already written the refusal.
    if (req.path == "/metrics") return NeedsLogin() && !BearerAccepted(req, res);
    // The login form, its stylesheet and its icon must load without a session, or no one could log
    // in.
    if (req.path == "/login" || req.path == "/style.css" || req.path == "/favicon.svg" ||
        LoggedIn(req)) {
      return false;
    }
    // A browser opening the page is sent to the form; other requests get a 401 text a script can
    // read.
    if (req.path == "/" && req.method == "GET") {
      res.status = 303;
      res.set_header("Location", "/login");
    } else {
      Text(res, 401, "Log in first.");
    }
    return true;
  }

  // With a password, /metrics is for a monitoring system, which holds a token instead of a
  // login. Wrong tokens are slowed as wrong passwords are.
  bool BearerAccepted(const http::Request& req, http::Response& res) {
    // A password set but no token configured refuses /metrics before the throttle is asked.
    if (options.metrics_token.empty()) {
      Text(res, 403,
           "/metrics needs a token once a password is set: set [Web] MetricsToken= in the "
           "settings and send it as \"Authorization: Bearer <token>\".");
      return false;
    }
    const std::string header = req.get_header_value("Authorization");
    const std::string scheme = "Bearer ";
    // The scheme matches in any case; a header of exactly "Bearer " carries no token and is
    // refused without touching the throttle.
    if (header.size() <= scheme.size() ||
        strncasecmp(header.c_str(), scheme.c_str(), scheme.size()) != 0) {
      res.set_header("WWW-Authenticate", "Bearer realm=\"dravik\"");
      Text(res, 401, "/metrics wants \"Authorization: Bearer <[Web] MetricsToken>\".");
      return false;
    }
    // A positive wait refuses without comparing the token at all.
    if (auto wait = throttle.Attempt(req.remote_addr); wait.count() > 0) {
      res.set_header("Retry-After", std::to_string(wait.count()));
      Text(res, 429, "Too many wrong tokens. Try again in " + std::to_string(wait.count()) + " s.");
      return false;
    }
    if (!TokenMatches(options.metrics_token, header.substr(scheme.size()))) {
      res.set_header("WWW-Authenticate", "Bearer realm=\"dravik\", error=\"invalid_token\"");
      Text(res, 401, "Wrong token.");
      return false;
    }
    // Only a right token clears the address's failures.
    throttle.Succeeded(req.remote_addr);
    return true;
  }

  static void PageRoutes(http::Server& s) {
    // Only the page itself is marked no-store; the script, style and icon carry no cache header
    // here.
    s.Get("/", [](const http::Request&, http::Response& res) {
      res.set_header("Cache-Control", "no-store");
      res.set_content(kIndexHtml, "text/html; charset=utf-8");
    });
    s.Get("/app.js", [](const http::Request&, http::Response& res) {
      res.set_content(kAppJs, "text/javascript; charset=utf-8");
    });
    s.Get("/style.css", [](const http::Request&, http::Response& res) {
      res.set_content(kStyleCss, "text/css; charset=utf-8");
    });
    s.Get("/favicon.svg", [](const http::Request&, http::Response& res) {
      res.set_content(kFaviconSvg, "image/svg+xml");
    });
  }

  void DataRoutes(http::Server& s) {
    s.Get("/api/status", [this](const http::Request&, http::Response& res) {
      res.set_header("Cache-Control", "no-store");
      res.set_content(Dump(Status()), "application/json");
    });
    s.Get("/metrics", [this](const http::Request&, http::Response& res) {
      // With no metrics callback the answer is 404, even after the guard accepted the token.
      if (!options.metrics) {
        Text(res, 404, "No collector is known to this view.");
        return;
      }
      res.set_header("Cache-Control", "no-store");
      res.set_content(options.metrics(), "text/plain; version=0.0.4; charset=utf-8");
    });
    s.Get("/api/calls", [this](const http::Request& req, http::Response& res) {
      WithDatabase(res, [&](calls::ReadPool::Lease& lease) { CallsPage(req, res, *lease); });
    });
    s.Get("/api/report", [this](const http::Request& req, http::Response& res) {
      WithDatabase(res, [&](calls::ReadPool::Lease& lease) {
        // The report streams as one JSON document through Send, on the lease WithDatabase
        // acquired.
        Send(res, lease, ReadFilter(req), ReadKey(req), calls::TextFormat::kJsonDocument,
             "application/json");
      });
    });
    s.Get("/calls.csv",
          [this](const http::Request& req, http::Response& res) { Csv(req, res, false); });
    s.Get("/report.csv",
          [this](const http::Request& req, http::Response& res) { Csv(req, res, true); });
    s.Get("/events", [this](const http::Request& req, http::Response& res) { Events(req, res); });
  }

  void LoginRoutes(http::Server& s) {
    s.Get("/login", [this](const http::Request&, http::Response& res) { LoginPage(res, 200, ""); });
    s.Post("/login", [this](const http::Request& req, http::Response& res) { Login(req, res); });
    s.Post("/logout", [this](const http::Request& req, http::Response& res) {
      // The session ends before the reply, and Wake lets its live views see that at their next
      // step.
      sessions.End(req.cookie(kCookie));
      http->Wake();
      // An empty value with Max-Age=0 makes the browser drop the cookie; Secure is added under
      // HTTPS as at login.
      res.set_header("Set-Cookie", std::string(kCookie) +
                                       "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0" +
                                       (Secure() ? "; Secure" : ""));
      res.status = 303;
      res.set_header("Location", NeedsLogin() ? "/login" : "/");
    });
  }

  // Handles any exception a handler lets out: BadRequest keeps its 400, anything else becomes 500
  // with its message, or "internal error" for a non-standard exception.
  static void Failed(std::exception_ptr ep, http::Response& res) {
    std::string what = "internal error";
    try {
      std::rethrow_exception(ep);
    } catch (const BadRequest& e) {
      Text(res, 400, e.what());
      return;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    Text(res, 500, "The server failed: " + what);
  }

  // A page of the calls, newest first. A page that follows another goes on after that
  // page's last call (`older`), so calls that arrive meanwhile repeat none of its rows.
  void CallsPage(const http::Request& req, http::Response& res, calls::Database& db) {
    calls::Filter f = ReadFilter(req);
    const std::int64_t page = ReadPage(req);
    f.newest_first = true;
    // With an older key the key alone places the page; without one, page 2 skips 2 × 50 = 100
    // rows.
    if (!f.older_than) f.offset = page * kPageSize;
    f.limit = kPageSize + 1;  // one more tells whether an older page exists
    const auto names = Directory();
    calls::SqliteSource source(db);
    auto cursor = calls::OpenList(source, f, names.get());
    JsonRows rows;
    rows.Begin(cursor->Columns());
    std::vector<calls::Cell> row, converted;
    bool more = false;
    calls::Filter::Key last;
    for (std::int64_t n = 0; cursor->Next(row); ++n) {
      // The 51st row is not converted or sent, so last keeps the 50th row's key.
      if (n == kPageSize) {
        more = true;
        break;
      }
      // Converts from options.encoding into converted, a buffer reused across rows.
      calls::ConvertRow(cursor->Columns(), row, options.encoding, converted);
      rows.Row(converted);
      last = cursor->LastKey();
    }
    nlohmann::json& j = rows.out;
    j["page"] = page;
    j["page_size"] = kPageSize;
    j["more"] = more;
    // older is the key of the last row sent, and is only set when another page exists.
    if (more) j["older"] = calls::PageKeyText(last);
    res.set_header("Cache-Control", "no-store");
    res.set_content(Dump(j), "application/json");
  }

  // The CSV of a list or a report.
  void Csv(const http::Request& req, http::Response& res, bool report) {
    WithDatabase(res, [&](calls::ReadPool::Lease& lease) {
      const calls::Filter f = ReadFilter(req);
      std::optional<calls::ReportKey> key;
      // A report needs a key and a list has none; Send opens a report or a list by whether key is
      // set.
      if (report) key.emplace(ReadKey(req));
      res.set_header("Content-Disposition", std::string("attachment; filename=\"") +
                                                (report ? "report" : "calls") + ".csv\"");
      Send(res, lease, f, key, calls::TextFormat::kCsv, "text/csv; charset=utf-8");
    });
  }

  // A list (no key) or a report, sent at the client's pace: the rows are read from the
  // database as the client takes them, so a reply of a million rows holds no more memory
  // than one of ten, and nothing goes to a file. The first piece is made here, so that a
  // query that fails is answered with its status; the connection stays the reply's until
  // its last row is read.
  void Send(http::Response& res, calls::ReadPool::Lease& lease, const calls::Filter& f,
            std::optional<calls::ReportKey> key, calls::TextFormat format,
            const char* content_type) {
    // Holds what the stream needs for its whole life. source is built from lease, which relies on
    // lease being declared first; names keeps the directory alive across reloads.
    struct Reading {
      Reading(calls::ReadPool::Lease l, std::shared_ptr<const calls::Directory> d)
          : lease(std::move(l)), source(*lease), names(std::move(d)) {}
      calls::ReadPool::Lease lease;
      calls::SqliteSource source;
      std::shared_ptr<const calls::Directory> names;
    };
    // The caller's lease moves in here and the stream shares reading, so the connection stays held
    // as long as the stream lives.
    auto reading = std::make_shared<Reading>(std::move(lease), Directory());
    auto first = std::make_shared<std::string>();
    std::shared_ptr<calls::TextStream> stream;
    try {
      std::unique_ptr<calls::RowCursor> cursor =
          key ? calls::OpenReport(reading->source, f, *key, reading->names.get())
              : calls::OpenList(reading->source, f, reading->names.get());
      stream =
          std::make_shared<calls::TextStream>(std::move(cursor), format, options.encoding, reading);
      stream->Next(*first);
    } catch (const calls::DatabaseError&) {
      // A failing first read discards the lease through reading and rethrows into WithDatabase;
      // failures in later chunks come after the status has gone out.
      reading->lease.Discard();
      throw;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_stream(content_type, [stream, first](std::string& chunk) {
      // The first chunk is handed over once; when it is empty the first call goes straight to
      // stream->Next.
      if (!first->empty()) {
        chunk.swap(*first);
        // Swapping with a fresh string frees the first chunk's buffer instead of keeping it for
        // the whole reply.
        std::string().swap(*first);
        return true;
      }
      return stream->Next(chunk);
    });
  }

  void Events(const http::Request& req, http::Response& res) {
    // Live views are cheap while they wait, but each holds a connection and a little
    // memory: at most half as many as there are workers.
    if (streams.fetch_add(1) >= options.threads / 2) {
      streams.fetch_sub(1);
      Text(res, 503, "Too many live views open; try again later.");
      return;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Accel-Buffering", "no");
    // Starts at all ones rather than at generation's value, so a new view gets the status on its
    // first step.
    auto seen = std::make_shared<std::uint64_t>(~std::uint64_t{0});
    auto last = std::make_shared<std::chrono::steady_clock::time_point>();
    constexpr auto kKeepAlive = std::chrono::seconds(15);
    // Each step returns kSend to send message, kWait to send nothing yet, or kEnd to close; the
    // final callback gives the live-view slot back.
    res.set_live(
        "text/event-stream",
        [this, seen, last, kKeepAlive, session = req.cookie(kCookie)](std::string& message) {
          // A logout (or the session's end) ends its live views too.
          if (NeedsLogin() && !sessions.Valid(session)) return http::LiveStep::kEnd;
          const auto now = std::chrono::steady_clock::now();
          std::lock_guard lock(mu);
          if (stopping) return http::LiveStep::kEnd;
          if (generation != *seen) {
            *seen = generation;
            nlohmann::json j;
            j["newest_id"] = newest_id;
            j["last_stored"] = last_stored;
            j["error"] = db_error;
            j["alarm"] = alarm;
            message = "event: status\ndata: " + Dump(j) + "\n\n";
          } else if (now - *last >= kKeepAlive) {
            // After 15 s with no change, a comment line goes out; event-stream clients ignore
            // lines that start with a colon.
            message = ": still here\n\n";  // finds a client that went away
          } else {
            return http::LiveStep::kWait;
          }
          *last = now;
          return http::LiveStep::kSend;
        },
        kKeepAlive, [this] { streams.fetch_sub(1); });
  }

  void LoginPage(http::Response& res, int status, const std::string& message) {
    // The escaped message replaces the marker, and an empty message just removes it.
    std::string page = kLoginHtml;
    const std::string mark = "<!--message-->";
    if (auto at = page.find(mark); at != std::string::npos) {
      page.replace(at, mark.size(),
                   message.empty()
                       ? ""
                       : "<p class=\"error\" role=\"alert\">" + HtmlEscape(message) + "</p>");
    }
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(page, "text/html; charset=utf-8");
  }

  void Login(const http::Request& req, http::Response& res) {
    // With no password, posting the form only redirects to the page.
    if (!NeedsLogin()) {
      res.status = 303;
      res.set_header("Location", "/");
      return;
    }
    const std::string address = req.remote_addr;
    // The throttle is asked before the password is read, so a throttled address costs no hashing.
    if (auto wait = throttle.Attempt(address); wait.count() > 0) {
      res.set_header("Retry-After", std::to_string(wait.count()));
      LoginPage(res, 429,
                "Too many failed logins. Try again in " + std::to_string(wait.count()) + " s.");
      return;
    }
    const std::string password = req.form_value("password");
    bool right = false;
    // Passwords over 1024 bytes count as wrong without being hashed.
    if (password.size() <= 1024) {
      // Each check takes 64 MiB for a moment: two at a time bound the server's memory
      // however many logins come together.
      checks.acquire();
      try {
        right = VerifyPassword(options.password_hash, password);
      } catch (...) {
        // The permit goes back on an exception too, or each throwing check would leave one permit
        // fewer for everyone.
        checks.release();
        throw;
      }
      checks.release();
    }
    if (!right) {
      LoginPage(res, 401, "Wrong password.");
      return;
    }
    throttle.Succeeded(address);
    const std::string id = sessions.Create();
    // Max-Age is taken from sessions.Lifetime(); Secure is added only under HTTPS.
    res.set_header("Set-Cookie", std::string(kCookie) + "=" + id +
                                     "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
                                     std::to_string(sessions.Lifetime().count()) +
                                     (Secure() ? "; Secure" : ""));
    // 303 makes the browser follow with a GET of /, so reloading does not post the password again.
    res.status = 303;
    res.set_header("Location", "/");
  }
};

namespace {

// Reads the whole file; a missing, unreadable or empty file throws WebError naming the path.
std::string ReadPem(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  if (!in || text.str().empty()) throw WebError("cannot read " + path);
  return text.str();
}

}  // namespace

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  Impl& m = *impl_;
  // Either file alone is an error; both are read now, so a bad path fails at construction rather
  // than at Bind.
  if (!m.options.certificate.empty() || !m.options.key.empty()) {
    if (m.options.certificate.empty() || m.options.key.empty()) {
      throw WebError("HTTPS needs both [Web] Certificate= and Key=");
    }
    m.listen.certificate_pem = ReadPem(m.options.certificate);
    m.listen.key_pem = ReadPem(m.options.key);
  }
  m.listen.host = m.options.host;
  m.listen.port = m.options.port;
  // At least four workers whatever options.threads says, while Events still caps live views at
  // options.threads / 2.
  m.listen.limits.workers = std::max(4, m.options.threads);
  m.listen.limits.head_deadline = m.options.head_deadline;
  // Lower-cases a name and brackets an IPv6 literal not yet in brackets, e.g. "::1" becomes
  // "[::1]".
  auto literal = [](std::string h) {
    for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return h.find(':') != std::string::npos && h[0] != '[' ? "[" + h + "]" : h;
  };
  for (const std::string& h : m.options.hosts) {
    if (!h.empty()) m.hosts.insert(literal(h));
  }
  // No names and no password: only loopback names and the listening address; with a password an
  // empty set accepts any name.
  if (m.hosts.empty() && !m.NeedsLogin()) {
    m.hosts = {"localhost", "127.0.0.1", "[::1]", literal(m.options.host)};
  }
  m.Routes();
}

Server::~Server() {
  // Stop ends a Run in progress; the HTTP server is stopped here as well, which Run itself does
  // only when it returns.
  Stop();
  impl_->http->Stop();
}

int Server::Bind() {
  Impl& m = *impl_;
  // What the first client sees is the database as it is, not the state before any look.
  m.Poll();
  try {
    // Port 0 in the options lets the system pick; the port actually bound is kept for Address.
    m.port = m.http->Start(m.listen);
  } catch (const http::HttpError& e) {
    // Under HTTPS, a Start failure whose message does not begin with "cannot listen" is reported
    // as a certificate and key that cannot be used together.
    if (m.Secure() && std::string(e.what()).rfind("cannot listen", 0) != 0) {
      throw WebError("cannot use the certificate " + m.options.certificate + " with the key " +
                     m.options.key);
    }
    throw WebError(e.what());
  }
  return m.port;
}

void Server::Run() {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.mu);
    // A Stop before Run makes Run return at once, without polling or stopping the HTTP server.
    if (m.stopping) return;
  }
  m.PollLoop();
  m.http->Stop();
}

void Server::Stop() {
  Impl& m = *impl_;
  // Only sets the flag and notifies under mu; PollLoop then returns, and live views end at their
  // next step.
  std::lock_guard lock(m.mu);
  m.stopping = true;
  m.changed.notify_all();
}

std::string Server::Address() const {
  const std::string& h = impl_->options.host;
  const std::string host = h.find(':') != std::string::npos ? "[" + h + "]" : h;
  return std::string(impl_->Secure() ? "https" : "http") + "://" + host + ":" +
         std::to_string(impl_->port) + "/";
}

}  // namespace web
