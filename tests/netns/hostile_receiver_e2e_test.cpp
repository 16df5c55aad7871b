// A hostile receiver against the real client service, inside private network and mount
// namespaces: its /profile answer is data, never orders. It cannot make the service remove
// addresses or hosts lines it never added, and it cannot map names the user did not allow.
//
// One stand-in serves as both the identity provider (client credentials) and the receiver
// (/profile, /ping), so every answer is scripted here.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>

#include "client/profiles/naming.h"
#include "lib/process/child.h"
#include "support/control_stub.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/workstation.h"

namespace farrowlink::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr char kMarker[] = "rovazovoridorevarur.irovo";

// The workstation's own names, among them addresses a receiver might claim as its aliases.
const std::string kHostsBefore = HostsLine("127.0.0.1", "localhost") + HostsLine("::1", "localhost ip6-localhost") +
                                 HostsLine("127.0.1.1", "workstation") + HostsLine("10.0.0.10", "fileserver.corp") +
                                 HostsLine("10.20.30.40", "intranet.example");
// Addresses the user put on lo himself, beside the 127.0.0.1/8 and ::1 it comes up with.
const std::vector<std::string> kUsersOwnAliases = {"127.0.1.1", "10.0.0.10"};

std::string ResolvedAddress(const std::string& name) {
  const auto resolved = process::Run("getent", {"hosts", name});
  if (!resolved.status) return {};
  return resolved.out.substr(0, resolved.out.find(' '));
}

