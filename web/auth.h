// What guards the web view once a password is set: the password's hash, login sessions
// and the slowing of repeated failed logins.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace web {

// A salted Argon2id hash of the password in libsodium's text form ("$argon2id$...").
// Throws base::Error when the memory for hashing cannot be had.
std::string HashPassword(const std::string& password);
// Whether the password matches the hash; false for anything that is not such a hash.
bool VerifyPassword(const std::string& hash, const std::string& password);

// Whether `given` is `expected` (a bearer token), in a time that tells nothing of either.
bool TokenMatches(const std::string& expected, const std::string& given);

// Whether a Host header names one of `names` (lower case, IPv6 literals in brackets), with
// or without a port; with no names, any well-formed name. Serving only its own names keeps
// a web page from rebinding its name to this server and reading it.
bool HostAllowed(const std::string& header, const std::set<std::string>& names);

using Clock = std::chrono::steady_clock;

// Login sessions by a random 128-bit id (32 hex digits); each ends a fixed time after the
// login, or at logout.
class Sessions {
 public:
  explicit Sessions(std::chrono::seconds lifetime = std::chrono::hours(12)) : lifetime_(lifetime) {}
  std::string Create(Clock::time_point now = Clock::now());
  bool Valid(const std::string& id, Clock::time_point now = Clock::now());
  void End(const std::string& id);
  std::chrono::seconds Lifetime() const { return lifetime_; }

 private:
  std::mutex mu_;
  std::chrono::seconds lifetime_;
  std::map<std::string, Clock::time_point> expiry_;
};

// Login attempts, counted as failed before the password is checked (so that attempts which
// come together all count) and forgiven when it was right. Per client address (an IPv6
// address by its /64, which one machine may hold whole): after a few failures each further
// attempt must wait, longer with every failure (up to a minute). Across the server: at most
// kServerFailuresPerMinute in any minute, so a new address per guess gains nothing.
class LoginThrottle {
 public:
  static constexpr int kFreeFailures = 3;
  static constexpr int kServerFailuresPerMinute = 30;
  // Counts an attempt and returns zero, or returns how long to wait (nothing counted).
  std::chrono::seconds Attempt(const std::string& address, Clock::time_point now = Clock::now());
  // The attempt's password was right: the address starts afresh and the attempt is not
  // held against the server.
  void Succeeded(const std::string& address);

  // The address as counted: IPv6 by its /64, anything else whole.
  static std::string Key(const std::string& address);

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point next_try;
  };
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
  std::deque<Clock::time_point> recent_;  // the server's counted attempts of the last minute
};

}  // namespace web
