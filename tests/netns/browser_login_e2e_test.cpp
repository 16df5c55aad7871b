// The browser login as a user makes it. `profile get` opens headless Chromium (playwright-core)
// on the receiver's hand-off route behind a login front in Node that speaks TLS with a
// certificate from an authority made for the test; the user's name and password go into the
// front's form, and the front's session cookie rides the receiver's hand-off to the client
// service. From then on the client service reaches the receiver through the front over https
// and wss, checked against the system's trust store (which here also trusts the test authority),
// with that cookie alone. When the front ends the session, the client service's cookie checker
// logs the profile out.
//
// Runs inside private network and mount namespaces: the front's host name lives in a private
// /etc/hosts, the trust store is a private copy, aliases are real, the machine is never touched.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "client/profiles/naming.h"
#include "lib/build/build.h"
#include "lib/process/child.h"
#include "support/control_stub.h"
#include "support/echo_service.h"
#include "support/farrowlink_binary.h"
#include "support/jwt_signing.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/receiver.h"
#include "support/redis_server.h"
#include "support/workstation.h"

namespace farrowlink::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr char kMarker[] = "rovazovoridorevarur.irovo";
constexpr char kFrontHost[] = "login.farrowlink.test";
constexpr char kCookieName[] = "farrowlink_session";
constexpr char kUser[] = "ada";
constexpr char kPassword[] = "correct horse battery staple";
constexpr char kSystemTrust[] = "/etc/ssl/certs/ca-certificates.crt";

struct TunnelSpec {
  std::string hostname;
  unsigned short listen_port;
  std::string friendly_name;
  std::string role;
};
// The user holds the role "ops": the database is offered, the admin console is not.
const TunnelSpec kDatabase{"db.farrowlink.test", 5432, "Database", "ops"};
const TunnelSpec kAdmin{"admin.farrowlink.test", 8443, "Admin", "admin"};

// The workstation's own names, in the hosts-file editor's layout so that the service's rewrite
// at start-up leaves them byte for byte: the login front is one of them.
const std::string kHostsBefore = HostsLine("127.0.0.1", "localhost") + HostsLine("127.0.0.1", kFrontHost);

// Why this machine cannot run a real browser login; empty when it can.
std::string MissingTools() {
  if (std::string(FARROWLINK_NODE).empty()) return "node is not installed: run scripts/setup";
  if (!std::filesystem::exists(FARROWLINK_INTEROP_DIR "/node_modules/playwright-core"))
    return "tests/interop/node_modules/playwright-core is missing: run scripts/setup";
  if (!std::filesystem::exists("/usr/bin/chromium")) return "/usr/bin/chromium is missing: run scripts/setup";
  if (!process::FindOnPath("openssl")) return "openssl is not installed";
  return {};
}

// A certificate authority made for this test and the front's certificate, issued by it for
// kFrontHost. Keys and certificates live in a temporary folder that goes with the object.
class TestAuthority {
 public:
  TestAuthority() {
    Openssl({"req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             Path("ca.key"), "-out", Path("ca.pem"), "-days", "2", "-subj", "/CN=FarrowLink test authority", "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    Openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             Path("front.key"), "-out", Path("front.csr"), "-subj", std::string("/CN=") + kFrontHost});
    const std::string extensions = dir_.Write("front.ext", std::string("subjectAltName=DNS:") + kFrontHost +
                                                               "\nextendedKeyUsage=serverAuth\n"
                                                               "basicConstraints=critical,CA:FALSE\n"
                                                               "keyUsage=critical,digitalSignature\n");
    Openssl({"x509", "-req", "-in", Path("front.csr"), "-CA", Path("ca.pem"), "-CAkey", Path("ca.key"),
             "-CAcreateserial", "-days", "2", "-sha256", "-extfile", extensions, "-out", Path("front.pem")});
  }

  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
  std::string CertificatePem() const { return ReadFile(Path("ca.pem")); }

 private:
  void Openssl(std::vector<std::string> args) const {
    // The child runner takes a path, not a name to look up.
    args.insert(args.begin(), process::FindOnPath("openssl").value_or("openssl"));
    const RunResult run = RunToEnd(std::move(args));
    if (run.status != 0) throw std::runtime_error("openssl failed: " + run.out + run.err);
  }

