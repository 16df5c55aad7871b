// The whole workstation side against the real receiver: the client service (`listener client`)
// and the command line as separate processes, a real receiver with "authz" on over a real
// redis-server and signing keys made here, an OpenID provider's token endpoint, a login front
// for browser logins, and TCP and UDP echo services behind the tunnels. Each test runs inside
// private network and mount namespaces with a private /etc/hosts, so aliases and hosts lines
// are real and the machine is never touched.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iostream>
#include <mutex>
#include <regex>
#include <ctime>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "client/profiles/naming.h"
#include "lib/build/build.h"
#include "lib/process/child.h"
#include "support/control_stub.h"
#include "support/echo_service.h"
#include "support/farrowlink_binary.h"
#include "support/http_client.h"
#include "support/jwt_signing.h"
#include "support/login_front.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/receiver.h"
#include "support/redis_server.h"
#include "support/workstation.h"

namespace farrowlink::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace asio = boost::asio;

constexpr char kMarker[] = "rovazovoridorevarur.irovo";
constexpr char kCookieName[] = "sess";
constexpr char kClientId[] = "workstation";
constexpr char kClientSecret[] = "e2e client secret";

struct TunnelSpec {
  std::string hostname;
  unsigned short listen_port;
  std::string transport;
  std::string friendly_name;
  std::string role;
};
// The user holds the role "ops": the first two are offered, the third is not.
const TunnelSpec kDatabase{"db.farrowlink.test", 5432, "tcp", "Database", "ops"};
const TunnelSpec kResolver{"dns.farrowlink.test", 5353, "udp", "Resolver", "ops"};
const TunnelSpec kAdmin{"admin.farrowlink.test", 8443, "tcp", "Admin", "admin"};
// What the user's profile offers, as (host name, transport) in the receiver's order.
const std::vector<std::pair<std::string, std::string>> kOffered = {{kDatabase.hostname, "tcp"},
                                                                   {kResolver.hostname, "udp"}};

std::string TunnelLine(const std::string& alias, const TunnelSpec& tunnel) {
  return HostsLine(alias, tunnel.hostname + " " + kMarker);
}

// The workstation's own hosts file in its owner's spacing: the service writes only its own
// lines, so everything else must come back byte for byte (after a stop, and after a kill -9
// and a new start).
const std::string kHostsBefore =
    "127.0.0.1\tlocalhost\n# the workstation's own names\n10.20.30.40   Intranet.Example\t# file server\n";

// What the C library's resolver makes of name (through /etc/hosts); empty when it knows none.
std::string ResolvedAddress(const std::string& name) {
  const auto resolved = process::Run("getent", {"hosts", name});
  if (!resolved.status) return {};
  return resolved.out.substr(0, resolved.out.find(' '));
}

// The same over UDP: the datagram is sent again every two seconds until an answer comes (the
// first one may be sent before the tunnel's websocket is up) or the deadline passes.
std::string UdpExchangeByName(const std::string& host, unsigned short port, const std::string& payload) {
  asio::io_context io;
  asio::ip::udp::resolver resolver(io);
  boost::system::error_code ec;
  const auto endpoints = resolver.resolve(asio::ip::udp::v4(), host, std::to_string(port), ec);
  if (ec) return "resolve: " + ec.message();
  asio::ip::udp::socket socket(io);
  socket.open(asio::ip::udp::v4());
  socket.connect(*endpoints.begin(), ec);
  if (ec) return "connect: " + ec.message();
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    socket.send(asio::buffer(payload), 0, ec);
    if (Readable(socket.native_handle(), std::min(deadline, std::chrono::steady_clock::now() + 2s))) {
      char buffer[2048];
      const std::size_t n = socket.receive(asio::buffer(buffer), 0, ec);
      if (!ec) return std::string(buffer, n);
    }
  }
  return {};
}

// The login state in the catchpath of a hand-off URL; empty when there is none.
std::string LoginStateOf(const std::string& hand_off_url) {
  const std::string key = "catchpath=/connect/profile/";
  const auto at = hand_off_url.find(key);
  if (at == std::string::npos) return {};
  return hand_off_url.substr(at + key.size(), hand_off_url.find('&', at) - at - key.size());
}

