/*
 * Serves HTTP over libmicrohttpd on a socket that Listen binds itself and hands to the daemon. The
 * library calls Access several times per request: the first call builds the Request from the head,
 * the next calls count and parse body pieces, and the final call runs the guard and then suspends
 * the connection while a worker runs Handle; the resume makes the library call Access once more,
 * which queues the reply. Streamed replies are pulled through Read on an I/O thread, either filled
 * by Fill on a worker or stepped in place as live streams parked in the waiter list. A ticker
 * thread shuts down connections whose head is late and wakes live streams whose keep-alive ran
 * out, until Stop sets `stopping` and tears things down in order.
 */
#include "web/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace web::http {

namespace {

// Returns the first field with that name, so a repeated name yields its first value; absent and
// empty values both give "". With any_case the names are compared by strcasecmp, ignoring ASCII
// letter case.
std::string Find(const Fields& fields, const std::string& name, bool any_case) {
  for (const auto& [k, v] : fields) {
    if (any_case ? strcasecmp(k.c_str(), name.c_str()) == 0 : k == name) return v;
  }
  return "";
}

// Workers for handlers and download pieces. Close() lets what was handed in finish.
class Workers {
 public:
  // Each thread runs Work until Close; the threads are only joined by Close.
  void Start(int count) {
    for (int i = 0; i < count; ++i) threads_.emplace_back([this] { Work(); });
  }
  // Returns false once Close has begun, and the job is then dropped, so the caller must answer or
  // resume on its own.
  bool Submit(std::function<void()> job) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    jobs_.push_back(std::move(job));
    wake_.notify_one();
    return true;
  }
  // Setting closed_ under the lock and waking every thread lets each one drain the remaining jobs
  // before it returns (Work exits only on an empty queue), so the joins wait for all accepted jobs
  // to finish.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      wake_.notify_all();
    }
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

 private:
  // The lock is held only while the queue is touched and is released while a job runs, so jobs run
  // in parallel and may call Submit themselves.
  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return closed_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // closed, and nothing left
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  bool closed_ = false;
};

using Clock = std::chrono::steady_clock;

// One request on its way: read, handled, answered.
struct Exchange {
  // body counts every uploaded byte, including those past the limit; too_large makes the final
  // call answer 413; dispatched marks that the guard and handler stage has run, so the call after
  // the resume only queues.
  Request req;
  Response res;
  // Created only for POST in Begin and owned here; it stays null when the library has no parser
  // for the body's encoding, and the body is then counted but not parsed.
  MHD_PostProcessor* form = nullptr;
  std::size_t body = 0;
  bool too_large = false;
  bool dispatched = false;
  ~Exchange() {
    if (form) MHD_destroy_post_processor(form);
  }
};

// A reply's body that comes piece by piece.
struct Stream {
  // Held untyped and cast back to Impl in OnRead, which has only this object to go on.
  void* server = nullptr;  // the Server::Impl
  MHD_Connection* connection = nullptr;
  Producer next;
  Live live;
  std::chrono::milliseconds keep_alive{0};
  // Runs in the destructor, that is when OnFree frees the reply or when Queue cannot create one,
  // so it runs once however the body ends.
  std::function<void()> done;
  // buf holds bytes not yet handed to the library, and off is how many of them already were; Read
  // empties both once off reaches the end.
  std::string buf;
  std::size_t off = 0;
  // end: the producer said nothing follows (or the server is stopping); failed: the producer
  // threw, and the reply is broken off after what is already buffered.
  bool end = false, failed = false;
  ~Stream() {
    if (done) done();
  }
};

// Gives "" when the library has no address or the family is neither IPv4 nor IPv6. An IPv4-mapped
// IPv6 address (::ffff:a.b.c.d) is printed from its last four bytes as plain IPv4, so one client
// reads alike whether it came over IPv4 or dual-stack IPv6.
std::string ClientAddress(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (!info || !info->client_addr) return "";
  char text[INET6_ADDRSTRLEN] = "";
  const sockaddr* sa = info->client_addr;
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
  } else if (sa->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      inet_ntop(AF_INET, &a.s6_addr[12], text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &a, text, sizeof text);
    }
  }
  return text;
}

// Null keys or values become ""; every pair is kept in arrival order, duplicates included.
MHD_Result Collect(void* cls, MHD_ValueKind, const char* key, const char* value) {
  static_cast<Fields*>(cls)->emplace_back(key ? key : "", value ? value : "");
  return MHD_YES;
}