  TempDir dir_;
};

// tests/interop/browser/login_front.mjs before the receiver, on a port of 127.0.0.1 that the
// front chose; its admin hook is its standard input.
class TlsLoginFront {
 public:
  TlsLoginFront(unsigned short receiver_port, const TestAuthority& authority, const std::string& token_file)
      : process_({FARROWLINK_NODE, FARROWLINK_INTEROP_DIR "/browser/login_front.mjs", "--receiver",
                  std::to_string(receiver_port), "--cookie", kCookieName, "--cert", authority.Path("front.pem"),
                  "--key", authority.Path("front.key"), "--token-file", token_file, "--user", kUser},
                 {{"LOGIN_FRONT_PASSWORD", kPassword}}, {}, /*pipe_stdin=*/true) {
    const auto ready = process_.ReadLine(20s);
    if (!ready || !ready->starts_with("ready "))
      throw std::runtime_error("login front did not start: " + process_.Stdout() + process_.Stderr());
    port_ = static_cast<unsigned short>(std::stoi(ready->substr(6)));
  }

  std::string host() const { return std::string(kFrontHost) + ":" + std::to_string(port_); }
  ChildProcess& process() { return process_; }

  // Every session ends, as when the user logs out elsewhere.
  bool EndAllSessions() { return process_.WriteStdin("end-sessions\n") && process_.WaitForOutput("sessions ended"); }

 private:
  ChildProcess process_;
  unsigned short port_ = 0;
};