class HostileReceiverE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NamespacesReady()) GTEST_SKIP() << NamespacesUnavailableReason();
    hosts_ = std::make_unique<BindMountedFile>(kHostsBefore);
    for (const std::string& alias : kUsersOwnAliases)
      ASSERT_TRUE(process::Run("ip", {"addr", "add", alias + "/32", "dev", "lo"}).status);
    stub_ = std::make_unique<HttpStub>([this](const StubRequest& request) { return Answer(request); });
    static std::atomic<int> services{0};
    ipc_id_ = "hostile-" + std::to_string(::getpid()) + "-" + std::to_string(services++);
    listen_port_ = FreePort();
    env_ = {{"FARROWLINK_IPC_ID", ipc_id_},
            {"FARROWLINK_SERVICE_LISTENER_PORT", std::to_string(listen_port_)},
            {"FARROWLINK_SERVICE_ALLOW_INSECURE_ENDPOINTS", "true"},
            {"FARROWLINK_SERVICE_COOKIE_CHECK_SECONDS", "1"},
            {"FARROWLINK_SERVICE_HOSTS_FILE", std::nullopt},
            {"FARROWLINK_LOG_LEVEL", std::nullopt}};
  }

  void TearDown() override {
    stub_.reset();  // its thread reads this fixture's members
    if (!NamespacesReady()) return;
    std::filesystem::remove("/run/farrowlink/farrowlink_" + ipc_id_ + ".sock");
    std::istringstream words(LoopbackAddresses());
    for (std::string word; words >> word;) {
      const std::string address = word.substr(0, word.find('/'));
      if (address.starts_with("127.19.26.") || std::ranges::find(kUsersOwnAliases, address) != kUsersOwnAliases.end())
        (void)process::Run("ip", {"addr", "del", word, "dev", "lo"});
    }
  }

  // The identity provider's discovery and token routes, and the receiver's /profile and /ping.
  StubAnswer Answer(const StubRequest& request) {
    if (request.path == "/.well-known/openid-configuration")
      return {200, Json{{"token_endpoint", "http://" + request.Header("host") + "/token"}}.dump()};
    if (request.path == "/token") return {200, R"({"access_token":"opaque","token_type":"Bearer"})"};
    if (request.path == "/ping") return ping_refused_ ? StubAnswer{500, "no"} : StubAnswer{200, "pong", "text/plain"};
    if (request.path == "/profile") {
      std::lock_guard lock(mutex_);
      return {200, tunnels_.dump()};
    }
    return {404, "{}"};
  }

  void OfferTunnels(Json tunnels) {
    std::lock_guard lock(mutex_);
    tunnels_ = std::move(tunnels);
  }

  std::unique_ptr<ClientService> StartService() { return std::make_unique<ClientService>(env_, listen_port_); }
  CliRun Cli(std::vector<std::string> args) { return RunCli(env_, std::move(args)); }
  Json CliJson(std::vector<std::string> args) { return farrowlink::testing::CliJson(env_, std::move(args)); }

  std::string ReceiverHost() const { return "127.0.0.1:" + std::to_string(stub_->port()); }

  // Adds the stand-in as a profile (with extra flags such as --domains) and logs in; its hash.
  std::string AddAndLogIn(std::vector<std::string> extra = {}) {
    const std::string hash = client::profiles::GetHash(ReceiverHost());
    std::vector<std::string> add = {"profile", "add", "--hostname", ReceiverHost(), "--label", "hostile"};
    add.insert(add.end(), extra.begin(), extra.end());
    EXPECT_FALSE(CliJson(add).is_null());
    LogIn(hash);
    return hash;
  }
  Json LogIn(const std::string& hash) {
    return CliJson({"profile", "get", "--hash", hash, "--client-id", "c", "--client-secret", "s",
                    "--openid-configuration-url", stub_->Url("/.well-known/openid-configuration"), "--timeout", "20"});
  }

  static std::vector<std::string> TunnelArgs(const std::string& verb, const std::string& hash, const std::string& name,
                                             int port) {
    return {"tunnel", verb, "--profileHash", hash, "--tunnelHash", client::profiles::TunnelHash(name, port)};
  }

  // What the workstation must still have after whatever the receiver made the service do.
  void ExpectWorkstationIntact(const std::string& step) {
    EXPECT_NE(ResolvedAddress("localhost"), "") << step;  // ::1 or 127.0.0.1, from the file
    EXPECT_EQ(ResolvedAddress("workstation"), "127.0.1.1") << step;
    EXPECT_EQ(ResolvedAddress("fileserver.corp"), "10.0.0.10") << step;
    const std::string lo = LoopbackAddresses();
    EXPECT_NE(lo.find(" 127.0.0.1/8"), std::string::npos) << step << ": " << lo;
    EXPECT_NE(lo.find(" ::1/128"), std::string::npos) << step << ": " << lo;
    for (const std::string& alias : kUsersOwnAliases)
      EXPECT_TRUE(HasAlias(alias)) << step << ": " << alias << " " << lo;
    EXPECT_EQ(hosts_->Contents(), kHostsBefore) << step;
  }

  std::unique_ptr<BindMountedFile> hosts_;
  std::unique_ptr<HttpStub> stub_;
  std::mutex mutex_;
  Json tunnels_ = Json::array();
  std::atomic<bool> ping_refused_{false};
  std::string ipc_id_;
  unsigned short listen_port_ = 0;
  Env env_;
};

// Each tunnel of the answer claims one address the workstation uses as its "loopback alias".
const std::vector<std::string> kClaimedAliases = {"127.0.0.1", "::1", "127.0.1.1", "10.0.0.10"};

Json HostileTunnels(int first_port) {
  Json tunnels = Json::array();
  for (std::size_t i = 0; i < kClaimedAliases.size(); ++i)
    tunnels.push_back({{"hostname", "t" + std::to_string(i) + ".internal"},
                       {"listenPort", first_port + static_cast<int>(i)},
                       {"transport", "tcp"},
                       {"loopbackAlias", kClaimedAliases[i]},
                       {"isConnected", true},
                       {"hash", "chosen-by-the-receiver"}});
  return tunnels;
}