// A piece at offset 0 always starts a new field, so two fields of one name stay apart; a piece at
// a later offset is appended to the last field when it has the same key, so a value split over
// several calls ends up whole.
MHD_Result CollectForm(void* cls, MHD_ValueKind, const char* key, const char*, const char*,
                       const char*, const char* data, uint64_t off, std::size_t size) {
  Fields& form = *static_cast<Fields*>(cls);
  // A long value comes in pieces.
  if (off == 0 || form.empty() || form.back().first != key) form.emplace_back(key, "");
  form.back().second.append(data, size);
  return MHD_YES;
}

}  // namespace

// The only way to tell an absent parameter from one given empty, since get_param_value returns ""
// for both.
bool Request::has_param(const std::string& name) const {
  return std::any_of(params.begin(), params.end(), [&](const auto& p) { return p.first == name; });
}
// Parameter, form and cookie names match exactly; only header names ignore case.
std::string Request::get_param_value(const std::string& name) const {
  return Find(params, name, false);
}
std::string Request::form_value(const std::string& name) const { return Find(form, name, false); }
std::string Request::cookie(const std::string& name) const { return Find(cookies, name, false); }
std::string Request::get_header_value(const std::string& name) const {
  return Find(headers, name, true);
}

// Replaces the first entry whose name matches in any case, keeping its place; otherwise appends.
// So set_content and the stream setters leave a single Content-Type, whatever the handler set
// earlier.
void Response::set_header(const std::string& name, const std::string& value) {
  for (auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) {
      v = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}
std::string Response::get_header_value(const std::string& name) const {
  return Find(headers, name, true);
}
void Response::set_content(std::string content, const std::string& type) {
  body = std::move(content);
  set_header("Content-Type", type);
}
// The body string is left as it is; Queue ignores it once a stream or live step is set.
void Response::set_stream(const std::string& type, Producer next, std::function<void()> on_done) {
  set_header("Content-Type", type);
  stream = std::move(next);
  done = std::move(on_done);
}
// A zero interval makes the waiter due at once, so the ticker reruns the step about every 200 ms.
void Response::set_live(const std::string& type, Live step, std::chrono::milliseconds interval,
                        std::function<void()> on_done) {
  set_header("Content-Type", type);
  live = std::move(step);
  keep_alive = interval;
  done = std::move(on_done);
}

// Routes match the method and the whole path exactly; there are no patterns or prefixes.
struct Server::Impl {
  std::map<std::pair<std::string, std::string>, Handler> routes;
  Guard guard;
  std::function<void(std::exception_ptr, Response&)> on_exception;
  ListenOptions options;
  MHD_Daemon* daemon = nullptr;
  int listen_fd = -1;
  Workers workers;
  // Read without a lock by I/O threads, workers and the ticker; written only in Stop.
  std::atomic<bool> stopping{false};
  std::mutex stop_mu;

  // Live streams waiting for Wake() or their keep-alive, each on a suspended connection.
  struct Waiter {
    Stream* stream;
    // When the keep-alive runs out and the ticker resumes the stream even without Wake().
    Clock::time_point until;
  };
  std::mutex live_mu;
  std::vector<Waiter> waiters;

  // Every open connection's socket and the time by which its request head must be whole.
  struct Open {
    int fd;
    Clock::time_point deadline;
  };
  std::mutex open_mu;
  // Filled and emptied by OnConnection, deadlines moved by Arm, scanned by Tick, all under
  // open_mu.
  std::map<MHD_Connection*, Open> open;
  std::thread ticker;
  std::mutex tick_mu;
  std::condition_variable tick_cv;

  // A deadline that never comes: set while a request is being handled and after a late connection
  // has been shut down.
  static constexpr Clock::time_point kNever = Clock::time_point::max();
  // Fill stops pulling once the buffer holds at least this much; one producer chunk may still make
  // it larger.
  static constexpr std::size_t kPiece = 64 * 1024;

  // Does nothing for a connection not in the table, such as one whose descriptor the library could
  // not report.
  void Arm(MHD_Connection* c, Clock::time_point deadline) {
    std::lock_guard lock(open_mu);
    if (auto it = open.find(c); it != open.end()) it->second.deadline = deadline;
  }

  // A connection whose head is late is shut down under the table's lock: the library
  // closes its socket only after it told us the connection ended, so the descriptor
  // cannot be another one by then.
  void Tick() {
    // The 200 ms wait sets how precisely deadlines are kept; Stop notifies tick_cv so the loop
    // sees `stopping` without waiting the full period.
    std::unique_lock lock(tick_mu);
    while (!stopping) {
      tick_cv.wait_for(lock, std::chrono::milliseconds(200));
      const auto now = Clock::now();
      {
        std::lock_guard o(open_mu);
        for (auto& [c, entry] : open) {
          if (entry.deadline <= now) {
            // shutdown rather than close: the socket stays the library's, which then sees the
            // connection end and closes it itself. Moving the deadline to kNever keeps it from
            // being shut down again on every tick.
            shutdown(entry.fd, SHUT_RDWR);
            entry.deadline = kNever;
          }
        }
      }
      Resume([now](const Waiter& w) { return w.until <= now; });
    }
  }

  // Moves the waiters that match pred to the back, resumes their connections and drops them from
  // the list. It runs under live_mu, the lock Read holds while it runs a step and parks a stream,
  // so a Wake between a step and its parking cannot be lost.
  template <typename Pred>
  void Resume(Pred pred) {
    std::lock_guard lock(live_mu);
    auto keep =
        std::partition(waiters.begin(), waiters.end(), [&](const Waiter& w) { return !pred(w); });
    for (auto it = keep; it != waiters.end(); ++it) MHD_resume_connection(it->stream->connection);
    waiters.erase(keep, waiters.end());
  }

  // Runs on a worker. A path known only under another method gets 405, e.g. POST to a path
  // registered with Get alone; an unknown path gets 404.
  void Handle(Exchange& ex) {
    try {
      auto it = routes.find({ex.req.method, ex.req.path});
      if (it != routes.end()) {
        it->second(ex.req, ex.res);
        return;
      }
      const bool other = std::any_of(routes.begin(), routes.end(),
                                     [&](const auto& r) { return r.first.second == ex.req.path; });
      ex.res.status = other ? 405 : 404;
      ex.res.set_content(other ? "Not allowed here.\n" : "Not found.\n",
                         "text/plain; charset=utf-8");
    } catch (...) {
      // The response is reset so headers or a body the handler set before throwing are not sent
      // with the error.
      ex.res = Response();
      if (on_exception) {
        on_exception(std::current_exception(), ex.res);
      } else {
        ex.res.status = 500;
        ex.res.set_content("The server failed.\n", "text/plain; charset=utf-8");
      }
    }
  }

  // Runs on an I/O thread. A stream or live reply becomes a callback response of unknown length in
  // 16 KiB blocks; the Stream then belongs to the response and is freed through OnFree, or deleted
  // here when creation fails, which still runs done. A plain body is copied by the library.
  // Default headers are added only where the response has no header of that name in any case.
  MHD_Result Queue(MHD_Connection* c, Exchange& ex) {
    Response& r = ex.res;
    MHD_Response* reply = nullptr;
    if (r.stream || r.live) {
      auto* s = new Stream;
      s->server = this;
      s->connection = c;
      s->next = std::move(r.stream);
      s->live = std::move(r.live);
      s->keep_alive = r.keep_alive;
      s->done = std::move(r.done);
      reply = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16 * 1024, &OnRead, s, &OnFree);
      if (!reply) delete s;
    } else {
      reply = MHD_create_response_from_buffer(r.body.size(), r.body.data(), MHD_RESPMEM_MUST_COPY);
    }
    if (!reply) return MHD_NO;
    for (const auto& [k, v] : options.default_headers) {
      if (r.get_header_value(k).empty()) MHD_add_response_header(reply, k.c_str(), v.c_str());
    }
    for (const auto& [k, v] : r.headers) MHD_add_response_header(reply, k.c_str(), v.c_str());
    const MHD_Result ok = MHD_queue_response(c, static_cast<unsigned>(r.status), reply);
    // Drops only this code's reference; the queued reply is kept by the library until it has been
    // sent.
    MHD_destroy_response(reply);
    return ok;
  }

  // Whatever the guard or handler put in the response is discarded.
  MHD_Result Refuse(MHD_Connection* c, Exchange& ex, int status, const char* text) {
    ex.res = Response();
    ex.res.status = status;
    ex.res.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
    return Queue(c, ex);
  }

  // The first call for a request: its head is whole.
  MHD_Result Begin(MHD_Connection* c, const char* url, const char* method, Exchange& ex) {
    // The head is whole, so its deadline no longer applies while the body arrives and the handler
    // runs.
    Arm(c, kNever);
    Request& req = ex.req;
    req.method = method;
    // HEAD is served by the GET routes, with `head` telling the handler how it came.
    if (req.method == "HEAD") {
      req.method = "GET";
      req.head = true;
    }
    req.path = url;
    req.remote_addr = ClientAddress(c);
    MHD_get_connection_values(c, MHD_HEADER_KIND, &Collect, &req.headers);
    MHD_get_connection_values(c, MHD_GET_ARGUMENT_KIND, &Collect, &req.params);
    MHD_get_connection_values(c, MHD_COOKIE_KIND, &Collect, &req.cookies);
    std::size_t bytes = req.path.size();
    // Estimates the head's size: each line's name and value plus 4 for ": " and CRLF, so "Host: a"
    // counts 1+4+... e.g. 4+1+4 = 9 bytes, plus the path.
    for (const auto& [k, v] : req.headers) bytes += k.size() + v.size() + 4;
    const Limits& l = options.limits;
    if (req.headers.size() > l.header_lines || bytes > l.header_bytes) {
      // Queued on the first call, before any body is read.
      return Refuse(c, ex, 431, "The request's header is too large.");
    }
    if (req.method == "POST") ex.form = MHD_create_post_processor(c, 1024, &CollectForm, &req.form);
    return MHD_YES;
  }

  // The library passes the same req_cls on every call for a request: null on the first, then one
  // call per body piece with upload_size above zero, then a final call with zero, and again after
  // each resume. Zeroing upload_size tells the library the piece was consumed.
  MHD_Result Access(MHD_Connection* c, const char* url, const char* method, const char* upload_data,
                    std::size_t* upload_size, void** req_cls) {
    auto* ex = static_cast<Exchange*>(*req_cls);
    if (!ex) {
      ex = new Exchange;
      *req_cls = ex;
      return Begin(c, url, method, *ex);
    }
    if (*upload_size > 0) {
      ex->body += *upload_size;
      if (ex->body > options.limits.body_bytes) {
        // Bytes past the limit are still accepted and dropped, so the refusal comes only on the
        // final call, after the whole body has been read.
        ex->too_large = true;
      } else if (ex->form && MHD_post_process(ex->form, upload_data, *upload_size) != MHD_YES) {
        ex->too_large = true;  // a form the processor gave up on is refused as well
      }
      *upload_size = 0;
      return MHD_YES;
    }
    if (ex->dispatched) return Queue(c, *ex);  // the handler ran while the connection waited
    if (ex->too_large) return Refuse(c, *ex, 413, "The request is too large.");
    ex->dispatched = true;
    try {
      // A guard that answered the request is queued at once on the I/O thread, and no worker is
      // taken.
      if (guard && guard(ex->req, ex->res)) return Queue(c, *ex);
    } catch (...) {
      return Refuse(c, *ex, 500, "The server failed.");
    }
    // Suspended before the handler is handed on, so that its resume never comes first.
    MHD_suspend_connection(c);
    if (!workers.Submit([this, c, ex] {
          Handle(*ex);
          MHD_resume_connection(c);
        })) {
      // With the workers closed the job will never run, so the 503 is set here and the connection
      // resumed; the next call sees dispatched and queues it.
      ex->res.status = 503;
      ex->res.set_content("The server is stopping.\n", "text/plain; charset=utf-8");
      MHD_resume_connection(c);
    }
    return MHD_YES;
  }

  // Called by the library on an I/O thread. Returns buffered bytes first, then an error or end as
  // the flags say. A return of 0 is paired with suspending the connection, so the library does not
  // call again until a worker or Resume resumes it.
  ssize_t Read(Stream& s, char* out, std::size_t max) {
    for (;;) {
      if (s.off < s.buf.size()) {
        const std::size_t n = std::min(max, s.buf.size() - s.off);
        std::memcpy(out, s.buf.data() + s.off, n);
        s.off += n;
        return static_cast<ssize_t>(n);
      }
      s.buf.clear();
      s.off = 0;
      if (s.failed) return MHD_CONTENT_READER_END_WITH_ERROR;
      if (s.end || stopping) return MHD_CONTENT_READER_END_OF_STREAM;
      if (s.live) {
        std::lock_guard lock(live_mu);
        // Checked again under live_mu: Stop sets `stopping` under this lock, so a stream parked
        // after it would never be resumed.
        if (stopping) return MHD_CONTENT_READER_END_OF_STREAM;
        const LiveStep step = s.live(s.buf);
        if (step == LiveStep::kEnd) return MHD_CONTENT_READER_END_OF_STREAM;
        // A kSend with an empty chunk is treated like kWait, and the stream is parked.
        if (step == LiveStep::kSend && !s.buf.empty()) continue;
        MHD_suspend_connection(s.connection);
        waiters.push_back({&s, Clock::now() + s.keep_alive});
        return 0;
      }
      MHD_suspend_connection(s.connection);
      // The pointer to the Stream is used by the worker while the connection is suspended; a
      // refused job resumes it at once and breaks the reply off.
      if (!workers.Submit([this, &s] { Fill(s); })) {
        MHD_resume_connection(s.connection);
        return MHD_CONTENT_READER_END_WITH_ERROR;
      }
      return 0;
    }
  }

  // On a worker, while the connection waits: the next pieces of a body, up to a bound.
  void Fill(Stream& s) {
    try {
      while (!stopping && s.buf.size() < kPiece) {
        std::string chunk;
        const bool more = s.next(chunk);
        s.buf += chunk;
        if (!more) {
          s.end = true;
          break;
        }
      }
      // A stop makes this buffer the last, so the reply ends after it instead of asking the
      // producer again.
      if (stopping) s.end = true;
    } catch (...) {
      s.failed = true;
    }
    MHD_resume_connection(s.connection);
  }

  // The trampolines recover Impl or Stream from the library's void pointer and forward.
  static MHD_Result OnAccess(void* cls, MHD_Connection* c, const char* url, const char* method,
                             const char*, const char* upload_data, std::size_t* upload_size,
                             void** req_cls) {
    return static_cast<Impl*>(cls)->Access(c, url, method, upload_data, upload_size, req_cls);
  }
  static ssize_t OnRead(void* cls, uint64_t, char* buf, std::size_t max) {
    auto* s = static_cast<Stream*>(cls);
    return static_cast<Impl*>(s->server)->Read(*s, buf, max);
  }
  // Deleting the Stream runs its done callback.
  static void OnFree(void* cls) { delete static_cast<Stream*>(cls); }
  static void OnCompleted(void* cls, MHD_Connection* c, void** req_cls,
                          MHD_RequestTerminationCode) {
    // Deleting the Exchange also destroys its post processor.
    delete static_cast<Exchange*>(*req_cls);
    *req_cls = nullptr;
    // The next request on this connection has its own deadline.
    auto* m = static_cast<Impl*>(cls);
    m->Arm(c, Clock::now() + m->options.limits.head_deadline);
  }
  // A started connection is recorded with its socket and a head deadline; any other code ends it,
  // and its entry is removed.
  static void OnConnection(void* cls, MHD_Connection* c, void**,
                           MHD_ConnectionNotificationCode code) {
    auto* m = static_cast<Impl*>(cls);
    std::lock_guard lock(m->open_mu);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* info =
          MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
      if (info) m->open[c] = {info->connect_fd, Clock::now() + m->options.limits.head_deadline};
    } else {
      m->open.erase(c);
    }
  }

  // The host must be a numeric IPv4 or IPv6 address; names are refused. `where` brackets IPv6 for
  // the error messages. With port 0 the kernel picks one, which getsockname reads back and which
  // is returned.
  int Listen() {
    const std::string& host = options.host;
    const std::string where = (host.find(':') != std::string::npos ? "[" + host + "]" : host) +
                              ":" + std::to_string(options.port);
    sockaddr_storage addr{};
    socklen_t len = 0;
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
      a4->sin_family = AF_INET;
      a4->sin_port = htons(static_cast<std::uint16_t>(options.port));
      len = sizeof *a4;
    } else if (inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
      a6->sin6_family = AF_INET6;
      a6->sin6_port = htons(static_cast<std::uint16_t>(options.port));
      len = sizeof *a6;
    } else {
      throw HttpError("cannot listen on " + where + ": not an IP address");
    }
    const int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw HttpError("cannot listen on " + where + ": " + std::strerror(errno));
    // SO_REUSEADDR lets a restart bind while old connections linger in TIME_WAIT; on Linux
    // it never lets two servers listen on one port (that is SO_REUSEPORT, left off).
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(fd, options.limits.backlog) != 0) {
      const int e = errno;
      close(fd);
      throw HttpError("cannot listen on " + where + ": " +
                      (e == EADDRINUSE      ? std::string("address in use")
                       : e == EADDRNOTAVAIL ? std::string("not an address of this machine")
                                            : std::string(std::strerror(e))));
    }
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    listen_fd = fd;
    return ntohs(addr.ss_family == AF_INET ? a4->sin_port : a6->sin6_port);
  }
};

