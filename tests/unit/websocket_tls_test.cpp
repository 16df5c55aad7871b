#include <gtest/gtest.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <string>
#include <vector>

#include "lib/ws/websocket.h"
#include "support/async_net.h"
#include "support/tls_pair.h"
#include "support/process.h"

// GCC 12 mistakes Asio's coroutine frame allocator for a mismatched new/delete pair when a
// coroutine lambda is inlined into std::function.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace farrowlink::ws {
namespace {

using namespace std::chrono_literals;
using testing::RunAsync;
using testing::Spawned;
using asio::ip::tcp;
namespace ssl = asio::ssl;
using Bytes = std::vector<std::uint8_t>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Serves one wss:// upgrade and echoes one message back; false when the TLS handshake failed.
asio::awaitable<bool> ServeOneEcho(tcp::acceptor& acceptor, ssl::context& tls) {
  auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), kTuple);
  if (ec) co_return false;
  // Websocket over TLS over TCP: next_layer() is the TLS stream, and the lowest layer is the
  // tcp_stream that owns the timer.
  beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>> stream(beast::tcp_stream(std::move(socket)), tls);
  // One ten-second deadline spans both the TLS handshake and the upgrade, and is lifted before the
  // stream goes to Wrap.
  beast::get_lowest_layer(stream).expires_after(10s);
  auto [handshake_error] = co_await stream.next_layer().async_handshake(ssl::stream_base::server, kTuple);
  if (handshake_error) co_return false;  // the dialler refused the certificate
  auto [accept_error] = co_await stream.async_accept(kTuple);
  beast::get_lowest_layer(stream).expires_never();
  if (accept_error) co_return false;
  WebSocketPtr server = Wrap(std::move(stream));
  auto message = co_await server->Read();
  // A failed read only skips the echo; the result is still true, because it stands for a completed
  // upgrade.
  if (message) {
    const Bytes echo(message->payload.begin(), message->payload.end());
    (void)co_await server->WriteBinary(echo);
  }
  (void)co_await server->Read();  // until the client closes
  (void)server->CloseConnection();
  co_return true;
}

TEST(WebSocketTls, VerifiesTheServerAndCarriesMessages) {
  testing::TlsPair tls;
  ASSERT_TRUE(tls.made) << "openssl could not make a certificate";
  ssl::context& server_tls = tls.server;
  ssl::context& trusting = tls.trusting;

  RunAsync([&](asio::any_io_executor io) -> asio::awaitable<void> {
    // Port 0 lets the system pick a free port, which the URL then reads back.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string url = "wss://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/ws/tls";

    // The system's trust store does not know this certificate.
    Spawned<bool> refused_side(io, ServeOneEcho(acceptor, server_tls));
    auto refused = co_await Dial(io, url);
    CO_ASSERT_TRUE(!refused.has_value());
    // rfind with position 0 can only match at the start, so this tests for a prefix.
    EXPECT_EQ(refused.error().text().rfind("tls: ", 0), 0u) << refused.error().text();
    auto refused_served = co_await refused_side.Get();
    EXPECT_TRUE(refused_served.has_value() && !*refused_served);

    Spawned<bool> served(io, ServeOneEcho(acceptor, server_tls));
    DialOptions options;
    options.tls = &trusting;
    auto client = co_await Dial(io, url, options);
    CO_ASSERT_TRUE(client.has_value());
    const Bytes payload = {1, 2, 3};
    EXPECT_TRUE(co_await (*client)->WriteBinary(payload));
    auto echo = co_await (*client)->Read();
    CO_ASSERT_TRUE(echo.has_value());
    EXPECT_EQ(Bytes(echo->payload.begin(), echo->payload.end()), payload);
    (void)co_await (*client)->SendClose(kCloseNormal);
    (void)(*client)->CloseConnection();
    // Get comes after the client's close because ServeOneEcho sits in its second Read until then.
    auto served_ok = co_await served.Get();
    EXPECT_TRUE(served_ok.has_value() && *served_ok);
  });
}

}  // namespace
}  // namespace farrowlink::ws
