/*
 * Tests the websocket wrapper, its dialler and the limits that the key exchange puts on it, over
 * loopback connections. Most tests take a connected pair, spawn the operation that has to wait as
 * a Spawned task and drive the other end from the test coroutine, since awaiting both in turn
 * could block for good. Failures are told apart by their kind: closed by the peer, closed locally,
 * too big, or failed. The dial tests use a small HTTP server that records one upgrade request and
 * refuses it, so a "bad handshake" error means that the server was reached.
 */
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <optional>
#include <string>
#include <vector>

#include "lib/ws/websocket.h"
#include "lib/net/name_cache.h"
#include "lib/pqc/exchange.h"
#include "support/async_net.h"
#include "support/process.h"

namespace farrowlink::ws {
namespace {

using namespace std::chrono_literals;
using testing::RunAsync;
using testing::Spawned;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
namespace beast = boost::beast;
// Failed Asio operations come back as an error code in a tuple, not as an exception that would
// leave the coroutine.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

Bytes Text(std::string_view text) { return Bytes(text.begin(), text.end()); }
// std::span has no operator==, so a received payload is turned into a vector before it is
// compared.
Bytes Copy(std::span<const std::uint8_t> bytes) { return Bytes(bytes.begin(), bytes.end()); }

TEST(WebSocket, CarriesWholeMessagesWithTheirTypeBothWays) {
  RunAsync([](asio::any_io_executor io) -> asio::awaitable<void> {
    auto pair = co_await testing::MakeWebSocketPair(io);
    CO_ASSERT_TRUE(pair.server && pair.client);
    EXPECT_EQ(pair.client->RemoteAddress().rfind("127.0.0.1:", 0), 0u) << pair.client->RemoteAddress();
    EXPECT_EQ(pair.server->RemoteAddress().rfind("127.0.0.1:", 0), 0u) << pair.server->RemoteAddress();

    Bytes big(100000);
    // The pattern repeats every 251 bytes, which does not fit a power-of-two block: losing 4096
    // bytes would shift it by 80 places and show in the comparison.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i % 251);
    struct Case {
      MessageType type;
      Bytes payload;
    } cases[] = {{MessageType::kBinary, Text("frame")}, {MessageType::kText, Text("hello")},
                 {MessageType::kBinary, {}},            {MessageType::kBinary, big}};
    // The same cases run in both directions, because client and server frames differ: a client
    // masks its payload and a server does not.
    for (auto [writer, reader] : {std::pair{pair.client, pair.server}, std::pair{pair.server, pair.client}}) {
      reader->SetMessageLimit(big.size());  // above the tunnel default, which has its own test
      for (const Case& c : cases) {
        // Spawned, not awaited: a large message may not fit in the socket buffers, and the write
        // would then wait for a read that had not begun. The payload belongs to the case table and
        // outlives the write.
        Spawned<Status> written(writer->executor(), writer->Write(c.type, c.payload));
        auto message = co_await reader->Read();
        CO_ASSERT_TRUE(message.has_value());
        EXPECT_EQ(message->type, c.type);
        EXPECT_EQ(Copy(message->payload), c.payload);
        auto status = co_await written.Get();
        EXPECT_TRUE(status && *status);
      }
    }
    (void)pair.client->CloseConnection();
    (void)pair.server->CloseConnection();
  });
}

TEST(WebSocket, ReportsThePeersCloseCode) {
  // An empty code sends a close frame without a status, which the reader reports as 1005.
  struct Case {
    std::optional<std::uint16_t> code;
    int want;
    const char* text;
  } cases[] = {
      {1000, 1000, "websocket: close 1000 (normal)"},
      {1001, 1001, "websocket: close 1001 (going away)"},
      {1011, 1011, "websocket: close 1011 (internal server error)"},
      {std::nullopt, 1005, "websocket: close 1005 (no status)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    RunAsync([&](asio::any_io_executor io) -> asio::awaitable<void> {
      auto pair = co_await testing::MakeWebSocketPair(io);
      CO_ASSERT_TRUE(pair.server && pair.client);
      // The closing end keeps reading, as a relay does, and sees its own close come back.
      Spawned<std::expected<Message, ReadFailure>> closer_read(pair.server->executor(), pair.server->Read());
      // Completes when the client has answered the close, which it does from within its Read
      // below. That is why the close is spawned and awaited later.
      Spawned<Status> closed(pair.server->executor(), pair.server->SendClose(c.code));
      auto failure = co_await pair.client->Read();
      CO_ASSERT_TRUE(!failure.has_value());
      EXPECT_EQ(failure.error().kind, ReadFailure::Kind::kPeerClosed);
      EXPECT_EQ(failure.error().close_code, c.want);
      EXPECT_EQ(failure.error().error.text(), c.text);

      auto status = co_await closed.Get();
      CO_ASSERT_TRUE(status.has_value());
      EXPECT_TRUE(status->has_value()) << status->error().text();
      auto own = co_await closer_read.Get();
      // Two layers are checked: the outer value says that the task itself finished, the inner one
      // that the read ended in a failure, as a closed connection must.
      CO_ASSERT_TRUE(own.has_value() && !own->has_value());
      EXPECT_EQ(own->error().kind, ReadFailure::Kind::kLocallyClosed);
      // Only the first close is sent; closing the connection again is harmless.
      EXPECT_FALSE((co_await pair.server->SendClose(1000)).has_value());
      EXPECT_TRUE(pair.server->CloseConnection().has_value());
      EXPECT_TRUE(pair.client->CloseConnection().has_value());
    });
  }
}

// Drops the connection without a closing handshake. The end that did it sees a local close, while
// the other end sees a failure with code 1006, so a relay can tell its own shutdown from a lost
// peer.
TEST(WebSocket, ClosingTheConnectionEndsReadsOnBothSides) {
  RunAsync([](asio::any_io_executor io) -> asio::awaitable<void> {
    auto pair = co_await testing::MakeWebSocketPair(io);
    CO_ASSERT_TRUE(pair.server && pair.client);
    // Has to be pending before the close is requested, since the point is that closing releases a
    // read that already waits.
    Spawned<std::expected<Message, ReadFailure>> local_read(pair.client->executor(), pair.client->Read());
    pair.client->CloseConnectionSoon();
    auto local = co_await local_read.Get();
    CO_ASSERT_TRUE(local.has_value() && !local->has_value());
    EXPECT_EQ(local->error().kind, ReadFailure::Kind::kLocallyClosed);

    auto remote = co_await pair.server->Read();
    CO_ASSERT_TRUE(!remote.has_value());
    EXPECT_EQ(remote.error().kind, ReadFailure::Kind::kFailed);
    EXPECT_EQ(remote.error().error.text(), "websocket: close 1006 (abnormal closure): unexpected EOF");
    // A write after the close must return an error and not hang or crash.
    EXPECT_FALSE((co_await pair.client->WriteBinary(Text("late"))).has_value());
    (void)pair.server->CloseConnection();
  });
}

TEST(WebSocket, CloseGivesUpOnAPeerThatDoesNotAnswer) {
  RunAsync([](asio::any_io_executor io) -> asio::awaitable<void> {
    auto pair = co_await testing::MakeWebSocketPair(io);
    CO_ASSERT_TRUE(pair.server && pair.client);
    // The client never reads, so the close is never answered.
    const auto start = std::chrono::steady_clock::now();
    (void)co_await pair.server->SendClose(1000, 200ms);
    const auto waited = std::chrono::steady_clock::now() - start;
    // The lower bound sits a little under the 200ms wait, to leave room for timing slack; it
    // proves that the close did wait for an answer. The generous upper bound proves that it gave
    // up by itself, even on a slow machine.
    EXPECT_GE(waited, 150ms);
    EXPECT_LT(waited, 5s);
    // After giving up, this end counts as closed by itself, though no answer came from the client.
    auto read = co_await pair.server->Read();
    CO_ASSERT_TRUE(!read.has_value());
    EXPECT_EQ(read.error().kind, ReadFailure::Kind::kLocallyClosed);
    (void)pair.client->CloseConnection();
  });
}

TEST(WebSocket, DeadlineEndsAReadThatWaitsTooLong) {
  RunAsync([](asio::any_io_executor io) -> asio::awaitable<void> {
    auto pair = co_await testing::MakeWebSocketPair(io);
    CO_ASSERT_TRUE(pair.server && pair.client);
    // Set before the read starts. Nobody writes, so the deadline is what ends the read.
    pair.client->SetDeadline(100ms);
    auto read = co_await pair.client->Read();
    CO_ASSERT_TRUE(!read.has_value());
    // A passed deadline is a failure, not a local close, and the text names the timeout.
    EXPECT_EQ(read.error().kind, ReadFailure::Kind::kFailed);
    EXPECT_EQ(read.error().error.text(), "i/o timeout");
    (void)pair.client->CloseConnection();
    (void)pair.server->CloseConnection();
  });
}

// Silence alone never ends a connection whose peer's kernel still acknowledges: not an idle
// peer that answers the pings, not one that reads nothing (a relay waiting on its own
// back-pressure answers no ping), and not while this end's write is held by that peer's closed
// window. After many outage limits the peer reads again and everything arrives, both ways.
TEST(WebSocket, APeerThatStillAcknowledgesIsNeverCutWhateverItsSilence) {
  struct Case {
    const char* name;
    bool peer_reads;        // a read pending on the peer all along (it answers pings)
    std::size_t held_back;  // bytes this end writes meanwhile; more than the sockets hold
  } cases[] = {
      {"idle peer answering pings", true, 0},
      {"peer reading nothing", false, 0},
      {"peer reading nothing while a write waits on it", false, std::size_t{64} << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunAsync([&](asio::any_io_executor io) -> asio::awaitable<void> {
      auto pair = co_await testing::MakeWebSocketPair(io);
      CO_ASSERT_TRUE(pair.server && pair.client);
      constexpr auto kLimit = 200ms;
      // Far shorter than the silence that follows, so a limit that measured silence would cut the
      // connection in each of the cases.
      pair.server->SetOutageLimit(kLimit);
      std::optional<Spawned<WebSocket::ReadResult>> peer_read;
      // Pings are answered from inside a pending read. Leaving this read out is what makes the
      // peer silent at the websocket level while its kernel still acknowledges.
      if (c.peer_reads) peer_read.emplace(pair.client->executor(), pair.client->Read());
      // Stays pending through the whole test and finally receives the "still here" message, which
      // shows that this one read survived the silence.
      Spawned<WebSocket::ReadResult> server_read(pair.server->executor(), pair.server->Read());
      const Bytes chunk(32768, 0x42);  // outlives the writes
      std::optional<Spawned<Status>> writing;
      // The coroutine gets the websocket and the chunk as parameters, not as captures. Captures
      // live in the lambda object, a temporary that is gone when this statement ends, while
      // parameters are kept in the coroutine's frame. The chunk is still a reference to the local
      // above, so the write has to be finished before this scope ends.
      if (c.held_back > 0)
        writing.emplace(pair.server->executor(), [](WebSocketPtr ws, const Bytes& chunk, std::size_t total) -> asio::awaitable<Status> {
          // 64 MiB in chunks of 32768 bytes makes 2048 messages. They cannot all fit in the socket
          // buffers, so some write stays blocked until the peer reads.
          for (std::size_t sent = 0; sent < total; sent += chunk.size())
            if (Status written = co_await ws->WriteBinary(chunk); !written) co_return written;
          co_return Status{};
        }(pair.server, chunk, c.held_back));

      // Ten limits of 200ms are two seconds of silence, enough for a wrong cut to happen before
      // the check.
      asio::steady_timer pause(io, 10 * kLimit);
      (void)co_await pause.async_wait(kTuple);
      EXPECT_FALSE(pair.server->Unreachable());
      // The silent peer begins to read here. In the first case the read from the start is still
      // waiting and is kept, so that two reads do not overlap.
      if (!peer_read) peer_read.emplace(pair.client->executor(), pair.client->Read());
      std::size_t received = 0;
      // With nothing held back the count is zero and the loop is skipped.
      for (std::size_t messages = 0; messages < c.held_back / chunk.size(); ++messages) {
        auto message = co_await peer_read->Get();
        CO_ASSERT_TRUE(message && message->has_value()) << "after " << received << " bytes";
        received += (*message)->payload.size();
        // Starts the next read after the size has been taken. The one started after the last chunk
        // is left pending and receives the reply further down.
        peer_read.emplace(pair.client->executor(), pair.client->Read());
      }
      EXPECT_EQ(received, c.held_back);
      if (writing) {
        auto written = co_await writing->Get();
        CO_ASSERT_TRUE(written.has_value());
        EXPECT_TRUE(written->has_value()) << written->error().text();
      }
      // Still open: a message gets through both ways.
      const Bytes hello = Text("still here"), reply = Text("so am I");
      const Status sent = co_await pair.client->WriteBinary(hello);
      CO_ASSERT_TRUE(sent.has_value()) << sent.error().text();
      auto message = co_await server_read.Get();
      CO_ASSERT_TRUE(message && message->has_value());
      EXPECT_EQ(Copy((*message)->payload), hello);
      const Status answered = co_await pair.server->WriteBinary(reply);
      CO_ASSERT_TRUE(answered.has_value()) << answered.error().text();
      auto answer = co_await peer_read->Get();
      CO_ASSERT_TRUE(answer && answer->has_value());
      EXPECT_EQ(Copy((*answer)->payload), reply);
      (void)pair.client->CloseConnection();
      (void)pair.server->CloseConnection();
    });
  }
}

// A message above the limit ends the connection, whatever its type: the reader fails at once
// and the writer's end sees the connection end.
asio::awaitable<void> ExpectRefused(WebSocketPtr reader, WebSocketPtr writer, std::size_t size, MessageType type) {
  const Bytes payload(size, 0x5a);  // outlives the write
  // The write may be cut short by the refusal or may fit in the buffers first, so its result is
  // ignored. It is still awaited at the end, because the payload must not go away while the write
  // uses it.
  Spawned<Status> written(writer->executor(), writer->Write(type, payload));
  auto refused = co_await reader->Read();
  CO_ASSERT_TRUE(!refused.has_value());
  EXPECT_EQ(refused.error().kind, ReadFailure::Kind::kTooBig);
  auto seen = co_await writer->Read();
  EXPECT_FALSE(seen.has_value());
  (void)co_await written.Get();
}

// Runs a real key exchange first, because the exchange works with its own small sizes and the
// ordinary limit has to be back in force afterwards. The limit is inclusive: a message of exactly
// that size passes and one byte more is refused.
TEST(WebSocket, AfterTheKeyExchangeNoMessageExceedsTheLargestFrame) {
  struct Case {
    std::size_t size;
    MessageType type;
    bool taken;
  } cases[] = {
      {kDefaultMessageLimit, MessageType::kBinary, true},
      {kDefaultMessageLimit + 1, MessageType::kBinary, false},
      {kDefaultMessageLimit + 1, MessageType::kText, false},
      {1u << 20, MessageType::kBinary, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    RunAsync([&c](asio::any_io_executor io) -> asio::awaitable<void> {
      auto pair = co_await testing::MakeWebSocketPair(io);
      CO_ASSERT_TRUE(pair.server && pair.client);
      // Both halves wait for each other's message, so the accepting one runs as a task while the
      // test awaits the dialling one.
      Spawned<Result<pqc::kyber768::SharedSecret>> accepting(io, pqc::SendSharedSecret(pair.server));
      auto dialled = co_await pqc::ReceiveSharedSecret(pair.client);
      auto accepted = co_await accepting.Get();
      CO_ASSERT_TRUE(dialled.has_value() && accepted && accepted->has_value());
      // Both directions: each end bounds what it reads.
      for (auto [writer, reader] : {std::pair{pair.client, pair.server}, std::pair{pair.server, pair.client}}) {
        // A refusal ends the connection, so nothing can be sent the other way on the same pair;
        // refused sizes go from the client to the server. A size that is taken leaves the
        // connection open and is tried both ways.
        if (!c.taken) {
          co_await ExpectRefused(reader, writer, c.size, c.type);
          break;
        }
        const Bytes payload(c.size, 1);
        Spawned<Status> written(writer->executor(), writer->Write(c.type, payload));
        auto message = co_await reader->Read();
        CO_ASSERT_TRUE(message.has_value());
        EXPECT_EQ(message->payload.size(), c.size);
        (void)co_await written.Get();
      }
      (void)pair.client->CloseConnection();
      (void)pair.server->CloseConnection();
    });
  }
}

TEST(WebSocket, KeyExchangeTakesOnlyMessagesOfItsExactSize) {
  // The accepting end reads the 1088-byte ciphertext, the dialling end the 1184-byte public key.
  struct Case {
    bool accepting_end;
    std::size_t size;
    bool closes;  // above the size: refused unread and the connection ends; below: refused by the KEM
  } cases[] = {
      {true, 1089, true}, {true, 1087, false}, {false, 1185, true}, {false, 1183, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.accepting_end ? "accepting " : "dialling ") + std::to_string(c.size));
    RunAsync([&c](asio::any_io_executor io) -> asio::awaitable<void> {
      auto pair = co_await testing::MakeWebSocketPair(io);
      CO_ASSERT_TRUE(pair.server && pair.client);
      // The end under test runs the exchange; the test plays its peer with raw messages.
      WebSocketPtr under_test = c.accepting_end ? pair.server : pair.client;
      WebSocketPtr peer = c.accepting_end ? pair.client : pair.server;
      Spawned<Result<pqc::kyber768::SharedSecret>> exchange(
          io, c.accepting_end ? pqc::SendSharedSecret(under_test) : pqc::ReceiveSharedSecret(under_test));
      // The accepting end speaks first, with its public key, and the test has to take that message
      // before it can answer. The dialling end waits for the peer, so there is nothing to read.
      if (c.accepting_end) {
        auto public_key = co_await peer->Read();
        CO_ASSERT_TRUE(public_key.has_value());
      }
      // The content is a filler: the size alone is under test, and the error is expected to name
      // the right one.
      const Bytes answer(c.size, 7);
      Spawned<Status> written(io, peer->WriteBinary(answer));
      auto result = co_await exchange.Get();
      CO_ASSERT_TRUE(result.has_value());
      EXPECT_FALSE(result->has_value());
      // Both kinds of refusal must mention the expected size, so the text is searched for the
      // number and not compared as a whole.
      const std::string size_text = std::to_string(c.accepting_end ? 1088 : 1184);
      EXPECT_NE(result->error().text().find(size_text), std::string::npos) << result->error().text();
      // Checked for the oversized messages, where the limit itself ends the connection. For a
      // short one the test makes no claim about the connection.
      if (c.closes) {
        EXPECT_FALSE((co_await peer->Read()).has_value()) << "the connection has ended";
      }
      (void)co_await written.Get();
      (void)pair.client->CloseConnection();
      (void)pair.server->CloseConnection();
    });
  }
}

// A one-connection HTTP server that records the request and answers with `answer` (or never).
struct FakeServer {
  // Must be declared before port: members are initialised in this order, and port is read from the
  // acceptor after the system has chosen a number.
  tcp::acceptor acceptor;
  std::string port;
  // The acceptor listens as soon as it is constructed, so a dial may connect before Serve has
  // reached its accept; the connection waits in the backlog.
  explicit FakeServer(asio::any_io_executor io)
      : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        port(std::to_string(acceptor.local_endpoint().port())) {}

  // Accepts one connection and returns the request after answering it. A test therefore has to let
  // the dial finish before it awaits this result. Read and write errors are not reported here;
  // they show up as a request without the expected fields.
  asio::awaitable<beast::http::request<beast::http::string_body>> Serve(std::optional<std::string> answer) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> request;
    // Covers the operations that follow as well, so a dialler that goes quiet cannot hold the test
    // for longer than this.
    stream.expires_after(10s);
    co_await beast::http::async_read(stream, buffer, request, kTuple);
    if (answer) {
      co_await asio::async_write(stream, asio::buffer(*answer), kTuple);
    } else {
      char byte;
      // Nothing more is expected from the dialler. The read ends when it closes the connection, or
      // when the stream's time is up.
      co_await stream.async_read_some(asio::buffer(&byte, 1), kTuple);  // until the dialler gives up
    }
    co_return request;
  }
};

// The request is all that matters here, so the server answers 403 and no websocket has to be set
// up. The target must keep its query string, and the Host header must carry the port.
TEST(WebSocket, DialSendsTheGivenHeaders) {
  RunAsync([](asio::any_io_executor io) -> asio::awaitable<void> {
    FakeServer server(io);
    Spawned<beast::http::request<beast::http::string_body>> served(
        io, server.Serve("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"));
    DialOptions options;
    options.headers = {{"User-Agent", "farrowlink"}, {"Jwt", "token-value"}};
    auto dialled = co_await Dial(io, "ws://127.0.0.1:" + server.port + "/ws/abc?x=1", options);
    CO_ASSERT_TRUE(!dialled.has_value());
    EXPECT_EQ(dialled.error().text(), "websocket: bad handshake");
    auto request = co_await served.Get();
    CO_ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->target(), "/ws/abc?x=1");
    EXPECT_EQ((*request)[beast::http::field::user_agent], "farrowlink");
    EXPECT_EQ((*request)["Jwt"], "token-value");
    EXPECT_EQ((*request)[beast::http::field::host], "127.0.0.1:" + server.port);
  });
}

