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
  EXPECT_FALSE(sessions.Valid(id, t0 + 60s));
  EXPECT_FALSE(sessions.Valid(id, t0)) << "an expired session stays ended";
  const std::string other = *ids.rbegin();
  EXPECT_TRUE(sessions.Valid(other, t0));
  sessions.End(other);
  EXPECT_FALSE(sessions.Valid(other, t0));
  EXPECT_FALSE(sessions.Valid("", t0));
  EXPECT_FALSE(sessions.Valid("0123456789abcdef0123456789abcdef", t0));
}

TEST(LoginThrottle, SlowsAnAddressAfterFailuresAndForgetsItOnSuccess) {
  LoginThrottle t;
  const auto t0 = Clock::now();
  for (int i = 0; i < LoginThrottle::kFreeFailures - 1; ++i) {
    t.Failed("10.0.0.1", t0);
    EXPECT_EQ(t.Wait("10.0.0.1", t0), 0s);
  }
  t.Failed("10.0.0.1", t0);
  EXPECT_EQ(t.Wait("10.0.0.1", t0), 1s);
  EXPECT_EQ(t.Wait("10.0.0.2", t0), 0s) << "another address is not slowed";
  t.Failed("10.0.0.1", t0 + 1s);
  EXPECT_EQ(t.Wait("10.0.0.1", t0 + 1s), 2s);
  for (int i = 0; i < 20; ++i) t.Failed("10.0.0.1", t0 + 1s);
  EXPECT_EQ(t.Wait("10.0.0.1", t0 + 1s), 64s) << "the wait stops growing";
  t.Succeeded("10.0.0.1");
  EXPECT_EQ(t.Wait("10.0.0.1", t0 + 1s), 0s);
}

}  // namespace
}  // namespace web
