// Tunnels end to end through the real receiver, opened by an independent client (npm ws,
// crystals-kyber and Node's AES-GCM) to real TCP and UDP echo services, with "authz" on.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "receiver/config/config.h"
#include "support/jwt_signing.h"
#include "support/process.h"
#include "support/receiver.h"

namespace farrowlink::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

// Echo services on loopback, served by one background thread until the test ends.
class EchoServices {
 public:
  // Port 0 lets the system pick free ports. Both sockets are bound before the thread starts, so
  // tcp_port and udp_port are valid as soon as the constructor returns.
  EchoServices() : tcp_acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), udp_socket_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, AcceptLoop(), asio::detached);
    asio::co_spawn(io_, UdpLoop(), asio::detached);
    // The loops are spawned first because run returns at once when the context has no work.
    thread_ = std::thread([this] { io_.run(); });
  }
  // The thread must be joined before the members go: it is still using io_ and the sockets, and
  // destroying a joinable std::thread terminates the program.
  ~EchoServices() {
    io_.stop();
    thread_.join();
  }
  unsigned short tcp_port() const { return tcp_acceptor_.local_endpoint().port(); }
  unsigned short udp_port() const { return udp_socket_.local_endpoint().port(); }

 private:
  asio::awaitable<void> AcceptLoop() {
    for (;;) {
      auto socket = co_await tcp_acceptor_.async_accept(asio::use_awaitable);
      // Each connection gets a coroutine of its own, so a client that stays connected does not
      // hold up the next accept.
      asio::co_spawn(io_, Echo(std::move(socket)), asio::detached);
    }
  }
  // Taking the socket by value puts it in the coroutine's own frame, so the connection closes when
  // the coroutine returns.
  static asio::awaitable<void> Echo(tcp::socket socket) {
    char data[65536];
    for (;;) {
      // as_tuple hands the error back as a value, so a client's normal end of stream finishes the
      // loop without an exception.
      auto [error, n] = co_await socket.async_read_some(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      co_await asio::async_write(socket, asio::buffer(data, n), asio::as_tuple(asio::use_awaitable));
    }
  }
  // One buffer and one sender suffice because each reply is awaited before the next receive. A
  // datagram of zero bytes is not an end here: it has n == 0 and no error, and goes back as an
  // empty datagram.
  asio::awaitable<void> UdpLoop() {
    char data[65536];
    udp::endpoint sender;
    for (;;) {
      auto [error, n] = co_await udp_socket_.async_receive_from(asio::buffer(data), sender, asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      co_await udp_socket_.async_send_to(asio::buffer(data, n), sender, asio::as_tuple(asio::use_awaitable));
    }
  }

  // Declared first and therefore destroyed last, after the acceptor and the socket that were built
  // on it.
  asio::io_context io_;
  tcp::acceptor tcp_acceptor_;
  udp::socket udp_socket_;
  std::thread thread_;
};

// Runs the client to its end and returns the JSON report it printed. A refused upgrade also has to
// exit with status 0 and tell its story in the report. Output that does not parse adds a test
// failure and returns null, on which the callers' checks then fail too.
nlohmann::json RunPeer(const std::string& url, const std::string& jwt, std::vector<std::string> messages,
                       bool datagrams = false) {
  std::vector<std::string> args = {FARROWLINK_NODE, FARROWLINK_INTEROP_DIR "/tunnel_peer.mjs", url, jwt};
  args.insert(args.end(), messages.begin(), messages.end());
  const RunResult run = RunToEnd(args, {{"PEER_DATAGRAMS", datagrams ? "1" : "0"}});
  // EXPECT and not ASSERT, since googletest's fatal assertions only compile in functions returning
  // void.
  EXPECT_EQ(run.status, 0) << run.err;
  try {
    return nlohmann::json::parse(run.out);
  } catch (...) {
    ADD_FAILURE() << "peer said: " << run.out << run.err;
    return {};
  }
}

TEST(TunnelEndToEnd, IndependentClientReachesEchoServicesThroughTheReceiver) {
  ASSERT_TRUE(std::filesystem::exists(FARROWLINK_INTEROP_DIR "/node_modules/ws")) << "run scripts/setup";
  EchoServices echo;
  // A fresh key for each run: the private half signs the tokens, and the public half goes to the
  // receiver through the key file.
  jwt::Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  TempDir dir;
  const std::string key_file = dir.Write("keys.pem", jwt::PublicPem(key.get()));
  // The target of the upper-case "TCP" tunnel listens and never accepts: a connection the
  // receiver should not have made waits in its queue, where the test finds it.
  asio::io_context quiet_io;
  tcp::acceptor untouched_target(quiet_io, {asio::ip::make_address("127.0.0.1"), 0});
  const unsigned short untouched_port = untouched_target.local_endpoint().port();
  // Five tunnels for a token that carries only the role "ops": the first four list that role,
  // while dev.tcp lists "dev" and must be refused.
  const std::string config = R"({"authz": true, "cookie": "s", "tunnels": [
      {"hostname": "echo.tcp", "listenPort": 7, "transport": "tcp", "targetHost": "127.0.0.1", "targetPort": )" +
                             std::to_string(echo.tcp_port()) + R"(, "roles": ["ops"]},
      {"hostname": "echo.udp", "listenPort": 7, "transport": "udp", "targetHost": "localhost", "targetPort": )" +
                             std::to_string(echo.udp_port()) + R"(, "roles": ["ops"]},
      {"hostname": "shout.tcp", "listenPort": 7, "transport": "TCP", "targetHost": "127.0.0.1", "targetPort": )" +
                             std::to_string(untouched_port) + R"(, "roles": ["ops"]},
      {"hostname": "nowhere.udp", "listenPort": 7, "transport": "udp", "targetHost": "no-such-host.invalid", "targetPort": 9, "roles": ["ops"]},
      {"hostname": "dev.tcp", "listenPort": 7, "transport": "tcp", "targetHost": "127.0.0.1", "targetPort": 9, "roles": ["dev"]}]})";
  Receiver receiver(config, {{"FARROWLINK_RECEIVER_JWT_KEYS_FILE", key_file}});
  // Valid for ten minutes from now, which leaves ample time for all the exchanges below.
  const std::string token = jwt::Compact({{"alg", "ES256"}},
                                         {{"sub", "u"}, {"exp", std::time(nullptr) + 600}, {"realm_access", {{"roles", {"ops"}}}}},
                                         key.get());
  auto url = [&](const std::string& host) {
    return "ws://127.0.0.1:" + std::to_string(receiver.port()) + "/ws/" + receiver::config::GetTunnelId(host, 7);
  };

  // Only the echoed content and an upper bound per frame are checked, because TCP keeps no message
  // bounds and the split into frames may vary.
  const auto tcp = RunPeer(url("echo.tcp"), token, {"hello ", "world", "@big:100000"});
  EXPECT_TRUE(tcp["exchanged"]);
  EXPECT_TRUE(tcp["matches"]) << tcp.dump();
  for (const auto& frame : tcp["frames"]) EXPECT_LE(frame.get<int>(), 32768) << "one TCP read is at most 32768 bytes";

  const auto udp = RunPeer(url("echo.udp"), token, {"one", "two!", ""}, true);
  EXPECT_TRUE(udp["exchanged"]);
  EXPECT_TRUE(udp["matches"]) << udp.dump();
  // The frame sizes are the lengths of "one", "two!" and the empty string, in that order.
  EXPECT_EQ(udp["frames"], nlohmann::json::array({3, 4, 0})) << "datagrams keep their bounds, the empty one too";

  const auto shout = RunPeer(url("shout.tcp"), token, {});
  EXPECT_TRUE(shout["exchanged"]) << "the exchange completes before the transport is looked at";
  EXPECT_NE(shout["closeCode"], nullptr) << shout.dump();
  {
    boost::system::error_code accepted;
    tcp::socket contact(quiet_io);
    // A blocking accept would wait forever for the connection that must not come. Without
    // blocking, would_block means that the queue is empty.
    untouched_target.non_blocking(true);
    untouched_target.accept(contact, accepted);
    EXPECT_EQ(accepted, asio::error::would_block) << "the \"TCP\" tunnel connected to its target";
    EXPECT_EQ(receiver.process().Stdout().find("Connecting to 127.0.0.1:" + std::to_string(untouched_port)),
              std::string::npos);
  }

  // A UDP target that does not resolve closes that one tunnel; the receiver goes on.
  const auto nowhere = RunPeer(url("nowhere.udp"), token, {"x"});
  EXPECT_TRUE(nowhere["exchanged"]);
  EXPECT_TRUE(receiver.process().WaitForOutput("Error resolving UDP address:"));
  EXPECT_TRUE(receiver.process().Running());
  // Goes beyond the check that the process runs: a new tunnel must still carry data after the
  // failed one.
  EXPECT_TRUE(RunPeer(url("echo.tcp"), token, {"still here"})["matches"]);

  // The token lacks "dev", so the websocket upgrade itself is answered with 401 and no key
  // exchange begins.
  const auto refused = RunPeer(url("dev.tcp"), token, {"x"});
  EXPECT_FALSE(refused["exchanged"]);
  EXPECT_EQ(refused["error"], "upgrade refused: 401");

  // These lines are waited for, not just looked up, because the receiver's output may arrive after
  // the client has exited.
  EXPECT_TRUE(receiver.process().WaitForOutput("Shared secret established. Ready to receive encrypted messages."));
  EXPECT_TRUE(receiver.process().WaitForOutput("- Connected to Socket: 127.0.0.1:" + std::to_string(echo.tcp_port())));
  EXPECT_TRUE(receiver.process().WaitForOutput("- Client disconnected"));
  EXPECT_TRUE(receiver.process().WaitForOutput("- UDP communication ended"));
}