class BrowserLoginE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NamespacesReady()) GTEST_SKIP() << NamespacesUnavailableReason();
    if (const std::string missing = MissingTools(); !missing.empty()) GTEST_SKIP() << missing;

    authority_ = std::make_unique<TestAuthority>();
    hosts_ = std::make_unique<BindMountedFile>(kHostsBefore);
    trust_ = std::make_unique<BindMountedFile>(ReadFile(kSystemTrust) + authority_->CertificatePem(), kSystemTrust);
    redis_ = std::make_unique<RedisServer>();
    const std::string key_file = dir_.Write("signing-keys.pem", jwt::PublicPem(signing_key_.get()));
    receiver_ = std::make_unique<Receiver>(ReceiverConfig(), Env{{"FARROWLINK_RECEIVER_JWT_KEYS_FILE", key_file}});
    const std::string token = jwt::Compact({{"alg", "ES256"}, {"typ", "JWT"}, {"kid", "e2e"}},
                                           {{"sub", "ada"},
                                            {"preferred_username", kUser},
                                            {"exp", std::time(nullptr) + 600},
                                            {"realm_access", {{"roles", Json::array({"ops"})}}}},
                                           signing_key_.get());
    front_ = std::make_unique<TlsLoginFront>(receiver_->port(), *authority_, dir_.Write("user.jwt", token));

    // Kept under the build tree, where a person can look at it after the run; named after the
    // test, as CTest runs this file's tests side by side and each clears its own before it starts.
    const std::string test_name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    screenshot_ = std::filesystem::path(FARROWLINK_BINARY).parent_path() / "test-artifacts" /
                  ("connect-page-" + test_name + ".png");
    std::filesystem::create_directories(screenshot_.parent_path());
    std::filesystem::remove(screenshot_);

    static std::atomic<int> services{0};
    ipc_id_ = "browser-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(services++);
    listen_port_ = FreePort();
    env_ = {{"FARROWLINK_IPC_ID", ipc_id_},
            {"FARROWLINK_SERVICE_LISTENER_PORT", std::to_string(listen_port_)},
            // The receiver is reached as https:// and wss://, its certificate checked.
            {"FARROWLINK_SERVICE_ALLOW_INSECURE_ENDPOINTS", std::nullopt},
            {"SSL_CERT_FILE", std::nullopt},
            {"SSL_CERT_DIR", std::nullopt},
            {"CURL_CA_BUNDLE", std::nullopt},
            {"FARROWLINK_SERVICE_COOKIE_CHECK_SECONDS", "1"},
            {"FARROWLINK_SERVICE_HOSTS_FILE", std::nullopt},
            {"FARROWLINK_LOG_LEVEL", std::nullopt},
            {"BROWSER", FARROWLINK_INTEROP_DIR "/browser/login_in_chromium.sh"},
            {"LOGIN_NODE", FARROWLINK_NODE},
            {"LOGIN_USER", kUser},
            {"LOGIN_PASSWORD", kPassword},
            {"LOGIN_SCREENSHOT", screenshot_.string()},
            {"LOGIN_REPORT", dir_.path() + "/browser-report.json"},
            {"LOGIN_PID_FILE", dir_.path() + "/browser.pid"}};
  }

  void TearDown() override {
    if (!NamespacesReady() || !MissingTools().empty()) return;
    EndBrowserLeftBehind();
    if (!ipc_id_.empty()) std::filesystem::remove("/run/farrowlink/farrowlink_" + ipc_id_ + ".sock");
    // A test that failed half-way must not hand its aliases to the next test of this process.
    std::istringstream words(LoopbackAddresses());
    for (std::string word; words >> word;)
      if (word.starts_with("127.19.26.")) (void)process::Run("ip", {"addr", "del", word, "dev", "lo"});
  }

  // The browser run is a child of `profile get`, which leaves it running when it outlasts the
  // launcher's wait. It ends by itself within its own deadline; after a failure it is ended here
  // (SIGTERM: playwright-core closes Chromium on the way out).
  void EndBrowserLeftBehind() {
    const std::string pid_text = ReadFile(dir_.path() + "/browser.pid");
    if (pid_text.empty()) return;
    const pid_t pid = std::stoi(pid_text);
    auto is_our_run = [pid] {
      const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
      const auto state = stat.rfind(") ");
      return state != std::string::npos && stat[state + 2] != 'Z' &&
             ReadFile("/proc/" + std::to_string(pid) + "/cmdline").find("login_in_chromium.mjs") != std::string::npos;
    };
    if (!is_our_run()) return;
    ::kill(pid, SIGTERM);
    if (!Eventually([&] { return !is_our_run(); }, 10s) && is_our_run()) ::kill(pid, SIGKILL);
  }

  std::string ReceiverConfig() const {
    Json tunnels = Json::array();
    for (const TunnelSpec* tunnel : {&kDatabase, &kAdmin}) {
      tunnels.push_back({{"hostname", tunnel->hostname},
                         {"listenPort", tunnel->listen_port},
                         {"transport", "tcp"},
                         {"targetHost", "127.0.0.1"},
                         {"targetPort", echo_.tcp_port()},
                         {"friendlyName", tunnel->friendly_name},
                         {"roles", Json::array({tunnel->role})}});
    }
    return Json{{"authz", true}, {"cookie", kCookieName}, {"redisHost", redis_->address()}, {"tunnels", tunnels}}.dump();
  }

  Json CliJson(std::vector<std::string> args) { return farrowlink::testing::CliJson(env_, std::move(args)); }

  Json ProfileNamed(const std::string& hash) {
    const Json profiles = CliJson({"profile", "list"});
    if (profiles.is_array())
      for (const Json& profile : profiles)
        if (profile.value("hash", "") == hash) return profile;
    ADD_FAILURE() << hash << " is not in " << profiles.dump();
    return Json::object();
  }

  // What the browser run wrote last, after Chromium closed; null until it has.
  Json BrowserReport() const {
    return Json::parse(ReadFile(dir_.path() + "/browser-report.json"), nullptr, /*allow_exceptions=*/false);
  }

  TempDir dir_;
  std::unique_ptr<TestAuthority> authority_;
  EchoServices echo_;
  jwt::Pkey signing_key_{EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")};
  std::unique_ptr<BindMountedFile> hosts_;
  std::unique_ptr<BindMountedFile> trust_;
  std::unique_ptr<RedisServer> redis_;
  std::unique_ptr<Receiver> receiver_;
  std::unique_ptr<TlsLoginFront> front_;
  std::filesystem::path screenshot_;
  std::string ipc_id_;
  unsigned short listen_port_ = 0;
  Env env_;
};