TEST(WebSocket, DialRefusesHeadersThatWouldNotGoOnTheWireAsTheyAre) {
  RunAsync([](asio::any_io_executor io) -> asio::awaitable<void> {
    FakeServer server(io);
    Spawned<beast::http::request<beast::http::string_body>> served(
        io, server.Serve("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"));
    const std::string url = "ws://127.0.0.1:" + server.port + "/ws/abc";
    // Each case would add a line of its own, or cut one short, if it were written out unchanged.
    // The NUL case gives its length of 3 explicitly, since a string built from the literal alone
    // would stop after the "T". The errors quote a bad name with its line breaks escaped, so the
    // message stays on one line.
    struct Case {
      std::string name;
      std::string value;
      std::string error;
    } cases[] = {
        {"Cookie", "sess\r\nX-Injected: yes", "websocket: header Cookie: value holds CR, LF or NUL"},
        {"Jwt", "T\nJwt: forged", "websocket: header Jwt: value holds CR, LF or NUL"},
        {"Jwt", std::string("T\0X", 3), "websocket: header Jwt: value holds CR, LF or NUL"},
        {"X-A\r\nX-Injected", "yes", "websocket: header name \"X-A\\r\\nX-Injected\" is not an HTTP token"},
        {"X-A:", "v", "websocket: header name \"X-A:\" is not an HTTP token"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.error);
      DialOptions options;
      // The bad header follows a good one, so the check has to look past the first entry.
      options.headers = {{"User-Agent", "farrowlink"}, {c.name, c.value}};
      auto dialled = co_await Dial(io, url, options);
      CO_ASSERT_TRUE(!dialled.has_value());
      EXPECT_EQ(dialled.error().text(), c.error);
    }
    // The first upgrade request the server sees is the one with acceptable headers.
    DialOptions options;
    options.headers = {{"Jwt", "token-value"}};
    auto dialled = co_await Dial(io, url, options);
    CO_ASSERT_TRUE(!dialled.has_value());
    EXPECT_EQ(dialled.error().text(), "websocket: bad handshake");
    // The server takes one connection. Had a refused dial reached it, that dial would have used it
    // up and this request would hold different headers.
    auto request = co_await served.Get();
    CO_ASSERT_TRUE(request.has_value());
    EXPECT_EQ((*request)["Jwt"], "token-value");
    EXPECT_EQ(request->find("X-Injected"), request->end());
  });
}

