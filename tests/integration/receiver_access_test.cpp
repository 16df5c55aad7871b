// Who gets which tunnel: the gate before every tunnel websocket and the profile route, against
// a real receiver, a real redis-server and tokens signed at test time.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "lib/util/base64url.h"
#include "receiver/config/config.h"
#include "support/farrowlink_binary.h"
#include "support/http_client.h"
#include "support/jwt_signing.h"
#include "support/receiver.h"
#include "support/redis_server.h"

namespace farrowlink::testing {
namespace {

using jwt::Json;

// The fixture publishes rsa and p256 to the receiver. The stranger's key is left out of the key
// file, so its signatures are well formed but cannot be verified.
struct Keys {
  // The key size is a variadic argument that OpenSSL reads as size_t, so a plain int literal would
  // have the wrong type.
  jwt::Pkey rsa{EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048})};
  jwt::Pkey p256{EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")};
  jwt::Pkey stranger{EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")};
};

// Builds a signed token that is valid for ten minutes. A null realm_access leaves the claim out,
// while an empty object keeps the claim but without roles. The extra claims are merged last and
// replace earlier ones: passing "exp" an hour in the past turns 600 seconds ahead into an expired
// token.
std::string Token(EVP_PKEY* key, const std::string& alg, Json realm_access, Json extra = Json::object()) {
  Json claims = {{"sub", "u"}, {"exp", std::time(nullptr) + 600}};
  if (!realm_access.is_null()) claims["realm_access"] = realm_access;
  claims.update(extra);
  return jwt::Compact({{"alg", alg}, {"typ", "JWT"}}, claims, key);
}

// A token that would never end: signed and with roles, but no "exp".
std::string Endless(EVP_PKEY* key, Json realm_access) {
  // Token() cannot build this, as it sets "exp" in its claims.
  return jwt::Compact({{"alg", "RS256"}, {"typ", "JWT"}}, {{"sub", "u"}, {"realm_access", realm_access}}, key);
}

// The trailing dot leaves an empty third segment, so the token keeps its three-part shape without
// a signature.
std::string Unsigned(const Json& claims) {
  return util::Base64UrlEncode(R"({"alg":"none"})") + "." + util::Base64UrlEncode(claims.dump()) + ".";
}

// The three entries differ in roles: a.internal allows ops and dev, b.internal dev alone, and
// c.internal names none. With authz on, c.internal is offered to neither role; with authz off it
// is listed too. The redis address is pasted in unescaped, so it must be valid inside a JSON
// string.
std::string Config(bool authz, const std::string& redis) {
  return R"({"authz": )" + std::string(authz ? "true" : "false") + R"(, "cookie": "sess", "redisHost": ")" + redis +
         R"(", "tunnels": [
      {"hostname": "a.internal", "listenPort": 1, "transport": "tcp", "targetHost": "127.0.0.1", "targetPort": 9, "roles": ["ops", "dev"]},
      {"hostname": "b.internal", "listenPort": 2, "transport": "tcp", "targetHost": "127.0.0.1", "targetPort": 9, "roles": ["dev"]},
      {"hostname": "c.internal", "listenPort": 3, "transport": "tcp", "targetHost": "127.0.0.1", "targetPort": 9}]})";
}

const std::string kUpgrade =
    "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

// The extra headers must be empty or whole lines ending in CR LF, because the CR LF added after
// them closes the request head. The Host value matters to the origin test, which sends an Origin
// with the same address and port.
RawResponse Upgrade(unsigned short port, const std::string& path, const std::string& headers) {
  // A raw upgrade that ends the connection once answered, admitted or not.
  return SendRaw(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + kUpgrade +
                           headers + "\r\n",
                 std::chrono::milliseconds(1500));
}

