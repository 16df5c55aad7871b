// The client service's handlers in process: the control API's routes dispatched without a socket,
// a stand-in receiver on a real loopback port, a temporary hosts file and a recording aliaser.
#include "client/endpoints/endpoints.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "client/profiles/naming.h"
#include "client/service/cookie_checker.h"
#include "lib/base/goformat.h"
#include "lib/base/net.h"
#include "client/service/loopback.h"
#include "lib/http/router.h"
#include "lib/http/server.h"
#include "support/capture.h"
#include "support/process.h"
#include "support/recording_aliaser.h"
#include "support/scoped_env.h"

// GCC 12 mistakes Asio's coroutine frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace farrowlink::client::endpoints {
namespace {

using asio::ip::tcp;
using profiles::TunnelPtr;
using testing::CaptureFd;
using Json = nlohmann::json;

using testing::RecordingAliaser;

// A receiver stand-in: answers /profile and /ping as the test says and keeps what it was sent.
class StandInReceiver {
 public:
  // One handler serves both routes and runs on the pool's threads, not the test's. Listening on
  // port 0 lets the system choose a free port, which Host() reads back once the server is up. The
  // handler captures this, so the object must stay where it is while the server runs.
  explicit StandInReceiver(async::ContextPool& pool) {
    auto router = std::make_shared<http::Router>();
    auto handler = [this](http::Context& context) -> asio::awaitable<http::Outcome> {
      // The lock covers the whole handler, because the test thread changes the answers and reads
      // the count and headers meanwhile. Nothing in the handler awaits, so the lock is never held
      // across a suspension, and the reference to the chosen answer stays valid until it has been
      // sent.
      std::lock_guard lock(mutex_);
      ++requests_;
      // Starting from an empty map makes Header() speak of the latest request only: a Cookie sent
      // by an earlier fetch cannot be mistaken for one sent now. If a field name occurs twice in a
      // request, the last value wins.
      last_headers_.clear();
      for (const auto& field : context.request()) last_headers_[std::string(field.name_string())] = field.value();
      const Answer& answer = context.Path() == "/ping" ? ping_ : profile_;
      context.Send(answer.status, "application/json", answer.body);
      if (!answer.location.empty()) context.response().set(beast::http::field::location, answer.location);
      co_return http::Flow::kDone;
    };
    router->Get("/profile", handler);
    router->Get("/ping", handler);
    server_ = std::make_unique<http::Server>(pool, router, http::ServerOptions{});
    EXPECT_TRUE(server_->Listen(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)).has_value());
    server_->Start();
  }

  struct Answer {
    unsigned status = 200;
    std::string body;
    std::string location;
  };
  void AnswerProfile(Answer answer) {
    std::lock_guard lock(mutex_);
    profile_ = std::move(answer);
  }
  void AnswerPing(Answer answer) {
    std::lock_guard lock(mutex_);
    ping_ = std::move(answer);
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(server_->LocalEndpoint().port()); }
  int Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::string Header(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto it = last_headers_.find(name);
    return it == last_headers_.end() ? "<none>" : it->second;
  }

 private:
  std::mutex mutex_;
  Answer profile_{200, "[]", ""};
  Answer ping_{200, "pong", ""};
  int requests_ = 0;
  std::map<std::string, std::string> last_headers_;
  // Declared last and therefore destroyed first: the server goes before the mutex, answers and
  // header map that its handler uses.
  std::unique_ptr<http::Server> server_;
};

// A copy of what a handler answered, usable after its context is gone. json() throws on a body
// that is not JSON, and many error answers here are plain text, so tests that expect a list look
// at the status first where a failure is likely.
struct Reply {
  unsigned status;
  std::string body;
  std::string content_type;
  Json json() const { return Json::parse(body); }
};

class ClientEndpoints : public ::testing::Test {
 protected:
  // hosts_path_ is built from dir_, so dir_ must stay declared ahead of it; members are
  // initialised in the order of declaration, whatever this list says.
  ClientEndpoints() : hosts_path_(dir_.Write("hosts", "127.0.0.1 localhost\n")) {
    // The environment belongs to the whole process, so the destructor takes the variable out again
    // before another fixture runs. The profiles that tests add through the control API depend on
    // it; AddLoggedIn sets the matching field in the login record itself.
    setenv("FARROWLINK_SERVICE_ALLOW_INSECURE_ENDPOINTS", "true", 1);
    auto aliaser = std::make_unique<RecordingAliaser>();
    // The shared set has to be taken before the aliaser is moved into hosts_. Afterwards this
    // pointer is the tests' only view of which aliases are held at the moment.
    aliases_ = aliaser->aliases;
    hosts_.Startup(std::move(aliaser));
    AddControlRoutes(control_, services_);
    service::AddLoopbackRoutes(loopback_, services_, kLoopbackPort);
    pool_.Start();
  }
  // The body runs before any member is destroyed, so the routers, the registry and the hosts are
  // all still whole while the pool's threads finish their work.
  ~ClientEndpoints() override {
    pool_.StopAndJoin();  // listeners and relays still running use the registry and hosts below
    unsetenv("FARROWLINK_SERVICE_ALLOW_INSECURE_ENDPOINTS");
  }