// An address written as numbers is dialled without a name lookup, a name through the
// resolver; both reach the server, and each failure says which step failed. (No SCOPED_TRACE:
// the coroutine may resume on another thread, and the trace stack is per thread.)
TEST(WebSocket, DialReachesAddressesAndNamesAlike) {
  RunAsync([](asio::any_io_executor io) -> asio::awaitable<void> {
    const std::vector<std::string> hosts = {"127.0.0.1", "localhost"};
    for (const std::string& host : hosts) {
      // A new server for each host, since each one serves a single connection.
      FakeServer server(io);
      Spawned<beast::http::request<beast::http::string_body>> served(
          io, server.Serve("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"));
      auto dialled = co_await Dial(io, "ws://" + host + ":" + server.port + "/ws/x");
      CO_ASSERT_TRUE(!dialled.has_value());
      EXPECT_EQ(dialled.error().text(), "websocket: bad handshake") << host;
      auto request = co_await served.Get();
      CO_ASSERT_TRUE(request.has_value());
      EXPECT_EQ((*request)[beast::http::field::host], host + ":" + server.port);
    }

    // A port that nothing listens on, so the dials to an address get as far as connecting and fail
    // there.
    const std::string port = std::to_string(testing::FreePort());
    // Just the start of each error is given, because what follows is the system's own wording. A
    // failed connect names the address; a failed lookup adds "lookup" and the host.
    struct Case {
      std::string url;
      std::string error_start;
    } cases[] = {
        {"ws://[::1]:" + port + "/ws/x", "dial tcp [::1]:" + port + ": "},  // an address: no lookup
        {"ws://127.0.0.1:" + port + "/ws/x", "dial tcp 127.0.0.1:" + port + ": "},
        {"ws://no-such-host.invalid:" + port + "/ws/x",
         "dial tcp no-such-host.invalid:" + port + ": lookup no-such-host.invalid: "},
    };
    for (const Case& c : cases) {
      auto failed = co_await Dial(io, c.url);
      CO_ASSERT_TRUE(!failed.has_value());
      // Searching backwards from position 0 can match at the very start alone, so this is a prefix
      // test.
      EXPECT_EQ(failed.error().text().rfind(c.error_start, 0), 0u) << c.url << ": " << failed.error().text();
      if (!c.url.contains("invalid")) EXPECT_FALSE(failed.error().text().contains("lookup")) << failed.error().text();
    }
  });
}