// One receiver and one redis-server serve the whole suite, so what a test stores in Redis is still
// there for the tests after it.
class ReceiverAccess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new Keys();
    dir_ = new TempDir();
    // Both public keys go into one file, so RS256 and ES256 tokens are verified by the same
    // receiver.
    key_file_ = dir_->Write("keys.pem", jwt::PublicPem(keys_->rsa.get()) + jwt::PublicPem(keys_->p256.get()));
    redis_ = new RedisServer();
    // Started last, because it needs the address of the running redis-server and the finished key
    // file.
    receiver_ = new Receiver(Config(true, redis_->address()), {{"FARROWLINK_RECEIVER_JWT_KEYS_FILE", key_file_}});
  }
  static void TearDownTestSuite() {
    // Reverse order of the setup: the receiver stops while its Redis and its key file still exist.
    delete receiver_;
    delete redis_;
    delete dir_;
    delete keys_;
  }

  // Computes the identifier with the receiver's own function, so the paths in the tests follow any
  // change to how ids are made.
  static std::string Id(const std::string& host, int port) { return receiver::config::GetTunnelId(host, port); }

  static inline Keys* keys_;
  static inline TempDir* dir_;
  static inline std::string key_file_;
  static inline RedisServer* redis_;
  static inline Receiver* receiver_;
};

TEST_F(ReceiverAccess, ProfileOffersTheTunnelsTheVerifiedRolesAllow) {
  const std::string ops = Token(keys_->rsa.get(), "RS256", {{"roles", {"ops"}}});
  // The status tells how far a token got. A missing token, or one without a dot, gives 401
  // "Unauthorized". One that fails verification, by signature or expiry, gives 400. A verified
  // token without a roles claim gives 401 with "[]", while an empty or unmatched roles list is a
  // normal 200 with "[]".
  struct Case {
    std::string name, headers;
    int status;
    std::string body;
  } cases[] = {
      {"ops sees the ops entry only", "Jwt: " + ops + "\r\n", 200,
       R"([{"hostname":"a.internal","listenPort":1,"transport":"tcp","friendlyName":"","iconUrl":"","action":"","details":null,"roles":["ops","dev"]}])"},
      {"ES256 works too", "Jwt: " + Token(keys_->p256.get(), "ES256", {{"roles", {"dev"}}}) + "\r\n", 200,
       R"([{"hostname":"a.internal","listenPort":1,"transport":"tcp","friendlyName":"","iconUrl":"","action":"","details":null,"roles":["ops","dev"]},)"
       R"({"hostname":"b.internal","listenPort":2,"transport":"tcp","friendlyName":"","iconUrl":"","action":"","details":null,"roles":["dev"]}])"},
      {"no roles claim", "Jwt: " + Token(keys_->rsa.get(), "RS256", Json::object()) + "\r\n", 401, "[]"},
      {"no realm_access", "Jwt: " + Token(keys_->rsa.get(), "RS256", nullptr) + "\r\n", 401, "[]"},
      {"empty roles", "Jwt: " + Token(keys_->rsa.get(), "RS256", {{"roles", Json::array()}}) + "\r\n", 200, "[]"},
      {"no token", "", 401, "Unauthorized"},
      {"token without a dot", "Jwt: abc\r\n", 401, "Unauthorized"},
      {"signed by a stranger", "Jwt: " + Token(keys_->stranger.get(), "ES256", {{"roles", {"ops"}}}) + "\r\n", 400,
       "Malformed Request"},
      {"expired", "Jwt: " + Token(keys_->rsa.get(), "RS256", {{"roles", {"ops"}}}, {{"exp", std::time(nullptr) - 3600}}) + "\r\n",
       400, "Malformed Request"},
      {"no expiry", "Jwt: " + Endless(keys_->rsa.get(), {{"roles", {"ops"}}}) + "\r\n", 400, "Malformed Request"},
      // Claims are read by their exact names: roles under "REALM_ACCESS" add nothing.
      {"roles under another case", "Jwt: " + Token(keys_->rsa.get(), "RS256", {{"roles", {"nobody"}}}, {{"REALM_ACCESS", {{"roles", {"ops"}}}}}) + "\r\n",
       200, "[]"},
  };
  for (const auto& c : cases) {
    const RawResponse response = Request(receiver_->port(), "GET", "/profile", c.headers);
    EXPECT_EQ(response.status, c.status) << c.name;
    EXPECT_EQ(response.body, c.body) << c.name;
  }
  // These requests sent no cookie, so there was no key to store a token under. The count of zero
  // relies on this test running before the next one, which does store a token; gtest runs them in
  // the order they are defined unless told to shuffle.
  EXPECT_EQ(redis_->Cli("DBSIZE"), "0\n") << "bearer clients (no cookie) store nothing";
}