  // Runs the router's coroutine on the pool's first context and blocks until it is done, so it
  // needs a started pool and must not be called from a pool thread. An exception from the handler
  // comes out of get() into the test. Tests take the registry's lock only after the reply is in,
  // since the handler works on another thread while this one waits.
  Reply Send(const http::Router& router, http::Verb method, const std::string& target,
             std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {}) {
    http::Request request(method, target, 11);
    for (auto& [name, value] : headers) request.set(name, value);
    request.body() = std::move(body);
    auto context = std::make_shared<http::Context>(std::move(request), tcp::endpoint());
    asio::co_spawn(pool_.at(0), router.Dispatch(*context), asio::use_future).get();
    const auto& response = context->response();
    // Every part is copied out here, because the context, and the response inside it, is released
    // when this function returns.
    return {response.result_int(), response.body(), std::string(response[beast::http::field::content_type])};
  }
  Reply Control(http::Verb method, const std::string& target,
                std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {}) {
    return Send(control_, method, target, std::move(headers), std::move(body));
  }
  // A request to the loopback server, as a browser addresses it (Host "127.0.0.1:<port>") unless
  // the headers name another Host.
  Reply Loopback(http::Verb method, const std::string& target,
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    // Only the exact spelling "Host" counts as naming a host. An empty value counts too, so a test
    // can pass {"Host", ""} and have the request go out with an empty Host instead of the default
    // one.
    if (std::ranges::none_of(headers, [](const auto& header) { return header.first == "Host"; }))
      headers.emplace_back("Host", "127.0.0.1:" + std::to_string(kLoopbackPort));
    return Send(loopback_, method, target, std::move(headers));
  }
  // A login state, as `profile get` asks for one before it opens the browser.
  std::string LoginState(const std::string& hash) {
    // The function returns a value, so it can only use EXPECT, which does not stop the test. On
    // failure it returns an empty string, and the caller has to check the state before building
    // paths from it.
    Reply issued = Control(http::Verb::post, "/profile/loginState?hash=" + hash + "&seconds=60");
    EXPECT_EQ(issued.status, 200u) << issued.body;
    return issued.status == 200 ? issued.json().value("state", "") : "";
  }
  // No socket is opened on this port. It is the number the loopback routes are told they are
  // served on, so it is what a request's Host header must carry to be accepted.
  static constexpr std::int64_t kLoopbackPort = 9991;

