// A PostgreSQL server of a test's own: Debian's server binaries, a cluster made by initdb
// in a temporary directory, listening on a free loopback port with its socket in that
// directory. It runs as user 65534 (the tests run as root, which the server refuses) in
// a process group of its own, so Kill() takes the postmaster and its backends down at
// once, as a crash would. The destructor stops it and removes the cluster.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/other_user.h"
#include "tests/common/temp_dir.h"

namespace test_support {

inline constexpr const char* kPgBin = "/usr/lib/postgresql/15/bin";

class PgServer {
 public:
  // `settings` ("name=value") go after the defaults below, so they win.
  explicit PgServer(std::vector<std::string> settings = {}) : settings_(std::move(settings)) {
    // The server's user must reach its directory.
    chmod(dir_.path().c_str(), 0755);
    data_ = dir_.File("pg");
    mkdir(data_.c_str(), 0700);
    if (chown(data_.c_str(), kNobody, kNobody) != 0) throw std::runtime_error("chown failed");
    port_ = FreePort();
    const int status =
        RunAsServerUser({std::string(kPgBin) + "/initdb", "-D", data_, "-U", "dravik", "-A",
                         "trust", "-E", "UTF8", "--locale=C", "--no-sync", "--no-instructions"},
                        /*wait=*/true);
    if (status != 0) throw std::runtime_error("initdb failed: " + Slurp(LogPath()));
    Start();
  }
  ~PgServer() {
    if (pid_ > 0) Stop();
  }
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  int port() const { return port_; }
  std::string LogPath() const { return dir_.File("server.log"); }
  // A libpq connection string for the superuser "dravik" over TCP.
  std::string Conninfo(const std::string& dbname = "postgres") const {
    return "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=" + dbname +
           " user=dravik connect_timeout=5";
  }

  // Starts the server (again) and waits until it takes connections.
  void Start() {
    std::vector<std::string> argv = {
        std::string(kPgBin) + "/postgres", "-D", data_, "-p", std::to_string(port_), "-k", data_};
    std::vector<std::string> settings = {"listen_addresses=127.0.0.1", "fsync=off",
                                         "shared_buffers=16MB", "max_connections=40"};
    settings.insert(settings.end(), settings_.begin(), settings_.end());
    for (const std::string& setting : settings) argv.insert(argv.end(), {"-c", setting});
    pid_ = RunAsServerUser(argv, /*wait=*/false);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (PQping(Conninfo().c_str()) != PQPING_OK) {
      int st;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("the server ended at start: " + Slurp(LogPath()));
      }
      if (std::chrono::steady_clock::now() > until) {
        throw std::runtime_error("the server did not start: " + Slurp(LogPath()));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // SIGKILL to the server and all its processes, as a crash; waits until they are gone.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
    while (::kill(-pid_, 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pid_ = -1;
  }
  // A fast shutdown: clients are cut off, the data is made durable.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    int st;
    waitpid(pid_, &st, 0);
    while (::kill(-pid_, 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pid_ = -1;
  }
  bool Running() const { return pid_ > 0; }
  // The postmaster's process id; its process group holds the whole server.
  pid_t pid() const { return pid_; }

 private:
  static int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      close(fd);
      throw std::runtime_error("no free port");
    }
    close(fd);
    return ntohs(a.sin_port);
  }

  // Runs `argv` as user 65534 in a new session, output to the log; waits for it and
  // returns its status, or returns its pid.
  int RunAsServerUser(const std::vector<std::string>& argv, bool wait) {
    const int log = open(LogPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      setsid();
      dup2(log, 1);
      dup2(log, 2);
      if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
          setresuid(kNobody, kNobody, kNobody) != 0) {
        _exit(126);
      }
      // After the change of user, which clears it: a test that dies takes the server along.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      char* env[] = {const_cast<char*>("LC_ALL=C"), const_cast<char*>("PATH=/usr/bin:/bin"),
                     const_cast<char*>("TZ=UTC"), nullptr};
      execve(args[0], args.data(), env);
      _exit(127);
    }
    close(log);
    if (!wait) return pid;
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

  std::vector<std::string> settings_;
  TempDir dir_;
  std::string data_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace test_support
