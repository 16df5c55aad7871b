// Two receivers behind one address, the way users scale out: one TCP balancer in front, each
// receiver with its own login front (an auth sidecar in the same pod), both with the same
// configuration, the same Redis and the same signing keys. A browser login fetches the profile
// from one receiver, which stores the token under the cookie; a tunnel websocket carrying only
// the cookie is admitted by the other. When one instance dies, its tunnels end, the other's
// run on, and new connections go to the survivor.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <cctype>
#include <ctime>
#include <filesystem>
#include <random>
#include <sstream>

#include "client/profiles/naming.h"
#include "receiver/store/redis.h"
#include "support/async_net.h"
#include "support/echo_service.h"
#include "support/jwt_signing.h"
#include "support/login_front.h"
#include "support/netns.h"
#include "support/receiver.h"
#include "support/redis_server.h"
#include "support/tcp_balancer.h"
#include "support/workstation.h"

// GCC 12 mistakes Asio's coroutine frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace farrowlink::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr char kCookieName[] = "sess";
constexpr char kTunnelHost[] = "db.farrowlink.test";
constexpr unsigned short kTunnelPort = 5432;

// One program's connection to the tunnel on the workstation, by the tunnel's host name as the
// user's programs reach it. The client service opens a websocket of its own for each.
class LocalConnection {
 public:
  LocalConnection() : socket_(io_) {
    boost::system::error_code ec;
    const auto endpoints = asio::ip::tcp::resolver(io_).resolve(kTunnelHost, std::to_string(kTunnelPort), ec);
    // Loopback: a connection is taken or refused at once.
    if (!ec) asio::connect(socket_, endpoints, ec);
    if (ec) failure_ = "connect: " + ec.message();
  }

  // Sends payload; what comes back within the deadline (the echo service returns the same bytes).
  std::string Echo(const std::string& payload) {
    if (!failure_.empty()) return failure_;
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(payload), ec);
    if (ec) return "write: " + ec.message();
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (answer.size() < payload.size() && Readable(socket_.native_handle(), deadline)) {
      char buffer[4096];
      const std::size_t n = socket_.read_some(asio::buffer(buffer), ec);
      if (ec) return answer + " [" + ec.message() + "]";
      answer.append(buffer, n);
    }
    return answer;
  }

  // Whether the far side ends the connection within the timeout.
  bool Ends(std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Readable(socket_.native_handle(), deadline)) {
      char buffer[4096];
      boost::system::error_code ec;
      socket_.read_some(asio::buffer(buffer), ec);
      if (ec) return true;
    }
    return false;
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  std::string failure_;
};

std::size_t Occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

// One receiver instance of the deployment: the receiver and the login front before it.
struct Instance {
  std::unique_ptr<Receiver> receiver;
  std::unique_ptr<LoginFront> front;

  std::string Output() { return receiver->process().Stdout() + receiver->process().Stderr(); }
  std::size_t TunnelsOpened() { return Occurrences(Output(), "Shared secret established."); }
  // The requests the receiver's websocket gate saw, each as its dump in lower case (header
  // values that carry credentials are left out of a dump, their names stay).
  std::vector<std::string> Upgrades() {
    const std::string output = Output();
    std::vector<std::string> dumps;
    for (auto at = output.find("Websocket Upgrade:"); at != std::string::npos;
         at = output.find("Websocket Upgrade:", at + 1)) {
      std::string dump = output.substr(at, output.find("\r\n\r\n", at) - at);
      for (char& c : dump) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      dumps.push_back(std::move(dump));
    }
    return dumps;
  }
};

class ScaleOutE2E : public ::testing::Test {
 protected:
  static constexpr std::size_t kA = 0;
  static constexpr std::size_t kB = 1;