TEST_F(BrowserLoginE2E, ChromiumLogsInThroughTheFrontAndTheSessionsEndLogsTheProfileOut) {
  ClientService service(env_, listen_port_);
  const std::string hash = client::profiles::GetHash(front_->host());
  ASSERT_FALSE(CliJson({"profile", "add", "--hostname", front_->host(), "--label", "through the login front"}).is_null());

  // The command opens the browser, which logs in, and ends once the profile is active. Its
  // bound is generous: Chromium starts slowly on a busy machine.
  ChildProcess get({FARROWLINK_BINARY, "profile", "get", "--hash", hash, "--timeout", "60"}, env_);
  const auto status = get.WaitForExit(90s);
  ASSERT_TRUE(Eventually([&] { return !BrowserReport().is_null(); }, 60s)) << "the browser run did not end";
  const Json report = BrowserReport();
  ASSERT_EQ(status, 0) << get.Stdout() << get.Stderr() << "\nbrowser: " << report.dump(2) << "\nfront:\n"
                       << front_->process().Stdout() << front_->process().Stderr();
  const Json got = Json::parse(get.Stdout(), nullptr, /*allow_exceptions=*/false);
  ASSERT_TRUE(got.is_array() && got.size() == 1) << get.Stdout();
  EXPECT_EQ(got[0]["active"], true);
  ASSERT_TRUE(got[0]["tunnels"].is_array() && got[0]["tunnels"].size() == 1) << got.dump();
  EXPECT_EQ(got[0]["tunnels"][0]["hostname"], kDatabase.hostname);

  // The path the browser took: the hand-off URL, the front's form, the service's connect page.
  ASSERT_FALSE(report.contains("error")) << report.dump(2);
  // The receiver sends the browser back to the path that carries the login's one-time state.
  const std::string opened = report.value("opened", "");
  const std::string prefix = "https://" + front_->host() + "/_farrowlink/gettokenv2?catchport=" +
                             std::to_string(listen_port_) + "&catchpath=/connect/profile/";
  const std::string rest = "&catchid=" + hash + "&matrix=" + build::GetMatrixString();
  EXPECT_TRUE(opened.starts_with(prefix) && opened.ends_with(rest) &&
              opened.size() == prefix.size() + 32 + rest.size())
      << opened;
  EXPECT_TRUE(report.value("loginPage", "").starts_with("https://" + front_->host() + "/login?next=")) << report.dump(2);
  EXPECT_EQ(report["landed"], "http://127.0.0.1:" + std::to_string(listen_port_) + "/static/connect.html");
  EXPECT_EQ(report["title"], "FarrowLink");
  EXPECT_NE(report.value("text", "").find("Profile is now connected."), std::string::npos) << report.dump(2);
  ASSERT_TRUE(std::filesystem::file_size(screenshot_) > 0);
  std::cout << "connect page: " << screenshot_.string() << "\n";
  RecordProperty("screenshot", screenshot_.string());

  // The session the front opened is the login the client service holds: the receiver stored
  // the user's token under that cookie (sealed, named by the cookie's hash) when the service
  // asked /profile through the front.
  ASSERT_TRUE(report["cookies"].is_array() && report["cookies"].size() == 1) << report.dump(2);
  const Json& cookie = report["cookies"][0];
  EXPECT_EQ(cookie["name"], kCookieName);
  EXPECT_EQ(cookie["domain"], kFrontHost);
  EXPECT_EQ(redis_->Cli("EXISTS farrowlink:token:" + client::profiles::GetHash(cookie.value("value", ""))), "1\n")
      << redis_->Cli("KEYS *");
  EXPECT_TRUE(front_->process().WaitForOutput("pass GET /profile"));

  // The tunnel's websocket goes through the front as wss with the cookie alone: the receiver's
  // gate finds the token by it.
  const std::string tunnel_hash = client::profiles::TunnelHash(kDatabase.hostname, kDatabase.listen_port);
  const Json tunnels = CliJson({"tunnel", "connect", "--profileHash", hash, "--tunnelHash", tunnel_hash});
  ASSERT_TRUE(tunnels.is_array() && tunnels.size() == 1) << tunnels.dump();
  ASSERT_EQ(tunnels[0]["loopbackAlias"], "127.19.26.2");
  EXPECT_EQ(hosts_->Contents(), kHostsBefore + HostsLine("127.19.26.2", kDatabase.hostname + " " + kMarker));
  EXPECT_EQ(TcpExchangeByName(kDatabase.hostname, kDatabase.listen_port, "SELECT 3;"), "SELECT 3;");
  EXPECT_TRUE(front_->process().WaitForOutput("websocket /ws/" + tunnel_hash));
  EXPECT_TRUE(service.process().WaitForOutput("Cookie is valid."));

  // The front ends every session: its next answer to the checker is its login form, and the
  // profile is logged out with its tunnel.
  ASSERT_TRUE(front_->EndAllSessions()) << front_->process().Stdout() << front_->process().Stderr();
  EXPECT_TRUE(service.process().WaitForOutput("Cookie is not valid. Disconnecting profile and all connected Tunnels.",
                                              15s));
  EXPECT_TRUE(Eventually([&] { return ProfileNamed(hash)["active"] == false; }));
  EXPECT_EQ(ProfileNamed(hash)["tunnels"], Json::array());
  EXPECT_TRUE(service.process().WaitForOutput("Closing tunnel. Tunnel=Database"));
  EXPECT_FALSE(HasAlias("127.19.26.2"));
  EXPECT_EQ(hosts_->Contents(), kHostsBefore);
}