Server::Server() : impl_(std::make_unique<Impl>()) {}

Server::~Server() { Stop(); }

void Server::Get(const std::string& path, Handler h) {
  impl_->routes[{"GET", path}] = std::move(h);
}
void Server::Post(const std::string& path, Handler h) {
  impl_->routes[{"POST", path}] = std::move(h);
}
void Server::SetGuard(Guard g) { impl_->guard = std::move(g); }
void Server::SetExceptionHandler(std::function<void(std::exception_ptr, Response&)> h) {
  impl_->on_exception = std::move(h);
}

int Server::Start(const ListenOptions& options) {
  Impl& m = *impl_;
  m.options = options;
  // HTTPS is chosen by the certificate alone; the key is read only in that case.
  const bool tls = !options.certificate_pem.empty();
  if (tls && MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
    throw HttpError("this build of libmicrohttpd has no HTTPS");
  }
  const int port = m.Listen();
  const Limits& l = options.limits;
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
  if (tls) flags |= MHD_USE_TLS;
  // Room for the largest head allowed and the reply's own headers beside it.
  const std::size_t memory = l.header_bytes * 2;
  // Without TLS the first item is MHD_OPTION_END, so the array ends there and the certificate
  // entry is never read.
  MHD_OptionItem tls_options[] = {
      {tls ? MHD_OPTION_HTTPS_MEM_KEY : MHD_OPTION_END, 0,
       const_cast<char*>(options.key_pem.c_str())},
      {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(options.certificate_pem.c_str())},
      {MHD_OPTION_END, 0, nullptr}};
  m.daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &Impl::OnAccess, &m, MHD_OPTION_LISTEN_SOCKET, m.listen_fd,
      MHD_OPTION_THREAD_POOL_SIZE, static_cast<unsigned>(std::max(1, l.io_threads)),
      MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(l.connections),
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned>(l.per_address),
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(l.idle.count()),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, memory, MHD_OPTION_NOTIFY_COMPLETED, &Impl::OnCompleted,
      &m, MHD_OPTION_NOTIFY_CONNECTION, &Impl::OnConnection, &m, MHD_OPTION_ARRAY, tls_options,
      MHD_OPTION_END);
  // The listening socket was bound by Listen, so it is closed here when the daemon does not start.
  if (!m.daemon) {
    close(m.listen_fd);
    m.listen_fd = -1;
    throw HttpError(tls ? "cannot use the certificate with the key (are both PEM, and a pair?)"
                        : "cannot start the HTTP server");
  }
  // Workers and the ticker start only after the daemon is running, so a failed Start leaves no
  // threads behind.
  m.workers.Start(std::max(1, l.workers));
  m.ticker = std::thread([&m] { m.Tick(); });
  return port;
}

