// The optional guard of /tunnel/list, whose answer names every internal target: off, anyone
// reads it; on, only a caller with a valid token does, whatever its roles.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "support/farrowlink_binary.h"
#include "support/http_client.h"
#include "support/jwt_signing.h"
#include "support/process.h"
#include "support/receiver.h"

namespace farrowlink::testing {
namespace {

using jwt::Json;

// "authz" off: the guard must hold even where tunnels themselves are open to all.
const std::string kConfig = R"({"authz": false, "tunnels": [
    {"hostname": "db.internal", "listenPort": 5432, "transport": "tcp", "targetHost": "10.1.2.3", "targetPort": 5432}]})";

std::string Token(EVP_PKEY* key, std::time_t expires, Json claims = Json::object()) {
  claims["sub"] = "u";
  claims["exp"] = expires;
  return jwt::Compact({{"alg", "ES256"}, {"typ", "JWT"}}, claims, key);
}

TEST(TunnelListGuard, TunnelListNeedsAValidTokenWhenGuarded) {
  jwt::Pkey key{EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")};
  jwt::Pkey stranger{EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")};
  TempDir dir;
  const std::string key_file = dir.Write("keys.pem", jwt::PublicPem(key.get()));
  Receiver guarded(kConfig, {{"FARROWLINK_RECEIVER_GUARD_TUNNEL_LIST", "true"},
                             {"FARROWLINK_RECEIVER_JWT_KEYS_FILE", key_file}});
  const std::time_t later = std::time(nullptr) + 600;

  struct Case {
    std::string name, headers;
    int status;
  } cases[] = {
      {"no token", "", 401},
      {"not a token", "Jwt: abc\r\n", 401},
      {"signed by a stranger", "Jwt: " + Token(stranger.get(), later) + "\r\n", 401},
      {"expired", "Jwt: " + Token(key.get(), std::time(nullptr) - 3600) + "\r\n", 401},
      {"cookie while no token store answers", "Cookie: sess=c\r\n", 401},
      {"valid, no roles at all", "Jwt: " + Token(key.get(), later) + "\r\n", 200},
      {"valid, some role", "Jwt: " + Token(key.get(), later, {{"realm_access", {{"roles", {"x"}}}}}) + "\r\n", 200},
  };
  for (const auto& c : cases) {
    const RawResponse response = Request(guarded.port(), "GET", "/tunnel/list", c.headers);
    EXPECT_EQ(response.status, c.status) << c.name;
    if (c.status == 200) EXPECT_NE(response.body.find("10.1.2.3"), std::string::npos) << c.name;
    else EXPECT_EQ(response.body.find("10.1.2.3"), std::string::npos) << c.name;
  }
  EXPECT_TRUE(guarded.process().WaitForOutput("Tunnel list refused:"));
}

TEST(TunnelListGuard, OffByDefaultAndAnUnreadableValueStopsTheStart) {
  Receiver open(kConfig);
  const RawResponse list = Request(open.port(), "GET", "/tunnel/list");
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("10.1.2.3"), std::string::npos);

  // "yes" is not read as true or false: starting without the guard the operator asked for
  // would be worse than not starting.
  TempDir dir;
  ChildProcess typo({FARROWLINK_BINARY, "listener", "receiver"},
                    {{"FARROWLINK_RECEIVER_CONFIG_FILEPATH", dir.Write("config.json", kConfig)},
                     {"FARROWLINK_RECEIVER_PORT", std::to_string(FreePort())},
                     {"FARROWLINK_RECEIVER_GUARD_TUNNEL_LIST", "yes"}});
  EXPECT_EQ(typo.WaitForExit(), std::optional<int>(1));
  const std::string said = typo.Stderr();
  EXPECT_NE(said.find("parseBool issue"), std::string::npos) << said;
  EXPECT_NE(said.find("FARROWLINK_RECEIVER_GUARD_TUNNEL_LIST"), std::string::npos) << said;
}

}  // namespace
}  // namespace farrowlink::testing