// With a name cache, a name found before is connected without a lookup, and a kept address that
// no longer answers is forgotten and the name looked up again within the same dial.
TEST(WebSocket, DialConnectsWhereANameWasFoundAndLooksAgainWhenThatFails) {
  RunAsync([](asio::any_io_executor io) -> asio::awaitable<void> {
    const auto loopback = asio::ip::make_address("127.0.0.1");
    // Builds a resolver answer that says host and port are found at the loopback port given by
    // where. That port may differ from the one in the name, which is how a stale entry is made
    // below.
    const auto at = [&loopback](const std::string& host, const std::string& port, std::uint16_t where) {
      return tcp::resolver::results_type::create(tcp::endpoint(loopback, where), host, port);
    };
    // The options hold a plain pointer to the cache, so it is declared first and outlives the
    // dials that use it.
    net::NameCache names;
    DialOptions options;
    options.names = &names;

    // A name no resolver knows: only the kept address can reach the server.
    FakeServer kept(io);
    names.Keep("receiver.invalid", kept.port, at("receiver.invalid", kept.port, std::stoi(kept.port)));
    Spawned<beast::http::request<beast::http::string_body>> served(
        io, kept.Serve("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"));
    auto dialled = co_await Dial(io, "ws://receiver.invalid:" + kept.port + "/ws/x", options);
    CO_ASSERT_TRUE(!dialled.has_value());
    EXPECT_EQ(dialled.error().text(), "websocket: bad handshake");
    auto request = co_await served.Get();
    CO_ASSERT_TRUE(request.has_value());
    // The kept address decides where to connect, but the server still gets the name from the URL.
    EXPECT_EQ((*request)[beast::http::field::host], "receiver.invalid:" + kept.port);

    // A kept address where nothing listens any more: the dial looks the name up again and
    // keeps the new answer.
    FakeServer moved(io);
    // The entry is stored under the server's port but leads to a port where nothing listens.
    // Reaching the server is then possible after a new lookup of the name, not through the entry.
    names.Keep("localhost", moved.port, at("localhost", moved.port, testing::FreePort()));
    Spawned<beast::http::request<beast::http::string_body>> served_moved(
        io, moved.Serve("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"));
    auto redialled = co_await Dial(io, "ws://localhost:" + moved.port + "/ws/x", options);
    CO_ASSERT_TRUE(!redialled.has_value());
    EXPECT_EQ(redialled.error().text(), "websocket: bad handshake");
    CO_ASSERT_TRUE((co_await served_moved.Get()).has_value());
    auto now_kept = names.Find("localhost", moved.port);
    CO_ASSERT_TRUE(now_kept.has_value());
    // A name can have several addresses, for example an IPv6 and an IPv4 one, so one entry with
    // the server's port is enough. The stale entry held another port and would leave this false.
    bool reaches_moved = false;
    for (const auto& entry : *now_kept) reaches_moved |= entry.endpoint().port() == std::stoi(moved.port);
    EXPECT_TRUE(reaches_moved);

    // A name that does not resolve is not kept.
    auto unknown = co_await Dial(io, "ws://no-such-host.invalid:" + moved.port + "/ws/x", options);
    EXPECT_FALSE(unknown.has_value());
    EXPECT_FALSE(names.Find("no-such-host.invalid", moved.port).has_value());
  });
}

