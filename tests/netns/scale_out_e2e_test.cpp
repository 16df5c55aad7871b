// Two receivers behind one address, the way users scale out: the login front (an auth proxy at
// the edge) before HAProxy, which runs deploy/haproxy/haproxy.cfg as operators get it, before
// the receivers; both receivers have the same configuration, the same Redis and the same signing
// keys. A browser login fetches the profile from one receiver, which stores the token under the
// cookie; a tunnel websocket carrying only the cookie is admitted by the other. The test sends
// each step where it wants it through HAProxy's runtime API (a server in maintenance takes no
// new connection), as an operator takes one out of rotation. When one receiver dies, its tunnels
// end, the other's run on, HAProxy's check marks it DOWN and new connections go to the survivor.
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
#include "lib/process/child.h"
#include "receiver/store/redis.h"
#include "support/async_net.h"
#include "support/echo_service.h"
#include "support/eventually.h"
#include "support/haproxy.h"
#include "support/jwt_signing.h"
#include "support/login_front.h"
#include "support/netns.h"
#include "support/receiver.h"
#include "support/redis_server.h"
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

// One receiver instance of the deployment.
struct Instance {
  std::unique_ptr<Receiver> receiver;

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
    if (!Haproxy::Installed()) GTEST_SKIP() << Haproxy::kBinary << " is missing: install the Debian package haproxy";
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
    for (Instance* instance : {&a_, &b_})
      instance->receiver = std::make_unique<Receiver>(config, Env{{"FARROWLINK_RECEIVER_JWT_KEYS_FILE", key_file}});
    haproxy_ = std::make_unique<Haproxy>(std::vector<unsigned short>{a_.receiver->port(), b_.receiver->port()});
    front_ = std::make_unique<LoginFront>(haproxy_->port(), kCookieName);

    ipc_id_ = "scale-out-" + std::to_string(::getpid());
    listen_port_ = FreePort();
    env_ = {{"FARROWLINK_IPC_ID", ipc_id_},
            {"FARROWLINK_SERVICE_LISTENER_PORT", std::to_string(listen_port_)},
            {"FARROWLINK_SERVICE_ALLOW_INSECURE_ENDPOINTS", "true"},
            // No login check comes within the test: every request the receivers see is the test's.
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
      if (haproxy_)
        std::cerr << "haproxy:\n"
                  << haproxy_->process().Stdout() << haproxy_->process().Stderr() << haproxy_->Command("show stat");
    }
    if (!NamespacesReady()) return;
    // The service leaves its control socket's file and (when killed) its aliases behind by
    // design; the test does not, so a repeat in this process starts clean.
    std::filesystem::remove("/run/farrowlink/farrowlink_" + ipc_id_ + ".sock");
    std::istringstream words(LoopbackAddresses());
    for (std::string word; words >> word;)
      if (word.starts_with("127.19.26.")) (void)process::Run("ip", {"addr", "del", word, "dev", "lo"});
  }

  // Through HAProxy's runtime API: the server in maintenance takes no new connection, the
  // other one (once its check passes) takes them all.
  ::testing::AssertionResult OnlyTo(std::size_t which) {
    const std::size_t other = which == kA ? kB : kA;
    const std::string prefix = "set server " + std::string(Haproxy::kBackend) + "/";
    haproxy_->Command(prefix + Haproxy::ServerNames()[other] + " state maint");
    haproxy_->Command(prefix + Haproxy::ServerNames()[which] + " state ready");
    return Eventually([&] { return haproxy_->Status(which) == "UP" && haproxy_->Status(other) == "MAINT"; },
                      10s, "HAProxy's servers in their states");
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
  std::unique_ptr<Haproxy> haproxy_;
  std::unique_ptr<LoginFront> front_;
  std::string ipc_id_;
  unsigned short listen_port_ = 0;
  Env env_;
};