TEST(TunnelEndToEnd, WithoutAuthzAnUnknownTunnelClosesBeforeTheExchangeAndReloadsSpareRunningTunnels) {
  // Tunnels go to echo at first; other is the target that the edited configuration names.
  EchoServices echo, other;
  Receiver receiver(R"({"tunnels": [{"hostname": "echo.tcp", "listenPort": 7, "transport": "tcp", "targetHost": "127.0.0.1", "targetPort": )" +
                    std::to_string(echo.tcp_port()) + "}]}");
  const std::string base = "ws://127.0.0.1:" + std::to_string(receiver.port()) + "/ws/";

  // The identifier matches no configured tunnel. The "-" fills the token's place in the argument
  // list, as authz is not turned on here.
  const auto unknown = RunPeer(base + "0123abcd", "-", {"x"});
  EXPECT_FALSE(unknown["exchanged"]) << "no public key is ever sent for an unknown tunnel";
  EXPECT_NE(unknown["closeCode"], nullptr) << unknown.dump();
  EXPECT_TRUE(receiver.process().WaitForOutput("Error matching tunnel for hash: InternalTunnelConfig has not been found"));

  // The next websocket for the same identifier follows an edited target.
  std::ofstream(receiver.config_path(), std::ios::trunc)
      << R"({"tunnels": [{"hostname": "echo.tcp", "listenPort": 7, "transport": "tcp", "targetHost": "127.0.0.1", "targetPort": )"
      << other.tcp_port() << "}]}";
  // Dialling before the receiver has noticed the edit could still reach the old target.
  ASSERT_TRUE(receiver.process().WaitForOutput("Configuration file modified:"));
  const auto moved = RunPeer(base + receiver::config::GetTunnelId("echo.tcp", 7), "-", {"moved"});
  EXPECT_TRUE(moved["matches"]) << moved.dump();
  // Both services echo alike, so a matching reply does not tell which one answered; the port in
  // this line does.
  EXPECT_TRUE(receiver.process().WaitForOutput("- Connected to Socket: 127.0.0.1:" + std::to_string(other.tcp_port())));
}

