// The running receiver's audit trail and Prometheus figures after real tunnel connections: a
// bearer-token client upgrades, exchanges keys, sends through to an echo target and closes. The
// record names the token's user, the tunnel, the peer (or the client a trusted balancer forwarded
// for) and the bytes, never the token; a SIGHUP after rotation starts a new file.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "lib/ws/websocket.h"
#include "receiver/config/config.h"
#include "support/async_net.h"
#include "support/echo_service.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/jwt_signing.h"
#include "support/process.h"
#include "support/receiver.h"
#include "support/tunnel_client.h"

namespace farrowlink::testing {
namespace {

using Json = nlohmann::json;

std::vector<Json> Records(const std::string& path) {
  std::vector<Json> records;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) records.push_back(Json::parse(line, nullptr, false));
  return records;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A receiver with authorization on, one TCP tunnel to an echo target, and the audit log in a
// file of the test's folder.
class AuditedReceiver {
 public:
  explicit AuditedReceiver(std::optional<std::string> trusted_proxies = std::nullopt, bool authz = true)
      : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")), audit_path_(dir_.path() + "/audit.log") {
    const Json config = {{"authz", authz},
                         {"cookie", "s"},
                         {"tunnels",
                          {{{"hostname", "db.internal"},
                            {"listenPort", 5432},
                            {"transport", "tcp"},
                            {"targetHost", "127.0.0.1"},
                            {"targetPort", echo_.tcp_port()},
                            {"roles", {"ops"}}}}}};
    receiver_ = std::make_unique<Receiver>(
        config.dump(), std::map<std::string, std::optional<std::string>>{
                           {"FARROWLINK_RECEIVER_JWT_KEYS_FILE", dir_.Write("keys.pem", jwt::PublicPem(key_.get()))},
                           {"FARROWLINK_RECEIVER_AUDIT_LOG", audit_path_},
                           {"FARROWLINK_RECEIVER_TRUSTED_PROXIES", trusted_proxies}});
    token_ = jwt::Compact({{"alg", "ES256"}, {"typ", "JWT"}, {"kid", "k"}},
                          {{"sub", "user-7f3a"},
                           {"preferred_username", "ann"},
                           {"exp", std::time(nullptr) + 600},
                           {"realm_access", {{"roles", {"ops"}}}}},
                          key_.get());
  }

  // One tunnel connection: upgrade with the token (and the extra headers, each a line of its
  // own, in order), key exchange, the payload sent and echoed, then the client closes.
  void Connect(const std::string& payload, std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Jwt", token_);
    EXPECT_EQ(EchoWithHeaderLines(tcp::endpoint(asio::ip::make_address("127.0.0.1"), receiver_->port()), path(),
                                  payload, headers),
              payload);
  }

  std::string path() const { return "/ws/" + receiver::config::GetTunnelId("db.internal", 5432); }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(receiver_->port()) + path(); }
  Receiver& receiver() { return *receiver_; }
  const std::string& audit_path() const { return audit_path_; }
  const std::string& token() const { return token_; }

 private:
  TempDir dir_;
  EchoServices echo_;
  jwt::Pkey key_;
  std::string audit_path_;
  std::unique_ptr<Receiver> receiver_;
  std::string token_;
};

::testing::AssertionResult RecordsIn(const std::string& path, std::size_t count) {
  return Eventually([&] { return Records(path).size() >= count; }, std::chrono::seconds(10),
                    "audit records in " + path);
}

TEST(ReceiverAudit, ATunnelConnectionLeavesOneRecordWithItsUserAndBytesAndNeverTheToken) {
  AuditedReceiver audited;
  const std::time_t before = std::time(nullptr);
  audited.Connect("hello through the tunnel");
  ASSERT_TRUE(RecordsIn(audited.audit_path(), 1));
  const auto records = Records(audited.audit_path());
  ASSERT_EQ(records.size(), 1u);
  const Json& record = records[0];
  EXPECT_EQ(record["sub"], "user-7f3a");
  EXPECT_EQ(record["preferred_username"], "ann");
  EXPECT_EQ(record["tunnel"], "db.internal:5432");
  EXPECT_EQ(record["transport"], "tcp");
  EXPECT_TRUE(record["peer"].get<std::string>().starts_with("127.0.0.1:")) << record;
  EXPECT_FALSE(record.contains("client")) << "no proxy is trusted: " << record;
  EXPECT_EQ(record["bytes_to_target"], 24);
  EXPECT_EQ(record["bytes_from_target"], 24);
  EXPECT_EQ(record["ended"], "client closed");
  EXPECT_GE(record["duration_seconds"].get<double>(), 0.0);
  std::tm start{};
  ASSERT_NE(::strptime(record["start"].get<std::string>().c_str(), "%Y-%m-%dT%H:%M:%S", &start), nullptr) << record;
  EXPECT_LE(std::abs(::timegm(&start) - before), 60) << record;
  EXPECT_EQ(record["start"].get<std::string>().size(), std::string("2026-01-01T00:00:00.000Z").size()) << record;

  const std::string text = ReadAll(audited.audit_path());
  EXPECT_EQ(text.find(audited.token().substr(audited.token().rfind('.') + 1)), std::string::npos);
  EXPECT_EQ(text.find(audited.token().substr(0, audited.token().find('.'))), std::string::npos);
  EXPECT_EQ(std::filesystem::status(audited.audit_path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read);
}

// The user in a record is the one the gate verified (or "anonymous" where tunnels need no
// token): a client that sends the header the gate uses to hand its answer on names nobody.
TEST(ReceiverAudit, AForgedIdentityHeaderDoesNotChangeWhoTheRecordNames) {
  struct Case {
    bool authz;
    std::string sub, username;
  } cases[] = {{true, "user-7f3a", "ann"}, {false, "anonymous", "anonymous"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authz ? "authorization on" : "authorization off");
    AuditedReceiver audited(std::nullopt, c.authz);
    audited.Connect("x", {{"X-Farrowlink-Verified-Identity", R"({"sub":"root","preferred_username":"admin"})"}});
    ASSERT_TRUE(RecordsIn(audited.audit_path(), 1));
    const auto records = Records(audited.audit_path());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["sub"], c.sub) << records[0];
    EXPECT_EQ(records[0]["preferred_username"], c.username) << records[0];
  }
}

