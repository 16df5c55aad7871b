// The receiver connects a TCP tunnel's target while the key exchange runs: the target sees its
// connection before the client has answered, a failed exchange (or a client silent for long)
// closes that connection without a byte sent on it, and a good one relays as ever.
#include "receiver/listener/receiver.h"

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <functional>
#include <string>
#include <vector>

#include "lib/pqc/exchange.h"
#include "lib/pqc/frame.h"
#include "lib/pqc/kyber768.h"
#include "lib/ws/websocket.h"
#include "support/async_net.h"
#include "support/process.h"

namespace farrowlink::receiver::listener {
namespace {

using namespace std::chrono_literals;
using farrowlink::testing::RunAsync;
using farrowlink::testing::Spawned;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
namespace beast = boost::beast;
// Awaits with this token hand back the error code as a value instead of throwing, so a
// connection's end can be compared with eof like any other result.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A receiver whose one TCP tunnel leads to a target listening in the test.
class TargetParallel : public ::testing::Test {
 protected:
  // Nothing listens on the target port yet: each test opens its own acceptor there before it
  // dials. The receiver's own port is 0, so the system picks one, and the URL can only be built
  // after Listen has succeeded.
  void SetUp() override {
    target_port_ = farrowlink::testing::FreePort();
    const std::string config = R"({"tunnels": [{"hostname": "db.internal", "listenPort": 5432, "transport": "tcp",
        "targetHost": "127.0.0.1", "targetPort": )" + std::to_string(target_port_) + "}]}";
    ReceiverOptions options;
    options.address = "127.0.0.1";
    options.port = 0;
    options.threads = 2;
    receiver_ = std::make_unique<Receiver>(config::Configuration::Open(dir_.Write("config.json", config)), options);
    ASSERT_TRUE(receiver_->Listen());
    receiver_->Start();
    url_ = "ws://127.0.0.1:" + std::to_string(receiver_->port()) + "/ws/" + config::GetTunnelId("db.internal", 5432);
  }
  void TearDown() override {
    // The pointer is still null when SetUp threw before the receiver was built, and TearDown runs
    // even then.
    if (receiver_) receiver_->Stop();
  }

  // Upgrades, takes the public key, and waits (bounded) for the target to see its connection
  // before the client answers anything.
  struct Opened {
    ws::WebSocketPtr socket;
    // Empty when the dial failed or no connection was accepted in time, so callers check both
    // members before going on.
    std::optional<tcp::socket> target;  // the receiver's connection, as the target accepted it
  };
  // The accept is started before the dial, so it is already pending when the receiver connects.
  // The public key is left unread on the websocket: the caller takes it with Read or
  // ReceiveSharedSecret, and until then the receiver cannot have had an answer.
  asio::awaitable<Opened> OpenUntilTheTargetIsConnected(asio::any_io_executor io, tcp::acceptor& target) {
    Opened opened;
    Spawned<std::optional<tcp::socket>> accepted(io, [&target, io]() -> asio::awaitable<std::optional<tcp::socket>> {
      auto [ec, socket] = co_await target.async_accept(asio::make_strand(io), kTuple);
      if (ec) co_return std::nullopt;
      co_return std::move(socket);
    }());
    auto dialled = co_await ws::Dial(io, url_);
    if (!dialled) ADD_FAILURE() << dialled.error().text();
    if (!dialled) co_return opened;
    opened.socket = *dialled;
    auto connection = co_await accepted.Get(10s);
    // Two levels can be empty: the outer one when the wait brought no result, the inner one when
    // the accept itself failed.
    if (!connection || !*connection) {
      ADD_FAILURE() << "the target saw no connection while the client had not answered the public key";
      // Closing the acceptor completes an accept that is still pending with an error, which lets
      // the spawned coroutine finish.
      target.close();
      co_return opened;
    }
    opened.target = std::move(**connection);
    co_return opened;
  }

  // Declared before the receiver, so it is destroyed after it and the directory with the
  // configuration file outlives its reader.
  farrowlink::testing::TempDir dir_;
  unsigned short target_port_ = 0;
  std::unique_ptr<Receiver> receiver_;
  std::string url_;
};

