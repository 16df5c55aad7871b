// A browser-mode login removed from Redis closes the tunnel gate to its cookie, although the
// receiver reuses what it read and verified lately: the reuse has a bound.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "receiver/auth/access.h"
#include "receiver/config/config.h"
#include "receiver/store/redis.h"
#include "support/http_client.h"
#include "support/jwt_signing.h"
#include "support/process.h"
#include "support/receiver.h"
#include "support/redis_server.h"

namespace farrowlink::testing {
namespace {

TEST(ReceiverGateRevocation, ALoginRemovedFromRedisIsRefusedWithinTheBound) {
  RedisServer redis;
  jwt::Pkey key{EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")};
  TempDir dir;
  Receiver receiver(R"({"authz": true, "cookie": "sess", "redisHost": ")" + redis.address() + R"(", "tunnels": [
      {"hostname": "a.internal", "listenPort": 1, "transport": "tcp", "targetHost": "127.0.0.1", "targetPort": 9, "roles": ["ops"]}]})",
                    {{"FARROWLINK_RECEIVER_JWT_KEYS_FILE", dir.Write("keys.pem", jwt::PublicPem(key.get()))}});
  const std::string token = jwt::Compact({{"alg", "ES256"}, {"typ", "JWT"}},
                                         {{"sub", "u"}, {"exp", std::time(nullptr) + 600}, {"realm_access", {{"roles", {"ops"}}}}},
                                         key.get());
  ASSERT_EQ(Request(receiver.port(), "GET", "/profile", "Jwt: " + token + "\r\nCookie: sess=login\r\n").status, 200);
  auto upgrade = [&] {
    return SendRaw(receiver.port(),
                   "GET /ws/" + receiver::config::GetTunnelId("a.internal", 1) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                       std::to_string(receiver.port()) +
                       "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nCookie: sess=login\r\n\r\n",
                   std::chrono::milliseconds(1500))
        .status;
  };
  // The first upgrade reads the store and verifies the token; the second is answered from both.
  ASSERT_EQ(upgrade(), 101);
  ASSERT_EQ(upgrade(), 101);

  ASSERT_EQ(redis.Cli("DEL " + receiver::store::TokenKey("login")), "1\n");
  const auto deadline = std::chrono::steady_clock::now() + receiver::auth::TokenStore::kAnswerLifetime + std::chrono::seconds(5);
  int status = 101;
  while (status == 101 && std::chrono::steady_clock::now() < deadline) {
    status = upgrade();
    if (status == 101) std::this_thread::sleep_for(std::chrono::milliseconds(200));  // polling for the refusal
  }
  EXPECT_EQ(status, 401) << "the gate still admits a login removed from Redis";
  EXPECT_EQ(upgrade(), 401);
}

}  // namespace
}  // namespace farrowlink::testing
