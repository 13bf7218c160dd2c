#include "web/server.h"

#include <arpa/inet.h>
#include <sqlite3.h>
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
#include "calls/query.h"
#include "web/assets.h"
#include "web/auth.h"
#include "web/http_server.h"

namespace web {

namespace {

constexpr const char* kCookie = "dravik_session";
constexpr std::int64_t kPageSize = 50;
constexpr std::size_t kMaxParam = 64;

// A request the server refuses with 400 and a reason.
class BadRequest : public base::Error {
 public:
  explicit BadRequest(const std::string& message) : base::Error(message, base::ErrorKind::kUsage) {}
};

// Read-only connections to the database, kept for the next request.
class Pool {
 public:
  explicit Pool(std::string path) : path_(std::move(path)) {}
  class Lease {
   public:
    Lease(Pool& pool, std::unique_ptr<calls::Database> db) : pool_(pool), db_(std::move(db)) {}
    ~Lease() {
      if (db_) pool_.Return(std::move(db_));
    }
    calls::Database& operator*() { return *db_; }
    // A connection that failed is not used again.
    void Discard() { db_.reset(); }

   private:
    Pool& pool_;
    std::unique_ptr<calls::Database> db_;
  };
  Lease Acquire() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        auto db = std::move(free_.back());
        free_.pop_back();
        return Lease(*this, std::move(db));
      }
    }
    // A reader's cache is small (see calls::Database): the pool's memory does not grow
    // with the database.
    auto db = std::make_unique<calls::Database>(path_, calls::Database::Mode::kRead);
    // A reader never waits long: the collector's writes do not block it in WAL mode, and
    // anything else is answered with an error rather than a hung page.
    sqlite3_busy_timeout(db->handle(), 2000);
    return Lease(*this, std::move(db));
  }

 private:
  void Return(std::unique_ptr<calls::Database> db) {
    std::lock_guard lock(mu_);
    if (free_.size() < 8) free_.push_back(std::move(db));
  }
  std::string path_;
  std::mutex mu_;
  std::vector<std::unique_ptr<calls::Database>> free_;
};