  // A profile for the stand-in receiver, logged in with a cookie, with the given tunnels.
  profiles::ProfilePtr AddLoggedIn(const std::string& host, std::vector<TunnelPtr> tunnels) {
    // The profile and its login are two records joined by the same hash, here the hash of the
    // host. Cookie is the cookie's name and Token its value: this login reaches the receiver as
    // "session=tok".
    registry_.AddProfile(host, "test", profiles::GetHash(host), true, std::move(tunnels));
    registry_.AddInternalProfile({.Hash = profiles::GetHash(host), .Token = "tok", .Cookie = "session",
                                  .ServiceAllowInsecureEndpoints = true});
    return registry_.GetProfile(profiles::GetHash(host)).value();
  }
  // The hash comes from the host name and port alone, so two tunnels that differ only in transport
  // would get the same one. The friendly name is built from the tunnel's own field, as the
  // parameter has been moved from by then.
  static TunnelPtr Tunnel(std::string hostname, std::int64_t port, std::string transport = "tcp") {
    auto tunnel = std::make_shared<profiles::Tunnel>();
    tunnel->Hostname = std::move(hostname);
    tunnel->ListenPort = port;
    tunnel->FriendlyName = "friendly " + tunnel->Hostname;
    tunnel->Transport = std::move(transport);
    tunnel->Hash = profiles::TunnelHash(tunnel->Hostname, port);
    return tunnel;
  }
  // Reads the file anew on each call, so a test sees the hosts file as the last connect or
  // disconnect left it.
  std::string HostsFile() const {
    std::ifstream in(hosts_path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Declared first, so it outlives everything that holds sockets or handlers on it.
  async::ContextPool pool_{2};
  // The order from here on matters. hosts_ is built from the registry and the path, and services_
  // from the registry, hosts and pool, so each must come after what it uses; destruction then runs
  // the other way round.
  testing::TempDir dir_;
  std::string hosts_path_;
  profiles::Registry registry_;
  host::HostNetwork hosts_{registry_, hosts_path_};
  std::shared_ptr<std::set<std::string>> aliases_;
  Services services_{.registry = registry_, .hosts = hosts_, .pool = pool_};
  http::Router control_;
  http::Router loopback_;
};

TEST_F(ClientEndpoints, ProfilesAreAddedListedAndRemoved) {
  EXPECT_EQ(Control(http::Verb::get, "/ping").body, "pong");
  EXPECT_EQ(Control(http::Verb::get, "/PROFILES/").body, "[]") << "paths match in any case, with a trailing /";

  const std::string body = R"({"hostname":"h","label":"l","hash":"x"})";
  Reply added = Control(http::Verb::post, "/profile", {}, body);
  EXPECT_EQ(added.status, 200u);
  EXPECT_EQ(added.content_type, "application/json");
  // A profile added this way is not logged in, so active is false. Its tunnels are null because no
  // list was ever fetched; after a logout the same field is an empty array. The domains are not in
  // the request but filled in by the service.
  EXPECT_EQ(added.body, R"([{"hostname":"h","label":"l","hash":"x","active":false,"tunnels":null,"domains":["internal","home.arpa"]}])");
  EXPECT_EQ(Control(http::Verb::post, "/profile", {}, body).body, added.body) << "a second add changes nothing";

  // Three ways to be unusable: text that is not JSON, a field of the wrong type, and valid JSON
  // that is an array where an object is wanted. All three get the same answer.
  for (const char* bad : {"not json", R"({"hostname":5})", "[1]"}) {
    Reply refused = Control(http::Verb::post, "/profile", {}, bad);
    EXPECT_EQ(refused.status, 400u) << bad;
    EXPECT_EQ(refused.body, R"({"error":"Cannot parse JSON"})") << bad;
  }

  // Without a hash the removal finds no profile and answers 500 in plain text. This route takes
  // its parameter as profileHash, while the GET routes of a profile take hash.
  Reply missing = Control(http::Verb::delete_, "/profile");
  EXPECT_EQ(missing.status, 500u);
  EXPECT_EQ(missing.body, "profile not found with the given hash");
  EXPECT_EQ(Control(http::Verb::delete_, "/profile?profileHash=x").body, "[]");

  // The profile is added again so that clearing the list has something to remove; the list was
  // already empty after the removal above.
  Control(http::Verb::post, "/profile", {}, body);
  Reply cleared = Control(http::Verb::delete_, "/profiles");
  EXPECT_EQ(cleared.status, 200u);
  EXPECT_EQ(cleared.body, "OK");
  EXPECT_EQ(Control(http::Verb::get, "/profiles").body, "[]");
}

TEST_F(ClientEndpoints, ActiveStateAndLookupFailures) {
  Control(http::Verb::post, "/profile", {}, R"({"hostname":"h","label":"l","hash":"x"})");
  // A known profile that is not logged in and an unknown one are told apart: the first is 404, the
  // second 500 with the lookup's reason. Asking for the tunnels of a known profile without a login
  // is a 404 whose body is just "404".
  Reply inactive = Control(http::Verb::get, "/profile/isActive?hash=x");
  EXPECT_EQ(inactive.status, 404u);
  EXPECT_EQ(inactive.body, "Profile is not active");
  Reply unknown = Control(http::Verb::get, "/profile/isActive?hash=nope");
  EXPECT_EQ(unknown.status, 500u);
  EXPECT_EQ(unknown.body, "Error calling FindProfileByHash: profile not found with the given hash");
  Reply no_login = Control(http::Verb::get, "/profile?hash=x");
  EXPECT_EQ(no_login.status, 404u);
  EXPECT_EQ(no_login.body, "404");
}

TEST_F(ClientEndpoints, FetchSendsTheLoginAndAppliesTheReceiversAnswer) {
  StandInReceiver receiver(pool_);
  const std::string host = receiver.Host();
  const std::string hash = profiles::GetHash(host);
  Control(http::Verb::post, "/profile", {}, Json{{"hostname", host}, {"label", "r"}, {"hash", hash}}.dump());

  // A bearer token with or without its prefix reaches the receiver as both headers.
  receiver.AnswerProfile({200, R"([{"hostname":"db","listenPort":5432,"transport":"tcp","friendlyName":"DB",)"
                               R"("details":["a"],"roles":["dev"],"unknownKey":1},{"hostname":"web","listenPort":80}])"});
  // The second pass fetches for a profile that is already active, and must find the same two
  // tunnels, not four: a fetch replaces the list. The unknown key in the first tunnel is ignored,
  // and the fields missing from the second do not fail the decoding.
  for (const char* authorization : {"Bearer t0k", "t0k"}) {
    Reply fetched = Control(http::Verb::get, "/profile?hash=" + hash, {{"Authorization", authorization}});
    ASSERT_EQ(fetched.status, 200u) << fetched.body;
    EXPECT_EQ(receiver.Header("Authorization"), "Bearer t0k");
    EXPECT_EQ(receiver.Header("Jwt"), "t0k");
    EXPECT_EQ(receiver.Header("Cookie"), "<none>");
    const Json profile = fetched.json().at(0);
    EXPECT_TRUE(profile["active"]) << "a bearer login the receiver accepts completes the login";
    ASSERT_EQ(profile["tunnels"].size(), 2u);
    // The receiver's answer carries no hash, so the service derives it from the name and port. A
    // connect request must later name the tunnel by this value.
    EXPECT_EQ(profile["tunnels"][0]["hash"], profiles::TunnelHash("db", 5432));
    EXPECT_EQ(profile["tunnels"][0]["roles"], Json::array({"dev"}));
    EXPECT_EQ(profile["tunnels"][1]["details"], nullptr);
  }

  // A connected tunnel keeps its alias across a fetch, but shows not connected.
  const auto profile = registry_.GetProfile(hash).value();
  {
    // Tunnel fields are shared with the handlers' threads, so they are changed under the
    // registry's lock. The block gives the lock back before the next request, whose handler runs
    // while this thread waits.
    auto lock = registry_.Lock();
    auto first = profile->GetAllTunnels()[0];
    first->LoopbackAlias = "127.19.26.9";
    first->IsConnected = true;
  }
  // No Authorization header this time: the fetch presents the login that the earlier bearer
  // request stored.
  Reply refetched = Control(http::Verb::get, "/profile?hash=" + hash);
  EXPECT_EQ(refetched.json()[0]["tunnels"][0]["loopbackAlias"], "127.19.26.9");
  EXPECT_EQ(refetched.json()[0]["tunnels"][0]["isConnected"], false);

  // The rows run in order against one profile, so each starts from the list the one before it
  // left: two tunnels through the first three rows, then none once the receiver answers "[]".
  struct Case {
    StandInReceiver::Answer answer;
    unsigned status;
    std::size_t tunnels;  // after the fetch
  } cases[] = {
      {{200, ""}, 200, 2},     // an empty body leaves the list
      {{500, "boom"}, 404, 2},  // a failing receiver is a 404 "404" and changes nothing
      {{200, "{"}, 404, 2},     // so is an answer that does not decode
      {{200, "[]"}, 200, 0},
      {{401, ""}, 200, 0},  // a refused login empties the list and is not a failure
  };
  for (const auto& c : cases) {
    receiver.AnswerProfile(c.answer);
    // The stored login is used here. That is why a 401 from the receiver comes back as 200 with an
    // empty list; a token presented in the request itself would get the refusal as its answer.
    Reply reply = Control(http::Verb::get, "/profile?hash=" + hash);
    EXPECT_EQ(reply.status, c.status) << c.answer.status << " " << c.answer.body;
    auto lock = registry_.Lock();
    EXPECT_EQ(profile->GetAllTunnels().size(), c.tunnels) << c.answer.body;
  }
}

// What a receiver answers is held in this service's memory for as long as the profile: an answer
// beyond the size limit (1 MiB unless set otherwise) or the tunnel cap fails the fetch with the
// reason and leaves the stored list as it was.
TEST_F(ClientEndpoints, AReceiversTunnelListIsBoundedInSizeAndCount) {
  StandInReceiver receiver(pool_);
  auto profile = AddLoggedIn(receiver.Host(), {});
  const std::string target = "/profile?hash=" + profile->Hash;
  const auto list_of = [](std::size_t count) {
    Json list = Json::array();
    // The lists inside each tunnel are not tunnels.
    for (std::size_t i = 0; i < count; ++i)
      list.push_back({{"hostname", "t" + std::to_string(i) + ".internal"}, {"listenPort", 80}, {"details", {"a", "b"}}});
    return list.dump();
  };
  // A valid list, padded with white space to exactly `bytes`.
  const auto padded = [](std::size_t bytes) {
    // The length must be at least that of the list itself, 48 characters, or the subtraction wraps
    // round to a huge count. padded(1501) is the list and 1453 spaces. Trailing white space is
    // valid JSON, so only the size can make the fetch fail.
    std::string body = R"([{"hostname":"padded.internal","listenPort":80}])";
    return body + std::string(bytes - body.size(), ' ');
  };
  const std::string kept = R"([{"hostname":"kept.internal","listenPort":22}])";
  // Copies the names out under the lock, so the comparison afterwards needs none.
  const auto stored = [&] {
    auto lock = registry_.Lock();
    std::vector<std::string> names;
    for (const TunnelPtr& tunnel : profile->GetAllTunnels()) names.push_back(tunnel->Hostname);
    return names;
  };

  // The rows sit on both sides of each limit: 1048576 bytes pass and 1048577 do not, 1000 entries
  // pass and 1001 do not. The 1001 nulls take only 5006 bytes, so it is the count that refuses
  // them, before any entry is looked at as a tunnel. A limit of 4096 is reported as 4 KiB, while
  // 1500 is no whole number of KiB and is reported in bytes.
  struct Case {
    std::string name;
    std::optional<std::string> setting;  // FARROWLINK_SERVICE_MAX_PROFILE_BYTES
    std::string body;
    unsigned status;
    std::string said;      // the answer's body when the fetch fails
    std::size_t tunnels;   // stored after an accepted fetch
  } cases[] = {
      {"14 MiB", std::nullopt, list_of(1) + std::string(14 << 20, ' '), 502,
       "the receiver's tunnel list is larger than 1 MiB", 0},
      {"one byte past 1 MiB", std::nullopt, padded((1 << 20) + 1), 502, "the receiver's tunnel list is larger than 1 MiB", 0},
      {"exactly 1 MiB", std::nullopt, padded(1 << 20), 200, "", 1},
      {"1001 tunnels", std::nullopt, list_of(1001), 502, "the receiver lists more than 1000 tunnels", 0},
      {"1001 nulls", std::nullopt, Json(std::vector<Json>(1001)).dump(), 502, "the receiver lists more than 1000 tunnels", 0},
      {"1000 tunnels", std::nullopt, list_of(1000), 200, "", 1000},
      {"limit set in KiB", "4096", padded(4097), 502, "the receiver's tunnel list is larger than 4 KiB", 0},
      {"limit set in bytes", "1500", padded(1501), 502, "the receiver's tunnel list is larger than 1500 bytes", 0},
      {"limit raised", "4194304", padded(2 << 20), 200, "", 1},
      {"a setting that does not parse keeps 1 MiB", "lots", padded((1 << 20) + 1), 502,
       "the receiver's tunnel list is larger than 1 MiB", 0},
      {"a setting out of range keeps 1 MiB", "0", padded(1 << 20), 200, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The setting lasts for one row and is in place before both fetches. The kept list is 46 bytes
    // long, so it passes under the smallest limit used here as well.
    testing::ScopedEnv setting("FARROWLINK_SERVICE_MAX_PROFILE_BYTES", c.setting);
    // Each row first puts a known list in place. Without it, a refused fetch that emptied the list
    // could not be told from one that left it alone.
    receiver.AnswerProfile({200, kept});
    ASSERT_EQ(Control(http::Verb::get, target).status, 200u);
    receiver.AnswerProfile({200, c.body});
    Reply reply = Control(http::Verb::get, target);
    EXPECT_EQ(reply.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(reply.body, c.said);
      EXPECT_EQ(stored(), std::vector<std::string>{"kept.internal"}) << "the profile keeps what it had";
    } else {
      EXPECT_EQ(stored().size(), c.tunnels);
    }
  }
}

// A receiver may write a tunnel's name fully qualified. The tunnel keeps the receiver's hash,
// which its websocket is addressed by; the hosts file and the domain check get the name
// without the dot, the form every program on the machine asks for.
TEST_F(ClientEndpoints, ATrailingDotIsDroppedFromATunnelsNameWhereItComesIn) {
  StandInReceiver receiver(pool_);
  const std::string hash = profiles::GetHash(receiver.Host());
  Control(http::Verb::post, "/profile", {}, Json{{"hostname", receiver.Host()}, {"label", "r"}, {"hash", hash}}.dump());
  const auto port = testing::FreePort();
  receiver.AnswerProfile({200, Json::array({{{"hostname", "db.internal."}, {"listenPort", port}}}).dump()});
  const Reply fetched = Control(http::Verb::get, "/profile?hash=" + hash, {{"Authorization", "Bearer t0k"}});
  ASSERT_EQ(fetched.status, 200u) << fetched.body;
  const Json tunnel = fetched.json()[0]["tunnels"][0];
  EXPECT_EQ(tunnel["hostname"], "db.internal");
  // The hash is taken over the name as the receiver wrote it, dot included, though the name shown
  // has lost the dot. Computing it from the shown name would give a hash the receiver does not
  // know.
  EXPECT_EQ(tunnel["hash"], profiles::TunnelHash("db.internal.", port));
  EXPECT_EQ(tunnel["allowed"], true);

  const Reply connected = Control(http::Verb::post, "/connect/tunnel?profileHash=" + hash +
                                                        "&tunnelHash=" + tunnel["hash"].get<std::string>());
  ASSERT_EQ(connected.status, 200u) << connected.body;
  // The space after the name is part of the search, so a name with the dot still on it would not
  // match. The address is the first alias a fresh fixture hands out.
  EXPECT_NE(HostsFile().find("127.19.26.2      db.internal "), std::string::npos) << HostsFile();
  EXPECT_EQ(HostsFile().find("db.internal."), std::string::npos) << HostsFile();
}

// The login goes to the receiver alone: a redirect is its answer, never a reason to send the
// token on. A token the receiver refuses is said so and stored nowhere.
TEST_F(ClientEndpoints, TheLoginGoesToTheReceiverAloneAndARefusedTokenIsSaidSo) {
  StandInReceiver receiver(pool_);
  // Every redirect below points here, so its request count shows whether one was followed. The
  // four codes include 307 and 308, which ask a client to repeat the request unchanged.
  StandInReceiver elsewhere(pool_);
  const std::string hash = profiles::GetHash(receiver.Host());
  Control(http::Verb::post, "/profile", {}, Json{{"hostname", receiver.Host()}, {"label", "r"}, {"hash", hash}}.dump());

  for (unsigned moved : {301u, 302u, 307u, 308u}) {
    receiver.AnswerProfile({moved, "", "http://" + elsewhere.Host() + "/profile"});
    EXPECT_EQ(Control(http::Verb::get, "/profile?hash=" + hash, {{"Authorization", "Bearer t0k"}}).status, 404u);
  }
  EXPECT_EQ(elsewhere.Requests(), 0);

  struct Case {
    unsigned status;
    const char* said;
  } refusals[] = {{400, "the receiver refused the token: 400 Bad Request"},
                  {401, "the receiver refused the token: 401 Unauthorized"},
                  {403, "the receiver refused the token: 403 Forbidden"}};
  // With a token in the request, the receiver's own status is passed on together with its reason
  // phrase, so the person logging in learns why. Any other failure to fetch, such as the redirects
  // above, is a 404.
  for (const Case& c : refusals) {
    receiver.AnswerProfile({c.status, ""});
    Reply refused = Control(http::Verb::get, "/profile?hash=" + hash, {{"Authorization", "Bearer bad"}});
    EXPECT_EQ(refused.status, c.status);
    EXPECT_EQ(refused.body, c.said);
  }
  EXPECT_EQ(Control(http::Verb::get, "/profile/isActive?hash=" + hash).status, 404u);
  Reply stored = Control(http::Verb::get, "/profile?hash=" + hash);
  EXPECT_EQ(stored.status, 404u) << "no token was kept to present";
}

TEST_F(ClientEndpoints, BrowserReturnStoresTheCookieAndLogoutClosesTheProfile) {
  StandInReceiver receiver(pool_);
  const std::string host = receiver.Host();
  const std::string hash = profiles::GetHash(host);
  Control(http::Verb::post, "/profile", {}, Json{{"hostname", host}, {"label", "r"}, {"hash", hash}}.dump());

  // The return completes only the login this computer started, for the profile that started it.
  const std::string state = LoginState(hash);
  // Stops the test here if no state was issued, as every path below is built from it.
  ASSERT_EQ(state.size(), 32u);
  Reply unknown = Loopback(http::Verb::get, "/connect/profile/" + state + "/?token=t&id=nope&key=k");
  // The state is genuine but the id names another profile. Being refused does not use the state
  // up: the same one completes the login in the next request.
  EXPECT_EQ(unknown.status, 403u);
  EXPECT_EQ(unknown.body, "This login was not started on this computer.");
  EXPECT_EQ(Control(http::Verb::get, "/profile/isActive?hash=" + hash).status, 404u);

  // The receiver percent-encodes the cookie value; it arrives unchanged.
  Reply redirect = Loopback(http::Verb::get, "/connect/profile/" + state + "/?token=a%2Bb%26c&id=" + hash + "&key=session");
  EXPECT_EQ(redirect.status, 302u);
  EXPECT_EQ(Loopback(http::Verb::get, "/connect/profile/" + state + "/?token=x&id=" + hash + "&key=session").status,
            403u)
      << "a state is used once";
  EXPECT_EQ(Control(http::Verb::get, "/profile/isActive?hash=" + hash).status, 200u);
  receiver.AnswerProfile({200, R"([{"hostname":"db","listenPort":5432,"transport":"tcp"}])"});
  ASSERT_EQ(Control(http::Verb::get, "/profile?hash=" + hash).status, 200u);
  // The key parameter became the cookie's name and the token its value, decoded exactly once:
  // a%2Bb%26c is a+b&c. Nothing is sent as a bearer token, since the login came from the browser.
  EXPECT_EQ(receiver.Header("Cookie"), "session=a+b&c");
  EXPECT_EQ(receiver.Header("Authorization"), "<none>");

  Reply logout = Control(http::Verb::delete_, "/connect/profile?hash=" + hash);
  EXPECT_EQ(logout.status, 200u);
  EXPECT_EQ(logout.body, "OK");
  // The profile itself stays in the list after a logout. Only its active state, its tunnels and
  // its login are gone.
  const Json profile = Json::parse(Control(http::Verb::get, "/profiles").body)[0];
  EXPECT_EQ(profile["active"], false);
  EXPECT_EQ(profile["tunnels"], Json::array());
  EXPECT_EQ(Control(http::Verb::get, "/profile?hash=" + hash).status, 404u) << "the login is gone";
}

TEST_F(ClientEndpoints, StaticFilesAndOnlyOurOwnOriginOnTheLoopbackServer) {
  Reply page = Loopback(http::Verb::get, "/STATIC/connect.html");
  EXPECT_EQ(page.status, 200u);
  EXPECT_NE(page.body.find("Profile is now connected.  This window will automatically close"), std::string::npos);
  // A PNG file starts with one byte outside ASCII and then the letters "PNG", so the comparison
  // skips the first character.
  EXPECT_EQ(Loopback(http::Verb::get, "/static/farrowlink.png").body.substr(1, 3), "PNG");
  // A file that does not exist is 404, the directory itself is 403 rather than a listing, and a
  // method other than GET finds no route.
  EXPECT_EQ(Loopback(http::Verb::get, "/static/missing.html").status, 404u);
  EXPECT_EQ(Loopback(http::Verb::get, "/static/").status, 403u);
  EXPECT_EQ(Loopback(http::Verb::post, "/static/connect.html").status, 404u);

  // No other site's page may read or drive the server: no cross-origin answers, and only its
  // own name as the Host (DNS rebinding).
  Reply preflight = Loopback(http::Verb::options, "/connect/profile",
                             {{"Origin", "https://login.example"}, {"Access-Control-Request-Method", "GET"}});
  EXPECT_NE(preflight.status, 204u);
  // The Host is compared without regard to case and has to include the port.
  for (const char* host : {"localhost:9991", "LOCALHOST:9991", "127.0.0.1:9991"})
    EXPECT_EQ(Loopback(http::Verb::get, "/static/connect.html", {{"Host", host}}).status, 200u) << host;
  // Refused are a foreign name, the right address with no port or with another one, a name that
  // merely begins with "localhost", and an empty value.
  for (const char* host : {"attacker.example:9991", "127.0.0.1", "127.0.0.1:80", "localhost.attacker.example:9991", ""})
    EXPECT_EQ(Loopback(http::Verb::get, "/static/connect.html", {{"Host", host}}).status, 403u) << host;
}

TEST_F(ClientEndpoints, ConnectingGivesAliasHostsLineAndListenerAndDisconnectingTakesThemBack) {
  const auto port = testing::FreePort();
  // Both tunnels can use one port because each listens on a loopback address of its own. Their
  // order here is their order in every answer: index 0 is db.internal and index 1 is odd.internal.
  auto profile = AddLoggedIn("receiver.invalid", {Tunnel("db.internal", port), Tunnel("odd.internal", port, "sctp")});
  const std::string query = "?profileHash=" + profile->Hash + "&tunnelHash=";

  Reply connected = Control(http::Verb::post, "/connect/tunnel" + query + profiles::TunnelHash("db.internal", port));
  ASSERT_EQ(connected.status, 200u) << connected.body;
  EXPECT_EQ(connected.json()[0]["isConnected"], true);
  EXPECT_EQ(connected.json()[0]["loopbackAlias"], "127.19.26.2");
  EXPECT_EQ(connected.json()[0]["tcpSocketObj"], Json::object()) << "bound before the answer";
  EXPECT_NE(HostsFile().find("127.19.26.2      db.internal rovazovoridorevarur.irovo\n"), std::string::npos);
  {
    // The connection uses a context of its own and blocking calls, independent of the service's
    // pool, and is closed at the end of the block.
    asio::io_context io;
    tcp::socket client(io);
    boost::system::error_code ec;
    client.connect(tcp::endpoint(asio::ip::make_address("127.19.26.2"), port), ec);
    EXPECT_FALSE(ec) << "the listener accepts: " << ec.message();
  }

  // Connecting it again changes nothing, also after a fetch marked it not connected: it keeps
  // its one alias, hosts line and listener.
  {
    auto lock = registry_.Lock();
    profile->GetAllTunnels()[0]->IsConnected = false;
  }
  // The service has to recognise the tunnel by what it still holds, not by the flag, which was
  // just cleared. Otherwise it would take a second alias or try to bind the same address again.
  Reply again_connected = Control(http::Verb::post, "/connect/tunnel" + query + profiles::TunnelHash("db.internal", port));
  EXPECT_EQ(again_connected.json()[0]["isConnected"], true);
  EXPECT_EQ(again_connected.json()[0]["loopbackAlias"], "127.19.26.2");
  EXPECT_EQ(aliases_->size(), 1u);
  // The first and the last occurrence are at the same place, so the name stands in the file
  // exactly once.
  EXPECT_EQ(HostsFile().find("db.internal"), HostsFile().rfind("db.internal"));

  // A transport the client does not know still gets its alias, but no listener.
  Reply odd = Control(http::Verb::post, "/connect/tunnel" + query + profiles::TunnelHash("odd.internal", port));
  EXPECT_EQ(odd.json()[1]["loopbackAlias"], "127.19.26.3");
  EXPECT_EQ(odd.json()[1]["tcpSocketObj"], nullptr);

  CaptureFd out(STDOUT_FILENO);
  Reply disconnected = Control(http::Verb::delete_, "/connect/tunnel" + query + profiles::TunnelHash("db.internal", port));
  EXPECT_NE(out.Take().find("Closing tunnel. Tunnel=friendly db.internal"), std::string::npos);
  const Json first = disconnected.json()[0];
  EXPECT_EQ(first["isConnected"], false);
  EXPECT_EQ(first["loopbackAlias"], "");
  EXPECT_EQ(first["tcpSocketObj"], nullptr);
  EXPECT_EQ(first["websocketObj"], nullptr);
  EXPECT_EQ(HostsFile().find("db.internal"), std::string::npos);
  EXPECT_FALSE(aliases_->contains("127.19.26.2"));
  {
    asio::io_context io;
    tcp::socket client(io);
    boost::system::error_code ec;
    // The same address and port that accepted a connection above must now refuse one.
    client.connect(tcp::endpoint(asio::ip::make_address("127.19.26.2"), port), ec);
    EXPECT_TRUE(ec) << "the listener is closed";
  }

  // Disconnecting a tunnel that is not connected prints nothing and still answers the list.
  Reply again = Control(http::Verb::delete_, "/connect/tunnel" + query + profiles::TunnelHash("db.internal", port));
  EXPECT_EQ(again.status, 200u);
  EXPECT_EQ(out.Take().find("Closing tunnel."), std::string::npos);

  EXPECT_EQ(Control(http::Verb::post, "/connect/tunnel?profileHash=nope&tunnelHash=x").body,
            "profile not found with the given hash");
  EXPECT_EQ(Control(http::Verb::post, "/connect/tunnel" + query + "nope").body, "tunnel not found with the given hash");
}

// A hosts line for a receiver's own name would send the service's next dial to that receiver
// into the tunnel's listener. No profile's receiver name is mapped, whichever profile lists it.
TEST_F(ClientEndpoints, AReceiversOwnHostNameIsNeverMappedToATunnel) {
  const auto port = testing::FreePort();
  registry_.AddProfile("other.example.com", "other", profiles::GetHash("other.example.com"), false);
  // These tunnels go straight into the registry and not through a fetch, so the mixed case and the
  // trailing dot are still there when the connect compares the names. The other profile above is
  // not even logged in, and its receiver's name is protected all the same.
  auto profile = AddLoggedIn("receiver.example.com:9443",
                             {Tunnel("receiver.example.com", port), Tunnel("Receiver.Example.COM.", port),
                              Tunnel("other.example.com", port), Tunnel("db.example.com", port)});
  struct Case {
    std::string hostname;
    unsigned status;
  } cases[] = {
      {"receiver.example.com", 403},   // its own receiver, port aside
      {"Receiver.Example.COM.", 403},  // in another case, with the trailing dot
      {"other.example.com", 403},      // another profile's receiver
      {"db.example.com", 200},         // a neighbour in the same domain
  };
  for (const Case& c : cases) {
    Reply reply = Control(http::Verb::post, "/connect/tunnel?profileHash=" + profile->Hash +
                                                "&tunnelHash=" + profiles::TunnelHash(c.hostname, port));
    EXPECT_EQ(reply.status, c.status) << c.hostname << ": " << reply.body;
    if (c.status == 403)
      EXPECT_EQ(reply.body, Sprintf("%q is the host name of a receiver this service works with; a tunnel may not take "
                                    "it over",
                                    c.hostname));
  }
  // One alias for the one accepted tunnel: the three refused connects hold none. The searches
  // below are case-sensitive, which is why the receiver's name is looked for in both spellings.
  EXPECT_EQ(aliases_->size(), 1u);
  EXPECT_EQ(HostsFile().find("receiver.example.com"), std::string::npos);
  EXPECT_EQ(HostsFile().find("Receiver.Example.COM"), std::string::npos);
  EXPECT_EQ(HostsFile().find("other.example.com"), std::string::npos);
  auto lock = registry_.Lock();
  for (const TunnelPtr& tunnel : profile->GetAllTunnels())
    EXPECT_EQ(tunnel->IsConnected, tunnel->Hostname == "db.example.com") << tunnel->Hostname;
}

TEST_F(ClientEndpoints, ATunnelThatCannotListenFailsItsConnectAndLeavesNothingBehind) {
  asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.19.26.2"), 0));
  const unsigned short port = taken.local_endpoint().port();
  auto profile = AddLoggedIn("receiver.invalid", {Tunnel("db.internal", port)});

  Reply refused = Control(http::Verb::post, "/connect/tunnel?profileHash=" + profile->Hash +
                                                "&tunnelHash=" + profiles::TunnelHash("db.internal", port));
  EXPECT_EQ(refused.status, 500u);
  EXPECT_NE(refused.body.find("address already in use"), std::string::npos) << refused.body;
  // By the time the bind fails, an alias has been chosen for the tunnel. The connect has to undo
  // all of it: the flag, the alias in the record, the alias on the machine and the hosts line.
  auto lock = registry_.Lock();
  EXPECT_FALSE(profile->GetAllTunnels()[0]->IsConnected);
  EXPECT_EQ(profile->GetAllTunnels()[0]->LoopbackAlias, "");
  EXPECT_TRUE(aliases_->empty());
  EXPECT_EQ(HostsFile().find("db.internal"), std::string::npos);
}

TEST_F(ClientEndpoints, ClosingAProfileClosesItsConnectedTunnelsAndReleasesEveryAlias) {
  const auto port = testing::FreePort();
  // Only a.internal is connected below. The other two are there to show that closing the profile
  // reports just the tunnels that were really open, yet removes all three from the list.
  auto profile = AddLoggedIn("receiver.invalid", {Tunnel("a.internal", port), Tunnel("b.internal", port, "none"),
                                                  Tunnel("c.internal", port, "none")});
  ASSERT_EQ(Control(http::Verb::post, "/connect/tunnel?profileHash=" + profile->Hash +
                                          "&tunnelHash=" + profiles::TunnelHash("a.internal", port))
                .status,
            200u);
  CaptureFd out(STDOUT_FILENO);
  CloseProfileAndTunnels(services_, profile);
  const std::string printed = out.Take();
  EXPECT_NE(printed.find("Closing tunnel. Tunnel=friendly a.internal"), std::string::npos);
  EXPECT_EQ(printed.find("Tunnel=friendly b.internal"), std::string::npos);
  EXPECT_EQ(HostsFile().find(".internal"), std::string::npos);
  EXPECT_TRUE(aliases_->empty());
  EXPECT_EQ(Json::parse(registry_.ProfilesJson().dump())[0]["tunnels"], Json::array());
  EXPECT_FALSE(registry_.GetInternalProfileFromHash(profile->Hash).has_value());
}

TEST_F(ClientEndpoints, CookieCheckKeepsValidLoginsAndClosesRefusedOnes) {
  StandInReceiver receiver(pool_);
  auto profile = AddLoggedIn(receiver.Host(), {});
  using service::CheckResult;
  // The last column is the verdict, and it also decides the state afterwards: the profile stays
  // active only when the check finds the login valid.
  struct Case {
    StandInReceiver::Answer ping;
    CheckResult result;
  } cases[] = {
      {{200, "<p>pong</p>"}, CheckResult::kValid},
      {{401, "pong"}, CheckResult::kInvalid},
      {{302, "", "https://login.example/"}, CheckResult::kInvalid},  // not followed: a refusal
  };
  for (const auto& c : cases) {
    {
      // A row that ends in kInvalid closes the profile, so both its active state and its login are
      // put back before each check. Otherwise the next row would have no login to present.
      auto lock = registry_.Lock();
      profile->Active = true;
    }
    registry_.AddInternalProfile({.Hash = profile->Hash, .Token = "tok", .Cookie = "session",
                                  .ServiceAllowInsecureEndpoints = true});
    receiver.AnswerPing(c.ping);
    EXPECT_EQ(service::CheckProfile(services_, profile, std::chrono::seconds(5)), c.result) << c.ping.status;
    EXPECT_EQ(receiver.Header("Cookie"), "session=tok");
    auto lock = registry_.Lock();
    EXPECT_EQ(profile->Active, c.result == CheckResult::kValid);
  }

  // A bearer login is checked with its own headers, not as a cookie without a name.
  registry_.RemoveInternalProfile(profile->Hash);
  registry_.AddInternalProfile({.Hash = profile->Hash, .Token = "b", .IsBearer = true, .ServiceAllowInsecureEndpoints = true});
  {
    auto lock = registry_.Lock();
    profile->Active = true;
  }
  receiver.AnswerPing({200, "pong"});
  EXPECT_EQ(service::CheckProfile(services_, profile, std::chrono::seconds(5)), CheckResult::kValid);
  EXPECT_EQ(receiver.Header("Authorization"), "Bearer b");
  EXPECT_EQ(receiver.Header("Cookie"), "<none>");

  // A receiver that cannot be reached leaves the profile logged in.
  registry_.AddProfile("127.0.0.1:1", "dead", "dead", true);
  // The hash need not be derived from the host; the profile and its login only have to carry the
  // same one. No receiver is expected on port 1, so the check gets no answer at all and reports
  // kFailed, which unlike kInvalid does not close the profile.
  registry_.AddInternalProfile({.Hash = "dead", .Token = "b", .IsBearer = true, .ServiceAllowInsecureEndpoints = true});
  EXPECT_EQ(service::CheckProfile(services_, registry_.GetProfile("dead").value(), std::chrono::seconds(5)),
            CheckResult::kFailed);
  EXPECT_TRUE(registry_.GetProfile("dead").value()->Active);
}

}  // namespace
}  // namespace farrowlink::client::endpoints
