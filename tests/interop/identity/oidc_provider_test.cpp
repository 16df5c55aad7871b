// The receiver against a real OpenID Connect provider (oidc-provider from node_modules): the
// access tokens it issues admit by their realm roles, verified through its published keys; a
// signing key rotated at the provider is picked up without a restart; an expired token, a
// token for another audience or from another issuer is refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/util/base64url.h"
#include "receiver/config/config.h"
#include "support/http_client.h"
#include "support/oidc_provider.h"
#include "support/process.h"
#include "support/receiver.h"

namespace farrowlink::testing {
namespace {

using Json = nlohmann::json;

Json Header(const std::string& token) {
  return Json::parse(util::Base64UrlDecode(token.substr(0, token.find('.'))).value_or(""), nullptr, false);
}

// A receiver that trusts provider: its keys by URL, its issuer, the audience "farrowlink".
std::unique_ptr<Receiver> ReceiverTrusting(const OidcProvider& provider) {
  return std::make_unique<Receiver>(
      R"({"authz": true, "cookie": "sess", "tunnels": [
          {"hostname": "ops.internal", "listenPort": 1, "transport": "tcp", "targetHost": "127.0.0.1", "targetPort": 9, "roles": ["ops"]},
          {"hostname": "payroll.internal", "listenPort": 2, "transport": "tcp", "targetHost": "127.0.0.1", "targetPort": 9, "roles": ["finance"]}]})",
      std::map<std::string, std::optional<std::string>>{{"FARROWLINK_RECEIVER_JWKS_URL", provider.issuer() + "/jwks"},
                                                         {"FARROWLINK_RECEIVER_JWT_ISSUER", provider.issuer()},
                                                         {"FARROWLINK_RECEIVER_JWT_AUDIENCE", "farrowlink"}});
}

RawResponse Profile(Receiver& receiver, const std::string& token) {
  return Request(receiver.port(), "GET", "/profile", "Jwt: " + token + "\r\n");
}

int Upgrade(Receiver& receiver, const std::string& host, int port, const std::string& token) {
  return SendRaw(receiver.port(),
                 "GET /ws/" + receiver::config::GetTunnelId(host, port) +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nJwt: " +
                     token + "\r\n\r\n",
                 std::chrono::milliseconds(3000))
      .status;
}

class IdentityProvider : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(FARROWLINK_NODE).empty() ||
        !std::filesystem::exists(FARROWLINK_INTEROP_DIR "/node_modules/oidc-provider"))
      GTEST_FAIL() << "node or oidc-provider missing: run scripts/setup";
  }
};

TEST_F(IdentityProvider, TokensAdmitByRoleAndARotatedKeyIsPickedUpWithoutARestart) {
  OidcProvider provider;
  auto receiver = ReceiverTrusting(provider);

  const std::string first = provider.Token();
  ASSERT_FALSE(first.empty());
  const RawResponse offered = Profile(*receiver, first);
  ASSERT_EQ(offered.status, 200) << offered.body << receiver->process().Stdout();
  EXPECT_NE(offered.body.find("ops.internal"), std::string::npos) << offered.body;
  EXPECT_EQ(offered.body.find("payroll.internal"), std::string::npos) << offered.body;
  EXPECT_EQ(Upgrade(*receiver, "ops.internal", 1, first), 101);
  EXPECT_EQ(Upgrade(*receiver, "payroll.internal", 2, first), 401);

  // The provider now signs with a key the receiver has never seen.
  const std::string kid = provider.Rotate();
  const std::string second = provider.Token();
  ASSERT_EQ(Header(second).value("kid", ""), kid);
  ASSERT_NE(Header(first).value("kid", ""), kid);
  EXPECT_EQ(Profile(*receiver, second).status, 200) << receiver->process().Stdout();
  EXPECT_EQ(Upgrade(*receiver, "ops.internal", 1, second), 101);
  // The old key is still published, so tokens issued before the rotation still verify.
  EXPECT_EQ(Upgrade(*receiver, "ops.internal", 1, first), 101);
  EXPECT_TRUE(receiver->process().Running());
}

TEST_F(IdentityProvider, ExpiredForeignAndMisdirectedTokensAreRefused) {
  OidcProvider trusted;
  auto receiver = ReceiverTrusting(trusted);
  const std::string good = trusted.Token();

  // Signed with the trusted keys, dated five minutes late: expired far beyond the allowance
  // for clock skew. Then one for another audience. Then one from a provider the receiver does
  // not trust (another issuer, keys it cannot find).
  trusted.Set({{"clockBehind", 300}});
  const std::string expired = trusted.Token();
  trusted.Set({{"clockBehind", 0}, {"audience", "someone-else"}});
  const std::string misdirected = trusted.Token();
  trusted.Set({{"audience", "farrowlink"}});
  OidcProvider stranger;

  struct Case {
    const char* name;
    std::string token;
    std::string logged;
  } cases[] = {
      {"expired", expired, "Error parsing token: token is expired"},
      {"another audience", misdirected, "Error parsing token: token audience mismatch"},
      {"another issuer", stranger.Token(), "Error parsing token: unknown kid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.token.empty());
    EXPECT_EQ(Upgrade(*receiver, "ops.internal", 1, c.token), 401);
    const RawResponse profile = Profile(*receiver, c.token);
    EXPECT_EQ(profile.status, 400) << profile.body;
    EXPECT_TRUE(receiver->process().WaitForOutput(c.logged)) << receiver->process().Stdout();
  }
  EXPECT_EQ(Profile(*receiver, good).status, 200) << "the trusted provider's tokens still pass";
  EXPECT_EQ(Profile(*receiver, trusted.Token()).status, 200);
}

}  // namespace
}  // namespace farrowlink::testing