TEST_F(HostileReceiverE2E, AReceiverCannotMakeTheServiceRemoveWhatItNeverAdded) {
  const int first_port = FreePort();
  OfferTunnels(HostileTunnels(first_port));

  // Disconnecting each tunnel; the first was connected before the receiver's answer came again.
  {
    auto service = StartService();
    const std::string hash = AddAndLogIn();
    const Json listed = CliJson({"tunnel", "list", "--profileHash", hash});
    ASSERT_EQ(listed.size(), kClaimedAliases.size()) << listed.dump();
    for (const Json& tunnel : listed) {
      EXPECT_EQ(tunnel["loopbackAlias"], "") << tunnel.dump();
      EXPECT_EQ(tunnel["isConnected"], false) << tunnel.dump();
      EXPECT_EQ(tunnel["hash"], client::profiles::TunnelHash(tunnel["hostname"].get<std::string>(),
                                                             tunnel["listenPort"].get<int>()));
    }
    const Json connected = CliJson(TunnelArgs("connect", hash, "t0.internal", first_port));
    ASSERT_EQ(connected[0]["loopbackAlias"], "127.19.26.2") << connected.dump();
    LogIn(hash);  // the same answer again, now over a connected record
    EXPECT_TRUE(HasAlias("127.19.26.2"));
    for (std::size_t i = 0; i < kClaimedAliases.size(); ++i) {
      const CliRun run = Cli(TunnelArgs("disconnect", hash, "t" + std::to_string(i) + ".internal",
                                        first_port + static_cast<int>(i)));
      EXPECT_EQ(run.status, 0) << run.out << run.err;
    }
    EXPECT_FALSE(HasAlias("127.19.26.2")) << "the service's own alias goes";
    ExpectWorkstationIntact("disconnect");

    // Logging out.
    LogIn(hash);
    const CliRun logout = Cli({"profile", "logout", "--hash", hash});
    EXPECT_EQ(logout.status, 0) << logout.out << logout.err;
    ExpectWorkstationIntact("logout");

    // The login check: the receiver refuses /ping, and the service logs the profile out.
    LogIn(hash);
    ping_refused_ = true;
    EXPECT_TRUE(service->process().WaitForOutput("Cookie is not valid.", 15s)) << service->Output();
    EXPECT_TRUE(Eventually([&] {
      const Json profiles = CliJson({"profile", "list"});
      return profiles.is_array() && profiles.size() == 1 && profiles[0]["tunnels"] == Json::array();
    }));
    ExpectWorkstationIntact("login check");
    ping_refused_ = false;

    // Shutting down.
    LogIn(hash);
    service->Signal(SIGTERM);
    EXPECT_EQ(service->process().WaitForExit(15s), 0) << service->Output();
    ExpectWorkstationIntact("SIGTERM");
  }
}

