/*
 * Plays the client's end of one tunnel connection as a single coroutine: connect, upgrade, receive
 * the shared secret, send one encrypted message, decrypt answers until the payload's length is
 * back, close. The coroutine writes into the function's own locals by reference. A step that fails
 * records a test failure and leaves the coroutine early, so the caller still gets what was echoed
 * up to then, possibly nothing.
 */
#include "support/tunnel_client.h"

#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>  // for the overload resolution of ws::Wrap
#include <boost/beast/websocket/stream.hpp>

#include "lib/pqc/exchange.h"
#include "lib/pqc/frame.h"
#include "lib/ws/websocket.h"
#include "support/async_net.h"

// GCC 12 mistakes Asio's coroutine frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace farrowlink::testing {

namespace websocket = beast::websocket;

std::string EchoWithHeaderLines(const tcp::endpoint& server, const std::string& target, const std::string& payload,
                                const std::vector<std::pair<std::string, std::string>>& header_lines,
                                const std::optional<asio::ip::address>& local) {
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  std::string echoed;
  RunAsync([&](asio::any_io_executor io) -> asio::awaitable<void> {
    websocket::stream<beast::tcp_stream> stream(asio::make_strand(io));
    beast::tcp_stream& tcp_stream = beast::get_lowest_layer(stream);
    if (local) {
      // bind needs an open socket, so it is opened by hand in the server's address family; a local
      // address of the other family fails here. Port 0 lets the kernel pick the source port.
      boost::system::error_code bind_error;
      tcp_stream.socket().open(server.protocol(), bind_error);
      if (!bind_error) tcp_stream.socket().bind(tcp::endpoint(*local, 0), bind_error);
      if (bind_error) {
        ADD_FAILURE() << "bind to " << local->to_string() << ": " << bind_error.message();
        co_return;
      }
    }
    // One deadline of ten seconds spans both the connect and the upgrade.
    tcp_stream.expires_after(std::chrono::seconds(10));
    auto [connect_error] = co_await tcp_stream.async_connect(server, kTuple);
    if (connect_error) {
      ADD_FAILURE() << "connect to " << server << ": " << connect_error.message();
      co_return;
    }
    // Beast's own handshake, where ws::Dial's decorator sets (replaces) each name.
    stream.set_option(websocket::stream_base::decorator([&header_lines](websocket::request_type& request) {
      for (const auto& [name, value] : header_lines) request.insert(name, value);
    }));
    websocket::response_type response;
    const std::string host = server.address().to_string() + ":" + std::to_string(server.port());
    auto [handshake_error] = co_await stream.async_handshake(response, host, target, kTuple);
    if (handshake_error) {
      ADD_FAILURE() << "upgrade: " << handshake_error.message() << " (status " << response.result_int() << ")";
      co_return;
    }
    // Without this the deadline set for the upgrade would go on running and cut off the reads
    // below.
    tcp_stream.expires_never();
    ws::WebSocketPtr socket = ws::Wrap(std::move(stream), {}, target);

    auto secret = co_await pqc::ReceiveSharedSecret(socket);
    CO_ASSERT_TRUE(secret.has_value());
    auto sealed = pqc::Encrypt(secret->span(), std::vector<std::uint8_t>(payload.begin(), payload.end()));
    CO_ASSERT_TRUE(sealed.has_value());
    // The wire form is one binary message, the nonce first and the ciphertext right behind it.
    std::vector<std::uint8_t> frame(sealed->nonce.begin(), sealed->nonce.end());
    frame.insert(frame.end(), sealed->ciphertext.begin(), sealed->ciphertext.end());
    CO_ASSERT_TRUE(co_await socket->WriteBinary(frame));
    // The echo may come back in several messages, each decrypted by itself, so decrypted bytes are
    // counted, not messages. Only the length ends the loop; comparing the content is left to the
    // caller. An empty payload is sent but no answer is awaited.
    while (echoed.size() < payload.size()) {
      auto answer = co_await socket->Read();
      CO_ASSERT_TRUE(answer.has_value());
      auto opened = pqc::Decrypt(secret->span(), answer->payload);
      CO_ASSERT_TRUE(opened.has_value());
      echoed.append(opened->begin(), opened->end());
    }
    (void)co_await socket->SendClose(ws::kCloseNormal);
  });
  return echoed;
}

}  // namespace farrowlink::testing