  void SetUp() override {
    if (!NamespacesReady()) GTEST_SKIP() << NamespacesUnavailableReason();
    hosts_ = std::make_unique<BindMountedFile>(HostsLine("127.0.0.1", "localhost"));
    redis_ = std::make_unique<RedisServer>();
    const std::string key_file = dir_.Write("signing-keys.pem", jwt::PublicPem(signing_key_.get()));
    // One configuration for every instance, as one file or ConfigMap is mounted into each.
    const std::string config =
        Json{{"authz", true},
             {"cookie", kCookieName},
             {"redisHost", redis_->address()},
             {"tunnels", Json::array({{{"hostname", kTunnelHost},
                                       {"listenPort", kTunnelPort},
                                       {"transport", "tcp"},
                                       {"targetHost", "127.0.0.1"},
                                       {"targetPort", echo_.tcp_port()},
                                       {"friendlyName", "Database"},
                                       {"roles", Json::array({"ops"})}}})}}
            .dump();
    for (Instance* instance : {&a_, &b_}) {
      instance->receiver = std::make_unique<Receiver>(config, Env{{"FARROWLINK_RECEIVER_JWT_KEYS_FILE", key_file}});
      instance->front = std::make_unique<LoginFront>(instance->receiver->port(), kCookieName);
    }
    balancer_ = std::make_unique<RoundRobinBalancer>(
        std::vector<unsigned short>{a_.front->port(), b_.front->port()});

    ipc_id_ = "scale-out-" + std::to_string(::getpid());
    listen_port_ = FreePort();
    env_ = {{"FARROWLINK_IPC_ID", ipc_id_},
            {"FARROWLINK_SERVICE_LISTENER_PORT", std::to_string(listen_port_)},
            {"FARROWLINK_SERVICE_ALLOW_INSECURE_ENDPOINTS", "true"},
            // A login check would take a turn in the balancer's rotation: none comes within the test.
            {"FARROWLINK_SERVICE_COOKIE_CHECK_SECONDS", "3600"},
            {"FARROWLINK_SERVICE_HOSTS_FILE", std::nullopt},
            {"FARROWLINK_LOG_LEVEL", std::nullopt},
            {"BROWSER", std::string(FARROWLINK_SOURCE_DIR) + "/tests/netns/login_browser.sh"},
            {"FARROWLINK_E2E_BROWSER_LOG", dir_.path() + "/browser.log"}};
  }

  void TearDown() override {
    if (::testing::Test::HasFailure()) {
      for (Instance* instance : {&a_, &b_})
        if (instance->receiver) std::cerr << "receiver " << (instance == &a_ ? "A" : "B") << ":\n" << instance->Output();
    }
    // The service leaves its control socket's file behind by design; the test does not.
    if (NamespacesReady()) std::filesystem::remove("/run/farrowlink/farrowlink_" + ipc_id_ + ".sock");
  }

  std::string Token() const {
    return jwt::Compact({{"alg", "ES256"}, {"typ", "JWT"}, {"kid", "e2e"}},
                        {{"sub", "e2e-user"},
                         {"preferred_username", "e2e"},
                         {"exp", std::time(nullptr) + 600},
                         {"realm_access", {{"roles", Json::array({"ops"})}}}},
                        signing_key_.get());
  }