// What the target read until its connection ended: the bytes, and how it ended.
struct TargetEnd {
  std::string received;
  boost::system::error_code ended;
};
// Takes the socket by value, so the target's side is closed too once the coroutine is done.
asio::awaitable<TargetEnd> ReadUntilEnd(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  // Set once before the loop, the deadline covers all the reads together and is not renewed by
  // arriving bytes. A connection held open past it ends with a timeout error instead of eof, which
  // is how the tests tell "held" from "closed".
  stream.expires_after(10s);  // a bound for the test, not a measure
  TargetEnd end;
  std::array<char, 4096> chunk;
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), kTuple);
    end.received.append(chunk.data(), n);
    if (ec) {
      end.ended = ec;
      co_return end;
    }
  }
}

TEST_F(TargetParallel, AFailedExchangeClosesTheTargetConnectionUnused) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>(ws::WebSocketPtr)> fail;
  } cases[] = {
      {"an answer of the wrong size",
       [](ws::WebSocketPtr socket) -> asio::awaitable<void> {
         // A Kyber768 ciphertext has 1088 bytes, so 10 cannot be one. Garbage of the full length
         // would not do here: decapsulation answers it with an unrelated secret rather than an
         // error.
         const Bytes garbage(10, 0x42);
         (void)co_await socket->WriteBinary(garbage);
       }},
      {"a client that leaves without answering",
       [](ws::WebSocketPtr socket) -> asio::awaitable<void> {
         (void)socket->CloseConnection();
         // Nothing is awaited in this case, so this statement is what makes the lambda a
         // coroutine.
         co_return;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunAsync([&](asio::any_io_executor io) -> asio::awaitable<void> {
      // Each case binds the same port again. The acceptor of the case before is gone by then, and
      // Asio sets address reuse by default for this constructor.
      tcp::acceptor target(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), target_port_));
      auto opened = co_await OpenUntilTheTargetIsConnected(io, target);
      CO_ASSERT_TRUE(opened.socket && opened.target);
      auto offer = co_await opened.socket->Read();
      // The size check shows that the message is the key offer, so the failure that follows hits
      // an exchange in progress.
      CO_ASSERT_TRUE(offer && offer->payload.size() == pqc::kyber768::kPublicKeyBytes);
      co_await c.fail(opened.socket);

      const TargetEnd end = co_await ReadUntilEnd(std::move(*opened.target));
      EXPECT_EQ(end.ended, asio::error::eof) << "the target connection was not closed: " << end.ended.message();
      EXPECT_EQ(end.received, "") << "the target was sent bytes of a tunnel that never started";
      (void)opened.socket->CloseConnection();
    });
  }
}

