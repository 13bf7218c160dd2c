/*
 * Exercises the web login helpers: password hashing that must be salted Argon2id and verify only
 * the exact password, random session ids that lapse at a fixed lifetime or on logout, and a login
 * throttle. The throttle is checked per address, with IPv6 grouped by /64, and server-wide per
 * minute, each attempt counting when made. Times are passed in, so waits are tested without
 * sleeping.
 */
#include "web/auth.h"

#include <gtest/gtest.h>

#include <set>

namespace web {
namespace {

using namespace std::chrono_literals;

TEST(PasswordHash, IsSaltedArgon2idAndChecksOnlyTheRightPassword) {
  const std::string a = HashPassword("s3cret pass");
  const std::string b = HashPassword("s3cret pass");
  EXPECT_EQ(a.rfind("$argon2id$", 0), 0u) << a;
  EXPECT_NE(a, b) << "the same password must hash differently (salt)";
  EXPECT_EQ(a.find("s3cret"), std::string::npos);
  EXPECT_TRUE(VerifyPassword(a, "s3cret pass"));
  EXPECT_TRUE(VerifyPassword(b, "s3cret pass"));
  EXPECT_FALSE(VerifyPassword(a, "s3cret pas"));
  EXPECT_FALSE(VerifyPassword(a, ""));
  // An empty string, the plain password and a string with the Argon2id prefix but unusable salt
  // and hash must all fail to verify.
  for (const std::string bad : {"", "s3cret pass", "$argon2id$v=19$m=65536,t=2,p=1$xx$yy"}) {
    EXPECT_FALSE(VerifyPassword(bad, "s3cret pass")) << bad;
  }
}

TEST(Sessions, AreRandomAndEndAtExpiryOrLogout) {
  Sessions sessions(60s);
  const auto t0 = Clock::now();
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) ids.insert(sessions.Create(t0));
  EXPECT_EQ(ids.size(), 100u);
  const std::string id = *ids.begin();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(sessions.Valid(id, t0 + 59s));
  // A session made at t0 with a 60 s life is valid at 59 s and no longer at 60 s.
  EXPECT_FALSE(sessions.Valid(id, t0 + 60s));
  EXPECT_FALSE(sessions.Valid(id, t0)) << "an expired session stays ended";
  const std::string other = *ids.rbegin();
  EXPECT_TRUE(sessions.Valid(other, t0));
  sessions.End(other);
  EXPECT_FALSE(sessions.Valid(other, t0));
  EXPECT_FALSE(sessions.Valid("", t0));
  // A well-formed id that was never created is refused.
  EXPECT_FALSE(sessions.Valid("0123456789abcdef0123456789abcdef", t0));
}

TEST(LoginThrottle, SlowsAnAddressAfterFailuresAndForgetsItOnSuccess) {
  LoginThrottle t;
  const auto t0 = Clock::now();
  // Each attempt counts as it is made: the one after the free ones must wait.
  for (int i = 0; i < LoginThrottle::kFreeFailures; ++i) EXPECT_EQ(t.Attempt("10.0.0.1", t0), 0s);
  EXPECT_EQ(t.Attempt("10.0.0.1", t0), 1s);
  EXPECT_EQ(t.Attempt("10.0.0.2", t0), 0s) << "another address is not slowed";
  // At t0 + 1 s the 1 s wait is over, so this attempt passes; the next one at once must wait 2 s,
  // twice as long.
  EXPECT_EQ(t.Attempt("10.0.0.1", t0 + 1s), 0s);
  EXPECT_EQ(t.Attempt("10.0.0.1", t0 + 1s), 2s);
  // Twenty more attempts 64 s apart drive the wait to its cap.
  for (int i = 0; i < 20; ++i) t.Attempt("10.0.0.1", t0 + 1s + std::chrono::seconds(i * 64));
  EXPECT_EQ(t.Attempt("10.0.0.1", t0 + 1s + 19 * 64s), 64s) << "the wait stops growing";
  t.Succeeded("10.0.0.1");
  EXPECT_EQ(t.Attempt("10.0.0.1", t0 + 1s + 19 * 64s), 0s);
}

TEST(LoginThrottle, CountsIpv6ByItsSlash64) {
  struct Case {
    const char *a, *b;
    bool same;
  };
  const Case cases[] = {
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:1:2:3", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"fe80::1", "fe80::2", true},
      {"10.0.0.1", "10.0.0.2", false},
  };
  for (const Case& c : cases) {
    // IPv6 addresses share a key when their first 64 bits match; IPv4 addresses never share one
    // here.
    EXPECT_EQ(LoginThrottle::Key(c.a) == LoginThrottle::Key(c.b), c.same) << c.a << " " << c.b;
  }
  // Guesses from new addresses of one /64 are slowed as one address.
  LoginThrottle t;
  const auto t0 = Clock::now();
  for (int i = 0; i < LoginThrottle::kFreeFailures; ++i) {
    EXPECT_EQ(t.Attempt("2001:db8::" + std::to_string(i + 1), t0), 0s);
  }
  EXPECT_GT(t.Attempt("2001:db8::99", t0), 0s);
}

TEST(LoginThrottle, LimitsTheServersFailuresPerMinute) {
  LoginThrottle t;
  const auto t0 = Clock::now();
  // A new address for every guess is held by the server-wide count.
  for (int i = 0; i < LoginThrottle::kServerFailuresPerMinute; ++i) {
    EXPECT_EQ(t.Attempt("10.1.0." + std::to_string(i), t0 + std::chrono::seconds(i)), 0s) << i;
  }
  // The counted attempts came at t0, t0 + 1 s and so on; at t0 + 30 s the first is 30 s short of a
  // minute old.
  EXPECT_EQ(t.Attempt("10.2.0.1", t0 + 30s), 30s) << "until the first counted one is a minute old";
  EXPECT_EQ(t.Attempt("10.2.0.1", t0 + 60s), 0s);
  // A right password is not held against the server.
  t.Succeeded("10.2.0.1");
  // Succeeded takes that attempt off the server count, leaving room for one more; the next new
  // address is held again.
  EXPECT_EQ(t.Attempt("10.2.0.2", t0 + 60s), 0s);
  EXPECT_GT(t.Attempt("10.2.0.3", t0 + 60s), 0s);
}

}  // namespace
}  // namespace web
