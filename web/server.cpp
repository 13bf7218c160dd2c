#include "web/server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "calls/database.h"
#include "calls/query.h"
#include "web/assets.h"
#include "web/auth.h"

namespace web {

namespace {

constexpr const char* kCookie = "dravik_session";
constexpr std::int64_t kPageSize = 50;
constexpr std::size_t kMaxParam = 64;

// A request the server refuses with 400 and a reason.
class BadRequest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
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
  void Begin(const std::vector<std::string>& columns, const std::vector<bool>& numeric) override {
    out["columns"] = columns;
    out["numeric"] = numeric;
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

std::string Param(const httplib::Request& req, const char* name) {
  if (!req.has_param(name)) return "";
  std::string v = req.get_param_value(name);
  if (v.size() > kMaxParam) throw BadRequest(std::string(name) + " is too long");
  return v;
}

calls::Filter ReadFilter(const httplib::Request& req) {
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

std::int64_t ReadPage(const httplib::Request& req) {
  const std::string p = Param(req, "page");
  if (p.empty()) return 0;
  if (p.size() > 7 || p.find_first_not_of("0123456789") != std::string::npos) {
    throw BadRequest("page wants a number");
  }
  return std::stoll(p);
}

calls::ReportKey ReadKey(const httplib::Request& req) {
  const std::string by = Param(req, "by");
  auto key = calls::ReportKeyFromText(by.empty() ? "ext" : by);
  if (!key) throw BadRequest("by wants ext, day, month, hour, weekday, co, number or department");
  return *key;
}

std::string CookieValue(const httplib::Request& req, const std::string& name) {
  const std::string header = req.get_header_value("Cookie");
  std::size_t pos = 0;
  while (pos < header.size()) {
    std::size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string part = header.substr(pos, end - pos);
    const std::size_t first = part.find_first_not_of(' ');
    part = first == std::string::npos ? "" : part.substr(first);
    if (part.rfind(name + "=", 0) == 0) return part.substr(name.size() + 1);
    pos = end + 1;
  }
  return "";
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

void Text(httplib::Response& res, int status, const std::string& text) {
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
  std::unique_ptr<httplib::Server> http;
  int port = 0;
  Sessions sessions;
  LoginThrottle throttle;

  // What the poller saw last: the newest call and when it was stored.
  std::mutex mu;
  std::condition_variable changed;
  std::uint64_t generation = 0;
  std::int64_t newest_id = -1;
  std::string last_stored;
  std::string db_error;
  bool stopping = false;
  std::atomic<bool> listening{false}, listen_done{false};
  std::atomic<int> streams{0};
  std::thread poller;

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

  bool LoggedIn(const httplib::Request& req) {
    return !NeedsLogin() || sessions.Valid(CookieValue(req, kCookie));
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
    std::lock_guard lock(mu);
    if (id != newest_id || stored != last_stored || error != db_error) {
      newest_id = id;
      last_stored = stored;
      db_error = error;
      ++generation;
      changed.notify_all();
    }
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
  void WithDatabase(httplib::Response& res, F&& f) {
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
    httplib::Server& s = *http;
    s.set_default_headers({
        {"Content-Security-Policy",
         "default-src 'self'; img-src 'self' data:; object-src 'none'; frame-ancestors 'none'; "
         "base-uri 'none'; form-action 'self'"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"X-Frame-Options", "DENY"},
    });
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/login" || req.path == "/style.css" || req.path == "/favicon.svg" ||
          LoggedIn(req)) {
        return httplib::Server::HandlerResponse::Unhandled;
      }
      if (req.path == "/" && req.method == "GET") {
        res.status = 303;
        res.set_header("Location", "/login");
      } else {
        Text(res, 401, "Log in first.");
      }
      return httplib::Server::HandlerResponse::Handled;
    });
    s.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Cache-Control", "no-store");
      res.set_content(kIndexHtml, "text/html; charset=utf-8");
    });
    s.Get("/app.js", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kAppJs, "text/javascript; charset=utf-8");
    });
    s.Get("/style.css", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kStyleCss, "text/css; charset=utf-8");
    });
    s.Get("/favicon.svg", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kFaviconSvg, "image/svg+xml");
    });
    s.Get("/api/status", [this](const httplib::Request&, httplib::Response& res) {
      res.set_header("Cache-Control", "no-store");
      res.set_content(Dump(Status()), "application/json");
    });
    s.Get("/api/calls", [this](const httplib::Request& req, httplib::Response& res) {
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
    s.Get("/api/report", [this](const httplib::Request& req, httplib::Response& res) {
      WithDatabase(res, [&](calls::Database& db) {
        const calls::Filter f = ReadFilter(req);
        const calls::ReportKey key = ReadKey(req);
        JsonRows rows;
        calls::Report(db, f, key, rows, Directory().get());
        res.set_header("Cache-Control", "no-store");
        res.set_content(Dump(rows.out), "application/json");
      });
    });
    s.Get("/calls.csv", [this](const httplib::Request& req, httplib::Response& res) {
      Csv(req, res, std::nullopt);
    });
    s.Get("/report.csv", [this](const httplib::Request& req, httplib::Response& res) {
      WithDatabase(res, [&](calls::Database&) {});
      if (res.status >= 400) return;
      try {
        Csv(req, res, ReadKey(req));
      } catch (const BadRequest& e) {
        Text(res, 400, e.what());
      }
    });
    s.Get("/events", [this](const httplib::Request&, httplib::Response& res) { Events(res); });
    s.Get("/login",
          [this](const httplib::Request&, httplib::Response& res) { LoginPage(res, 200, ""); });
    s.Post("/login",
           [this](const httplib::Request& req, httplib::Response& res) { Login(req, res); });
    s.Post("/logout", [this](const httplib::Request& req, httplib::Response& res) {
      sessions.End(CookieValue(req, kCookie));
      res.set_header("Set-Cookie", std::string(kCookie) +
                                       "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0" +
                                       (Secure() ? "; Secure" : ""));
      res.status = 303;
      res.set_header("Location", NeedsLogin() ? "/login" : "/");
    });
    s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      if (res.body.empty()) {
        Text(res, res.status, res.status == 404 ? "Not found." : "The request was refused.");
      }
    });
    s.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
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
        });
  }

  // The CSV of a list or a report: written whole into a temporary file in one short
  // read, then sent from there at the client's pace.
  void Csv(const httplib::Request& req, httplib::Response& res,
           std::optional<calls::ReportKey> key) {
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
    res.set_content_provider(
        static_cast<std::size_t>(size), "text/csv; charset=utf-8",
        [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          char buf[65536];
          if (std::fseek(file.get(), static_cast<long>(offset), SEEK_SET) != 0) return false;
          const std::size_t n = std::fread(buf, 1, std::min(length, sizeof buf), file.get());
          return n > 0 && sink.write(buf, n);
        });
  }

  void Events(httplib::Response& res) {
    // Live views hold a connection each; half the threads stay for everything else.
    if (streams.fetch_add(1) >= options.threads / 2) {
      streams.fetch_sub(1);
      Text(res, 503, "Too many live views open; try again later.");
      return;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Accel-Buffering", "no");
    auto seen = std::make_shared<std::uint64_t>(~std::uint64_t{0});
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, seen](std::size_t, httplib::DataSink& sink) {
          std::string message;
          {
            std::unique_lock lock(mu);
            changed.wait_for(lock, std::chrono::seconds(15),
                             [&] { return stopping || generation != *seen; });
            if (stopping) return false;
            if (generation != *seen) {
              *seen = generation;
              nlohmann::json j;
              j["newest_id"] = newest_id;
              j["last_stored"] = last_stored;
              j["error"] = db_error;
              message = "event: status\ndata: " + Dump(j) + "\n\n";
            } else {
              message = ": still here\n\n";  // finds a client that went away
            }
          }
          return sink.write(message.data(), message.size());
        },
        [this](bool) { streams.fetch_sub(1); });
  }

  void LoginPage(httplib::Response& res, int status, const std::string& message) {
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

  void Login(const httplib::Request& req, httplib::Response& res) {
    if (!NeedsLogin()) {
      res.status = 303;
      res.set_header("Location", "/");
      return;
    }
    const std::string address = req.remote_addr;
    if (auto wait = throttle.Wait(address); wait.count() > 0) {
      res.set_header("Retry-After", std::to_string(wait.count()));
      LoginPage(res, 429,
                "Too many failed logins. Try again in " + std::to_string(wait.count()) + " s.");
      return;
    }
    const std::string password = req.has_param("password") ? req.get_param_value("password") : "";
    if (password.size() > 1024 || !VerifyPassword(options.password_hash, password)) {
      throttle.Failed(address);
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

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  Impl& m = *impl_;
  if (!m.options.certificate.empty() || !m.options.key.empty()) {
    if (m.options.certificate.empty() || m.options.key.empty()) {
      throw WebError("HTTPS needs both [Web] Certificate= and Key=");
    }
    m.http =
        std::make_unique<httplib::SSLServer>(m.options.certificate.c_str(), m.options.key.c_str());
    if (!m.http->is_valid()) {
      throw WebError("cannot use the certificate " + m.options.certificate + " with the key " +
                     m.options.key);
    }
  } else {
    m.http = std::make_unique<httplib::Server>();
  }
  const int threads = std::max(4, m.options.threads);
  m.http->new_task_queue = [threads] {
    return new httplib::ThreadPool(static_cast<std::size_t>(threads));
  };
  m.http->set_payload_max_length(64 * 1024);
  m.http->set_read_timeout(5, 0);
  m.http->set_write_timeout(5, 0);
  m.http->set_keep_alive_timeout(5);
  m.Routes();
}

Server::~Server() {
  Stop();
  if (impl_->poller.joinable()) impl_->poller.join();
}

int Server::Bind() {
  Impl& m = *impl_;
  if (m.options.port == 0) {
    m.port = m.http->bind_to_any_port(m.options.host);
    if (m.port <= 0) throw WebError("cannot listen on " + m.options.host);
  } else {
    if (!m.http->bind_to_port(m.options.host, m.options.port)) {
      throw WebError("cannot listen on " + m.options.host + ":" + std::to_string(m.options.port) +
                     " (in use, or not an address of this machine)");
    }
    m.port = m.options.port;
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
  m.poller = std::thread([&m] { m.PollLoop(); });
  m.listening = true;
  m.http->listen_after_bind();
  m.listen_done = true;
}

void Server::Stop() {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.mu);
    m.stopping = true;
    m.changed.notify_all();
  }
  // A stop that comes while Run() is about to listen waits until it does, or the server
  // would start after being told to stop.
  if (m.listening && !m.listen_done) {
    for (int i = 0; i < 2000 && !m.http->is_running() && !m.listen_done; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  m.http->stop();
}

std::string Server::Address() const {
  const std::string& h = impl_->options.host;
  const std::string host = h.find(':') != std::string::npos ? "[" + h + "]" : h;
  return std::string(impl_->Secure() ? "https" : "http") + "://" + host + ":" +
         std::to_string(impl_->port) + "/";
}

}  // namespace web
