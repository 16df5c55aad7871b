// The receiver's answers from the token store are reused only for a short bound: a login
// removed from Redis is refused once the bound has passed.
#include "receiver/auth/access.h"

#include <gtest/gtest.h>

#include "receiver/store/redis.h"
#include "support/redis_server.h"

namespace farrowlink::receiver::auth {
namespace {

using namespace std::chrono_literals;
using farrowlink::testing::RedisServer;

TEST(TokenStoreAnswers, ARevokedLoginIsRefusedOnceTheBoundHasPassed) {
  RedisServer redis;
  TokenStore store;
  const std::string address = redis.address(), cookie = "session-cookie", token = "header.payload.signature";
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(store.Store(address, "", cookie, token, 60s));
  ASSERT_EQ(store.Lookup(address, "", cookie, t0).value_or("(none)"), token);

  ASSERT_EQ(redis.Cli("DEL " + store::TokenKey(cookie)), "1\n");
  // Within the bound the earlier answer stands (Redis is not asked again); at the bound it is.
  EXPECT_EQ(store.Lookup(address, "", cookie, t0 + TokenStore::kAnswerLifetime - 1ms).value_or("(none)"), token);
  auto revoked = store.Lookup(address, "", cookie, t0 + TokenStore::kAnswerLifetime);
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().text(), "redis: nil");

  // A missing login is not remembered, and a login stored through the store replaces what was
  // remembered at once.
  const auto t1 = t0 + TokenStore::kAnswerLifetime + 1ms;
  ASSERT_TRUE(store.Store(address, "", cookie, "first.login.token", 60s));
  EXPECT_EQ(store.Lookup(address, "", cookie, t1).value_or("(none)"), "first.login.token");
  ASSERT_TRUE(store.Store(address, "", cookie, "second.login.token", 60s));
  EXPECT_EQ(store.Lookup(address, "", cookie, t1 + 1ms).value_or("(none)"), "second.login.token");
}

}  // namespace
}  // namespace farrowlink::receiver::auth