// A TCP proxy in front of the receiver that reads the close codes the workstation sends on its
// websockets: the frames after an upgrade request, unmasked (a client masks every frame).
class CloseCodeRecorder {
 public:
  explicit CloseCodeRecorder(unsigned short target_port)
      : target_port_(target_port), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { Accept(); });
  }
  ~CloseCodeRecorder() {
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    for (auto& relay : relays_) relay.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::vector<int> Codes() {
    std::lock_guard lock(mutex_);
    return codes_;
  }

 private:
  void Accept() {
    for (;;) {
      boost::system::error_code ec;
      asio::ip::tcp::socket client(io_);
      acceptor_.accept(client, ec);
      if (ec || stopping_) return;
      asio::ip::tcp::socket target(io_);
      target.connect({asio::ip::make_address("127.0.0.1"), target_port_}, ec);
      if (ec) continue;
      relays_.emplace_back([this, client = std::move(client), target = std::move(target)]() mutable {
        Relay(client, target);
      });
    }
  }

  // Both directions until either side ends or the recorder stops.
  void Relay(asio::ip::tcp::socket& client, asio::ip::tcp::socket& target) {
    std::string from_client;
    bool upgraded = false;
    char buffer[16384];
    while (!stopping_) {
      pollfd fds[2] = {{client.native_handle(), POLLIN, 0}, {target.native_handle(), POLLIN, 0}};
      if (::poll(fds, 2, 100) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        auto& from = i == 0 ? client : target;
        auto& to = i == 0 ? target : client;
        boost::system::error_code ec;
        const std::size_t n = from.read_some(asio::buffer(buffer), ec);
        if (ec) return;
        asio::write(to, asio::buffer(buffer, n), ec);
        if (ec) return;
        if (i == 0) {
          from_client.append(buffer, n);
          Parse(from_client, upgraded);
        }
      }
    }
  }

  // Consumes what it understands of the client's bytes: the upgrade request, then whole frames.
  void Parse(std::string& bytes, bool& upgraded) {
    if (!upgraded) {
      const auto end = bytes.find("\r\n\r\n");
      if (end == std::string::npos) return;
      std::string head = bytes.substr(0, end);
      std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
      if (head.find("upgrade: websocket") == std::string::npos) {
        bytes.clear();  // plain HTTP: nothing to read in it
        return;
      }
      upgraded = true;
      bytes.erase(0, end + 4);
    }
    for (;;) {
      if (bytes.size() < 2) return;
      const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
      const int opcode = byte(0) & 0x0f;
      std::uint64_t length = byte(1) & 0x7f;
      std::size_t at = 2;
      if (length == 126 || length == 127) {
        const std::size_t width = length == 126 ? 2 : 8;
        if (bytes.size() < at + width) return;
        length = 0;
        for (std::size_t i = 0; i < width; ++i) length = length << 8 | byte(at + i);
        at += width;
      }
      const bool masked = (byte(1) & 0x80) != 0;
      const std::size_t mask_at = at;
      if (masked) at += 4;
      if (bytes.size() < at + length) return;
      if (opcode == 8 && length >= 2) {
        const auto unmasked = [&](std::size_t i) {
          return static_cast<unsigned char>(byte(at + i) ^ (masked ? byte(mask_at + i % 4) : 0));
        };
        std::lock_guard lock(mutex_);
        codes_.push_back(unmasked(0) << 8 | unmasked(1));
      }
      bytes.erase(0, at + length);
    }
  }

  unsigned short target_port_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> relays_;  // joined by the destructor only
  std::mutex mutex_;
  std::vector<int> codes_;
};

