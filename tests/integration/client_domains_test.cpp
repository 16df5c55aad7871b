// The control API's side of a profile's domains, in process: POST /profile with and without
// them, GET and PUT /profile/domains, and what a refused connect answers and leaves behind.
#include "client/endpoints/endpoints.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <sstream>

#include "client/profiles/naming.h"
#include "lib/http/router.h"
#include "support/capture.h"
#include "support/process.h"

// GCC 12 mistakes Asio's coroutine frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace farrowlink::client::endpoints {
namespace {

using Json = nlohmann::json;

// Stands in for the code that adds loopback aliases to the machine: it reports success and changes
// nothing. The counter is shared because the aliaser is moved into the host network, after which
// the fixture can read the count only through its own pointer.
struct CountingAliaser : host::Aliaser {
  std::shared_ptr<int> adds = std::make_shared<int>(0);
  // The comma operator counts the call first and then returns true.
  bool Add(std::string_view) override { return ++*adds, true; }
  bool Exists(std::string_view) override { return true; }
  bool Remove(std::string_view) override { return true; }
};

struct Reply {
  unsigned status;
  std::string body;
};

// Runs the control routes without a socket: a request is dispatched straight to the router, while
// the registry and host network behind it are the real types. Members are built in the order
// declared, which matters here: the hosts file is written before its path reaches the host
// network, and the registry, host network and pool exist before the services that refer to them.
class ClientDomains : public ::testing::Test {
 protected:
  ClientDomains() {
    auto aliaser = std::make_unique<CountingAliaser>();
    // Taken before the move below, which leaves the local pointer empty.
    adds_ = aliaser->adds;
    {
      // Captures what Startup prints. The inner block ends the capture before a test writes its
      // own output.
      testing::CaptureFd quiet(STDOUT_FILENO);
      hosts_.Startup(std::move(aliaser));
    }
    AddControlRoutes(control_, services_);
    pool_.Start();
  }
  // The destructor's body runs before the members are destroyed. The pool is declared first and so
  // goes last; without this stop its thread could still be running while the router, hosts and
  // registry disappear.
  ~ClientDomains() override { pool_.StopAndJoin(); }

