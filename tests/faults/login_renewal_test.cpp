// A client-credentials login over time, with the real OpenID Connect provider issuing short-lived
// tokens and a receiver that verifies them against its keys: the client service renews the
// token by itself, so a connected tunnel keeps taking new connections long after the first
// token (and the receiver's 60 s leeway) has lapsed; with the provider gone at renewal time the
// login is expired in plain sight, `tunnel connect` says so, and `profile get` with no flags
// logs in again the way it did before.
#include <gtest/gtest.h>

#include <iostream>
#include <thread>

#include "client/profiles/naming.h"
#include "support/eventually.h"
#include "support/netns.h"
#include "support/oidc_provider.h"
#include "support/tunnel_stack.h"

namespace farrowlink::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

const StackTunnel kDatabase{"db.farrowlink.test", 5432, "tcp", "Database"};
const StackTunnel kCache{"cache.farrowlink.test", 6379, "tcp", "Cache"};
constexpr char kSecretVariable[] = "RENEWAL_TEST_SECRET";
constexpr auto kTokenLifetime = 15s;
// How long the receiver still takes a token after its "exp".
constexpr auto kReceiverLeeway = 60s;

class LoginRenewal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NamespacesReady()) GTEST_SKIP() << NamespacesUnavailableReason();
    if (auto why = OidcProvider::Unavailable()) GTEST_FAIL() << *why;
    provider_ = std::make_unique<OidcProvider>(OidcProviderOptions{.ttl = kTokenLifetime});
    // The receiver trusts the provider's published keys, its issuer and audience.
    stack_ = std::make_unique<TunnelStack>(
        TunnelStackOptions{.tunnels = {kDatabase, kCache},
                           .receiver_env = {{"FARROWLINK_RECEIVER_JWKS_URL", provider_->issuer() + "/jwks"},
                                            {"FARROWLINK_RECEIVER_JWT_ISSUER", provider_->issuer()},
                                            {"FARROWLINK_RECEIVER_JWT_AUDIENCE", "farrowlink"}}});
    stack_->StartService();
    cli_env_ = stack_->env();
    cli_env_[kSecretVariable] = OidcProviderOptions{}.secret;
  }
  void TearDown() override {
    if (HasFailure() && stack_) std::cerr << "client service output:\n" << stack_->ServiceOutput();
    stack_.reset();
    provider_.reset();
  }

  // `profile add` and `profile get` with client credentials, the secret in the environment.
  std::string LogIn() {
    const std::string hash = client::profiles::GetHash(stack_->ReceiverHost());
    if (CliJson(cli_env_, {"profile", "add", "--hostname", stack_->ReceiverHost(), "--label", "work", "--domains",
                           "farrowlink.test"})
            .is_null())
      return {};
    const Json got = CliJson(cli_env_, {"profile", "get", "work", "--client-id", "workstation", "--client-secret-env",
                                        kSecretVariable, "--openid-configuration-url", provider_->ConfigurationUrl()});
    if (!got.is_array() || got.size() != 1 || got[0].value("active", false) != true) {
      ADD_FAILURE() << "login failed: " << got.dump();
      return {};
    }
    return hash;
  }

  Json ProfileStatus() {
    const Json status = CliJson(cli_env_, {"status", "-o", "json"});
    if (!status.is_object() || !status["profiles"].is_array() || status["profiles"].empty()) return Json();
    return status["profiles"][0];
  }

  std::unique_ptr<OidcProvider> provider_;
  std::unique_ptr<TunnelStack> stack_;
  Env cli_env_;
};

TEST_F(LoginRenewal, ATunnelKeepsTakingConnectionsLongAfterTheFirstTokenLapsedWithNoCommandTyped) {
  const std::string profile = LogIn();
  ASSERT_FALSE(profile.empty());
  const auto logged_in = Clock::now();
  const std::string first_expiry = ProfileStatus().value("tokenExpiresAt", "");
  ASSERT_FALSE(first_expiry.empty()) << ProfileStatus().dump();
  const std::string db = stack_->Connect(profile, kDatabase);
  ASSERT_FALSE(db.empty());
  {
    LocalConnection first(db, kDatabase.listen_port);
    ASSERT_EQ(first.Exchange("SELECT 1;"), "SELECT 1;");
  }

  // The first token is refused by the receiver from its expiry plus the leeway on; this test
  // is about what happens after that, so the time itself has to pass.
  std::this_thread::sleep_until(logged_in + kTokenLifetime + kReceiverLeeway + 5s);
  for (int i = 2; i <= 3; ++i) {
    LocalConnection later(db, kDatabase.listen_port);
    const std::string query = "SELECT " + std::to_string(i) + ";";
    EXPECT_EQ(later.Exchange(query), query) << "connection " << i << ", "
                                            << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - logged_in).count()
                                            << " s after the login";
  }
  const Json status = ProfileStatus();
  EXPECT_EQ(status.value("loginState", ""), "active") << status.dump();
  EXPECT_GT(status.value("tokenExpiresAt", ""), first_expiry) << status.dump();
  const std::string output = stack_->ServiceOutput();
  EXPECT_NE(output.find("login renewed"), std::string::npos) << output;
  EXPECT_EQ(output.find(OidcProviderOptions{}.secret), std::string::npos) << "the secret never reaches the log";
}

TEST_F(LoginRenewal, AProviderGoneAtRenewalTimeExpiresTheLoginVisiblyAndProfileGetLogsInAgainTheSameWay) {
  const std::string profile = LogIn();
  ASSERT_FALSE(profile.empty());
  ASSERT_FALSE(stack_->Connect(profile, kDatabase).empty());
  const unsigned short provider_port = provider_->port();
  provider_->Kill();

  // Renewal fails, is tried again until the token lapses, and then the login is expired.
  ASSERT_TRUE(stack_->service().process().WaitForOutput("Login expired", kTokenLifetime + 20s))
      << stack_->ServiceOutput();
  const std::string output = stack_->ServiceOutput();
  EXPECT_NE(output.find("run=\"farrowlink profile get work\""), std::string::npos) << output;
  const Json status = ProfileStatus();
  EXPECT_EQ(status.value("loginState", ""), "expired") << status.dump();
  const CliRun table = RunCli(cli_env_, {"status"});
  EXPECT_NE(table.out.find("login expired"), std::string::npos) << table.out;

  const CliRun refused = stack_->Tunnel("connect", profile, kCache);
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_NE(refused.out.find("login expired: log in again with `farrowlink profile get work`"), std::string::npos)
      << refused.out;

  // Back with the same provider URL: no flags needed, the secret is read again from the variable.
  provider_ = std::make_unique<OidcProvider>(OidcProviderOptions{.ttl = kTokenLifetime, .port = provider_port});
  const Json again = CliJson(cli_env_, {"profile", "get", "work"});
  ASSERT_TRUE(again.is_array() && again.size() == 1) << again.dump();
  EXPECT_EQ(ProfileStatus().value("loginState", ""), "active");
  const std::string cache = stack_->Connect(profile, kCache);
  ASSERT_FALSE(cache.empty());
  LocalConnection connection(cache, kCache.listen_port);
  EXPECT_EQ(connection.Exchange("PING"), "PING");
}

}  // namespace
}  // namespace farrowlink::testing
