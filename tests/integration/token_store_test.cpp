#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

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

// The connections Redis counts for this store, waited for until `wanted` holds (a closed
// connection leaves the server's count when it next looks at it, not at once).
template <class Wanted>
int StoreConnections(RedisServer& redis, Wanted wanted) {
  int count = -1;
  for (const auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
    const std::string info = redis.Cli("INFO clients");
    const auto at = info.find("connected_clients:");
    count = std::stoi(info.substr(at + 18)) - 1;  // less the Cli's own
    if (wanted(count)) break;
    std::this_thread::sleep_for(20ms);
  }
  return count;
}

TEST(TokenStore, KeepsAFewIdleConnectionsAndClosesThoseIdleTooLong) {
  RedisServer redis;
  RedisOptions options{redis.address(), "", 2000ms};
  options.max_idle = 2;
  options.idle_limit = 500ms;
  RedisClient client(options);
  ASSERT_TRUE(client.Set("c", "t", 60s));

  // Lookups at once open a connection each; afterwards no more than max_idle stay open.
  std::vector<std::jthread> lookups;
  for (int i = 0; i < 8; ++i)
    lookups.emplace_back([&client] {
      for (int n = 0; n < 50; ++n) EXPECT_TRUE(client.Get("c"));
    });
  lookups.clear();
  EXPECT_LE(StoreConnections(redis, [](int count) { return count <= 2; }), 2);

  // Past the idle limit, the next use closes the old ones and keeps only its own.
  std::this_thread::sleep_for(options.idle_limit + 100ms);
  ASSERT_TRUE(client.Get("c"));
  EXPECT_EQ(StoreConnections(redis, [](int count) { return count == 1; }), 1);
}

}  // namespace
}  // namespace farrowlink::receiver::store