// A target that answers only once the program has sent all it has to send, as `stats` of a
// cache or a one-shot query service does: each connection is read to its end, then answered
// with "<n> bytes: <what came>" and closed.
class AnswerAfterEnd {
 public:
  AnswerAfterEnd() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~AnswerAfterEnd() {
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  void Serve() {
    for (;;) {
      boost::system::error_code ec;
      asio::ip::tcp::socket connection(io_);
      acceptor_.accept(connection, ec);
      if (ec || stopping_) return;
      std::string request;
      const auto deadline = std::chrono::steady_clock::now() + 15s;
      while (Readable(connection.native_handle(), deadline)) {
        char buffer[4096];
        const std::size_t n = connection.read_some(asio::buffer(buffer), ec);
        if (ec) break;
        request.append(buffer, n);
      }
      if (ec != asio::error::eof) continue;  // no end of sending came: no answer
      asio::write(connection, asio::buffer(std::to_string(request.size()) + " bytes: " + request), ec);
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

class ClientServiceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NamespacesReady()) GTEST_SKIP() << NamespacesUnavailableReason();
    hosts_ = std::make_unique<BindMountedFile>(kHostsBefore);
    redis_ = std::make_unique<RedisServer>();
    StartReceiver(ReceiverConfig());
    SetToken(jwt::Compact({{"alg", "ES256"}, {"typ", "JWT"}, {"kid", "e2e"}},
                          {{"sub", "e2e-user"},
                           {"preferred_username", "e2e"},
                           {"exp", std::time(nullptr) + 600},
                           {"realm_access", {{"roles", Json::array({"ops"})}}}},
                          signing_key_.get()));
    oidc_ = std::make_unique<HttpStub>([this](const StubRequest& request) { return OpenIdProvider(request); });

    static std::atomic<int> services{0};
    ipc_id_ = "e2e-" + std::to_string(::getpid()) + "-" + std::to_string(services++);
    listen_port_ = FreePort();
    env_ = {{"FARROWLINK_IPC_ID", ipc_id_},
            {"FARROWLINK_SERVICE_LISTENER_PORT", std::to_string(listen_port_)},
            {"FARROWLINK_SERVICE_ALLOW_INSECURE_ENDPOINTS", "true"},
            {"FARROWLINK_SERVICE_COOKIE_CHECK_SECONDS", "1"},
            {"FARROWLINK_SERVICE_HOSTS_FILE", std::nullopt},
            {"FARROWLINK_LOG_LEVEL", std::nullopt},
            {"BROWSER", std::string(FARROWLINK_SOURCE_DIR) + "/tests/netns/login_browser.sh"},
            {"FARROWLINK_E2E_BROWSER_LOG", dir_.path() + "/browser.log"},
            {"FARROWLINK_E2E_COOKIE", std::nullopt}};
  }

  void TearDown() override {
    // The provider's thread reads this fixture's members: it stops before they go.
    oidc_.reset();
    if (!NamespacesReady()) return;  // outside private namespaces nothing here is ours to remove
    // The service leaves its control socket's file behind by design; the test does not.
    std::filesystem::remove("/run/farrowlink/farrowlink_" + ipc_id_ + ".sock");
    // A test that failed half-way must not hand its aliases to the next test of this process.
    std::istringstream words(LoopbackAddresses());
    for (std::string word; words >> word;)
      if (word.starts_with("127.19.26.")) (void)process::Run("ip", {"addr", "del", word, "dev", "lo"});
  }

  // The database tunnel reaches database_target when one is given, else the echo service.
  std::string ReceiverConfig(unsigned short database_target = 0) const {
    Json tunnels = Json::array();
    for (const TunnelSpec* tunnel : {&kDatabase, &kResolver, &kAdmin}) {
      unsigned short target = tunnel->transport == "tcp" ? echo_.tcp_port() : echo_.udp_port();
      if (tunnel == &kDatabase && database_target != 0) target = database_target;
      tunnels.push_back({{"hostname", tunnel->hostname},
                         {"listenPort", tunnel->listen_port},
                         {"transport", tunnel->transport},
                         {"targetHost", "127.0.0.1"},
                         {"targetPort", target},
                         {"friendlyName", tunnel->friendly_name},
                         {"roles", Json::array({tunnel->role})}});
    }
    return Json{{"authz", true}, {"cookie", kCookieName}, {"redisHost", redis_->address()}, {"tunnels", tunnels}}.dump();
  }

  void StartReceiver(const std::string& config) {
    receiver_.reset();
    const std::string key_file = dir_.Write("signing-keys.pem", jwt::PublicPem(signing_key_.get()));
    receiver_ = std::make_unique<Receiver>(config, Env{{"FARROWLINK_RECEIVER_JWT_KEYS_FILE", key_file}});
  }

  // Discovery document and token endpoint; the token is issued for the right client only.
  StubAnswer OpenIdProvider(const StubRequest& request) const {
    if (request.path == "/.well-known/openid-configuration")
      return {200, Json{{"token_endpoint", "http://" + request.Header("host") + "/token"}}.dump()};
    if (request.method == "POST" && request.path == "/token" &&
        request.body.find("client_id=workstation&client_secret=e2e+client+secret&grant_type=client_credentials") == 0)
      return {200, Json{{"access_token", Token()}, {"token_type", "Bearer"}, {"expires_in", 600}}.dump()};
    return {401, R"({"error":"invalid_client"})"};
  }

  // The token the provider issues; its stub serves on a thread of its own.
  std::string Token() const {
    std::lock_guard lock(token_mutex_);
    return token_;
  }
  void SetToken(std::string token) {
    std::lock_guard lock(token_mutex_);
    token_ = std::move(token);
  }

  std::unique_ptr<ClientService> StartService() { return std::make_unique<ClientService>(env_, listen_port_); }

  CliRun Cli(std::vector<std::string> args) { return RunCli(env_, std::move(args)); }
  Json CliJson(std::vector<std::string> args) { return farrowlink::testing::CliJson(env_, std::move(args)); }

  // `profile add` for host; the profile's hash.
  std::string AddProfile(const std::string& host, const std::string& label) {
    const std::string hash = client::profiles::GetHash(host);
    const Json profiles =
        CliJson({"profile", "add", "--hostname", host, "--label", label, "--domains", "farrowlink.test"});
    bool listed = false;
    for (const Json& profile : profiles) listed = listed || (profile.value("hash", "") == hash);
    EXPECT_TRUE(listed) << profiles.dump();
    return hash;
  }

  Json LoginWithClientCredentials(const std::string& hash) {
    return CliJson({"profile", "get", "--hash", hash, "--client-id", kClientId, "--client-secret", kClientSecret,
                    "--openid-configuration-url", oidc_->Url("/.well-known/openid-configuration"), "--timeout", "20"});
  }

  // `tunnel connect` / `tunnel disconnect`; the tunnel's record in the printed list.
  Json Tunnel(const std::string& verb, const std::string& profile_hash, const TunnelSpec& tunnel) {
    const Json tunnels = CliJson({"tunnel", verb, "--profileHash", profile_hash, "--tunnelHash",
                                  client::profiles::TunnelHash(tunnel.hostname, tunnel.listen_port)});
    return Named(tunnels, tunnel);
  }

  static Json Named(const Json& tunnels, const TunnelSpec& tunnel) {
    if (tunnels.is_array())
      for (const Json& record : tunnels)
        if (record.value("hostname", "") == tunnel.hostname) return record;
    ADD_FAILURE() << tunnel.hostname << " is not in " << tunnels.dump();
    return Json::object();
  }

  Json ProfileNamed(const std::string& hash) {
    const Json profiles = CliJson({"profile", "list"});
    if (profiles.is_array())
      for (const Json& profile : profiles)
        if (profile.value("hash", "") == hash) return profile;
    ADD_FAILURE() << hash << " is not in " << profiles.dump();
    return Json::object();
  }

  // What a profile offers, as (host name, transport) pairs in list order.
  static std::vector<std::pair<std::string, std::string>> Offered(const Json& tunnels) {
    std::vector<std::pair<std::string, std::string>> offered;
    if (tunnels.is_array())
      for (const Json& tunnel : tunnels) offered.emplace_back(tunnel.value("hostname", ""), tunnel.value("transport", ""));
    return offered;
  }
  TempDir dir_;
  EchoServices echo_;
  jwt::Pkey signing_key_{EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")};
  std::unique_ptr<BindMountedFile> hosts_;
  std::unique_ptr<RedisServer> redis_;
  std::unique_ptr<Receiver> receiver_;
  std::unique_ptr<HttpStub> oidc_;
  mutable std::mutex token_mutex_;
  std::string token_;  // guarded by token_mutex_
  std::string ipc_id_;
  unsigned short listen_port_ = 0;
  Env env_;
};

TEST_F(ClientServiceE2E, ClientCredentialsLoginCarriesTcpAndUdpByHostName) {
  auto service = StartService();
  const std::string receiver_host = "127.0.0.1:" + std::to_string(receiver_->port());
  const std::string hash = AddProfile(receiver_host, "e2e receiver");

  // No browser: the service marks the bearer login active once the receiver accepts it.
  Json got = LoginWithClientCredentials(hash);
  ASSERT_EQ(got.size(), 1u) << got.dump();
  EXPECT_EQ(got[0]["hostname"], receiver_host);
  EXPECT_EQ(got[0]["active"], true);
  EXPECT_EQ(Offered(got[0]["tunnels"]), kOffered);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/browser.log")) << "a browser was opened";
  ASSERT_EQ(oidc_->Requests().size(), 2u);

  Json listed = CliJson({"tunnel", "list", "--profileHash", hash});
  EXPECT_EQ(Offered(listed), kOffered);
  EXPECT_EQ(Named(listed, kDatabase)["hash"], client::profiles::TunnelHash(kDatabase.hostname, kDatabase.listen_port));
  EXPECT_EQ(Named(listed, kDatabase)["isConnected"], false);

  Json database = Tunnel("connect", hash, kDatabase);
  EXPECT_EQ(database["isConnected"], true);
  ASSERT_EQ(database["loopbackAlias"], "127.19.26.2");
  EXPECT_TRUE(HasAlias("127.19.26.2"));
  EXPECT_EQ(hosts_->Contents(), kHostsBefore + TunnelLine("127.19.26.2", kDatabase));
  EXPECT_EQ(ResolvedAddress(kDatabase.hostname), "127.19.26.2");
  EXPECT_EQ(TcpExchangeByName(kDatabase.hostname, kDatabase.listen_port, "SELECT 1;"), "SELECT 1;");

  Json resolver = Tunnel("connect", hash, kResolver);
  ASSERT_EQ(resolver["loopbackAlias"], "127.19.26.3");
  EXPECT_EQ(UdpExchangeByName(kResolver.hostname, kResolver.listen_port, "query farrowlink.test"),
            "query farrowlink.test");

  Json closed = Tunnel("disconnect", hash, kDatabase);
  EXPECT_EQ(closed["isConnected"], false);
  EXPECT_EQ(closed["loopbackAlias"], "");
  EXPECT_FALSE(HasAlias("127.19.26.2"));
  EXPECT_TRUE(HasAlias("127.19.26.3"));
  EXPECT_EQ(hosts_->Contents(), kHostsBefore + TunnelLine("127.19.26.3", kResolver));
  EXPECT_EQ(ResolvedAddress(kDatabase.hostname), "");
  EXPECT_NE(TcpExchangeByName(kDatabase.hostname, kDatabase.listen_port, "SELECT 1;"), "SELECT 1;");

  // A receiver that cannot be reached is no refusal: the check fails, the profile stays.
  receiver_->process().Kill();
  EXPECT_TRUE(service->process().WaitForOutput("Error sending cookie check request:"));
  EXPECT_EQ(ProfileNamed(hash)["active"], true);
  EXPECT_TRUE(HasAlias("127.19.26.3"));

  const CliRun logout = Cli({"profile", "logout", "--hash", hash});
  EXPECT_EQ(logout.status, 0) << logout.out << logout.err;
  Json after = ProfileNamed(hash);
  EXPECT_EQ(after["active"], false);
  EXPECT_EQ(after["tunnels"], Json::array());
  EXPECT_FALSE(HasAlias("127.19.26.3"));
  EXPECT_EQ(hosts_->Contents(), kHostsBefore);
}

TEST_F(ClientServiceE2E, BrowserLoginLastsAsLongAsTheLoginFrontTakesItsCookie) {
  LoginFront front(receiver_->port(), kCookieName);
  // Shaped like a real session cookie (base64): "+", "/" and "=" must survive the hand-off.
  const std::string session = "e2e+" + std::to_string(std::random_device{}()) + "/session==";
  front.Admit(session, Token());
  env_["FARROWLINK_E2E_COOKIE"] = std::string(kCookieName) + "=" + session;
  auto service = StartService();
  const std::string hash = AddProfile(front.host(), "through the login front");

  Json got = CliJson({"profile", "get", "--hash", hash, "--timeout", "20"});
  ASSERT_EQ(got.size(), 1u) << got.dump();
  EXPECT_EQ(got[0]["active"], true);
  EXPECT_EQ(Offered(got[0]["tunnels"]), kOffered);
  const std::string opened = ReadFile(dir_.path() + "/browser.log");
  const std::string state = LoginStateOf(opened);
  EXPECT_EQ(state.size(), 32u) << opened;
  EXPECT_EQ(opened, "https://" + front.host() + "/_farrowlink/gettokenv2?catchport=" + std::to_string(listen_port_) +
                        "&catchpath=/connect/profile/" + state + "&catchid=" + hash +
                        "&matrix=" + build::GetMatrixString() + "\n");
  // The receiver keeps the user's token under the cookie (sealed, named by the cookie's hash).
  const std::string stored_key = "farrowlink:token:" + client::profiles::GetHash(session);
  EXPECT_EQ(redis_->Cli("EXISTS " + stored_key), "1\n") << redis_->Cli("KEYS *");

  // The tunnel's websocket carries only the cookie: the receiver's gate finds the token by it.
  ASSERT_EQ(Tunnel("connect", hash, kDatabase)["loopbackAlias"], "127.19.26.2");
  EXPECT_EQ(TcpExchangeByName(kDatabase.hostname, kDatabase.listen_port, "SELECT 2;"), "SELECT 2;");
  EXPECT_TRUE(service->process().WaitForOutput("Cookie is valid."));

  // The session ends at the front: the next check is refused and the profile is closed.
  front.EndAllSessions();
  EXPECT_TRUE(service->process().WaitForOutput("Cookie is not valid. Disconnecting profile and all connected Tunnels."));
  EXPECT_TRUE(Eventually([&] { return ProfileNamed(hash)["active"] == false; })) << service->Output();
  EXPECT_EQ(ProfileNamed(hash)["tunnels"], Json::array());
  EXPECT_TRUE(service->process().WaitForOutput("Closing tunnel. Tunnel=Database"));
  EXPECT_FALSE(HasAlias("127.19.26.2"));
  EXPECT_EQ(hosts_->Contents(), kHostsBefore);
  // Logged out: a new `profile get` has to log in again.
  EXPECT_EQ(Cli({"profile", "get", "--hash", hash, "--timeout", "1"}).status, 1);
}

TEST_F(ClientServiceE2E, ShutdownReleasesEverythingAndANewStartCleansAfterAKill) {
  const std::string receiver_host = "127.0.0.1:" + std::to_string(receiver_->port());
  {
    auto service = StartService();
    const std::string hash = AddProfile(receiver_host, "e2e receiver");
    ASSERT_EQ(LoginWithClientCredentials(hash).size(), 1u);
    ASSERT_EQ(Tunnel("connect", hash, kDatabase)["loopbackAlias"], "127.19.26.2");
    ASSERT_EQ(Tunnel("connect", hash, kResolver)["loopbackAlias"], "127.19.26.3");

    service->Signal(SIGTERM);
    EXPECT_EQ(service->process().WaitForExit(15s), 0) << service->Output();
    const std::string output = service->Output();
    EXPECT_NE(output.find("Shutting down server..."), std::string::npos) << output;
    EXPECT_NE(output.find("Closing tunnel. Tunnel=Database"), std::string::npos) << output;
    EXPECT_NE(output.find("Closing tunnel. Tunnel=Resolver"), std::string::npos) << output;
    EXPECT_EQ(hosts_->Contents(), kHostsBefore);
    EXPECT_FALSE(HasAlias("127.19.26.2"));
    EXPECT_FALSE(HasAlias("127.19.26.3"));
  }
  {
    auto service = StartService();
    const std::string hash = AddProfile(receiver_host, "e2e receiver");
    ASSERT_EQ(LoginWithClientCredentials(hash).size(), 1u);
    ASSERT_EQ(Tunnel("connect", hash, kDatabase)["loopbackAlias"], "127.19.26.2");
    service->process().Kill();
    ASSERT_EQ(hosts_->Contents(), kHostsBefore + TunnelLine("127.19.26.2", kDatabase));
    ASSERT_TRUE(HasAlias("127.19.26.2"));
  }
  auto next = StartService();
  EXPECT_EQ(hosts_->Contents(), kHostsBefore);
  EXPECT_FALSE(HasAlias("127.19.26.2"));
  next->Signal(SIGTERM);
  EXPECT_EQ(next->process().WaitForExit(15s), 0) << next->Output();
}


TEST_F(ClientServiceE2E, AStopTellsTheReceiverEveryOpenTunnelIsGoingAwayBeforeItReleasesTheHost) {
  CloseCodeRecorder recorder(receiver_->port());
  auto service = StartService();
  const std::string hash = AddProfile("127.0.0.1:" + std::to_string(recorder.port()), "through a recorder");
  ASSERT_EQ(LoginWithClientCredentials(hash).size(), 1u);
  ASSERT_EQ(Tunnel("connect", hash, kDatabase)["loopbackAlias"], "127.19.26.2");

  // A program keeps its connection through the tunnel open while the service stops.
  asio::io_context io;
  asio::ip::tcp::socket program(io);
  boost::system::error_code ec;
  program.connect({asio::ip::make_address("127.19.26.2"), kDatabase.listen_port}, ec);
  ASSERT_FALSE(ec) << ec.message();
  asio::write(program, asio::buffer(std::string("SELECT 3;")), ec);
  std::string echoed(9, '\0');
  ASSERT_TRUE(Readable(program.native_handle(), std::chrono::steady_clock::now() + 15s));
  asio::read(program, asio::buffer(echoed), ec);
  ASSERT_EQ(echoed, "SELECT 3;") << ec.message();

  service->Signal(SIGTERM);
  EXPECT_EQ(service->process().WaitForExit(15s), 0) << service->Output();
  const std::vector<int> codes = recorder.Codes();
  EXPECT_EQ(codes, std::vector<int>{1001}) << "close codes the receiver was sent; " << service->Output();
  // The program's connection ended with the tunnel, and the host is released as at every stop.
  ASSERT_TRUE(Readable(program.native_handle(), std::chrono::steady_clock::now() + 15s));
  char byte;
  program.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec) << "the program's connection is still open";
  EXPECT_EQ(hosts_->Contents(), kHostsBefore);
  EXPECT_FALSE(HasAlias("127.19.26.2"));
}


// What any web page can make the user's browser send to the loopback server: a GET with the
// page's choice of target (and, through DNS rebinding, of Host).
RawResponse FromAWebPage(unsigned short port, const std::string& target, const std::string& host) {
  return SendRaw(port, "GET " + target + " HTTP/1.1\r\nHost: " + host +
                           "\r\nOrigin: http://attacker.example\r\nConnection: close\r\n\r\n");
}

TEST_F(ClientServiceE2E, TheBrowserReturnCompletesOnlyALoginThisComputerStarted) {
  LoginFront front(receiver_->port(), kCookieName);
  const std::string session = "e2e-" + std::to_string(std::random_device{}());
  front.Admit(session, Token());
  auto service = StartService();
  const std::string hash = AddProfile(front.host(), "through the login front");
  const std::string other = AddProfile("other.farrowlink.test", "another receiver");
  const std::string self = "127.0.0.1:" + std::to_string(listen_port_);
  auto forged = [&](const std::string& target, const std::string& host = {}) {
    return FromAWebPage(listen_port_, target, host.empty() ? self : host);
  };
  auto logged_in = [&] { return ProfileNamed(hash)["active"] == true; };

  // No login pending: the attacker's session is never taken, however the return is dressed.
  const std::string attacker = "?id=" + hash + "&key=" + kCookieName + "&token=ATTACKER";
  for (const std::string& target : {"/connect/profile/" + attacker, "/connect/profile" + attacker,
                                    "/connect/profile/0123456789abcdef0123456789abcdef/" + attacker}) {
    const RawResponse answer = forged(target);
    EXPECT_EQ(answer.status, 403) << target;
    EXPECT_EQ(answer.body, "This login was not started on this computer.") << target;
    EXPECT_EQ(answer.Header("access-control-allow-origin"), "") << target;
  }
  EXPECT_FALSE(logged_in());

  // A login pending: `profile get` has asked for a state and handed it to the "browser", which
  // here only writes the URL down, so the login waits.
  PendingBrowserLogin pending(env_, hash, 60);
  ChildProcess& get = pending.command();
  const std::string state = LoginStateOf(pending.url());
  ASSERT_EQ(state.size(), 32u) << pending.url() << get.Stdout() << get.Stderr();
  const std::string path = "/connect/profile/" + state + "/";
  const std::string good = "&key=" + std::string(kCookieName) + "&token=" + session;

  struct Refused {
    std::string target, host;
    int status;
  } refusals[] = {
      {"/connect/profile/?id=" + hash + good, "", 403},                                 // no state
      {"/connect/profile/" + std::string(32, 'a') + "/?id=" + hash + good, "", 403},   // a guessed one
      {path + "?id=" + other + good, "", 403},                                          // another profile's
      {path + "?id=" + hash + good, "farrowlink.attacker.example:" + std::to_string(listen_port_), 403},  // rebinding
      {path + "?id=" + hash + good, "127.0.0.1:1", 403},
      // A cookie that would write header lines of its own into every request to the receiver.
      {path + "?id=" + hash + "&key=sess%0D%0AX-Injected:%20yes&token=" + session, "", 400},
      {path + "?id=" + hash + "&key=" + kCookieName + "&token=T%0D%0AJwt:%20forged", "", 400},
      {path + "?id=" + hash + "&key=" + kCookieName + "&token=a%20b", "", 400},
      {path + "?id=" + hash + "&key=a=b&token=" + session, "", 400},
      {path + "?id=" + hash + "&key=" + kCookieName + "&token=" + std::string(4097, 'x'), "", 400},
  };
  for (const Refused& refused : refusals) {
    const RawResponse answer = forged(refused.target, refused.host);
    EXPECT_EQ(answer.status, refused.status) << refused.target << " Host: " << refused.host;
    EXPECT_EQ(answer.Header("access-control-allow-origin"), "");
  }
  EXPECT_FALSE(logged_in());
  EXPECT_TRUE(get.Running()) << get.Stdout() << get.Stderr();

  // None of that used the state up: the real return completes the login, once.
  const RawResponse completed = forged(path + "?token=" + session + "&id=" + hash + "&key=" + kCookieName);
  EXPECT_EQ(completed.status, 302);
  EXPECT_EQ(completed.Header("location"), "/static/connect.html");
  ASSERT_EQ(get.WaitForExit(20s), 0) << get.Stdout() << get.Stderr();
  const Json got = Json::parse(get.Stdout(), nullptr, /*allow_exceptions=*/false);
  ASSERT_TRUE(got.is_array() && got.size() == 1) << get.Stdout();
  EXPECT_EQ(Offered(got[0]["tunnels"]), kOffered);
  EXPECT_EQ(forged(path + "?token=ATTACKER&id=" + hash + "&key=" + kCookieName).status, 403);
  EXPECT_EQ(redis_->Cli("EXISTS farrowlink:token:" + client::profiles::GetHash(session)), "1\n");
  EXPECT_TRUE(service->process().WaitForOutput("refused a browser login that this computer did not start"));
}

TEST_F(ClientServiceE2E, AClientCredentialsTokenTheReceiverRefusesEndsTheCommandAtOnce) {
  auto service = StartService();
  const std::string hash = AddProfile("127.0.0.1:" + std::to_string(receiver_->port()), "e2e receiver");
  jwt::Pkey stranger{EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")};
  struct Case {
    std::string token;
    std::string said;
  } cases[] = {
      // Not a JWT at all (an opaque access token): the receiver does not take it.
      {"opaque-access-token", "the receiver refused the token: 401 Unauthorized"},
      // Signed by a key the receiver does not trust: it cannot be verified.
      {jwt::Compact({{"alg", "ES256"}, {"typ", "JWT"}, {"kid", "e2e"}},
                    {{"sub", "e2e-user"}, {"exp", std::time(nullptr) + 600},
                     {"realm_access", {{"roles", Json::array({"ops"})}}}},
                    stranger.get()),
       "the receiver refused the token: 400 Bad Request"},
  };
  for (const Case& c : cases) {
    SetToken(c.token);  // what the provider issues
    // No --timeout: before, this waited for ever for a login that nothing would complete.
    const CliRun get = Cli({"profile", "get", "--hash", hash, "--client-id", kClientId, "--client-secret",
                            kClientSecret, "--openid-configuration-url", oidc_->Url("/.well-known/openid-configuration")});
    ASSERT_TRUE(get.status.has_value()) << "the command was still waiting";
    EXPECT_EQ(*get.status, 1);
    EXPECT_EQ(get.out, "Error: " + c.said + "\n") << get.err;
    EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/browser.log")) << "a browser was opened";
    EXPECT_EQ(ProfileNamed(hash)["active"], false);
  }
  // Nothing was stored: there is no login to open a tunnel with.
  EXPECT_EQ(Cli({"tunnel", "connect", "--profileHash", hash, "--tunnelHash",
                 client::profiles::TunnelHash(kDatabase.hostname, kDatabase.listen_port)})
                .status,
            1);
}

// The tunnel named host:port/transport in a `status -o json` answer; null when it is not there.
Json StatusTunnel(const Json& status, const TunnelSpec& tunnel) {
  for (const Json& profile : status.value("profiles", Json::array()))
    for (const Json& each : profile.value("tunnels", Json::array()))
      if (each.is_object() && each.value("hostname", "") == tunnel.hostname &&
          each.value("listenPort", 0) == tunnel.listen_port)
        return each;
  return nullptr;
}

// `printf 'stats\n' | nc host port`: the program ends its sending and waits for the answer,
// which a tunnel carries back because both ends agreed to carry the end of one direction.
TEST_F(ClientServiceE2E, AProgramThatEndsItsSendingGetsItsWholeAnswer) {
  AnswerAfterEnd stats;
  StartReceiver(ReceiverConfig(stats.port()));
  auto service = StartService();
  const std::string hash = AddProfile("127.0.0.1:" + std::to_string(receiver_->port()), "e2e receiver");
  ASSERT_EQ(LoginWithClientCredentials(hash).size(), 1u);
  ASSERT_EQ(Tunnel("connect", hash, kDatabase)["isConnected"], true);

  for (const std::string& request : {std::string("stats\n"), std::string(200000, 'q')}) {
    asio::io_context io;
    asio::ip::tcp::socket program(io);
    boost::system::error_code ec;
    asio::ip::tcp::resolver resolver(io);
    asio::connect(program, resolver.resolve(kDatabase.hostname, std::to_string(kDatabase.listen_port)), ec);
    ASSERT_FALSE(ec) << ec.message();
    asio::write(program, asio::buffer(request), ec);
    ASSERT_FALSE(ec) << ec.message();
    program.shutdown(asio::ip::tcp::socket::shutdown_send);
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (Readable(program.native_handle(), deadline)) {
      char buffer[16384];
      const std::size_t n = program.read_some(asio::buffer(buffer), ec);
      if (ec) break;
      answer.append(buffer, n);
    }
    EXPECT_EQ(ec, asio::error::eof) << ec.message();
    const std::string expected = std::to_string(request.size()) + " bytes: " + request;
    EXPECT_TRUE(answer == expected) << answer.size() << " bytes came, " << expected.size() << " expected: "
                                    << answer.substr(0, 40);
  }
}

// A local program (any user's) holds 1,000 idle connections to the browser's return port: more
// than the service's whole descriptor limit (soft 256, hard 512, which the service raises its
// soft limit to). Its tunnels and its control socket must go on answering while they are held.
TEST_F(ClientServiceE2E, AFloodOfIdleConnectionsToTheLoopbackPortLeavesTunnelsAndStatusAnswering) {
  constexpr int kFlood = 1000;
  ClientService service(env_, listen_port_, OpenFilesLimit{.soft = 256, .hard = 512});
  EXPECT_TRUE(service.process().WaitForOutput("Open files limit: 512")) << service.Output();
  const std::string hash = AddProfile("127.0.0.1:" + std::to_string(receiver_->port()), "e2e receiver");
  ASSERT_EQ(LoginWithClientCredentials(hash).size(), 1u);
  ASSERT_EQ(Tunnel("connect", hash, kDatabase)["isConnected"], true);

  std::vector<int> flood;
  for (int i = 0; i < kFlood; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    flood.push_back(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(listen_port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ASSERT_TRUE(connected == 0 || errno == EINPROGRESS) << std::strerror(errno);
  }
  struct CloseAll {
    std::vector<int>& fds;
    ~CloseAll() {
      for (int fd : fds) ::close(fd);
    }
  } close_flood{flood};
  // The service has met the flood once its loopback server has had to say something about it.
  ASSERT_TRUE(service.process().WaitForOutput("HTTP server: ", 20s)) << service.Output();

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(TcpExchangeByName(kDatabase.hostname, kDatabase.listen_port, "SELECT 3;"), "SELECT 3;");
  const auto exchanged = std::chrono::steady_clock::now();
  ChildProcess status({FARROWLINK_BINARY, "status", "-o", "json"}, env_);
  // A hang, not a speed, is what this catches: the bound is generous for a loaded machine.
  ASSERT_EQ(status.WaitForExit(5s), 0) << status.Stdout() << status.Stderr();
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_FALSE(StatusTunnel(Json::parse(status.Stdout(), nullptr, /*allow_exceptions=*/false), kDatabase).is_null())
      << status.Stdout();
  const auto millis = [](auto duration) { return std::chrono::duration<double, std::milli>(duration).count(); };
  std::cout << kFlood << " stranger connections to the loopback port: a tunnel connection answered in "
            << millis(exchanged - started) << " ms, status in " << millis(answered - exchanged) << " ms\n";
}

TEST_F(ClientServiceE2E, PeopleNameProfilesAndTunnelsAndStatusCountsTheirTraffic) {
  auto service = StartService();
  const std::string receiver_host = "127.0.0.1:" + std::to_string(receiver_->port());
  const std::string hash = AddProfile(receiver_host, "e2e");
  // Two more profiles whose labels differ only in case; neither is logged in.
  (void)AddProfile("lab.farrowlink.test", "lab");
  (void)AddProfile("lab2.farrowlink.test", "LAB");

  // A label, in another case when that is unique: the login by name.
  Json got = CliJson({"profile", "get", "E2E", "--client-id", kClientId, "--client-secret", kClientSecret,
                      "--openid-configuration-url", oidc_->Url("/.well-known/openid-configuration"), "--timeout", "20"});
  ASSERT_EQ(got.size(), 1u) << got.dump();
  EXPECT_EQ(got[0]["hash"], hash);

  struct NameCase {
    std::vector<std::string> args;
    int status;
    std::string out_contains;
  } names[] = {
      {{"tunnel", "list", hash.substr(0, 6)}, 0, "\"db.farrowlink.test\""},  // a hash prefix
      {{"tunnel", "list", hash.substr(0, 5)}, 1, "Error: No profile is named \"" + hash.substr(0, 5) + "\""},
      {{"tunnel", "list", receiver_host, "-o", "table"}, 0, "db.farrowlink.test:5432/tcp   Database"},
      {{"profile", "remove", "Lab"}, 1, "\"Lab\" names 2 profiles"},
      {{"profile", "remove", "Lab"}, 1, "\n  LAB  lab2.farrowlink.test  " + client::profiles::GetHash("lab2.farrowlink.test").substr(0, 8)},
      {{"profile", "list", "-o", "table"}, 0, "e2e      127.0.0.1:"},
      // No --profile: the one profile logged in.
      {{"tunnel", "connect", "admin.farrowlink.test"}, 1, "No tunnel of the logged-in profiles is named"},
      {{"tunnel", "connect", "Nothing", "--profile", "e2e"}, 1, "Tunnels:\n  db.farrowlink.test:5432/tcp"},
  };
  for (const NameCase& c : names) {
    const CliRun run = Cli(c.args);
    EXPECT_EQ(run.status, c.status) << c.args[1] << " " << c.args[2] << ": " << run.out << run.err;
    EXPECT_NE(run.out.find(c.out_contains), std::string::npos) << c.args[2] << ": " << run.out;
  }

  // host:port without a profile; a friendly name in another case with one.
  EXPECT_EQ(Named(CliJson({"tunnel", "connect", "db.farrowlink.test:5432"}), kDatabase)["isConnected"], true);
  EXPECT_EQ(Named(CliJson({"tunnel", "connect", "resolver", "--profile", "e2e"}), kResolver)["isConnected"], true);

  // Known traffic: two TCP connections and, once the UDP tunnel is up, one datagram each way.
  const std::string query = "SELECT 1;";
  EXPECT_EQ(TcpExchangeByName(kDatabase.hostname, kDatabase.listen_port, query), query);
  EXPECT_EQ(TcpExchangeByName(kDatabase.hostname, kDatabase.listen_port, query + query), query + query);
  EXPECT_EQ(UdpExchangeByName(kResolver.hostname, kResolver.listen_port, "warm up"), "warm up");
  const Json udp_before = StatusTunnel(CliJson({"status", "-o", "json"}), kResolver);
  const std::string datagram = "query farrowlink.test";
  EXPECT_EQ(UdpExchangeByName(kResolver.hostname, kResolver.listen_port, datagram), datagram);

  // The relays close after the program has its answer: wait for the counts to settle.
  Json status;
  EXPECT_TRUE(Eventually([&] {
    status = CliJson({"status", "-o", "json"});
    return StatusTunnel(status, kDatabase).value("openConnections", -1) == 0 &&
           StatusTunnel(status, kResolver).value("bytesReceived", 0) >=
               udp_before.value("bytesReceived", 0) + static_cast<int>(datagram.size());
  })) << status.dump(2);
  EXPECT_EQ(status["service"]["running"], true);
  EXPECT_EQ(status["service"]["version"], std::string(build::kVersion));
  const Json database = StatusTunnel(status, kDatabase);
  EXPECT_EQ(database["connected"], true);
  EXPECT_EQ(database["listener"], "127.19.26.2:5432");
  EXPECT_EQ(database["connectionsTotal"], 2);
  EXPECT_EQ(database["bytesSent"], 3 * query.size());
  EXPECT_EQ(database["bytesReceived"], 3 * query.size());
  EXPECT_TRUE(database["lastActivity"].is_string());
  EXPECT_TRUE(database["lastError"].is_null());
  const Json resolver = StatusTunnel(status, kResolver);
  EXPECT_EQ(resolver["bytesSent"].get<int>() - udp_before["bytesSent"].get<int>(), static_cast<int>(datagram.size()));
  EXPECT_EQ(resolver["bytesReceived"].get<int>() - udp_before["bytesReceived"].get<int>(),
            static_cast<int>(datagram.size()));
  for (const Json& profile : status["profiles"])
    if (profile["hash"] == hash) {
      EXPECT_EQ(profile["loggedIn"], true);
      EXPECT_EQ(profile["login"], "client credentials");
    }

  const CliRun screen = Cli({"status"});
  EXPECT_EQ(screen.status, 0) << screen.out << screen.err;
  EXPECT_NE(screen.out.find("Client service: running"), std::string::npos) << screen.out;
  EXPECT_TRUE(std::regex_search(
      screen.out, std::regex(R"(\ndb\.farrowlink\.test:5432/tcp +e2e +127\.19\.26\.2:5432 +0 +2 +27 B +27 B +\S)")))
      << screen.out;
  EXPECT_EQ(screen.out.find('\x1b'), std::string::npos) << "colour on a pipe";

  // A host name alone, and a label, for the way out.
  EXPECT_EQ(Named(CliJson({"tunnel", "disconnect", "db.farrowlink.test"}), kDatabase)["isConnected"], false);
  const CliRun logout = Cli({"profile", "logout", "e2e"});
  EXPECT_EQ(logout.status, 0) << logout.out << logout.err;
  EXPECT_EQ(ProfileNamed(hash)["active"], false);
  EXPECT_EQ(hosts_->Contents(), kHostsBefore);
}

}  // namespace
}  // namespace farrowlink::testing