// A page of another site sends the browser to the client service's login return with the
// attacker's own session, as any page the user visits could: before a login and while one is
// pending. Neither completes, and the user's own login goes through afterwards.
TEST_F(BrowserLoginE2E, APageFromAnotherSiteCannotLogTheProfileIn) {
  ClientService service(env_, listen_port_);
  const std::string hash = client::profiles::GetHash(front_->host());
  ASSERT_FALSE(CliJson({"profile", "add", "--hostname", front_->host(), "--label", "through the login front"}).is_null());

  const std::string loopback = "http://127.0.0.1:" + std::to_string(listen_port_);
  const std::string forged = loopback + "/connect/profile/?id=" + hash + "&key=" + kCookieName + "&token=ATTACKER";
  HttpStub attacker([&forged](const StubRequest&) {
    return StubAnswer{200, "<!DOCTYPE html><title>Cute cats</title><script>location.href = " + Json(forged).dump() +
                               ";</script>",
                      "text/html; charset=utf-8"};
  });
  auto visit = [&] {
    ChildProcess chromium({FARROWLINK_NODE, FARROWLINK_INTEROP_DIR "/browser/visit_in_chromium.mjs", attacker.Url("/"),
                           loopback + "/connect/profile"});
    EXPECT_TRUE(chromium.WaitForExit(60s).has_value()) << "the browser run did not end";
    return Json::parse(chromium.Stdout(), nullptr, /*allow_exceptions=*/false);
  };
  auto expect_refused = [&](const Json& report) {
    ASSERT_TRUE(report.is_object()) << report.dump();
    EXPECT_FALSE(report.contains("error")) << report.dump(2);
    EXPECT_EQ(report.value("landed", ""), forged);
    EXPECT_EQ(report.value("status", 0), 403);
    EXPECT_EQ(report.value("text", ""), "This login was not started on this computer.");
    EXPECT_EQ(ProfileNamed(hash)["active"], false);
  };

  expect_refused(visit());

  // The user starts a login, which stays pending.
  PendingBrowserLogin pending(env_, hash, 90);
  ChildProcess& get = pending.command();
  ASSERT_FALSE(pending.url().empty()) << get.Stdout() << get.Stderr();
  expect_refused(visit());
  EXPECT_TRUE(get.Running());

  // The user's own browser completes the login the command is waiting for.
  ChildProcess user({FARROWLINK_INTEROP_DIR "/browser/login_in_chromium.sh", pending.url()}, env_);
  ASSERT_EQ(get.WaitForExit(90s), 0) << get.Stdout() << get.Stderr() << user.Stdout() << user.Stderr();
  EXPECT_TRUE(user.WaitForExit(60s).has_value());
  EXPECT_EQ(ProfileNamed(hash)["active"], true);
  EXPECT_TRUE(service.process().WaitForOutput("refused a browser login that this computer did not start"));
}

}  // namespace
}  // namespace farrowlink::testing