TEST_F(ReceiverAccess, GateAdmitsByRoleFromHeaderOrStoredCookie) {
  const std::string ops = Token(keys_->rsa.get(), "RS256", {{"roles", {"ops"}}});
  const std::string a = Id("a.internal", 1), b = Id("b.internal", 2);
  // A browser-mode client: the profile route stores its token under its cookie.
  ASSERT_EQ(Request(receiver_->port(), "GET", "/profile", "Jwt: " + ops + "\r\nCookie: sess=c+1%2\r\n").status, 200);

  // The cookie value "c+1%2" would change if one side decoded it, so the stored token is found
  // only when both routes use the raw bytes. In the glued case the id is cut after 10 characters
  // with "/ws/" put between the halves; taking out both "/ws/" parts gives the id of a.internal
  // again, which the ops role may use.
  struct Case {
    std::string name, path, headers;
    int status;  // 101 upgraded, 401 refused by the gate, 404 let by but no tunnel route
  } cases[] = {
      {"header token, allowed tunnel", "/ws/" + a, "Jwt: " + ops + "\r\n", 101},
      {"header token, other role's tunnel", "/ws/" + b, "Jwt: " + ops + "\r\n", 401},
      {"stored token by cookie", "/ws/" + a, "Cookie: sess=c+1%2\r\n", 101},
      {"cookie with nothing stored", "/ws/" + a, "Cookie: sess=other\r\n", 401},
      {"no token", "/ws/" + a, "", 401},
      {"unknown tunnel", "/ws/abc", "Jwt: " + ops + "\r\n", 401},
      {"empty identifier", "/ws/", "Jwt: " + ops + "\r\n", 401},
      // The gate reads the identifier with every "/ws/" taken out and lets this by; no tunnel
      // route takes a path of several segments, so it ends as not found, never as a tunnel.
      {"identifier glued from two /ws/ parts", "/ws/" + a.substr(0, 10) + "/ws/" + a.substr(10), "Jwt: " + ops + "\r\n", 404},
      {"alg none", "/ws/" + a, "Jwt: " + Unsigned({{"realm_access", {{"roles", {"ops"}}}}}) + "\r\n", 401},
      {"token without expiry", "/ws/" + a, "Jwt: " + Endless(keys_->rsa.get(), {{"roles", {"ops"}}}) + "\r\n", 401},
      {"roles only under another case", "/ws/" + a,
       "Jwt: " + Token(keys_->rsa.get(), "RS256", {{"roles", {"nobody"}}}, {{"REALM_ACCESS", {{"roles", {"ops"}}}}}) + "\r\n", 401},
  };
  for (const auto& c : cases) {
    const RawResponse response = Upgrade(receiver_->port(), c.path, c.headers);
    EXPECT_EQ(response.status, c.status) << c.name;
  }
  // The client sees the same 401 for different refusals, so the output is what tells them apart:
  // an empty identifier, an unknown tunnel, a cookie with nothing stored, a role without access,
  // and a token without expiry.
  EXPECT_TRUE(receiver_->process().WaitForOutput("TunnelId is empty in URI /ws/"));
  EXPECT_TRUE(receiver_->process().WaitForOutput("Error matching tunnel abc for hash: InternalTunnelConfig has not been found"));
  EXPECT_TRUE(receiver_->process().WaitForOutput("Error fetching JWT token from Cookie: expected AuthN Cookie is empty"));
  EXPECT_TRUE(receiver_->process().WaitForOutput("JWT token has no access to this tunnel."));
  EXPECT_TRUE(receiver_->process().WaitForOutput("Error parsing token: token has no expiry"));
}