TEST_F(ScaleOutE2E, LoginOnOneReceiverAdmitsTunnelsOnTheOtherAndTheSurvivorCarriesOn) {
  // The user holds a session at the login front.
  const std::string session = "scale+" + std::to_string(std::random_device{}()) + "/out==";
  front_->Admit(session, Token());
  env_["FARROWLINK_E2E_COOKIE"] = std::string(kCookieName) + "=" + session;
  ClientService service(env_, listen_port_);

  const std::string hash = client::profiles::GetHash(front_->host());
  ASSERT_NE(CliJson(env_, {"profile", "add", "--hostname", front_->host(), "--label", "two receivers", "--domains",
                           "farrowlink.test"}),
            nullptr);

  // A browser login is two connections, the hand-off and the service's profile fetch; both go
  // to A, and the fetch stores the token under the cookie.
  ASSERT_TRUE(OnlyTo(kA));
  const Json got = CliJson(env_, {"profile", "get", "--hash", hash, "--timeout", "30"});
  ASSERT_EQ(got.size(), 1u) << got.dump();
  ASSERT_EQ(got[0]["active"], true);
  ASSERT_EQ(got[0]["tunnels"].size(), 1u) << got.dump();
  EXPECT_TRUE(a_.receiver->process().WaitForOutput("Get Token Handler:"));
  EXPECT_EQ(redis_->Cli("EXISTS " + receiver::store::TokenKey(session)), "1\n") << redis_->Cli("KEYS *");

  const std::string tunnel_hash = client::profiles::TunnelHash(kTunnelHost, kTunnelPort);
  const Json connected = CliJson(env_, {"tunnel", "connect", "--profileHash", hash, "--tunnelHash", tunnel_hash});
  ASSERT_TRUE(connected.is_array() && connected.size() == 1) << connected.dump();
  ASSERT_EQ(connected[0]["isConnected"], true);

  // The first websocket goes to B, which has served nothing of this login: it carries the
  // cookie alone, and B finds the token in the Redis that A wrote.
  ASSERT_TRUE(OnlyTo(kB));
  LocalConnection through_b;
  ASSERT_EQ(through_b.Echo("SELECT 'b';"), "SELECT 'b';");
  EXPECT_EQ(Occurrences(b_.Output(), "Get Token Handler:"), 0u);
  const auto b_upgrades = b_.Upgrades();
  ASSERT_EQ(b_upgrades.size(), 1u);
  EXPECT_NE(b_upgrades[0].find("get /ws/" + tunnel_hash), std::string::npos) << b_upgrades[0];
  EXPECT_NE(b_upgrades[0].find("\ncookie:"), std::string::npos) << b_upgrades[0];
  EXPECT_EQ(b_upgrades[0].find("\njwt:"), std::string::npos) << b_upgrades[0];
  EXPECT_TRUE(Eventually([&] { return b_.TunnelsOpened() == 1; })) << b_.Output();
  EXPECT_TRUE(a_.Upgrades().empty());

  ASSERT_TRUE(OnlyTo(kA));
  LocalConnection through_a;
  ASSERT_EQ(through_a.Echo("SELECT 'a';"), "SELECT 'a';");
  EXPECT_TRUE(Eventually([&] { return a_.TunnelsOpened() == 1; })) << a_.Output();
  EXPECT_EQ(b_.Upgrades().size(), 1u);

  // Both in rotation again; then A dies: its tunnel ends, B's runs on, the service stays up, and
  // HAProxy's health check takes A out.
  haproxy_->Command("set server " + std::string(Haproxy::kBackend) + "/" + Haproxy::ServerNames()[kB] + " state ready");
  ASSERT_TRUE(Eventually([&] { return haproxy_->Status(kA) == "UP" && haproxy_->Status(kB) == "UP"; }));
  a_.receiver->process().Kill();
  EXPECT_TRUE(through_a.Ends(30s));
  EXPECT_EQ(through_b.Echo("SELECT 'still b';"), "SELECT 'still b';");
  EXPECT_TRUE(service.process().Running()) << service.Output();

  // New connections on the connected tunnel open new websockets, all carried by B: HAProxy's
  // connect to A is refused and redispatched until the check has marked A DOWN.
  std::vector<std::unique_ptr<LocalConnection>> later;
  for (const std::string payload : {"SELECT 1;", "SELECT 2;"}) {
    later.push_back(std::make_unique<LocalConnection>());
    EXPECT_EQ(later.back()->Echo(payload), payload);
  }
  EXPECT_TRUE(Eventually([&] { return b_.TunnelsOpened() == 3; })) << b_.Output();
  EXPECT_TRUE(Eventually([&] { return haproxy_->Status(kA).starts_with("DOWN"); }))
      << haproxy_->Command("show stat");

  EXPECT_EQ(through_b.Echo("SELECT 'b at the end';"), "SELECT 'b at the end';");
  EXPECT_TRUE(service.process().Running()) << service.Output();
  const Json listed = CliJson(env_, {"tunnel", "list", "--profileHash", hash});
  ASSERT_TRUE(listed.is_array() && listed.size() == 1) << listed.dump();
  EXPECT_EQ(listed[0]["isConnected"], true);
}

}  // namespace
}  // namespace farrowlink::testing