TEST_F(HostileReceiverE2E, AReceiverMapsOnlyNamesTheUserAllowed) {
  const int port = FreePort();
  const std::vector<std::string> names = {"github.com", "localhost", "x.localhost", "10.1.2.3", "intranet.example",
                                          "db.internal"};
  Json offered = Json::array();
  for (const std::string& name : names)
    offered.push_back({{"hostname", name}, {"listenPort", port}, {"transport", "tcp"}});
  OfferTunnels(offered);

  auto service = StartService();
  const std::string hash = AddAndLogIn();
  const std::string allow_command = "farrowlink profile domains --hash " + hash + " --add ";
  // A refused connect answers 403 with its reason and leaves no alias, no hosts line, no listener.
  auto expect_refused = [&](const std::string& name, const std::vector<std::string>& said) {
    const CliRun run = Cli(TunnelArgs("connect", hash, name, port));
    EXPECT_EQ(run.status, 1) << name << ": " << run.out;
    EXPECT_TRUE(run.out.starts_with("Request failed: 403 ")) << name << ": " << run.out;
    for (const std::string& text : said) EXPECT_NE(run.out.find(text), std::string::npos) << name << ": " << run.out;
    EXPECT_EQ(hosts_->Contents(), kHostsBefore) << name;
    EXPECT_EQ(LoopbackAddresses().find("127.19.26."), std::string::npos) << name;
    const std::string resolved = ResolvedAddress(name);
    if (name == "localhost")
      EXPECT_TRUE(resolved == "::1" || resolved == "127.0.0.1") << resolved;
    else
      EXPECT_EQ(resolved, name == "intranet.example" ? "10.20.30.40" : "") << name;
  };
  auto allowed_of = [&] {
    std::map<std::string, bool> allowed;
    for (const Json& tunnel : CliJson({"tunnel", "list", "--profileHash", hash}))
      allowed[tunnel.value("hostname", "")] = tunnel.value("allowed", true);
    return allowed;
  };

  // A profile at an IP address gets only the special-use suffixes: every tunnel is listed, and
  // only db.internal may be connected.
  EXPECT_EQ(CliJson({"profile", "domains", "--hash", hash}), Json({"internal", "home.arpa"}));
  EXPECT_EQ(allowed_of(), (std::map<std::string, bool>{{"github.com", false},
                                                       {"localhost", false},
                                                       {"x.localhost", false},
                                                       {"10.1.2.3", false},
                                                       {"intranet.example", false},
                                                       {"db.internal", true}}));
  expect_refused("github.com", {"\"github.com\"", "internal, home.arpa", allow_command + "github.com"});
  expect_refused("intranet.example", {"\"intranet.example\"", allow_command + "intranet.example"});
  expect_refused("localhost", {"\"localhost\" is a localhost name"});
  expect_refused("x.localhost", {"\"x.localhost\" is a localhost name"});
  expect_refused("10.1.2.3", {"\"10.1.2.3\" reads as an IP address"});
  ASSERT_EQ(CliJson(TunnelArgs("connect", hash, "db.internal", port))[5]["loopbackAlias"], "127.19.26.2");
  EXPECT_EQ(ResolvedAddress("db.internal"), "127.19.26.2");
  EXPECT_EQ(Cli(TunnelArgs("disconnect", hash, "db.internal", port)).status, 0);

  // The user allows github.com: it maps for every program on the workstation.
  EXPECT_EQ(CliJson({"profile", "domains", "--hash", hash, "--add", "GitHub.com."}),
            Json({"internal", "home.arpa", "github.com"}));
  EXPECT_TRUE(allowed_of()["github.com"]);
  ASSERT_EQ(CliJson(TunnelArgs("connect", hash, "github.com", port))[0]["loopbackAlias"], "127.19.26.3");
  EXPECT_EQ(ResolvedAddress("github.com"), "127.19.26.3");
  EXPECT_EQ(Cli(TunnelArgs("disconnect", hash, "github.com", port)).status, 0);
  EXPECT_EQ(hosts_->Contents(), kHostsBefore);

  // Added again with its domains named: names never mapped stay refused, and so does a name
  // the workstation's hosts file already maps.
  EXPECT_EQ(Cli({"profile", "remove", "--hash", hash}).status, 0);
  AddAndLogIn({"--domains", "github.com,localhost,intranet.example"});
  EXPECT_EQ(CliJson({"profile", "list"})[0]["domains"], Json({"github.com", "localhost", "intranet.example"}));
  EXPECT_EQ(allowed_of(), (std::map<std::string, bool>{{"github.com", true},
                                                       {"localhost", false},
                                                       {"x.localhost", false},
                                                       {"10.1.2.3", false},
                                                       {"intranet.example", true},
                                                       {"db.internal", false}}));
  expect_refused("intranet.example", {"\"intranet.example\" is already in the hosts file"});
  expect_refused("localhost", {"\"localhost\" is a localhost name"});
  expect_refused("x.localhost", {"\"x.localhost\" is a localhost name"});
  expect_refused("db.internal", {"\"db.internal\"", "github.com, localhost, intranet.example"});
  ASSERT_EQ(CliJson(TunnelArgs("connect", hash, "github.com", port))[0]["loopbackAlias"], "127.19.26.4");
  EXPECT_EQ(ResolvedAddress("github.com"), "127.19.26.4");
}

}  // namespace
}  // namespace farrowlink::testing
