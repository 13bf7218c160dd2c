// The HTTP transport of the web view, over libmicrohttpd. A few I/O threads (epoll) read
// every request head and body and write every reply, however slowly the client sends or
// reads: no worker is taken until a request is complete. Complete requests run their
// handler on a pool of workers while their connection waits (suspended); a reply is a
// whole body, a body pulled piece by piece on a worker as the client takes it (a download
// of any size in little memory), or a live stream that sleeps without a thread until
// Wake() or its keep-alive interval. Limits: a deadline for each whole request head,
// connections per client address, the size and lines of a head, the size of a body.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace web::http {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // HEAD comes as GET; the transport leaves out the body
  bool head = false;   // the client asked with HEAD
  std::string path;    // without the query string
  std::string remote_addr;
  Fields headers;
  Fields params;  // the query string
  Fields form;    // a form body (application/x-www-form-urlencoded)
  Fields cookies;

  bool has_param(const std::string& name) const;
  std::string get_param_value(const std::string& name) const;
  std::string form_value(const std::string& name) const;
  std::string cookie(const std::string& name) const;
  std::string get_header_value(const std::string& name) const;  // any letter case
};

// The next piece of a body: fills chunk (which may stay empty) and says whether more
// follows. Runs on a worker; an exception breaks the reply off.
using Producer = std::function<bool(std::string& chunk)>;

// A live stream's step, run on an I/O thread and so never blocking: an event to send
// (kSend with chunk), nothing yet (kWait) or the end (kEnd).
enum class LiveStep { kSend, kWait, kEnd };
using Live = std::function<LiveStep(std::string& chunk)>;

class Response {
 public:
  int status = 200;
  std::string body;
  Fields headers;

  void set_header(const std::string& name, const std::string& value);
  std::string get_header_value(const std::string& name) const;
  void set_content(std::string content, const std::string& type);
  // A body produced as the client takes it; `done` runs once it is over, however it ends.
  void set_stream(const std::string& type, Producer next, std::function<void()> done = {});
  // A body of events: the step runs at once, after each Wake() and at least every
  // `keep_alive`.
  void set_live(const std::string& type, Live step, std::chrono::milliseconds keep_alive,
                std::function<void()> done = {});

  Producer stream;
  Live live;
  std::chrono::milliseconds keep_alive{0};
  std::function<void()> done;
};

struct Limits {
  int workers = 128;                       // handlers and download pieces running at once
  int io_threads = 4;                      // threads reading heads and writing replies
  int per_address = 16;                    // connections from one client address
  int connections = 900;                   // connections in all (each takes a descriptor)
  int backlog = 256;                       // connections the kernel holds before they are taken
  std::chrono::seconds head_deadline{10};  // for a whole request head
  std::chrono::seconds idle{10};           // without a byte either way
  std::size_t header_bytes = 32 * 1024;
  std::size_t header_lines = 100;
  std::size_t body_bytes = 64 * 1024;
};

struct ListenOptions {
  std::string host = "127.0.0.1";
  int port = 0;                          // 0: one the system picks
  std::string certificate_pem, key_pem;  // both set: HTTPS only
  Limits limits;
  Fields default_headers;  // on every reply
};

class HttpError : public base::Error {
 public:
  using base::Error::Error;
};

class Server {
 public:
  using Handler = std::function<void(const Request&, Response&)>;
  // Seen before the routes: true when it answered the request itself.
  using Guard = std::function<bool(const Request&, Response&)>;

  Server();
  ~Server();  // stops first
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void Get(const std::string& path, Handler h);
  void Post(const std::string& path, Handler h);
  void SetGuard(Guard g);
  // An exception a handler throws: the handler answers it (default: 500 with its text).
  void SetExceptionHandler(std::function<void(std::exception_ptr, Response&)> h);

  // Binds the address exclusively and starts serving; returns the port. Throws HttpError
  // ("cannot listen on ADDR:PORT: address in use").
  int Start(const ListenOptions& options);
  // Ends every reply and stream and closes the connections; from any thread, more than
  // once.
  void Stop();
  // Runs every waiting live stream's step again.
  void Wake();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace web::http
