// The tunnel listeners' own behaviour, without a receiver: binding errors come back to the
// caller, closing stops new connections at once, and a shortage of descriptors is waited out.
#include "client/transport/tunnel_listener.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <cerrno>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/capture.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace farrowlink::client::transport {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using asio::ip::udp;

// One profile whose receiver is at 127.0.0.1:receiverPort (by default a port where nothing
// listens), with one tunnel listening on 127.0.0.1:listenPort.
struct Records {
  profiles::Registry registry;
  profiles::ProfilePtr profile;
  profiles::TunnelPtr tunnel;

  Records(unsigned short listenPort, std::string transport, unsigned short receiverPort = 0) {
    tunnel = std::make_shared<profiles::Tunnel>();
    tunnel->Hostname = "svc.internal";
    tunnel->LoopbackAlias = "127.0.0.1";
    tunnel->ListenPort = listenPort;
    tunnel->FriendlyName = "Service";
    tunnel->Hash = "tunnel-hash";
    tunnel->Transport = std::move(transport);
    tunnel->IsConnected = true;
    if (receiverPort == 0) receiverPort = testing::FreePort();
    registry.AddProfile("127.0.0.1:" + std::to_string(receiverPort), "test", "profile-hash", true,
                        std::vector<profiles::TunnelPtr>{tunnel});
    profile = *registry.GetProfile("profile-hash");
    registry.AddInternalProfile({.Hash = "profile-hash", .Token = "tok", .IsBearer = true,
                                 .ServiceAllowInsecureEndpoints = true});
  }

  std::optional<std::string> LastError() {
    auto lock = registry.Lock();
    if (!tunnel->Counters) return std::nullopt;
    return tunnel->Counters->Read().last_error;
  }

  profiles::SocketHandlePtr Handle() {
    auto lock = registry.Lock();
    return tunnel->Transport == "tcp" ? tunnel->TCPSocketObj : tunnel->UDPSocketObj;
  }
};