// The timeout covers a server that accepts the connection and then says nothing, which a limit on
// connecting alone would miss.
TEST(WebSocket, DialFailsWithinItsHandshakeTimeout) {
  RunAsync([](asio::any_io_executor io) -> asio::awaitable<void> {
    FakeServer silent(io);
    Spawned<beast::http::request<beast::http::string_body>> served(io, silent.Serve(std::nullopt));
    DialOptions options;
    options.handshake_timeout = 300ms;
    const auto start = std::chrono::steady_clock::now();
    auto dialled = co_await Dial(io, "ws://127.0.0.1:" + silent.port + "/ws/x", options);
    // Well above the 300ms limit to allow for a slow machine, yet below the 10s after which the
    // fake server would end the connection itself.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    CO_ASSERT_TRUE(!dialled.has_value());
    EXPECT_EQ(dialled.error().text(), "i/o timeout");
    (void)co_await served.Get();

    // A refused connection is reported as a dial error with its address, so it can be told from
    // the timeout above.
    const std::string refused_port = std::to_string(testing::FreePort());
    auto refused = co_await Dial(io, "ws://127.0.0.1:" + refused_port + "/ws/x");
    CO_ASSERT_TRUE(!refused.has_value());
    EXPECT_EQ(refused.error().text().rfind("dial tcp 127.0.0.1:" + refused_port + ": ", 0), 0u)
        << refused.error().text();
    // A URL with another scheme must fail too; its error text is left open.
    EXPECT_FALSE((co_await Dial(io, "http://127.0.0.1:1/")).has_value());
  });
}

}  // namespace
}  // namespace farrowlink::ws
