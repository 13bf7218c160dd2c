/*
 * Guards a web login with a few independent pieces. Libsodium provides constant-time token
 * comparison and Argon2id password hashing and checking. The Host header is checked against a set
 * of allowed names. Random session ids are kept with expiry times in a mutex-guarded table. A
 * per-address login throttle has its own mutex. The throttle expects Attempt before a password
 * check and Succeeded after a good one, which takes back that attempt's count.
 */
#include "web/auth.h"

#include <arpa/inet.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include "base/error.h"

namespace web {

namespace {

void InitSodium() {
  // The static local runs sodium_init once, even across threads; the result is kept, so every
  // later call throws again if it failed.
  static const int ok = sodium_init();
  if (ok < 0) throw base::Error("libsodium cannot be initialised");
}

}  // namespace

bool TokenMatches(const std::string& expected, const std::string& given) {
  InitSodium();
  // Compared as hashes, so that neither the length nor the first differing byte shows.
  unsigned char a[crypto_generichash_BYTES], b[crypto_generichash_BYTES];
  crypto_generichash(a, sizeof a, reinterpret_cast<const unsigned char*>(expected.data()),
                     expected.size(), nullptr, 0);
  crypto_generichash(b, sizeof b, reinterpret_cast<const unsigned char*>(given.data()),
                     given.size(), nullptr, 0);
  // An empty expected token never matches, so an unset token cannot be satisfied by an empty one.
  return !expected.empty() && sodium_memcmp(a, b, sizeof a) == 0;
}

std::string HashPassword(const std::string& password) {
  InitSodium();
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(),
                            crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    throw base::Error("not enough memory to hash the password");
  }
  return out;
}

bool VerifyPassword(const std::string& hash, const std::string& password) {
  InitSodium();
  // Rejects text that cannot fit libsodium's stored-hash buffer with its terminator before it
  // reaches the verifier.
  if (hash.empty() || hash.size() >= crypto_pwhash_STRBYTES) return false;
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

bool HostAllowed(const std::string& header, const std::set<std::string>& names) {
  std::string name = header;
  std::size_t port_at = std::string::npos;
  // Bracketed form: any port follows the ']', e.g. "[::1]:8080" leaves name "[::1]" and port
  // ":8080".
  if (!name.empty() && name[0] == '[') {
    const std::size_t close = name.find(']');
    if (close == std::string::npos) return false;
    port_at = close + 1;
  } else if (name.find(':') == name.rfind(':')) {
    port_at = name.find(':');
  } else {
    return false;  // an IPv6 literal comes in brackets
  }
  if (port_at < name.size()) {
    const std::string port = name.substr(port_at);
    // The port must be ':' plus at least one digit, so "example.org:" is refused.
    if (port.size() < 2 || port[0] != ':' ||
        port.find_first_not_of("0123456789", 1) != std::string::npos) {
      return false;
    }
    name.resize(port_at);
  }
  if (name.empty()) return false;
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // An empty set admits any host name.
  return names.empty() || names.count(name) > 0;
}

std::string Sessions::Create(Clock::time_point now) {
  InitSodium();
  unsigned char bytes[16];
  // Sixteen random bytes give a 32-character hex id.
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  std::lock_guard lock(mu_);
  // Ended sessions go now and then, so the table stays as small as the logins in use.
  std::erase_if(expiry_, [now](const auto& e) { return e.second <= now; });
  expiry_[hex] = now + lifetime_;
  return hex;
}

bool Sessions::Valid(const std::string& id, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = expiry_.find(id);
  if (it == expiry_.end()) return false;
  if (it->second <= now) {
    expiry_.erase(it);
    return false;
  }
  return true;
}

void Sessions::End(const std::string& id) {
  std::lock_guard lock(mu_);
  expiry_.erase(id);
}

std::string LoginThrottle::Key(const std::string& address) {
  in6_addr a6;
  if (inet_pton(AF_INET6, address.c_str(), &a6) != 1) return address;
  // IPv6 callers are keyed by their /64 prefix, e.g. "2001:db8::1" and "2001:db8::2" share one
  // key. IPv4 text fails inet_pton here and is used as it stands.
  std::memset(&a6.s6_addr[8], 0, 8);
  char text[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &a6, text, sizeof text);
  return std::string(text) + "/64";
}

std::chrono::seconds LoginThrottle::Attempt(const std::string& address, Clock::time_point now) {
  const std::string key = Key(address);
  std::lock_guard lock(mu_);
  while (!recent_.empty() && recent_.front() + std::chrono::minutes(1) <= now) recent_.pop_front();
  auto it = entries_.find(key);
  // While an address still has to wait, the remaining time is returned rounded up, and nothing is
  // counted.
  if (it != entries_.end() && it->second.next_try > now) {
    return std::chrono::ceil<std::chrono::seconds>(it->second.next_try - now);
  }
  // Server-wide limit: the wait lasts until the oldest attempt leaves the one-minute window, and
  // is at least one second.
  if (recent_.size() >= static_cast<std::size_t>(kServerFailuresPerMinute)) {
    return std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(
                                                 recent_.front() + std::chrono::minutes(1) - now));
  }
  // Addresses whose wait is long over are forgotten, so a flood of addresses cannot grow
  // the table without end.
  if (entries_.size() > 4096) {
    std::erase_if(entries_,
                  [now](const auto& e) { return e.second.next_try + std::chrono::hours(1) < now; });
  }
  recent_.push_back(now);
  Entry& e = entries_[key];
  ++e.failures;
  // Past the free failures, the wait doubles, capped at 64 seconds; e.g. two failures beyond
  // kFreeFailures give four seconds.
  if (e.failures >= kFreeFailures) {
    const int doublings = std::min(e.failures - kFreeFailures, 6);
    e.next_try = now + std::chrono::seconds(1 << doublings);
  } else {
    e.next_try = now;
  }
  return std::chrono::seconds(0);
}

void LoginThrottle::Succeeded(const std::string& address) {
  std::lock_guard lock(mu_);
  entries_.erase(Key(address));
  // Drops the newest recent time, which is this login's own only if no other attempt came in
  // between.
  if (!recent_.empty()) recent_.pop_back();
}

}  // namespace web
