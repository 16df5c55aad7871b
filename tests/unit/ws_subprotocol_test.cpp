// Websocket subprotocol negotiation between ws::Dial and ws::Accept (and a server that answers
// on its own terms), and the upgrade answer that Accept can hold back for the first message.
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include <optional>
#include <string>
#include <vector>

#include "lib/ws/websocket.h"
#include "support/async_net.h"

namespace farrowlink::ws {
namespace {

using namespace std::chrono_literals;
using testing::RunAsync;
using testing::Spawned;
using asio::ip::tcp;
namespace beast = boost::beast;
// With as_tuple a failed operation yields its error code as the first element instead of throwing,
// so each call can be checked where it is made.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using Request = beast::http::request<beast::http::string_body>;

// Reads the upgrade request by hand, so that the caller can look at its headers before answering.
// The buffer dies with this coroutine, and with it any bytes read beyond the request; that costs
// nothing here, as the clients send no frame before they have the answer. Returns nullopt when the
// read fails or takes more than ten seconds.
asio::awaitable<std::optional<Request>> ReadRequest(beast::tcp_stream& stream) {
  beast::flat_buffer buffer;
  Request request;
  stream.expires_after(10s);
  auto [ec, read] = co_await beast::http::async_read(stream, buffer, request, kTuple);
  stream.expires_never();
  if (ec) co_return std::nullopt;
  co_return request;
}

// Chooses how Upgrade answers. When `forced` is set, `supported` is ignored and ws::Accept is not
// called at all. The views in `supported` do not own their text, which has to outlive the call to
// Upgrade.
struct Server {
  std::vector<std::string_view> supported;  // what ws::Accept may select from
  std::optional<std::string> forced;        // instead: a server that names this in its answer
};

// What both ends saw of one upgrade. `dial_error` is filled only when the dial failed, and
// `client_selected` only when it succeeded; an empty selection means that no subprotocol was
// agreed.
struct Outcome {
  bool dialled = false;
  std::string dial_error;
  std::string client_selected;
  std::string server_selected;
  std::string offered;  // the Sec-WebSocket-Protocol header the server received
};

// One upgrade over loopback: the client offers `offered`, the server answers as `server` says.
Outcome Upgrade(const std::vector<std::string>& offered, const Server& server) {
  Outcome outcome;
  RunAsync([&](asio::any_io_executor io) -> asio::awaitable<void> {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    DialOptions dial;
    dial.subprotocols = offered;
    // The dial is spawned, not awaited, because it cannot finish until the code below has accepted
    // the connection and answered the upgrade. Awaiting it here would leave both ends waiting.
    Spawned<DialResult> dialled(
        io, DialDetailed(io, "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/ws/x", dial));

    auto [accept_error, socket] = co_await acceptor.async_accept(asio::make_strand(io), kTuple);
    CO_ASSERT_TRUE(!accept_error);
    beast::tcp_stream stream(std::move(socket));
    auto request = co_await ReadRequest(stream);
    CO_ASSERT_TRUE(request.has_value());
    // A missing header reads as an empty string, which is what the "not offered" case expects.
    outcome.offered = std::string((*request)[beast::http::field::sec_websocket_protocol]);
    WebSocketPtr accepted;
    if (server.forced) {
      beast::websocket::stream<beast::tcp_stream> raw(std::move(stream));
      // The decorator edits the 101 answer just before it is sent. It puts the name in whatever
      // the client offered, which is how a server that breaks the negotiation is imitated.
      raw.set_option(beast::websocket::stream_base::decorator(
          [answer = *server.forced](beast::websocket::response_type& response) {
            response.set(beast::http::field::sec_websocket_protocol, answer);
          }));
      // Passing the request matters: ReadRequest has already taken it off the socket, so the
      // overload that reads one itself would wait for a second request.
      auto [ec] = co_await raw.async_accept(*request, kTuple);
      CO_ASSERT_TRUE(!ec);
      accepted = Wrap(std::move(raw), *server.forced);
    } else {
      AcceptOptions options{.subprotocols = server.supported};  // named: GCC 12 and co_await temporaries
      auto result = co_await Accept(std::move(stream), *request, 10s, std::move(options));
      CO_ASSERT_TRUE(result.has_value());
      accepted = *result;
    }
    outcome.server_selected = std::string(accepted->Subprotocol());

    // Two results are nested here: the outer one says whether the spawned coroutine finished, the
    // inner one whether the dial succeeded. A refused dial is therefore a normal outcome to
    // record, not a reason to stop.
    auto client = co_await dialled.Get();
    CO_ASSERT_TRUE(client.has_value());
    outcome.dialled = client->has_value();
    if (outcome.dialled) {
      outcome.client_selected = std::string((**client)->Subprotocol());
      (void)(**client)->CloseConnection();
    } else {
      outcome.dial_error = client->error().error.text();
    }
    (void)accepted->CloseConnection();
  });
  return outcome;
}

// Each case checks the offer as it arrived and the selection on both ends. The order of the offer
// decides, not that of the server's list: offering "chat" and then half_close to a server that
// lists half_close first still selects "chat". With no common name the upgrade succeeds all the
// same, with an empty selection.
TEST(WebSocketSubprotocol, BothEndsAgreeOnTheFirstOfferedThatTheServerSpeaks) {
  const std::string half_close(kHalfCloseSubprotocol);
  struct Case {
    const char* name;
    std::vector<std::string> offered;
    std::vector<std::string_view> supported;
    std::string offer_header;  // as the server saw it
    std::string selected;      // on both ends
  } cases[] = {
      {"offered and supported", {half_close}, {kHalfCloseSubprotocol}, half_close, half_close},
      {"not offered", {}, {kHalfCloseSubprotocol}, "", ""},
      {"offered, not supported", {half_close}, {}, half_close, ""},
      {"offered, the server speaks others", {"chat"}, {kHalfCloseSubprotocol}, "chat", ""},
      {"the client's order decides", {"chat", half_close}, {kHalfCloseSubprotocol, "chat"},
       "chat, " + half_close, "chat"},
      {"an unknown first offer is passed over", {"v9", half_close}, {kHalfCloseSubprotocol}, "v9, " + half_close,
       half_close},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = Upgrade(c.offered, {.supported = c.supported});
    ASSERT_TRUE(outcome.dialled) << outcome.dial_error;
    EXPECT_EQ(outcome.offered, c.offer_header);
    EXPECT_EQ(outcome.server_selected, c.selected);
    EXPECT_EQ(outcome.client_selected, c.selected);
  }
}

// Uses a forced answer, since the point is how Dial judges a server's choice. Offering "chat" and
// half_close does not permit the answer "chat, " plus half_close: the header must name one offered
// subprotocol, so the joined text counts as one that was not offered.
TEST(WebSocketSubprotocol, ADialFailsWhenTheServerSelectsWhatWasNotOffered) {
  const std::string half_close(kHalfCloseSubprotocol);
  struct Case {
    const char* name;
    std::vector<std::string> offered;
    std::string answer;
  } cases[] = {
      {"nothing offered", {}, half_close},
      {"another one offered", {"chat"}, half_close},
      {"two selected at once", {"chat", half_close}, "chat, " + half_close},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = Upgrade(c.offered, {.forced = c.answer});
    EXPECT_FALSE(outcome.dialled);
    EXPECT_NE(outcome.dial_error.find("which was not offered"), std::string::npos) << outcome.dial_error;
  }
  // The server's answer naming an offered one is taken as it is.
  const Outcome agreed = Upgrade({"chat", half_close}, {.forced = half_close});
  // This is the counterpart to the failing cases: it shows that a forced answer is not refused
  // merely for being forced.
  ASSERT_TRUE(agreed.dialled) << agreed.dial_error;
  EXPECT_EQ(agreed.client_selected, half_close);
}

// A held answer leaves with the first message: a client reading from a raw socket finds nothing
// once the upgrade is done on the server, and then the answer and the message together.
TEST(WebSocketAccept, AHeldAnswerLeavesWithTheFirstMessage) {
  RunAsync([](asio::any_io_executor io) -> asio::awaitable<void> {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io);
    // The connect can complete before async_accept is called, because the listening socket queues
    // the connection. That is why the two steps can be awaited one after the other.
    auto [connect_error] = co_await client.async_connect(acceptor.local_endpoint(), kTuple);
    CO_ASSERT_TRUE(!connect_error);
    auto [accept_error, socket] = co_await acceptor.async_accept(asio::make_strand(io), kTuple);
    CO_ASSERT_TRUE(!accept_error);
    const std::string upgrade =
        "GET /ws/x HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    auto [write_error, written] = co_await asio::async_write(client, asio::buffer(upgrade), kTuple);
    CO_ASSERT_TRUE(!write_error);

    beast::tcp_stream stream(std::move(socket));
    auto request = co_await ReadRequest(stream);
    CO_ASSERT_TRUE(request.has_value());
    AcceptOptions options{.hold_answer = true};
    auto server = co_await Accept(std::move(stream), *request, 10s, std::move(options));
    CO_ASSERT_TRUE(server.has_value());
    boost::system::error_code ec;
    // available() reports the bytes waiting on the client without blocking, whereas a read would
    // hang here, as nothing is due until the server writes.
    EXPECT_EQ(client.available(ec), 0u) << "the answer left before the first message";

    // The length has to lie between 126 and 65535 for the frame to use the 16-bit length form that
    // the offsets below rely on: two header bytes plus two length bytes, so the payload starts 4
    // bytes into the frame.
    const std::vector<std::uint8_t> key(1184, 0x5a);
    // The write runs alongside the reading loop and its status is collected at the end, once the
    // bytes have been checked.
    Spawned<Status> sent((*server)->executor(), (*server)->WriteBinary(key));
    // The 101 answer, then the unmasked binary frame: 0x82, 126, the 16-bit length, the payload.
    const std::string_view head = "HTTP/1.1 101 Switching Protocols\r\n";
    std::string received;
    std::vector<char> chunk(8192);
    // TCP may deliver the answer and the frame in any number of pieces, so this reads until the
    // header's blank line is in and 4 + 4 + 1184 bytes are there from where it begins: the blank
    // line itself, the frame header and the payload. The npos test must come first, as adding to
    // npos would wrap round to a small number and end the loop early.
    while (received.find("\r\n\r\n") == std::string::npos || received.size() < received.find("\r\n\r\n") + 4 + 4 + key.size()) {
      auto [read_error, n] = co_await client.async_read_some(asio::buffer(chunk), kTuple);
      CO_ASSERT_TRUE(!read_error);
      received.append(chunk.data(), n);
    }
    EXPECT_EQ(received.substr(0, head.size()), head);
    const std::size_t frame = received.find("\r\n\r\n") + 4;
    // 0x82 is the final-fragment bit 0x80 plus opcode 2 for binary, so the message came in a
    // single frame.
    EXPECT_EQ(static_cast<std::uint8_t>(received[frame]), 0x82);
    // A value of exactly 126 also shows that the mask bit 0x80 is clear, as it must be in frames
    // from a server.
    EXPECT_EQ(static_cast<std::uint8_t>(received[frame + 1]), 126);
    // The exact size shows that nothing followed the frame in what was read.
    EXPECT_EQ(received.size(), frame + 4 + key.size());
    EXPECT_EQ(received.substr(frame + 4), std::string(key.begin(), key.end()));
    auto status = co_await sent.Get();
    EXPECT_TRUE(status && *status);
    (void)(*server)->CloseConnection();
  });
}

}  // namespace
}  // namespace farrowlink::ws
