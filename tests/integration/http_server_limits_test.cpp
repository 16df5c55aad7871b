// The HTTP server's limits on what idle peers may hold: connections beyond its cap are closed as
// they come, and a connection that does not deliver its request's headers in time is closed
// long before the whole request's deadline.
#include "lib/http/server.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lib/async/context_pool.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/log_capture.h"

// GCC 12 mistakes Asio's coroutine frame allocator for a mismatched new/delete pair when a
// coroutine lambda is inlined into std::function.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace farrowlink::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

constexpr std::string_view kRefusedLine = "HTTP server: closing new connections at once";

// A server on 127.0.0.1 with GET /ping and POST /echo.
class LimitedServer {
 public:
  explicit LimitedServer(http::ServerOptions options) {
    auto router = std::make_shared<http::Router>();
    router->Get("/ping", [](http::Context& context) -> asio::awaitable<http::Outcome> {
      context.Send(200, "text/plain", "pong");
      co_return http::Flow::kDone;
    });
    router->Add(http::Verb::post, "/echo", [](http::Context& context) -> asio::awaitable<http::Outcome> {
      context.Send(200, "text/plain", context.request().body());
      co_return http::Flow::kDone;
    });
    pool_.Start();
    server_ = std::make_unique<http::Server>(pool_, router, std::move(options));
    if (auto listening = server_->Listen({asio::ip::make_address("127.0.0.1"), 0}); !listening)
      throw std::runtime_error(listening.error().text());
    server_->Start();
  }
  unsigned short port() const { return server_->LocalEndpoint().port(); }

 private:
  async::ContextPool pool_{2};
  std::unique_ptr<http::Server> server_;
};

// A plain client connection to the server.
class Peer {
 public:
  explicit Peer(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("connect failed");
  }
  ~Peer() { ::close(fd_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void Send(std::string_view bytes) {
    if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
      throw std::runtime_error("send failed");
  }

  // Reads until the server closes the connection (an end or a reset); false when it is still
  // open at the deadline. What came before the close is kept in received().
  bool ClosedWithin(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left.count())) != 1) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return true;
      received_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  const std::string& received() const { return received_; }

 private:
  int fd_;
  std::string received_;
};

http::ServerOptions WithCap(std::size_t max_connections) {
  http::ServerOptions options;
  options.max_connections = max_connections;
  return options;
}

TEST(HttpServerLimits, ConnectionsBeyondTheCapAreClosedAtOnceAndEachBurstIsLoggedOnce) {
  LogCapture log;
  LimitedServer server(WithCap(4));
  std::vector<std::unique_ptr<Peer>> held;
  for (int i = 0; i < 4; ++i) held.push_back(std::make_unique<Peer>(server.port()));

  // Accepted in the order they came: the fifth and later find no room.
  for (int i = 0; i < 3; ++i) {
    Peer extra(server.port());
    EXPECT_TRUE(extra.ClosedWithin(5s)) << "connection " << 5 + i << " was kept";
  }
  EXPECT_EQ(Request(server.port(), "GET", "/ping").status, 0);
  EXPECT_EQ(log.CountLines(kRefusedLine), 1u) << log.Text();

  // The connections within the cap are served as usual.
  held[0]->Send("GET /ping HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(held[0]->ClosedWithin(5s));
  EXPECT_NE(held[0]->received().find("pong"), std::string::npos) << held[0]->received();

  // Its end made room; the next burst over the cap is logged again.
  EXPECT_TRUE(Eventually([&] { return Request(server.port(), "GET", "/ping").status == 200; }));
  held[0] = std::make_unique<Peer>(server.port());
  Peer over(server.port());
  EXPECT_TRUE(over.ClosedWithin(5s));
  EXPECT_TRUE(log.WaitForLines(kRefusedLine, 2)) << log.Text();
  EXPECT_EQ(log.CountLines(kRefusedLine), 2u) << log.Text();
}

// Closed after the header deadline (1 s), well before the request's (60 s); the bound is
// generous so that a loaded machine does not fail it.
TEST(HttpServerLimits, AConnectionWithoutWholeHeadersIsClosedAtTheHeaderDeadline) {
  http::ServerOptions options;
  options.header_timeout = 1s;
  options.read_timeout = 60s;
  LimitedServer server(options);
  const struct {
    const char* name;
    std::string sent;
  } cases[] = {
      {"nothing sent", ""},
      {"the request line only", "GET /ping HTTP/1.1\r\n"},
      {"headers without their end", "GET /ping HTTP/1.1\r\nHost: t"},
      {"idle after an answered request", "GET /ping HTTP/1.1\r\nHost: test\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(server.port());
    peer.Send(c.sent);
    EXPECT_TRUE(peer.ClosedWithin(20s));
  }
}

TEST(HttpServerLimits, ABodyMayArriveAfterTheHeaderDeadline) {
  http::ServerOptions options;
  options.header_timeout = 1s;
  options.read_timeout = 60s;
  LimitedServer server(options);
  Peer peer(server.port());
  peer.Send("POST /echo HTTP/1.1\r\nHost: test\r\nConnection: close\r\nContent-Length: 4\r\n\r\n");
  // Longer than the header deadline: the body's time is the request's, not the headers'.
  std::this_thread::sleep_for(2s);
  peer.Send("body");
  ASSERT_TRUE(peer.ClosedWithin(20s));
  EXPECT_TRUE(peer.received().starts_with("HTTP/1.1 200")) << peer.received();
  EXPECT_TRUE(peer.received().ends_with("body")) << peer.received();
}

}  // namespace
}  // namespace farrowlink::testing