// A client that takes the public key and stays silent holds no connection to the target for
// the whole key exchange: the receiver lets it go, and an answer that still comes in time gets
// a connection made then.
TEST_F(TargetParallel, ASilentClientHoldsNoTargetConnectionAndALateAnswerStillRelays) {
  RunAsync([&](asio::any_io_executor io) -> asio::awaitable<void> {
    tcp::acceptor target(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), target_port_));
    auto opened = co_await OpenUntilTheTargetIsConnected(io, target);
    CO_ASSERT_TRUE(opened.socket && opened.target);
    auto offer = co_await opened.socket->Read();
    CO_ASSERT_TRUE(offer && offer->payload.size() == pqc::kyber768::kPublicKeyBytes);

    // The client sends nothing while this waits, so the receiver has to close the connection of
    // its own accord within the 10 seconds of ReadUntilEnd.
    const TargetEnd early = co_await ReadUntilEnd(std::move(*opened.target));
    EXPECT_EQ(early.ended, asio::error::eof) << "the target connection was held: " << early.ended.message();
    EXPECT_EQ(early.received, "");

    // The offer was already read above, so the client's half of the exchange is done by hand here
    // instead of through ReceiveSharedSecret.
    auto answer = pqc::kyber768::Encapsulate(offer->payload);
    CO_ASSERT_TRUE(answer.has_value());
    CO_ASSERT_TRUE(co_await opened.socket->WriteBinary(answer->ciphertext));
    const std::string ping = "ping";
    auto sealed = pqc::Encrypt(answer->shared_secret.span(), Bytes(ping.begin(), ping.end()));
    CO_ASSERT_TRUE(sealed.has_value());
    // A frame is the nonce followed directly by the ciphertext, in one binary message.
    Bytes frame(sealed->nonce.begin(), sealed->nonce.end());
    frame.insert(frame.end(), sealed->ciphertext.begin(), sealed->ciphertext.end());
    CO_ASSERT_TRUE(co_await opened.socket->WriteBinary(frame));

    // The acceptor has been listening since the start of the test, so a connection made before
    // this accept begins waits in the backlog and is not lost.
    Spawned<std::optional<tcp::socket>> accepted(io, [&target, io]() -> asio::awaitable<std::optional<tcp::socket>> {
      auto [ec, socket] = co_await target.async_accept(asio::make_strand(io), kTuple);
      if (ec) co_return std::nullopt;
      co_return std::move(socket);
    }());
    auto late = co_await accepted.Get(10s);
    if (!late || !*late) target.close();
    CO_ASSERT_TRUE(late && *late);
    beast::tcp_stream stream(std::move(**late));
    stream.expires_after(10s);
    // The buffer has exactly the 4 bytes of "ping", so the read completes on the fourth byte
    // without waiting for the connection to close; an earlier end shows as an error.
    std::string received(ping.size(), '\0');
    auto [read_error, n] = co_await asio::async_read(stream, asio::buffer(received), kTuple);
    EXPECT_FALSE(read_error) << read_error.message();
    EXPECT_EQ(received, ping);
    (void)opened.socket->CloseConnection();
  });
}

TEST_F(TargetParallel, AGoodExchangeRelaysTheFirstFrameToTheTargetConnectedMeanwhile) {
  RunAsync([&](asio::any_io_executor io) -> asio::awaitable<void> {
    tcp::acceptor target(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), target_port_));
    auto opened = co_await OpenUntilTheTargetIsConnected(io, target);
    CO_ASSERT_TRUE(opened.socket && opened.target);
    // Reads the waiting public key and answers it, which leaves both sides with the same secret.
    auto secret = co_await pqc::ReceiveSharedSecret(opened.socket);
    CO_ASSERT_TRUE(secret.has_value());

    const std::string ping = "ping";
    auto sealed = pqc::Encrypt(secret->span(), Bytes(ping.begin(), ping.end()));
    CO_ASSERT_TRUE(sealed.has_value());
    Bytes frame(sealed->nonce.begin(), sealed->nonce.end());
    frame.insert(frame.end(), sealed->ciphertext.begin(), sealed->ciphertext.end());
    // Sent before the test reads from the target, over the connection accepted before the exchange
    // was answered; no second accept is made here.
    CO_ASSERT_TRUE(co_await opened.socket->WriteBinary(frame));

    beast::tcp_stream stream(std::move(*opened.target));
    stream.expires_after(10s);
    std::string received(ping.size(), '\0');
    auto [read_error, n] = co_await asio::async_read(stream, asio::buffer(received), kTuple);
    CO_ASSERT_TRUE(!read_error);
    EXPECT_EQ(received, ping);
    const std::string pong = "pong";
    auto [write_error, written] = co_await asio::async_write(stream, asio::buffer(pong), kTuple);
    CO_ASSERT_TRUE(!write_error);

    auto answer = co_await opened.socket->Read();
    CO_ASSERT_TRUE(answer.has_value());
    // The way back uses the same secret, and Decrypt takes the whole payload, nonce included.
    auto opened_frame = pqc::Decrypt(secret->span(), answer->payload);
    CO_ASSERT_TRUE(opened_frame.has_value());
    EXPECT_EQ(std::string(opened_frame->begin(), opened_frame->end()), pong);
    (void)opened.socket->CloseConnection();
  });
}

}  // namespace
}  // namespace farrowlink::receiver::listener