// Collects a result as JSON: the columns, which of them are numbers, and the rows.
class JsonRows : public calls::RowSink {
 public:
  void Begin(const std::vector<calls::Column>& columns) override {
    out["columns"] = nlohmann::json::array();
    out["numeric"] = nlohmann::json::array();
    for (const calls::Column& c : columns) {
      out["columns"].push_back(c.name);
      out["numeric"].push_back(c.numeric);
    }
    out["rows"] = nlohmann::json::array();
  }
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

std::string Dump(const nlohmann::json& j) {
  // Bytes that are not UTF-8 (a PBX may send any) show as the replacement character.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string Param(const http::Request& req, const char* name) {
  if (!req.has_param(name)) return "";
  std::string v = req.get_param_value(name);
  if (v.size() > kMaxParam) throw BadRequest(std::string(name) + " is too long");
  return v;
}

calls::Filter ReadFilter(const http::Request& req) {
  calls::Filter f;
  for (const char* name : {"from", "to"}) {
    const std::string v = Param(req, name);
    if (v.empty()) continue;
    auto when = calls::NormalizeWhen(v);
    if (!when) throw BadRequest(std::string(name) + " wants YYYY-MM-DD or YYYY-MM-DD HH:MM");
    (std::string(name) == "from" ? f.from : f.to) = *when;
  }
  f.ext = Param(req, "ext");
  f.number = Param(req, "number");
  f.condition = Param(req, "condition");
  const std::string d = Param(req, "direction");
  if (d == "in") {
    f.direction = calls::Direction::kIn;
  } else if (d == "out") {
    f.direction = calls::Direction::kOut;
  } else if (d == "internal") {
    f.direction = calls::Direction::kInternal;
  } else if (!d.empty()) {
    throw BadRequest("direction wants in, out or internal");
  }
  const std::string u = Param(req, "unanswered");
  f.unanswered = u == "1" || u == "on" || u == "true";
  return f;
}

std::int64_t ReadPage(const http::Request& req) {
  const std::string p = Param(req, "page");
  if (p.empty()) return 0;
  if (p.size() > 7 || p.find_first_not_of("0123456789") != std::string::npos) {
    throw BadRequest("page wants a number");
  }
  return std::stoll(p);
}

calls::ReportKey ReadKey(const http::Request& req) {
  const std::string by = Param(req, "by");
  auto key = calls::ReportKeyFromText(by.empty() ? "ext" : by);
  if (!key) throw BadRequest("by wants ext, day, month, hour, weekday, co, number or department");
  return *key;
}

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

double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1000 + static_cast<double>(ts.tv_nsec) / 1e6;
}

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
  explicit Impl(ServerOptions o) : options(std::move(o)), pool(options.database) {}

  ServerOptions options;
  Pool pool;
  std::set<std::string> hosts;  // see HostAllowed; empty (with a password only): any
  std::unique_ptr<http::Server> http = std::make_unique<http::Server>();
  http::ListenOptions listen;
  int port = 0;
  Sessions sessions;
  LoginThrottle throttle;
  std::counting_semaphore<2> checks{2};

  // What the poller saw last: the newest call and when it was stored.
  std::mutex mu;
  std::condition_variable changed;
  std::uint64_t generation = 0;
  std::int64_t newest_id = -1;
  std::string last_stored;
  std::string db_error;
  bool stopping = false;
  std::atomic<int> streams{0};

  // The extension directory beside the database, read again when it changes.
  std::mutex directory_mu;
  std::shared_ptr<const calls::Directory> directory = std::make_shared<calls::Directory>();
  std::pair<std::int64_t, std::int64_t> directory_stamp{-1, -1};  // mtime ns, size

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
      for (const std::string& problem : loaded->Problems()) {
        std::fprintf(stderr, "dravik web: %s\n", problem.c_str());
      }
      directory = std::move(loaded);
    }
    return directory;
  }

  bool Secure() const { return !options.certificate.empty(); }
  bool NeedsLogin() const { return !options.password_hash.empty(); }

  bool LoggedIn(const http::Request& req) {
    return !NeedsLogin() || sessions.Valid(req.cookie(kCookie));
  }

  nlohmann::json Status() {
    std::lock_guard lock(mu);
    nlohmann::json j;
    j["newest_id"] = newest_id;
    j["last_stored"] = last_stored;
    j["error"] = db_error;
    j["login"] = NeedsLogin();
    return j;
  }

  void Poll() {
    std::string error;
    std::int64_t id = -1;
    std::string stored;
    try {
      auto lease = pool.Acquire();
      try {
        calls::Statement s((*lease).handle(),
                           "SELECT id, start, received FROM calls ORDER BY id DESC LIMIT 1");
        if (s.Step()) {
          id = sqlite3_column_int64(s.get(), 0);
          const bool received = sqlite3_column_type(s.get(), 2) != SQLITE_NULL;
          const auto* t = sqlite3_column_text(s.get(), received ? 2 : 1);
          stored = t ? reinterpret_cast<const char*>(t) : "";
        }
      } catch (...) {
        lease.Discard();
        throw;
      }
    } catch (const calls::NoDatabaseError&) {
      error = "No call database yet at " + options.database +
              ": the collector makes it when it stores its first call.";
    } catch (const std::exception& e) {
      error = e.what();
    }
    {
      std::lock_guard lock(mu);
      if (id == newest_id && stored == last_stored && error == db_error) return;
      newest_id = id;
      last_stored = stored;
      db_error = error;
      ++generation;
      changed.notify_all();
    }
    http->Wake();
  }

  void PollLoop() {
    std::unique_lock lock(mu);
    while (!stopping) {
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
        f(*lease);
        // The time the query took (and the CPU it used, which says more on a loaded
        // machine), for the browser's developer tools and the benchmark.
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - start;
        char timing[96];
        std::snprintf(timing, sizeof timing, "db;dur=%.2f, cpu;dur=%.2f", took.count(),
                      ThreadCpuMs() - cpu_start);
        res.set_header("Server-Timing", timing);
      } catch (const calls::DatabaseError&) {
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
    if (!HostAllowed(req.get_header_value("Host"), hosts)) {
      Text(res, 421, "This server does not answer to that host name.");
      return true;
    }
    if (req.path == "/login" || req.path == "/style.css" || req.path == "/favicon.svg" ||
        LoggedIn(req)) {
      return false;
    }
    if (req.path == "/" && req.method == "GET") {
      res.status = 303;
      res.set_header("Location", "/login");
    } else {
      Text(res, 401, "Log in first.");
    }
    return true;
  }

  static void PageRoutes(http::Server& s) {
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
    s.Get("/api/calls", [this](const http::Request& req, http::Response& res) {
      WithDatabase(res, [&](calls::Database& db) {
        calls::Filter f = ReadFilter(req);
        const std::int64_t page = ReadPage(req);
        f.newest_first = true;
        f.offset = page * kPageSize;
        f.limit = kPageSize + 1;  // one more tells whether an older page exists
        JsonRows rows;
        calls::List(db, f, rows, Directory().get());
        nlohmann::json& j = rows.out;
        const bool more = j["rows"].size() > static_cast<std::size_t>(kPageSize);
        if (more) j["rows"].erase(j["rows"].size() - 1);
        j["page"] = page;
        j["page_size"] = kPageSize;
        j["more"] = more;
        res.set_header("Cache-Control", "no-store");
        res.set_content(Dump(j), "application/json");
      });
    });
    s.Get("/api/report", [this](const http::Request& req, http::Response& res) {
      WithDatabase(res, [&](calls::Database& db) {
        const calls::Filter f = ReadFilter(req);
        const calls::ReportKey key = ReadKey(req);
        JsonRows rows;
        calls::Report(db, f, key, rows, Directory().get());
        res.set_header("Cache-Control", "no-store");
        res.set_content(Dump(rows.out), "application/json");
      });
    });
    s.Get("/calls.csv",
          [this](const http::Request& req, http::Response& res) { Csv(req, res, std::nullopt); });
    s.Get("/report.csv", [this](const http::Request& req, http::Response& res) {
      WithDatabase(res, [&](calls::Database&) {});
      if (res.status >= 400) return;
      try {
        Csv(req, res, ReadKey(req));
      } catch (const BadRequest& e) {
        Text(res, 400, e.what());
      }
    });
    s.Get("/events", [this](const http::Request& req, http::Response& res) { Events(req, res); });
  }

  void LoginRoutes(http::Server& s) {
    s.Get("/login", [this](const http::Request&, http::Response& res) { LoginPage(res, 200, ""); });
    s.Post("/login", [this](const http::Request& req, http::Response& res) { Login(req, res); });
    s.Post("/logout", [this](const http::Request& req, http::Response& res) {
      sessions.End(req.cookie(kCookie));
      http->Wake();
      res.set_header("Set-Cookie", std::string(kCookie) +
                                       "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0" +
                                       (Secure() ? "; Secure" : ""));
      res.status = 303;
      res.set_header("Location", NeedsLogin() ? "/login" : "/");
    });
  }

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

  // The CSV of a list or a report: written whole into a temporary file in one short
  // read, then sent from there at the client's pace.
  void Csv(const http::Request& req, http::Response& res, std::optional<calls::ReportKey> key) {
    std::shared_ptr<std::FILE> file(std::tmpfile(), [](std::FILE* f) {
      if (f) std::fclose(f);
    });
    if (!file) {
      Text(res, 500, "No temporary file for the download.");
      return;
    }
    bool ok = false;
    WithDatabase(res, [&](calls::Database& db) {
      const calls::Filter f = ReadFilter(req);
      auto sink = calls::MakeSink(calls::Format::kCsv, file.get());
      const auto names = Directory();
      if (key) {
        calls::Report(db, f, *key, *sink, names.get());
      } else {
        calls::List(db, f, *sink, names.get());
      }
      ok = true;
    });
    if (!ok) return;
    if (std::ferror(file.get()) || std::fseek(file.get(), 0, SEEK_END) != 0) {
      Text(res, 500, "The download could not be written.");
      return;
    }
    const long size = std::ftell(file.get());
    std::rewind(file.get());
    res.set_header("Content-Disposition",
                   std::string("attachment; filename=\"") + (key ? "report" : "calls") + ".csv\"");
    res.set_header("Cache-Control", "no-store");
    (void)size;
    res.set_stream("text/csv; charset=utf-8", [file](std::string& chunk) {
      chunk.resize(65536);
      const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), file.get());
      chunk.resize(n);
      if (std::ferror(file.get())) throw base::Error("the download could not be read");
      return n > 0;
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
    auto seen = std::make_shared<std::uint64_t>(~std::uint64_t{0});
    auto last = std::make_shared<std::chrono::steady_clock::time_point>();
    constexpr auto kKeepAlive = std::chrono::seconds(15);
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
            message = "event: status\ndata: " + Dump(j) + "\n\n";
          } else if (now - *last >= kKeepAlive) {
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
    if (!NeedsLogin()) {
      res.status = 303;
      res.set_header("Location", "/");
      return;
    }
    const std::string address = req.remote_addr;
    if (auto wait = throttle.Attempt(address); wait.count() > 0) {
      res.set_header("Retry-After", std::to_string(wait.count()));
      LoginPage(res, 429,
                "Too many failed logins. Try again in " + std::to_string(wait.count()) + " s.");
      return;
    }
    const std::string password = req.form_value("password");
    bool right = false;
    if (password.size() <= 1024) {
      // Each check takes 64 MiB for a moment: two at a time bound the server's memory
      // however many logins come together.
      checks.acquire();
      try {
        right = VerifyPassword(options.password_hash, password);
      } catch (...) {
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
    res.set_header("Set-Cookie", std::string(kCookie) + "=" + id +
                                     "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
                                     std::to_string(sessions.Lifetime().count()) +
                                     (Secure() ? "; Secure" : ""));
    res.status = 303;
    res.set_header("Location", "/");
  }
};

namespace {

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
  if (!m.options.certificate.empty() || !m.options.key.empty()) {
    if (m.options.certificate.empty() || m.options.key.empty()) {
      throw WebError("HTTPS needs both [Web] Certificate= and Key=");
    }
    m.listen.certificate_pem = ReadPem(m.options.certificate);
    m.listen.key_pem = ReadPem(m.options.key);
  }
  m.listen.host = m.options.host;
  m.listen.port = m.options.port;
  m.listen.limits.workers = std::max(4, m.options.threads);
  m.listen.limits.head_deadline = m.options.head_deadline;
  auto literal = [](std::string h) {
    for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return h.find(':') != std::string::npos && h[0] != '[' ? "[" + h + "]" : h;
  };
  for (const std::string& h : m.options.hosts) {
    if (!h.empty()) m.hosts.insert(literal(h));
  }
  if (m.hosts.empty() && !m.NeedsLogin()) {
    m.hosts = {"localhost", "127.0.0.1", "[::1]", literal(m.options.host)};
  }
  m.Routes();
}

Server::~Server() {
  Stop();
  impl_->http->Stop();
}

int Server::Bind() {
  Impl& m = *impl_;
  try {
    m.port = m.http->Start(m.listen);
  } catch (const http::HttpError& e) {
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
    if (m.stopping) return;
  }
  m.Poll();
  m.PollLoop();
  m.http->Stop();
}

void Server::Stop() {
  Impl& m = *impl_;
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
