#include <gtest/gtest.h>

#include "receiver/store/redis.h"
#include "support/redis_server.h"

namespace farrowlink::receiver::store {
namespace {

using namespace std::chrono_literals;
using farrowlink::testing::RedisServer;

TEST(TokenStore, StoresTokensSoThatRedisAloneRevealsNeitherCookieNorToken) {
  RedisServer redis;
  RedisClient client({redis.address(), "", 2000ms});
  const std::string cookie = "c+o%o&k=ie", token = "header.payload.signature";
  ASSERT_TRUE(client.Set(cookie, token, 90s));
  auto stored = client.Get(cookie);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(*stored, token);

  const std::string keys = redis.Cli("KEYS *");
  EXPECT_EQ(keys, TokenKey(cookie) + "\n");
  EXPECT_EQ(keys.find(cookie), std::string::npos);
  EXPECT_EQ(redis.Cli("GET " + TokenKey(cookie)).find("payload"), std::string::npos);
  const int ttl = std::stoi(redis.Cli("TTL " + TokenKey(cookie)));
  EXPECT_GT(ttl, 80);
  EXPECT_LE(ttl, 90);
}

TEST(TokenStore, LifetimesAndMissingKeys) {
  RedisServer redis;
  RedisClient client({redis.address(), "", 2000ms});
  EXPECT_EQ(client.Set("c", "t", 0ns).error().text(), "expected expiration is not 0");
  ASSERT_TRUE(client.Set("short", "t", 300ms));
  EXPECT_EQ(redis.Cli("TTL " + TokenKey("short")), "1\n") << "under a second counts as one second";
  EXPECT_EQ(client.Get("never-stored").error().text(), "redis: nil");
}

TEST(TokenStore, PasswordAndUnreachableServer) {
  RedisServer redis("s3cret");
  RedisClient right({redis.address(), "s3cret", 2000ms});
  RedisClient wrong({redis.address(), "nope", 2000ms});
  RedisClient none({redis.address(), "", 2000ms});
  EXPECT_TRUE(right.Set("c", "t", 60s));
  EXPECT_EQ(*right.Get("c"), "t");
  EXPECT_FALSE(wrong.Get("c"));
  EXPECT_FALSE(none.Get("c"));

  RedisClient down({"127.0.0.1:" + std::to_string(farrowlink::testing::FreePort()), "", 500ms});
  auto failed = down.Get("c");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("redis: ")) << failed.error().text();
}

}  // namespace
}  // namespace farrowlink::receiver::store