  TempDir dir_;
  EchoServices echo_;
  jwt::Pkey signing_key_{EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")};
  std::unique_ptr<BindMountedFile> hosts_;
  std::unique_ptr<RedisServer> redis_;
  Instance a_;
  Instance b_;
  std::unique_ptr<RoundRobinBalancer> balancer_;
  std::string ipc_id_;
  unsigned short listen_port_ = 0;
  Env env_;
};

TEST_F(ScaleOutE2E, LoginOnOneReceiverAdmitsTunnelsOnTheOtherAndTheSurvivorCarriesOn) {
  // The login fronts share their sessions (as fronts with a common session store do).
  const std::string session = "scale+" + std::to_string(std::random_device{}()) + "/out==";
  const std::string token = Token();
  for (Instance* instance : {&a_, &b_}) instance->front->Admit(session, token);
  env_["FARROWLINK_E2E_COOKIE"] = std::string(kCookieName) + "=" + session;
  ClientService service(env_, listen_port_);

  const std::string hash = client::profiles::GetHash(balancer_->host());
  ASSERT_NE(CliJson(env_, {"profile", "add", "--hostname", balancer_->host(), "--label", "two receivers", "--domains",
                           "farrowlink.test"}),
            nullptr);

  // A browser login is two connections: the hand-off, then the service's profile fetch. Started
  // at B, the rotation sends the fetch, which stores the token under the cookie, to A.
  balancer_->SendNextTo(kB);
  const Json got = CliJson(env_, {"profile", "get", "--hash", hash, "--timeout", "30"});
  ASSERT_EQ(got.size(), 1u) << got.dump();
  ASSERT_EQ(got[0]["active"], true);
  ASSERT_EQ(got[0]["tunnels"].size(), 1u) << got.dump();
  auto routes = balancer_->Routes();
  ASSERT_EQ(routes.size(), 2u) << ::testing::PrintToString(routes);
  EXPECT_EQ(routes[0].backend, kB) << routes[0];
  EXPECT_TRUE(routes[0].first_line.starts_with("GET /_farrowlink/gettokenv2")) << routes[0];
  EXPECT_EQ(routes[1].backend, kA) << routes[1];
  EXPECT_TRUE(routes[1].first_line.starts_with("GET /profile ")) << routes[1];
  EXPECT_TRUE(b_.receiver->process().WaitForOutput("Get Token Handler:"));
  EXPECT_EQ(Occurrences(a_.Output(), "Get Token Handler:"), 0u);
  EXPECT_EQ(redis_->Cli("EXISTS " + receiver::store::TokenKey(session)), "1\n") << redis_->Cli("KEYS *");

  const std::string tunnel_hash = client::profiles::TunnelHash(kTunnelHost, kTunnelPort);
  const Json connected = CliJson(env_, {"tunnel", "connect", "--profileHash", hash, "--tunnelHash", tunnel_hash});
  ASSERT_TRUE(connected.is_array() && connected.size() == 1) << connected.dump();
  ASSERT_EQ(connected[0]["isConnected"], true);

  // The first websocket goes to B, which never saw the token: it carries the cookie alone, and B
  // finds the token in the Redis that A wrote.
  LocalConnection through_b;
  ASSERT_EQ(through_b.Echo("SELECT 'b';"), "SELECT 'b';");
  const auto b_upgrades = b_.Upgrades();
  ASSERT_EQ(b_upgrades.size(), 1u);
  EXPECT_NE(b_upgrades[0].find("get /ws/" + tunnel_hash), std::string::npos) << b_upgrades[0];
  EXPECT_NE(b_upgrades[0].find("\ncookie:"), std::string::npos) << b_upgrades[0];
  EXPECT_EQ(b_upgrades[0].find("\njwt:"), std::string::npos) << b_upgrades[0];
  EXPECT_TRUE(Eventually([&] { return b_.TunnelsOpened() == 1; })) << b_.Output();
  EXPECT_TRUE(a_.Upgrades().empty());

  LocalConnection through_a;
  ASSERT_EQ(through_a.Echo("SELECT 'a';"), "SELECT 'a';");
  EXPECT_TRUE(Eventually([&] { return a_.TunnelsOpened() == 1; })) << a_.Output();
  routes = balancer_->Routes();
  ASSERT_EQ(routes.size(), 4u) << ::testing::PrintToString(routes);
  EXPECT_EQ(routes[2].backend, kB) << routes[2];
  EXPECT_EQ(routes[3].backend, kA) << routes[3];

  // Instance A dies: its tunnel ends, B's runs on, the service stays up.
  a_.receiver->process().Kill();
  EXPECT_TRUE(through_a.Ends(30s));
  EXPECT_EQ(through_b.Echo("SELECT 'still b';"), "SELECT 'still b';");
  EXPECT_TRUE(service.process().Running()) << service.Output();
  // Its login front goes with it (the pod is gone), so its address refuses connections.
  a_.front.reset();

  // New connections on the connected tunnel open new websockets: the rotation comes to A once
  // more, finds it gone and moves on to B.
  const std::size_t routed_before = balancer_->Routes().size();
  std::vector<std::unique_ptr<LocalConnection>> later;
  for (const std::string payload : {"SELECT 1;", "SELECT 2;"}) {
    later.push_back(std::make_unique<LocalConnection>());
    EXPECT_EQ(later.back()->Echo(payload), payload);
  }
  routes = balancer_->Routes();
  ASSERT_EQ(routes.size(), routed_before + 2) << ::testing::PrintToString(routes);
  bool skipped_a = false;
  for (std::size_t i = routed_before; i < routes.size(); ++i) {
    EXPECT_EQ(routes[i].backend, kB) << routes[i];
    skipped_a = skipped_a || routes[i].skipped == std::vector<std::size_t>{kA};
  }
  EXPECT_TRUE(skipped_a) << ::testing::PrintToString(routes);
  EXPECT_TRUE(Eventually([&] { return b_.TunnelsOpened() == 3; })) << b_.Output();

  EXPECT_EQ(through_b.Echo("SELECT 'b at the end';"), "SELECT 'b at the end';");
  EXPECT_TRUE(service.process().Running()) << service.Output();
  const Json listed = CliJson(env_, {"tunnel", "list", "--profileHash", hash});
  ASSERT_TRUE(listed.is_array() && listed.size() == 1) << listed.dump();
  EXPECT_EQ(listed[0]["isConnected"], true);
}

}  // namespace
}  // namespace farrowlink::testing