TEST_F(ReceiverAccess, GateRefusesWhatIsNotAnUpgradeOrComesFromAnotherOrigin) {
  const std::string ops = Token(keys_->rsa.get(), "RS256", {{"roles", {"ops"}}});
  const std::string a = Id("a.internal", 1);
  // The token would be admitted, so the 426 comes from the missing upgrade headers alone.
  EXPECT_EQ(Request(receiver_->port(), "GET", "/ws/" + a, "Jwt: " + ops + "\r\n").status, 426);
  // There is no token here either, and the answer is still 426 and not 401: the upgrade is checked
  // before the token.
  EXPECT_EQ(Request(receiver_->port(), "OPTIONS", "/ws/x").status, 426);
  // A token with the right role does not make up for a foreign origin.
  EXPECT_EQ(Upgrade(receiver_->port(), "/ws/" + a, "Jwt: " + ops + "\r\nOrigin: https://evil.example\r\n").status, 403);
  // This Origin matches the Host header that Upgrade() sends, so it passes. Requests without an
  // Origin pass as well, as the role test shows.
  EXPECT_EQ(Upgrade(receiver_->port(), "/ws/" + a,
                    "Jwt: " + ops + "\r\nOrigin: http://127.0.0.1:" + std::to_string(receiver_->port()) + "\r\n")
                .status,
            101);
}

TEST(ReceiverAccessWithoutRedis, GateRefusesAndProfileAnswersUnavailable) {
  Keys keys;
  TempDir dir;
  const std::string key_file = dir.Write("keys.pem", jwt::PublicPem(keys.rsa.get()));
  // The Redis address points at a port where no server is expected to listen, so lookups and
  // stores fail.
  Receiver receiver(Config(true, "127.0.0.1:" + std::to_string(FreePort())), {{"FARROWLINK_RECEIVER_JWT_KEYS_FILE", key_file}});
  const std::string ops = Token(keys.rsa.get(), "RS256", {{"roles", {"ops"}}});
  // With just a cookie, the token would have to come from Redis. A failed lookup must refuse the
  // client, not let it through.
  EXPECT_EQ(Upgrade(receiver.port(), "/ws/" + receiver::config::GetTunnelId("a.internal", 1), "Cookie: sess=c\r\n").status, 401);
  // The token itself is valid, but the cookie asks for it to be stored. That failure is reported
  // as 503, which sets it apart from the 400 and 401 of a bad or missing token.
  const RawResponse profile = Request(receiver.port(), "GET", "/profile", "Jwt: " + ops + "\r\nCookie: sess=c\r\n");
  EXPECT_EQ(profile.status, 503);
  EXPECT_TRUE(receiver.process().Running()) << "a Redis failure must not end the receiver";
}

TEST(ReceiverAccessOff, EveryoneSeesEveryTunnelAndTheGateChecksOnlyTheUpgrade) {
  // With authz off the receiver needs neither a Redis address nor a key file.
  Receiver receiver(Config(false, ""));
  const RawResponse profile = Request(receiver.port(), "GET", "/profile");
  EXPECT_EQ(profile.status, 200);
  EXPECT_EQ(Json::parse(profile.body).size(), 3u);
  // No tunnel has this id, yet the handshake completes. With authz on, the gate answers an unknown
  // id with 401.
  EXPECT_EQ(Upgrade(receiver.port(), "/ws/anything", "").status, 101);
  // Past the gate, a path of more than one segment matches no tunnel route.
  EXPECT_EQ(Upgrade(receiver.port(), "/ws/anything/at/all", "").status, 404);

  Receiver empty(R"({"tunnels": []})");
  // With no tunnels configured the body is JSON null, unlike the "[]" sent when tunnels exist but
  // the roles match none of them.
  EXPECT_EQ(Request(empty.port(), "GET", "/profile").body, "null");
}

