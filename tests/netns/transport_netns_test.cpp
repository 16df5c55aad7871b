// A program on the workstation reaches a connected tunnel by its host name: the host network
// gives the tunnel an alias and a hosts line (a private /etc/hosts in a private namespace), the
// listener serves that alias, and the real receiver carries the connection to its target.
#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <future>

#include "client/host/host.h"
#include "client/profiles/naming.h"
#include "client/transport/tunnel_listener.h"
#include "support/capture.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/receiver.h"

namespace farrowlink::client::transport {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

// The whole answer of the peer to request, read until it closes; empty on a time-out.
std::string Exchange(tcp::socket& socket, const std::string& request, std::chrono::milliseconds timeout = 15s) {
  boost::system::error_code ec;
  asio::write(socket, asio::buffer(request), ec);
  if (ec) return {};
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd entry{socket.native_handle(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) != 1) return {};
    char buffer[4096];
    const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
    if (ec) return answer;
    answer.append(buffer, n);
  }
}

TEST(TransportNetns, AProgramReachesTheTunnelByItsHostName) {
  if (!testing::NamespacesReady()) GTEST_SKIP() << testing::NamespacesUnavailableReason();
  testing::BindMountedFile hosts("127.0.0.1 localhost\n");
  constexpr unsigned short kListenPort = 8080;
  // Another receiver's /ping route is the tunnel's target: its answer proves the path end to end.
  testing::Receiver target(R"({"tunnels": []})");
  testing::Receiver receiver(R"({"tunnels": [{"hostname": "ping.example", "listenPort": 8080, "transport": "tcp",
                                 "targetHost": "127.0.0.1", "targetPort": )" + std::to_string(target.port()) + "}]}");

  // The pool first: the records, which hold the last websocket, must go before its contexts do.
  async::ContextPool pool(2);
  pool.Start();
  profiles::Registry registry;
  auto tunnel = std::make_shared<profiles::Tunnel>();
  tunnel->Hostname = "ping.example";
  tunnel->ListenPort = kListenPort;
  tunnel->FriendlyName = "Ping";
  tunnel->Hash = profiles::TunnelHash("ping.example", kListenPort);
  tunnel->Transport = "tcp";
  const std::string hostname = "127.0.0.1:" + std::to_string(receiver.port());
  registry.AddProfile(hostname, "test", profiles::GetHash(hostname), true, std::vector<profiles::TunnelPtr>{tunnel});
  auto profile = *registry.GetProfile(profiles::GetHash(hostname));
  registry.AddInternalProfile({.Hash = profile->Hash, .Token = "-", .IsBearer = true, .ServiceAllowInsecureEndpoints = true});

  host::HostNetwork network(registry, "/etc/hosts");
  {
    testing::CaptureFd quiet(STDERR_FILENO);
    network.Startup(host::New());
    ASSERT_TRUE(network.AddHostAndAlias(tunnel));
  }
  std::string alias;
  {
    auto lock = registry.Lock();
    alias = tunnel->LoopbackAlias;
  }
  ASSERT_EQ(alias, "127.19.26.2");

  auto transport = TcpTransport::Listen(pool, registry, profile, alias + ":" + std::to_string(kListenPort), tunnel->Hash);
  ASSERT_TRUE(transport.has_value()) << transport.error().text();
  auto served = asio::co_spawn(pool.at(0), transport->Serve(), asio::use_future);

  asio::io_context io;
  tcp::resolver resolver(io);
  boost::system::error_code ec;
  const auto resolved = resolver.resolve("ping.example", std::to_string(kListenPort), ec);
  ASSERT_FALSE(ec) << ec.message();
  tcp::socket program(io);
  asio::connect(program, resolved, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(program.remote_endpoint().address().to_string(), alias);
  const std::string answer = Exchange(program, "GET /ping HTTP/1.1\r\nHost: ping.example\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  program.close();

  {
    auto lock = registry.Lock();
    tunnel->TCPSocketObj->Close();
  }
  EXPECT_EQ(served.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(network.RemoveHostAndAlias(tunnel));
}

}  // namespace
}  // namespace farrowlink::client::transport