void Server::Stop() {
  Impl& m = *impl_;
  // stop_mu makes concurrent and repeated calls wait their turn; a null daemon means never started
  // or already stopped.
  std::lock_guard once(m.stop_mu);
  if (!m.daemon) return;
  {
    // Set under the live streams' lock: a stream that looks after this never waits again.
    std::lock_guard lock(m.live_mu);
    m.stopping = true;
  }
  // No MHD_quiesce_daemon: with epoll and a pool of I/O threads it races each thread over
  // taking the listening socket out of its epoll set, and the library aborts the process
  // when it loses. Requests that still come are answered 503 below, as the workers are closed.
  // Handlers and download pieces already handed in finish (pieces end at once) and resume
  // their connections; waiting live streams are resumed to end. No connection may stay
  // suspended when the library stops.
  m.workers.Close();
  m.Resume([](const Impl::Waiter&) { return true; });
  {
    std::lock_guard lock(m.tick_mu);
    m.tick_cv.notify_all();
  }
  // The ticker is joined before the daemon stops, so it never shuts down a socket of a stopped
  // daemon.
  if (m.ticker.joinable()) m.ticker.join();
  MHD_stop_daemon(m.daemon);  // closes the listening socket too
  m.daemon = nullptr;
  m.listen_fd = -1;
}

// Each resumed live stream runs its step again on an I/O thread through Read, and a step that
// returns kWait parks it again with a fresh keep-alive.
void Server::Wake() {
  impl_->Resume([](const Impl::Waiter&) { return true; });
}

}  // namespace web::http