// One hostname:listenPort as a TCP tunnel for admins and a UDP tunnel for developers: both
// entries have one tunnel id, and a gate that admitted on either entry's roles while the
// handler connected the first let a developer's token into the admins' TCP target. Such a file
// never reaches the gate: the receiver does not start on it, and a reload to it keeps the
// last good configuration.
TEST(ReceiverAccessTwins, OneTunnelIdForTwoEntriesNeverReachesTheGate) {
  Keys keys;
  TempDir dir;
  const std::string key_file = dir.Write("keys.pem", jwt::PublicPem(keys.rsa.get()));
  // Shared by both configurations, so the file that is refused differs from the good one by the
  // second entry alone.
  const std::string admin_only = R"({"hostname": "svc.internal", "listenPort": 6000, "transport": "tcp", "targetHost": "127.0.0.1", "targetPort": 9, "roles": ["admin"]})";
  const std::string twins = R"({"authz": true, "cookie": "s", "tunnels": [)" + admin_only +
                            R"(, {"hostname": "svc.internal", "listenPort": 6000, "transport": "udp", "targetHost": "127.0.0.1", "targetPort": 9, "roles": ["dev"]}]})";
  // The same message is expected twice, from the failed start and from the failed reload.
  const std::string named = "svc.internal:6000 tcp and svc.internal:6000 udp share one tunnel id";
  const std::string dev = Token(keys.rsa.get(), "RS256", {{"roles", {"dev"}}});
  const std::string admin = Token(keys.rsa.get(), "RS256", {{"roles", {"admin"}}});
  const std::string path = "/ws/" + receiver::config::GetTunnelId("svc.internal", 6000);

  const unsigned short port = FreePort();
  ChildProcess refused({FARROWLINK_BINARY, "listener", "receiver"},
                       {{"FARROWLINK_RECEIVER_CONFIG_FILEPATH", dir.Write("twins.json", twins)},
                        {"FARROWLINK_RECEIVER_PORT", std::to_string(port)},
                        {"FARROWLINK_RECEIVER_JWT_KEYS_FILE", key_file}});
  // Empty when the process is still running after ten seconds, which here means that it accepted
  // the file.
  const std::optional<int> status = refused.WaitForExit(std::chrono::seconds(10));
  // Tried before the assertion below ends the test, so that a receiver which did start also shows
  // whether it lets the developer in.
  if (!status) EXPECT_EQ(Upgrade(port, path, "Jwt: " + dev + "\r\n").status, 401) << "started on the file";
  ASSERT_TRUE(status) << "the receiver started on a file where one tunnel id names two entries";
  EXPECT_NE(*status, 0);
  EXPECT_NE((refused.Stdout() + refused.Stderr()).find(named), std::string::npos) << refused.Stdout() << refused.Stderr();

  Receiver receiver(R"({"authz": true, "cookie": "s", "tunnels": [)" + admin_only + "]}",
                    {{"FARROWLINK_RECEIVER_JWT_KEYS_FILE", key_file}});
  TempDir edit;
  // The new file is written in another directory and then moved over the old one in a single step,
  // so the receiver cannot read it half written. Such a rename works only within one filesystem.
  std::filesystem::rename(edit.Write("config.json", twins), receiver.config_path());
  // Both messages are awaited before the upgrades below. Without the wait, a 401 could come from
  // the time before the reload was tried and would prove nothing.
  EXPECT_TRUE(receiver.process().WaitForOutput(named));
  EXPECT_TRUE(receiver.process().WaitForOutput("keeping the last good configuration"));
  EXPECT_EQ(Upgrade(receiver.port(), path, "Jwt: " + dev + "\r\n").status, 401) << "a developer reached the admins' tunnel";
  // The admin still gets in, so the earlier configuration is in use and the 401 above does not
  // come from a receiver that refuses everyone.
  EXPECT_EQ(Upgrade(receiver.port(), path, "Jwt: " + admin + "\r\n").status, 101);
}

TEST(ReceiverAccessKeys, NoKeysRefusesEveryTokenWithAWarning) {
  Keys keys;
  RedisServer redis;
  // No key file is passed. The receiver still starts, and prints a warning instead of failing.
  Receiver receiver(Config(true, redis.address()));
  EXPECT_TRUE(receiver.process().WaitForOutput("no token signing keys"));
  const std::string ops = Token(keys.rsa.get(), "RS256", {{"roles", {"ops"}}});
  // A well-formed, signed token gets the same 400 as one signed by an unknown key, since there is
  // no key to verify it with.
  EXPECT_EQ(Request(receiver.port(), "GET", "/profile", "Jwt: " + ops + "\r\n").status, 400);
}

}  // namespace
}  // namespace farrowlink::testing