// A stand-in receiver on a thread of its own that answers every upgrade request with answer.
class RefusingReceiver {
 public:
  explicit RefusingReceiver(std::string answer)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), answer_(std::move(answer)) {
    asio::co_spawn(io_, RefuseAll(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RefusingReceiver() {
    asio::post(io_, [this] { acceptor_.close(); });
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> RefuseAll() {
    constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      beast::tcp_stream stream(std::move(socket));
      stream.expires_after(10s);
      beast::flat_buffer buffer;
      beast::http::request<beast::http::empty_body> request;
      auto [read_error, read] = co_await beast::http::async_read(stream, buffer, request, kTuple);
      if (!read_error) (void)co_await asio::async_write(stream, asio::buffer(answer_), kTuple);
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  const std::string answer_;
  std::thread thread_;
};

// Polls the captured text until it holds text count times; false at the deadline.
bool WaitForText(testing::CaptureFd& capture, std::string& seen, const std::string& text, std::size_t count = 1,
                 std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    seen += capture.Take();
    std::size_t found = 0;
    for (auto at = seen.find(text); at != std::string::npos; at = seen.find(text, at + 1)) ++found;
    if (found >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t found = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++found;
  return found;
}

// Whether the peer ends the connection (a read gives end of file or a reset) within timeout.
bool EndedByPeer(tcp::socket& socket, std::chrono::milliseconds timeout = 10s) {
  pollfd entry{socket.native_handle(), POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(timeout.count())) != 1) return false;
  char byte;
  return ::recv(socket.native_handle(), &byte, 1, MSG_DONTWAIT) <= 0;
}

TEST(TunnelListener, BindFailuresComeBackToTheCaller) {
  async::ContextPool pool(1);
  pool.Start();
  asio::io_context io;
  const unsigned short port = testing::FreePort();
  // Something else holds the port, on both transports.
  tcp::acceptor takenTcp(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  udp::socket takenUdp(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  const std::string address = "127.0.0.1:" + std::to_string(port);
  // The holder is this very process, and the text names it.
  std::string command;
  std::getline(std::ifstream("/proc/self/comm"), command);
  const std::string held = " (held by " + command + ", pid " + std::to_string(::getpid()) + ")";

  struct Case {
    std::string transport, address, hash, error;
  } cases[] = {
      {"tcp", address, "tunnel-hash", "listen tcp " + address + ": bind: address already in use" + held},
      {"udp", address, "tunnel-hash", "listen udp " + address + ": bind: address already in use" + held},
      {"tcp", address, "other-hash", "tunnel not found with the given hash"},
      {"udp", address, "other-hash", "tunnel not found with the given hash"},
      {"tcp", "127.0.0.1", "tunnel-hash", "listen tcp 127.0.0.1: invalid address"},
      {"udp", "localhost:70000", "tunnel-hash", "listen udp localhost:70000: invalid address"},
  };
  for (const auto& c : cases) {
    testing::LogCapture console;
    Records records(port, c.transport);
    const Status started = c.transport == "tcp"
                               ? StartTcpTransport(pool, records.registry, records.profile, c.address, c.hash)
                               : StartUdpTransport(pool, records.registry, records.profile, c.address, c.hash);
    ASSERT_FALSE(started.has_value()) << c.transport << " " << c.error;
    EXPECT_EQ(started.error().text(), c.error);
    EXPECT_EQ(records.Handle(), nullptr) << c.error;
    if (c.transport == "tcp" && c.hash == "tunnel-hash") {
      EXPECT_EQ(console.CountLines("TCP LISTENER: " + c.error), 1u) << console.Text();
    }
  }
}

// The user reads why from the status display and the service's log; both say the same.
TEST(TunnelListener, ARefusedTunnelSaysWhyInItsCountersAndTheLog) {
  const std::string why = "the receiver refused the tunnel: 403 Forbidden";
  for (const std::string transport : {"tcp", "udp"}) {
    SCOPED_TRACE(transport);
    async::ContextPool pool(1);
    pool.Start();
    testing::CaptureFd errors(2);
    std::string seen;
    RefusingReceiver receiver("HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n\r\nForbidden");
    const unsigned short port = testing::FreePort();
    Records records(port, transport, receiver.port());
    const std::string address = "127.0.0.1:" + std::to_string(port);
    std::future<void> served;
    if (transport == "tcp") {
      auto listening = TcpTransport::Listen(pool, records.registry, records.profile, address, "tunnel-hash");
      ASSERT_TRUE(listening.has_value()) << listening.error().text();
      served = asio::co_spawn(pool.at(0), listening->Serve(), asio::use_future);
      asio::io_context io;
      tcp::socket local(io);
      local.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
      EXPECT_TRUE(EndedByPeer(local));
    } else {
      // The first websocket is dialled at once, before any datagram.
      auto listening = UdpTransport::Listen(pool, records.registry, records.profile, address, "tunnel-hash");
      ASSERT_TRUE(listening.has_value()) << listening.error().text();
      served = asio::co_spawn(pool.at(0), listening->Serve(), asio::use_future);
    }
    EXPECT_TRUE(WaitForText(errors, seen, "websocket connection failed error=\"" + why + "\"")) << seen;
    EXPECT_TRUE(testing::Eventually([&] { return records.LastError() == why; })) << records.LastError().value_or("none");
    records.Handle()->Close();
    EXPECT_EQ(served.wait_for(10s), std::future_status::ready);
  }
}

TEST(TunnelListener, ClosingStopsNewConnectionsAtOnceAndEndsServing) {
  async::ContextPool pool(2);
  pool.Start();
  const unsigned short port = testing::FreePort();
  Records records(port, "tcp");
  auto transport = TcpTransport::Listen(pool, records.registry, records.profile, "127.0.0.1:" + std::to_string(port),
                                        "tunnel-hash");
  ASSERT_TRUE(transport.has_value()) << transport.error().text();
  auto served = asio::co_spawn(pool.at(0), transport->Serve(), asio::use_future);

  asio::io_context io;
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  tcp::socket before(io);
  boost::system::error_code ec;
  before.connect(endpoint, ec);
  ASSERT_FALSE(ec) << ec.message();
  // Its receiver is not there: the connection is dropped once the dial fails.
  EXPECT_TRUE(EndedByPeer(before));

  ASSERT_NE(records.Handle(), nullptr);
  records.Handle()->Close();
  tcp::socket after(io);
  after.connect(endpoint, ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
  EXPECT_EQ(served.wait_for(10s), std::future_status::ready);
  records.Handle()->Close();  // again, harmless
}

TEST(TunnelListener, UdpTunnelEndsWhenItsSocketIsClosedEvenWithoutAReceiver) {
  async::ContextPool pool(1);
  pool.Start();
  testing::CaptureFd errors(2);
  std::string seen;
  const unsigned short port = testing::FreePort();
  Records records(port, "udp");
  auto transport = UdpTransport::Listen(pool, records.registry, records.profile, "127.0.0.1:" + std::to_string(port),
                                        "tunnel-hash");
  ASSERT_TRUE(transport.has_value()) << transport.error().text();
  auto served = asio::co_spawn(pool.at(0), transport->Serve(), asio::use_future);
  // The first websocket is dialled at once, before any datagram.
  EXPECT_TRUE(WaitForText(errors, seen, "websocket connection failed"));
  EXPECT_NE(served.wait_for(0s), std::future_status::ready) << "a failed dial does not end the tunnel";
  records.Handle()->Close();
  EXPECT_EQ(served.wait_for(10s), std::future_status::ready);
}

TEST(TunnelListener, RunningOutOfDescriptorsPausesAcceptingAndIsLoggedOnce) {
  testing::CaptureFd errors(2);
  std::string seen;
  async::ContextPool pool(1);
  pool.Start();
  const unsigned short port = testing::FreePort();
  Records records(port, "tcp");
  auto transport = TcpTransport::Listen(pool, records.registry, records.profile, "127.0.0.1:" + std::to_string(port),
                                        "tunnel-hash");
  ASSERT_TRUE(transport.has_value()) << transport.error().text();
  auto served = asio::co_spawn(pool.at(0), transport->Serve(), asio::use_future);

  asio::io_context io;
  tcp::socket client(io);
  client.open(tcp::v4());
  // Fill the descriptor table; the client's connection then waits in the backlog.
  std::vector<int> fillers;
  for (int fd; (fd = ::dup(client.native_handle())) >= 0;) fillers.push_back(fd);
  const int fillError = errno;
  boost::system::error_code ec;
  client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  const bool reported = WaitForText(errors, seen, "TCP accept error");
  // The shortage lasts a few back-off periods; a listener that retried at once would spin
  // through thousands of failed accepts meanwhile.
  std::this_thread::sleep_for(300ms);
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(fillError, EMFILE);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(reported);

  // Accepting resumes: the waiting connection is taken and, its receiver missing, closed.
  EXPECT_TRUE(WaitForText(errors, seen, "websocket connection failed"));
  EXPECT_TRUE(EndedByPeer(client));
  EXPECT_EQ(Count(seen, "TCP accept error"), 1u) << seen;
  records.Handle()->Close();
  EXPECT_EQ(served.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace farrowlink::client::transport