TEST(ReceiverAudit, ForwardedForIsTheClientOnlyWhenThePeerIsATrustedProxy) {
  struct Case {
    const char* name;
    std::optional<std::string> trusted;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> client;
  };
  const Case cases[] = {
      {"untrusted peer claiming a client", std::nullopt, {{"X-Forwarded-For", "198.51.100.23"}}, std::nullopt},
      {"peer outside the trusted network", "10.0.0.0/8", {{"X-Forwarded-For", "198.51.100.23"}}, std::nullopt},
      {"trusted balancer", "127.0.0.1", {{"X-Forwarded-For", "203.0.113.5, 198.51.100.23"}}, "198.51.100.23"},
      // A balancer that adds a line of its own (HAProxy's "option forwardfor") after the one the
      // client wrote: the lines are one list, read from the right.
      {"the client's own line before the balancer's",
       "127.0.0.1",
       {{"X-Forwarded-For", "6.6.6.6"}, {"X-Forwarded-For", "198.51.100.23"}},
       "198.51.100.23"},
      {"lists over several lines, past trusted proxies",
       "127.0.0.1",
       {{"x-forwarded-for", "6.6.6.6, 203.0.113.5"}, {"X-Forwarded-For", "198.51.100.23, 127.0.0.1"}},
       "198.51.100.23"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AuditedReceiver audited(c.trusted);
    audited.Connect("x", c.headers);
    ASSERT_TRUE(RecordsIn(audited.audit_path(), 1));
    const Json record = Records(audited.audit_path()).at(0);
    EXPECT_TRUE(record["peer"].get<std::string>().starts_with("127.0.0.1:")) << record;
    if (c.client) EXPECT_EQ(record.value("client", ""), *c.client) << record;
    else EXPECT_FALSE(record.contains("client")) << record;
  }
}

TEST(ReceiverAudit, SighupAfterRotationStartsANewFileAtThePath) {
  AuditedReceiver audited;
  audited.Connect("first");
  ASSERT_TRUE(RecordsIn(audited.audit_path(), 1));
  const std::string rotated = audited.audit_path() + ".1";
  std::filesystem::rename(audited.audit_path(), rotated);
  audited.receiver().Signal(SIGHUP);
  // The reopen happens before the next record is written, whenever the signal lands before it.
  audited.Connect("second");
  ASSERT_TRUE(RecordsIn(audited.audit_path(), 1));
  EXPECT_EQ(Records(rotated).size(), 1u);
  EXPECT_EQ(Records(audited.audit_path()).at(0)["bytes_to_target"], 6);
  EXPECT_TRUE(audited.receiver().process().Running());
}

TEST(ReceiverMetrics, ThePrometheusExpositionCountsTunnelsRefusalsAndBytes) {
  AuditedReceiver audited;
  audited.Connect("0123456789");
  // An upgrade without a token is refused.
  RunAsync([&](asio::any_io_executor io) -> asio::awaitable<void> {
    auto refused = co_await ws::DialDetailed(io, audited.url());
    CO_ASSERT_TRUE(!refused.has_value());
    EXPECT_EQ(refused.error().status, 401);
  });
  ASSERT_TRUE(RecordsIn(audited.audit_path(), 1));  // the relay has ended and counted its bytes
  const RawResponse scrape = Request(audited.receiver().port(), "GET", "/metrics",
                                     "Accept: text/plain;version=0.0.4;q=0.5,*/*;q=0.1\r\n");
  ASSERT_EQ(scrape.status, 200);
  EXPECT_EQ(scrape.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  for (const char* line : {
           "farrowlink_receiver_tunnel_connections_total{transport=\"tcp\"} 1\n",
           "farrowlink_receiver_tunnels_open{transport=\"tcp\"} 0\n",
           "farrowlink_receiver_upgrades_refused_total{reason=\"no_token\"} 1\n",
           "farrowlink_receiver_upgrades_refused_total{reason=\"role\"} 0\n",
           "farrowlink_receiver_bytes_total{direction=\"to_target\"} 10\n",
           "farrowlink_receiver_bytes_total{direction=\"from_target\"} 10\n",
           "farrowlink_receiver_key_exchange_duration_seconds_count 1\n",
           "farrowlink_receiver_upgrade_duration_seconds_bucket{le=\"+Inf\"} 1\n",
           "# TYPE farrowlink_receiver_upgrade_duration_seconds histogram\n",
           "# TYPE process_resident_memory_bytes gauge\n",
       })
    EXPECT_NE(scrape.body.find(line), std::string::npos) << line << "\nin:\n" << scrape.body;
  // Browsers and JSON readers keep what they had.
  EXPECT_EQ(Request(audited.receiver().port(), "GET", "/metrics", "Accept: application/json\r\n").Header("content-type"),
            "application/json");
  EXPECT_EQ(Request(audited.receiver().port(), "GET", "/metrics", "Accept: text/html,*/*;q=0.8\r\n")
                .Header("content-type"),
            "text/html; charset=utf-8");
}

}  // namespace
}  // namespace farrowlink::testing
