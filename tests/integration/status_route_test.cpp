// GET /status of the control API, in process, after real traffic: tunnels connected through the
// control routes carry TCP and UDP to echo services through the real receiver, and the answer
// counts exactly what crossed; tunnels that failed say why, tunnels never connected count
// nothing, and no login leaves the service.
#include "client/endpoints/endpoints.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <mutex>
#include <set>

#include "client/profiles/naming.h"
#include "lib/base/net.h"
#include "lib/build/build.h"
#include "lib/http/router.h"
#include "support/echo_service.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/receiver.h"
#include "support/recording_aliaser.h"

// GCC 12 mistakes Asio's coroutine frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace farrowlink::client::endpoints {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
using Json = nlohmann::json;
using namespace std::chrono_literals;

using testing::RecordingAliaser;

// Builds one entry for the receiver's "tunnels" array. Going through Json gives correct quoting
// and numbers; the caller joins the entries with commas inside its own array literal. The listen
// port must be the one given to Record() for the same host, since that is how the test pairs the
// two sides.
std::string TunnelConfig(const std::string& host, unsigned short listen_port, const std::string& transport,
                         unsigned short target_port) {
  return Json{{"hostname", host},       {"listenPort", listen_port}, {"transport", transport},
              {"targetHost", "127.0.0.1"}, {"targetPort", target_port}, {"roles", {"ops"}}}
      .dump();
}

// The client's side of a tunnel, before it is connected: LoopbackAlias stays empty here and is
// read back only after the connect route has run. Hash comes from host and port together, and is
// what the control routes take as tunnelHash.
profiles::TunnelPtr Record(const std::string& host, unsigned short listen_port, const std::string& transport) {
  auto tunnel = std::make_shared<profiles::Tunnel>();
  tunnel->Hostname = host;
  tunnel->ListenPort = listen_port;
  tunnel->FriendlyName = "Friendly " + host;
  tunnel->Transport = transport;
  tunnel->Hash = profiles::TunnelHash(host, listen_port);
  return tunnel;
}

class StatusRoute : public ::testing::Test {
 protected:
  // The hosts file is written while hosts_path_ is initialised, so dir_ has to be declared above
  // it. The pool starts last, once the routes it will run are in place; without running threads
  // Control() would wait for ever.
  StatusRoute() : hosts_path_(dir_.Write("hosts", "127.0.0.1 localhost\n")) {
    hosts_.Startup(std::make_unique<RecordingAliaser>());
    services_.control_socket = "/run/farrowlink/test.sock";
    AddControlRoutes(control_, services_);
    pool_.Start();
  }
  // Joins the pool's threads while the registry, the hosts and the router still exist, as a
  // coroutine left on the pool may be using them.
  ~StatusRoute() override { pool_.StopAndJoin(); }

  // The route's answer: status and body.
  std::pair<unsigned, std::string> Control(http::Verb method, const std::string& target) {
    // Dispatch gets the context by reference, and the local shared_ptr keeps it alive because
    // get() blocks until the coroutine has finished. Call this from the test's thread only: on the
    // pool context that runs the coroutine it would wait for itself. 11 stands for HTTP/1.1.
    auto context = std::make_shared<http::Context>(http::Request(method, target, 11), tcp::endpoint());
    asio::co_spawn(pool_.at(0), control_.Dispatch(*context), asio::use_future).get();
    return {context->response().result_int(), context->response().body()};
  }
  // A status other than 200 is recorded as a failure but does not stop the test; a body that is
  // not JSON makes parse throw. The raw text is kept in last_body_ for failure messages and for
  // the search for the login.
  Json Status() {
    auto [status, body] = Control(http::Verb::get, "/status");
    EXPECT_EQ(status, 200u) << body;
    last_body_ = body;
    return Json::parse(body);
  }
  // Connects the tunnel through the control route; its listener's address.
  tcp::endpoint ConnectTunnel(const profiles::ProfilePtr& profile, const profiles::TunnelPtr& tunnel) {
    auto [status, body] = Control(http::Verb::post, "/connect/tunnel?profileHash=" + profile->Hash +
                                                        "&tunnelHash=" + tunnel->Hash);
    EXPECT_EQ(status, 200u) << body;
    // The record is shared with the service, so its alias is read under the registry's lock. The
    // lock is held until the returned endpoint has been built.
    auto lock = registry_.Lock();
    return {asio::ip::make_address(tunnel->LoopbackAlias), static_cast<unsigned short>(tunnel->ListenPort)};
  }

