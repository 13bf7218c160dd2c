// The web view's HTTP server: the page and its assets, the calls and reports as JSON and
// CSV, the live event stream and, once a password is set, the login. It reads the call
// database through calls/ only, opened read-only, one short statement at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/error.h"
#include "calls/encoding.h"

namespace web {

class WebError : public base::Error {
 public:
  using base::Error::Error;
};

struct ServerOptions {
  std::string database;  // the call database file
  // The PBX's code page ([Calls] Encoding): the page, the JSON and the CSV read its text so.
  calls::Encoding encoding = calls::Encoding::kWindows1250;
  std::string host = "127.0.0.1";
  int port = 8080;            // 0: one the system picks
  std::string password_hash;  // empty: no login (loopback only; the caller checks)
  // With a password, what /metrics wants instead of a login: "Authorization: Bearer
  // <token>". Empty: /metrics is refused while a password is set.
  std::string metrics_token;
  std::string certificate, key;  // both set: HTTPS
  // The names the server answers to (the Host header, with or without a port). Empty:
  // with a password any; without one only localhost, 127.0.0.1, [::1] and the listening
  // address, so that a web page cannot rebind its own name to this server and read it.
  std::vector<std::string> hosts;
  // What the collector that fills the database is doing, from the caller (this view reads
  // the database only): the /metrics text (none: 404), and the text of its alarm for the
  // status ("no record for 240 min"; "" when there is none), asked at every poll.
  std::function<std::string()> metrics;
  std::function<std::string()> collector_alarm;
  // How often the database is asked whether calls arrived.
  std::chrono::milliseconds poll = std::chrono::milliseconds(500);
  // Connections served at once; live views hold one each, at most half of them.
  int threads = 128;
  // For a whole request head, from the connection or the previous reply.
  std::chrono::seconds head_deadline = std::chrono::seconds(10);
};

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the address; returns the port. Throws WebError.
  int Bind();
  // Serves until Stop(); the database poller runs meanwhile.
  void Run();
  // From any thread or a signal-waiting thread.
  void Stop();
  // "http://127.0.0.1:8080/" once bound.
  std::string Address() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether the address (an IPv4 or IPv6 literal) is a loopback address.
bool IsLoopback(const std::string& host);

}  // namespace web