// The admins' TCP service and a developers' UDP service edited in under the same
// hostname:listenPort: the edit is refused as a whole, and an independent client with only
// the developers' role still cannot reach the admins' target through that tunnel id.
TEST(TunnelEndToEnd, AnEditGivingOneTunnelIdToTwoEntriesLetsNoOtherRoleIn) {
  EchoServices admins, developers;
  jwt::Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  TempDir dir;
  const std::string key_file = dir.Write("keys.pem", jwt::PublicPem(key.get()));
  const std::string admin_entry = R"({"hostname": "svc.internal", "listenPort": 6000, "transport": "tcp", "targetHost": "127.0.0.1", "targetPort": )" +
                                  std::to_string(admins.tcp_port()) + R"(, "roles": ["admin"]})";
  Receiver receiver(R"({"authz": true, "cookie": "s", "tunnels": [)" + admin_entry + "]}",
                    {{"FARROWLINK_RECEIVER_JWT_KEYS_FILE", key_file}});
  // The role doubles as the subject, so the two tokens differ in identity and rights but share key
  // and lifetime.
  auto token = [&](const std::string& role) {
    return jwt::Compact({{"alg", "ES256"}},
                        {{"sub", role}, {"exp", std::time(nullptr) + 600}, {"realm_access", {{"roles", {role}}}}},
                        key.get());
  };
  const std::string url = "ws://127.0.0.1:" + std::to_string(receiver.port()) + "/ws/" +
                          receiver::config::GetTunnelId("svc.internal", 6000);

  // Keeps the admin entry word for word and adds a UDP entry with the same hostname and
  // listenPort, hence the same tunnel id. The temporary stream closes at the end of this
  // statement, so the file is complete before the wait below.
  std::ofstream(receiver.config_path(), std::ios::trunc)
      << R"({"authz": true, "cookie": "s", "tunnels": [)" << admin_entry
      << R"(, {"hostname": "svc.internal", "listenPort": 6000, "transport": "udp", "targetHost": "127.0.0.1", "targetPort": )"
      << developers.udp_port() << R"(, "roles": ["dev"]}]})";
  // Both clients must run after the edit has been judged; earlier, the result would say nothing
  // about the conflict.
  ASSERT_TRUE(receiver.process().WaitForOutput("svc.internal:6000 tcp and svc.internal:6000 udp share one tunnel id"));

  const auto developer = RunPeer(url, token("dev"), {"secret admin data?"});
  EXPECT_FALSE(developer["exchanged"]) << developer.dump();
  EXPECT_EQ(developer["error"], "upgrade refused: 401");
  // The refused edit must also leave the old configuration working: the admin still gets through
  // on the same identifier.
  const auto admin = RunPeer(url, token("admin"), {"admin"});
  EXPECT_TRUE(admin["matches"]) << admin.dump();
}

}  // namespace
}  // namespace farrowlink::testing