  // The order of these members matters: hosts_ is built from registry_ and hosts_path_, and
  // services_ refers to registry_, hosts_ and pool_. Each must be declared after what it uses,
  // which also means it is destroyed first.
  async::ContextPool pool_{2};
  testing::TempDir dir_;
  std::string hosts_path_;
  profiles::Registry registry_;
  host::HostNetwork hosts_{registry_, hosts_path_};
  Services services_{.registry = registry_, .hosts = hosts_, .pool = pool_};
  http::Router control_;
  std::string last_body_;
};

// The tunnel of that host name in a status answer's profile.
Json TunnelIn(const Json& profile, const std::string& host) {
  // Returns a copy, so the result stays valid when the profile passed in belongs to a temporary
  // Status() answer. Without a match the result is JSON null.
  for (const Json& tunnel : profile["tunnels"])
    if (tunnel["hostname"] == host) return tunnel;
  return nullptr;
}

TEST_F(StatusRoute, CountsWhatCrossedEachTunnelAndSaysWhyATunnelFailed) {
  testing::EchoServices echo;
  // The ports are picked before anything starts because the receiver's configuration and the
  // client's records must both name them, and the tunnel hash depends on them.
  const unsigned short tcp_port = testing::FreePort(), udp_port = testing::FreePort(),
                       dead_port = testing::FreePort(), idle_port = testing::FreePort();
  const unsigned short nobody = testing::FreePort();  // a target where nothing listens
  testing::Receiver receiver(R"({"authz": false, "cookie": "sess", "redisHost": "", "tunnels": [)" +
                             TunnelConfig("echo.internal", tcp_port, "tcp", echo.tcp_port()) + "," +
                             TunnelConfig("echo-udp.internal", udp_port, "udp", echo.udp_port()) + "," +
                             TunnelConfig("dead.internal", dead_port, "tcp", nobody) + "," +
                             TunnelConfig("idle.internal", idle_port, "tcp", echo.tcp_port()) + "]}");

  const std::string receiver_host = "127.0.0.1:" + std::to_string(receiver.port());
  const auto echo_tcp = Record("echo.internal", tcp_port, "tcp");
  const auto echo_udp = Record("echo-udp.internal", udp_port, "udp");
  const auto dead = Record("dead.internal", dead_port, "tcp");
  const auto idle = Record("idle.internal", idle_port, "tcp");
  const auto ghost = Record("ghost.internal", testing::FreePort(), "tcp");  // a tunnel the receiver does not know
  // The order given here fixes the indices used below: echo.internal is tunnel 0, echo-udp 1, dead
  // 2, idle 3 and ghost 4. In the same way this profile is number 0 and "home", added after it, is
  // number 1.
  registry_.AddProfile(receiver_host, "work", profiles::GetHash(receiver_host), true,
                       std::vector<profiles::TunnelPtr>{echo_tcp, echo_udp, dead, idle, ghost});
  // The token has a recognisable value so that the test can search the answer for it later. Its
  // Hash is that of the profile above, which ties the login to it.
  registry_.AddInternalProfile({.Hash = profiles::GetHash(receiver_host), .Token = "secret-cookie-value",
                                .Cookie = "sess", .ServiceAllowInsecureEndpoints = true});
  registry_.AddProfile("other.example", "home", profiles::GetHash("other.example"), false,
                       std::vector<profiles::TunnelPtr>{Record("db.internal", 5432, "tcp")});
  const auto profile = *registry_.GetProfile(profiles::GetHash(receiver_host));

  // Before anything is connected every counter is zero and nothing has a listener.
  {
    const Json status = Status();
    const Json tunnel = TunnelIn(status["profiles"][0], "echo.internal");
    // Comparing with nullptr checks for JSON null: what has not happened yet is reported as null,
    // while counters are reported as 0.
    EXPECT_EQ(tunnel["listener"], nullptr);
    EXPECT_EQ(tunnel["connectionsTotal"], 0);
    EXPECT_EQ(tunnel["lastActivity"], nullptr);
  }

  asio::io_context io;
  const tcp::endpoint tcp_listener = ConnectTunnel(profile, echo_tcp);
  // ConnectTunnel returns a TCP endpoint for either transport, so only its address is taken and
  // joined with the UDP port.
  const udp::endpoint udp_listener(ConnectTunnel(profile, echo_udp).address(), udp_port);
  // Keep this socket open: the checks below expect one open connection on the TCP tunnel until
  // first.close().
  tcp::socket first = testing::SendEchoTraffic(io, tcp_listener, udp_listener);

  // The receiver cannot reach dead's target, and does not know ghost: each local connection
  // is dropped, and the tunnel keeps why.
  for (const auto& tunnel : {dead, ghost}) {
    tcp::socket doomed(io);
    // The local connect succeeds even though the tunnel cannot work, since the client's listener
    // accepts first. The failure shows only in the read that follows, which blocks until the
    // connection is dropped.
    doomed.connect(ConnectTunnel(profile, tunnel));
    char byte;
    boost::system::error_code ec;
    doomed.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec) << "the connection ends";
  }

  // The relays count just after handing bytes on: wait for the counts to settle.
  Json status;
  // Each try fetches a new answer into status, so the one that satisfied every condition is the
  // one examined below. The errors of dead and ghost are waited for too, because the local
  // connection may end before they can be read.
  const auto settled = [&] {
    status = Status();
    const Json tcp = TunnelIn(status["profiles"][0], "echo.internal");
    const Json udp = TunnelIn(status["profiles"][0], "echo-udp.internal");
    return tcp["openConnections"] == 1 && tcp["bytesReceived"] == 6003 && udp["bytesReceived"] == 304 &&
           !TunnelIn(status["profiles"][0], "dead.internal")["lastError"].is_null() &&
           !TunnelIn(status["profiles"][0], "ghost.internal")["lastError"].is_null();
  };
  ASSERT_TRUE(testing::Eventually(settled)) << last_body_;

  // This and the references work and home point into status. Calling settled again would replace
  // it and leave them dangling, so later polls use answers of their own.
  const Json& service = status["service"];
  EXPECT_EQ(service["version"], std::string(build::kVersion));
  EXPECT_EQ(service["socket"], "/run/farrowlink/test.sock");
  // The routes run inside the test's process, so the pid is the test's own.
  EXPECT_EQ(service["pid"], ::getpid());
  EXPECT_TRUE(service["startedAt"].get<std::string>().ends_with("Z")) << service;
  // Zero is allowed because the test may get here within the service's first second.
  EXPECT_GE(service["uptimeSeconds"].get<std::int64_t>(), 0);

  ASSERT_EQ(status["profiles"].size(), 2u);
  const Json& work = status["profiles"][0];
  EXPECT_EQ(work["label"], "work");
  EXPECT_EQ(work["hostname"], receiver_host);
  EXPECT_EQ(work["hash"], profiles::GetHash(receiver_host));
  EXPECT_EQ(work["loggedIn"], true);
  EXPECT_EQ(work["login"], "browser");
  EXPECT_EQ(work["domains"], Json(registry_.GetDomains(profiles::GetHash(receiver_host)).value()));
  ASSERT_EQ(work["tunnels"].size(), 5u);
  EXPECT_EQ(work["tunnels"][0]["hostname"], "echo.internal") << "in the registry's order";

  // From here on tcp and udp are JSON objects in this function and hide the Asio types of the same
  // names.
  const Json tcp = work["tunnels"][0];
  EXPECT_EQ(tcp["hash"], echo_tcp->Hash);
  EXPECT_EQ(tcp["friendlyName"], "Friendly echo.internal");
  EXPECT_EQ(tcp["listenPort"], tcp_port);
  EXPECT_EQ(tcp["transport"], "tcp");
  EXPECT_EQ(tcp["connected"], true);
  EXPECT_EQ(tcp["loopbackAlias"], tcp_listener.address().to_string());
  EXPECT_EQ(tcp["listener"], tcp_listener.address().to_string() + ":" + std::to_string(tcp_port));
  EXPECT_EQ(tcp["openConnections"], 1);
  // Two connections were made and one of them, first, is still open: the total keeps counting
  // those that ended, openConnections does not.
  EXPECT_EQ(tcp["connectionsTotal"], 2);
  EXPECT_EQ(tcp["bytesSent"], 6003);
  EXPECT_EQ(tcp["bytesReceived"], 6003);
  EXPECT_TRUE(tcp["lastActivity"].get<std::string>().ends_with("Z")) << tcp;
  // Comparing the length, 24 characters, pins three digits of milliseconds without depending on
  // the time itself.
  EXPECT_EQ(tcp["lastActivity"].get<std::string>().size(), std::string("2026-12-16T15:04:05.123Z").size()) << tcp;
  EXPECT_EQ(tcp["lastError"], nullptr);

  const Json udp = work["tunnels"][1];
  EXPECT_EQ(udp["transport"], "udp");
  EXPECT_EQ(udp["openConnections"], 1) << "one local program, its websocket still open";
  EXPECT_EQ(udp["connectionsTotal"], 1);
  EXPECT_EQ(udp["bytesSent"], 304);
  EXPECT_EQ(udp["bytesReceived"], 304);

  const Json dead_json = work["tunnels"][2];
  // A connection counts in the total even if its target was never reached; it is then no longer
  // open and has received nothing.
  EXPECT_EQ(dead_json["connectionsTotal"], 1);
  EXPECT_EQ(dead_json["openConnections"], 0);
  EXPECT_EQ(dead_json["bytesReceived"], 0);
  // Only the start is compared, as the rest of the text depends on how the connection failed. Dead
  // gets as far as the tunnel connection, while ghost, unknown to the receiver, already fails at
  // the key exchange.
  EXPECT_TRUE(dead_json["lastError"].get<std::string>().starts_with("the tunnel connection failed: "))
      << dead_json["lastError"];
  const Json ghost_json = work["tunnels"][4];
  EXPECT_TRUE(ghost_json["lastError"].get<std::string>().starts_with("key exchange failed: "))
      << ghost_json["lastError"];

  // Idle is configured at the receiver with a working target, so its zeros and nulls come only
  // from never having been connected.
  const Json idle_json = work["tunnels"][3];
  EXPECT_EQ(idle_json["connected"], false);
  EXPECT_EQ(idle_json["listener"], nullptr);
  EXPECT_EQ(idle_json["loopbackAlias"], "");
  for (const char* key : {"openConnections", "connectionsTotal", "bytesSent", "bytesReceived"})
    EXPECT_EQ(idle_json[key], 0) << key;
  EXPECT_EQ(idle_json["lastActivity"], nullptr);
  EXPECT_EQ(idle_json["lastError"], nullptr);

  const Json& home = status["profiles"][1];
  EXPECT_EQ(home["loggedIn"], false);
  EXPECT_EQ(home["login"], nullptr);
  EXPECT_EQ(home["tunnels"][0]["connected"], false);
  // Searches the raw body rather than known fields, so the token would be found under any key.
  EXPECT_EQ(last_body_.find("secret-cookie-value"), std::string::npos) << "no login leaves the service";

  // Disconnected, the tunnel keeps its counts until it is connected again; then they start over.
  first.close();
  // The close has to travel through the relay before the count drops, so it is polled for instead
  // of read once.
  const auto all_ended = [&] { return TunnelIn(Status()["profiles"][0], "echo.internal")["openConnections"] == 0; };
  ASSERT_TRUE(testing::Eventually(all_ended));
  const std::string query = "?profileHash=" + profile->Hash + "&tunnelHash=" + echo_tcp->Hash;
  ASSERT_EQ(Control(http::Verb::delete_, "/connect/tunnel" + query).first, 200u);
  // Disconnecting clears the listener but not the counters: still 6003 bytes sent over 2
  // connections. Only the connect that follows sets them back to 0 and lastActivity to null.
  const Json disconnected = TunnelIn(Status()["profiles"][0], "echo.internal");
  EXPECT_EQ(disconnected["connected"], false);
  EXPECT_EQ(disconnected["listener"], nullptr);
  EXPECT_EQ(disconnected["bytesSent"], 6003);
  EXPECT_EQ(disconnected["connectionsTotal"], 2);
  (void)ConnectTunnel(profile, echo_tcp);
  const Json reconnected = TunnelIn(Status()["profiles"][0], "echo.internal");
  EXPECT_EQ(reconnected["bytesSent"], 0);
  EXPECT_EQ(reconnected["connectionsTotal"], 0);
  EXPECT_EQ(reconnected["lastActivity"], nullptr);
}

}  // namespace
}  // namespace farrowlink::client::endpoints