  // Spawns the router's coroutine on the pool and blocks on the future until it ends, so a test
  // may look at state right after the call. An exception that leaves the coroutine is rethrown
  // here by get(). The 11 is HTTP version 1.1.
  Reply Control(http::Verb method, const std::string& target, std::string body = {}) {
    http::Request request(method, target, 11);
    request.body() = std::move(body);
    // Dispatch works on a reference to this context, so it must stay alive until get() has
    // returned; the reply is read from it afterwards.
    auto context = std::make_shared<http::Context>(std::move(request), boost::asio::ip::tcp::endpoint());
    boost::asio::co_spawn(pool_.at(0), control_.Dispatch(*context), boost::asio::use_future).get();
    return {context->response().result_int(), context->response().body()};
  }
  // No value leaves "domains" out of the body, while a value holding JSON null sends the key with
  // null. The status check is an EXPECT because ASSERT cannot be used in a function that returns a
  // value.
  std::string AddProfile(const std::string& host, const std::optional<Json>& domains) {
    Json body = {{"hostname", host}, {"label", "l"}, {"hash", profiles::GetHash(host)}};
    if (domains) body["domains"] = *domains;
    const Reply added = Control(http::Verb::post, "/profile", body.dump());
    EXPECT_EQ(added.status, 200u) << added.body;
    return profiles::GetHash(host);
  }
  // Asks through the API instead of the registry, so it sees what a client would. A reply that is
  // not JSON makes parse throw, which fails the test.
  Json Domains(const std::string& hash) {
    return Json::parse(Control(http::Verb::get, "/profile/domains?hash=" + hash).body);
  }
  std::string HostsFile() const {
    std::ifstream in(hosts_path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  async::ContextPool pool_{1};
  testing::TempDir dir_;
  // A temporary hosts file, so that a connect in a test never edits the machine's own.
  std::string hosts_path_ = dir_.Write("hosts", "127.0.0.1 localhost\n");
  profiles::Registry registry_;
  host::HostNetwork hosts_{registry_, hosts_path_};
  std::shared_ptr<int> adds_;
  Services services_{.registry = registry_, .hosts = hosts_, .pool = pool_};
  http::Router control_;
};

TEST_F(ClientDomains, AProfileKeepsTheDomainsItWasAddedWithOrGetsTheDefault) {
  // Names are put in lower case, a final dot is dropped and repeats are removed with the first
  // place kept: "Corp.Example." and "corp.example" end up as one entry ahead of "internal".
  const std::string named =
      AddProfile("tunnels.corp.example.co.uk:8443", Json({"Corp.Example.", "internal", "corp.example"}));
  EXPECT_EQ(Domains(named), Json({"corp.example", "internal"}));
  // A missing key and an explicit null must both give the default. The default starts from the
  // part of the hostname just below its public suffix: for a.corp.example.co.uk the suffix is
  // co.uk, which gives example.co.uk.
  for (const std::optional<Json>& none : {std::optional<Json>(), std::optional<Json>(nullptr)}) {
    // Tests whether the optional holds a value, not whether the JSON is null, so the null case
    // gets the "b" host and the two profiles have different hashes.
    const std::string host = none ? "b.corp.example.co.uk" : "a.corp.example.co.uk";
    EXPECT_EQ(Domains(AddProfile(host, none)), Json({"example.co.uk", "internal", "home.arpa"})) << host;
  }
  const Json listed = Json::parse(Control(http::Verb::get, "/profiles").body);
  EXPECT_EQ(listed[0]["domains"], Json({"corp.example", "internal"}));

  // Domains that are none refuse the whole profile.
  for (const Json& bad : {Json({"corp example"}), Json({"10.0.0.0"}), Json({""})}) {
    const Json body = {{"hostname", "x.example"}, {"label", "x"}, {"hash", "x"}, {"domains", bad}};
    const Reply refused = Control(http::Verb::post, "/profile", body.dump());
    EXPECT_EQ(refused.status, 400u) << bad.dump();
    EXPECT_TRUE(refused.body.starts_with("invalid domain ")) << refused.body;
  }
  EXPECT_EQ(Control(http::Verb::post, "/profile", R"({"hostname":"x","domains":"corp.example"})").status, 400u);
  // Uses the hash of the refused bodies above, so a profile that was stored despite its 400 would
  // be found here.
  EXPECT_EQ(Control(http::Verb::get, "/profile/domains?hash=x").status, 500u) << "x was never added";
}

// The alias decides what a release removes: no sender sets it, not even the command line.
TEST_F(ClientDomains, AnAddedProfilesTunnelsKeepOnlyWhatTheirSenderOwns) {
  // The body sets fields that belong to the client as well as those the sender may choose. The
  // friendly name is kept; the alias, connection state, hash and socket object are replaced.
  const Reply added = Control(http::Verb::post, "/profile", R"({"hostname":"h","label":"l","hash":"h","tunnels":[
      {"hostname":"db.internal","listenPort":5432,"transport":"tcp","friendlyName":"DB",
       "loopbackAlias":"127.0.0.1","isConnected":true,"hash":"chosen","tcpSocketObj":{}}]})");
  ASSERT_EQ(added.status, 200u) << added.body;
  const Json tunnel = Json::parse(added.body)[0]["tunnels"][0];
  EXPECT_EQ(tunnel["friendlyName"], "DB");
  EXPECT_EQ(tunnel["loopbackAlias"], "");
  EXPECT_EQ(tunnel["isConnected"], false);
  // Computed from hostname and port, so the sent "chosen" is ignored and the tunnel can be found
  // under the same hash that other code derives.
  EXPECT_EQ(tunnel["hash"], profiles::TunnelHash("db.internal", 5432));
  EXPECT_EQ(tunnel["tcpSocketObj"], nullptr);
  EXPECT_EQ(tunnel["allowed"], true);
}

TEST_F(ClientDomains, DomainsChangeInOneStepOrNotAtAll) {
  // The host is an IP address, which has no domain of its own to offer, so the default is just the
  // two general names.
  const std::string hash = AddProfile("10.9.8.7:9997", std::nullopt);
  EXPECT_EQ(Domains(hash), Json({"internal", "home.arpa"}));
  // The cases run in order on one profile, and each starts from the list the previous one left. In
  // the third, set gives a.example, add appends b.example and remove takes a.example away, leaving
  // b.example. In the refused ones that follow, a valid name beside a bad one must not be stored
  // either. Removing a name that is not there is no error, but a malformed one is refused even in
  // "remove".
  struct Case {
    std::string body;
    unsigned status;
    Json domains;  // afterwards
  } cases[] = {
      {R"({"add":["GitHub.com.","internal"]})", 200, Json({"internal", "home.arpa", "github.com"})},
      {R"({"remove":["home.arpa","not.there"]})", 200, Json({"internal", "github.com"})},
      {R"({"set":["a.example"],"add":["b.example"],"remove":["a.example"]})", 200, Json({"b.example"})},
      {R"({"add":["ok.example","bad domain"]})", 400, Json({"b.example"})},
      {R"({"set":["ok.example"],"remove":["0x7f"]})", 400, Json({"b.example"})},
      {R"({"add":"ok.example"})", 400, Json({"b.example"})},
      {R"(["ok.example"])", 400, Json({"b.example"})},
      {"not json", 400, Json({"b.example"})},
      {R"({"set":[]})", 200, Json::array()},
  };
  for (const Case& c : cases) {
    const Reply reply = Control(http::Verb::put, "/profile/domains?hash=" + hash, c.body);
    EXPECT_EQ(reply.status, c.status) << c.body << ": " << reply.body;
    // Only a successful reply carries the new list as JSON; a refusal's body is not parsed.
    if (c.status == 200) {
      EXPECT_EQ(Json::parse(reply.body), c.domains) << c.body;
    }
    // Read back after refusals as well, to show that the stored list did not move.
    EXPECT_EQ(Domains(hash), c.domains) << c.body;
  }
  const Reply unknown = Control(http::Verb::put, "/profile/domains?hash=nope", R"({"add":["a.example"]})");
  EXPECT_EQ(unknown.status, 500u);
  EXPECT_EQ(unknown.body, "Error calling FindProfileByHash: profile not found with the given hash");
}

// A public suffix would let the receiver map a name of anyone below it (every .com, every
// github.io page): set or added only when the change says force, and the refusal says why.
TEST_F(ClientDomains, APublicSuffixIsTakenOnlyWithForce) {
  const std::string hash = AddProfile("10.9.8.7:9997", Json({"corp.example"}));
  const std::string refusal =
      " is a public suffix: every name under it would be mapped by this profile; add --force to allow it";
  // These cases build on each other too, so reordering them changes the expected lists. Refusals
  // quote the name in its normalised form, "COM." as "com", and a list with one public suffix is
  // refused whole: "a.example" is not kept when "co.uk" comes with it. A force that is not a
  // boolean fails as bad JSON, not as false. Removing a suffix needs no force.
  struct Case {
    std::string body;
    std::string answer;  // the refusal's text; empty: taken
    Json domains;        // afterwards
  } cases[] = {
      {R"({"add":["COM."]})", "com" + refusal, Json({"corp.example"})},
      {R"({"add":["a.example","co.uk"]})", "co.uk" + refusal, Json({"corp.example"})},
      {R"({"set":["github.io"]})", "github.io" + refusal, Json({"corp.example"})},  // a private suffix
      {R"({"add":["com"],"force":false})", "com" + refusal, Json({"corp.example"})},
      {R"({"add":["com"],"force":"yes"})", "json: cannot unmarshal", Json({"corp.example"})},
      // Names below a suffix, and names the list does not know, need no force.
      {R"({"add":["example.co.uk","internal","corp","home.arpa"]})", "",
       Json({"corp.example", "example.co.uk", "internal", "corp", "home.arpa"})},
      {R"({"add":["com"],"force":true})", "", Json({"corp.example", "example.co.uk", "internal", "corp", "home.arpa", "com"})},
      {R"({"set":["co.uk"],"force":true})", "", Json({"co.uk"})},
      {R"({"remove":["co.uk"]})", "", Json::array()},
  };
  for (const Case& c : cases) {
    const Reply reply = Control(http::Verb::put, "/profile/domains?hash=" + hash, c.body);
    // The branch is needed because every string starts with the empty string, so a prefix check
    // alone would say nothing about the accepted cases.
    if (c.answer.empty()) {
      EXPECT_EQ(reply.status, 200u) << c.body << ": " << reply.body;
    } else {
      EXPECT_EQ(reply.status, 400u) << c.body;
      EXPECT_TRUE(reply.body.starts_with(c.answer)) << c.body << ": " << reply.body;
    }
    EXPECT_EQ(Domains(hash), c.domains) << c.body;
  }
}

TEST_F(ClientDomains, ARefusedConnectAnswers403AndTouchesNothing) {
  auto tunnel = std::make_shared<profiles::Tunnel>();
  tunnel->Hostname = "github.com";
  // The connect at the end of this test succeeds and has to listen, so the port must be one that
  // is free on this machine.
  tunnel->ListenPort = testing::FreePort();
  tunnel->Transport = "tcp";
  tunnel->Hash = profiles::TunnelHash(tunnel->Hostname, tunnel->ListenPort);
  // Goes to the registry directly and names no domains, so the profile has the default list, which
  // does not cover github.com.
  registry_.AddProfile("10.9.8.7:9997", "l", "ph", true, std::vector<profiles::TunnelPtr>{tunnel});
  const std::string hosts_before = HostsFile();

  const Reply refused = Control(http::Verb::post, "/connect/tunnel?profileHash=ph&tunnelHash=" + tunnel->Hash);
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.body,
            "\"github.com\" is outside this profile's domains (internal, home.arpa); to allow it: farrowlink profile "
            "domains --hash ph --add github.com");
  // No alias was requested and the hosts file is unchanged, so the refusal came before any change
  // to the machine's network names.
  EXPECT_EQ(*adds_, 0);
  EXPECT_EQ(HostsFile(), hosts_before);
  const Json listed = Json::parse(Control(http::Verb::get, "/profiles").body)[0]["tunnels"][0];
  EXPECT_EQ(listed["isConnected"], false);
  EXPECT_EQ(listed["tcpSocketObj"], nullptr);
  EXPECT_EQ(listed["loopbackAlias"], "");
  EXPECT_EQ(listed["allowed"], false);

  // Makes the change that the refusal's text suggests, then repeats the same connect. The tunnel
  // was not rebuilt, so the new list takes effect for a tunnel that already exists.
  ASSERT_EQ(Control(http::Verb::put, "/profile/domains?hash=ph", R"({"add":["github.com"]})").status, 200u);
  const Reply connected = Control(http::Verb::post, "/connect/tunnel?profileHash=ph&tunnelHash=" + tunnel->Hash);
  ASSERT_EQ(connected.status, 200u) << connected.body;
  EXPECT_EQ(Json::parse(connected.body)[0]["allowed"], true);
  EXPECT_EQ(Json::parse(connected.body)[0]["loopbackAlias"], "127.19.26.2");
  // Disconnects while the pool is still running, so the tunnel is released through its normal
  // route before the fixture is torn down.
  EXPECT_EQ(Control(http::Verb::delete_, "/connect/tunnel?profileHash=ph&tunnelHash=" + tunnel->Hash).status, 200u);
}

}  // namespace
}  // namespace farrowlink::client::endpoints
