#include <gtest/gtest.h>
#include <openssl/rand.h>

// GCC 12 mistakes Asio's coroutine frame allocator for a mismatched new/delete pair when a
// coroutine lambda is inlined into std::function.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <string>
#include <vector>

#include "lib/flow/tcp.h"
#include "lib/pqc/frame.h"
#include "support/async_net.h"
#include "support/frame_peer.h"
#include "support/log_capture.h"

namespace farrowlink::flow {
namespace {

using namespace std::chrono_literals;
using testing::RunAsync;
using testing::Spawned;
using asio::ip::tcp;
using testing::Bytes;
using testing::RandomKey;
using testing::Text;
using Peer = testing::FramePeer;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<Bytes> ReadExactly(tcp::socket& socket, std::size_t n) {
  Bytes bytes(n);
  auto [ec, read] = co_await asio::async_read(socket, asio::buffer(bytes), kTuple);
  EXPECT_FALSE(ec) << ec.message();
  bytes.resize(read);
  co_return bytes;
}

// True when the socket reaches end of stream (the relay closed its side).
asio::awaitable<bool> ReachesEnd(tcp::socket& socket) {
  std::uint8_t byte;
  auto [ec, n] = co_await socket.async_read_some(asio::buffer(&byte, 1), kTuple);
  co_return ec == asio::error::eof;
}

// One relay between an application's TCP connection and a websocket whose far end is a Peer.
struct SingleRelay {
  tcp::socket app;
  TcpRelay relay;
  ws::WebSocketPtr relay_ws;
  Peer peer;
  std::unique_ptr<Spawned<Status>> run;
};

// The application hangs up while the peer keeps reading, as a live peer does; the relay's
// result comes back.
asio::awaitable<std::optional<Status>> HangUp(SingleRelay& single) {
  Spawned<std::expected<ws::Message, ws::ReadFailure>> peer_read(single.peer.ws->executor(), single.peer.ws->Read());
  single.app.close();
  auto status = co_await single.run->Get();
  auto closed = co_await peer_read.Get();
  EXPECT_TRUE(closed && !closed->has_value() && closed->error().close_code == 1000);
  (void)single.peer.ws->CloseConnection();
  co_return status;
}

asio::awaitable<SingleRelay> StartSingleRelay(asio::any_io_executor io, pqc::FrameKey key,
                                              std::chrono::steady_clock::duration read_timeout = {}) {
  auto [app, relay_side] = co_await testing::TcpPair(io);
  auto pair = co_await testing::MakeWebSocketPair(io);
  auto relay = NewTcpBidirectionalConnection(std::move(relay_side), pair.client, key, read_timeout, false);
  EXPECT_TRUE(relay.has_value());
  SingleRelay single{std::move(app), *relay, pair.client, Peer{pair.server, key}, nullptr};
  single.run = std::make_unique<Spawned<Status>>(io, single.relay->Run());
  co_return single;
}

TEST(TcpRelay, TwoRelaysCarryAConnectionBothWaysAndEndTogether) {
  for (bool compression : {false, true}) {
    SCOPED_TRACE(compression);
    RunAsync([compression](asio::any_io_executor io) -> asio::awaitable<void> {
      const auto key = RandomKey();
      auto [app, client_side] = co_await testing::TcpPair(io);
      auto [receiver_side, target] = co_await testing::TcpPair(io);
      auto pair = co_await testing::MakeWebSocketPair(io);
      auto client = NewTcpBidirectionalConnection(std::move(client_side), pair.client, key, 30s, compression);
      auto receiver = NewTcpBidirectionalConnection(std::move(receiver_side), pair.server, key, 0s, compression);
      CO_ASSERT_TRUE(client && receiver);
      Spawned<Status> client_run(io, (*client)->Run());
      Spawned<Status> receiver_run(io, (*receiver)->Run());

      for (int round = 0; round < 3; ++round) {
        const Bytes request = Text("request " + std::to_string(round)), reply = Text("reply " + std::to_string(round));
        co_await asio::async_write(app, asio::buffer(request), kTuple);
        EXPECT_EQ(co_await ReadExactly(target, request.size()), request);
        co_await asio::async_write(target, asio::buffer(reply), kTuple);
        EXPECT_EQ(co_await ReadExactly(app, reply.size()), reply);
      }

      // The application hanging up ends both relays cleanly and closes the target connection.
      app.close();
      EXPECT_TRUE(co_await ReachesEnd(target));
      auto client_status = co_await client_run.Get();
      auto receiver_status = co_await receiver_run.Get();
      CO_ASSERT_TRUE(client_status && receiver_status);
      EXPECT_TRUE(client_status->has_value()) << client_status->error().text();
      EXPECT_TRUE(receiver_status->has_value()) << receiver_status->error().text();
    });
  }
}

TEST(TcpRelay, OneLargeWriteArrivesAsOrderedPayloadsOfAtMost32768Bytes) {
  RunAsync([](asio::any_io_executor io) -> asio::awaitable<void> {
    const auto key = RandomKey();
    auto single = co_await StartSingleRelay(io, key);
    Bytes sent(100000);
    RAND_bytes(sent.data(), static_cast<int>(sent.size()));
    co_await asio::async_write(single.app, asio::buffer(sent), kTuple);

    Bytes received;
    int messages = 0;
    while (received.size() < sent.size()) {
      auto payload = co_await single.peer.Receive();
      CO_ASSERT_TRUE(payload.has_value());
      EXPECT_LE(payload->size(), 32768u);
      EXPECT_FALSE(payload->empty());
      received.insert(received.end(), payload->begin(), payload->end());
      ++messages;
    }
    EXPECT_EQ(received, sent);
    EXPECT_GE(messages, 4);
    auto status = co_await HangUp(single);
    EXPECT_TRUE(status && *status);
  });
}

TEST(TcpRelay, SkipsTextAndDropsFramesThatDoNotOpen) {
  testing::LogCapture capture;
  RunAsync([](asio::any_io_executor io) -> asio::awaitable<void> {
    const auto key = RandomKey();
    auto single = co_await StartSingleRelay(io, key);
    const auto other_key = RandomKey();
    auto foreign = pqc::Encrypt(other_key, Text("not for you"));
    Bytes foreign_frame(foreign->nonce.begin(), foreign->nonce.end());
    foreign_frame.insert(foreign_frame.end(), foreign->ciphertext.begin(), foreign->ciphertext.end());

    EXPECT_TRUE(co_await single.peer.ws->Write(ws::MessageType::kText, Text("hello")));
    EXPECT_TRUE(co_await single.peer.ws->WriteBinary(Bytes(11, 0x42)));
    EXPECT_TRUE(co_await single.peer.ws->WriteBinary(Bytes(20, 0x42)));
    EXPECT_TRUE(co_await single.peer.ws->WriteBinary(foreign_frame));
    EXPECT_TRUE(co_await single.peer.Send(Text("ok")));
    // The first bytes the application gets are those of the one good frame.
    EXPECT_EQ(co_await ReadExactly(single.app, 2), Text("ok"));
    EXPECT_FALSE(single.run->Ready());

    auto status = co_await HangUp(single);
    EXPECT_TRUE(status && *status);
  });
  EXPECT_EQ(capture.CountLines("⚠️ WebSocket -> TCP - Unexpected message type: 1 (expected: 2)"), 1u);
  EXPECT_EQ(capture.CountLines("❌ Message too short for decryption (length: 11, minimum: 12)"), 1u);
  EXPECT_EQ(capture.CountLines("❌ Decryption failed: cipher: message authentication failed"), 2u);
  EXPECT_EQ(capture.CountLines("✅ TCP write complete: wrote 2/2 bytes"), 1u);
}

TEST(TcpRelay, PeerCloseCodeDecidesWhetherTheRelayEndedCleanly) {
  struct Case {
    std::optional<std::uint16_t> code;
    bool clean;
  } cases[] = {{1000, true}, {1001, true}, {std::nullopt, true}, {1011, false}, {4000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code.value_or(1005));
    RunAsync([&c](asio::any_io_executor io) -> asio::awaitable<void> {
      const auto key = RandomKey();
      auto single = co_await StartSingleRelay(io, key);
      Spawned<std::expected<ws::Message, ws::ReadFailure>> peer_read(single.peer.ws->executor(),
                                                                      single.peer.ws->Read());
      (void)co_await single.peer.ws->SendClose(c.code);
      auto status = co_await single.run->Get();
      CO_ASSERT_TRUE(status.has_value());
      EXPECT_EQ(status->has_value(), c.clean);
      if (!c.clean) {
        EXPECT_EQ(status->error().text().rfind("websocket: close " + std::to_string(*c.code), 0), 0u);
      }
      // Either way the relay closed the application's connection.
      EXPECT_TRUE(co_await ReachesEnd(single.app));
      (void)co_await peer_read.Get();
      (void)single.peer.ws->CloseConnection();
    });
  }
}

TEST(TcpRelay, ApplicationHangingUpSendsNormalClosure) {
  testing::LogCapture capture;
  RunAsync([](asio::any_io_executor io) -> asio::awaitable<void> {
    const auto key = RandomKey();
    auto single = co_await StartSingleRelay(io, key);
    single.app.close();
    auto closed = co_await single.peer.ws->Read();
    CO_ASSERT_TRUE(!closed.has_value());
    EXPECT_EQ(closed.error().kind, ws::ReadFailure::Kind::kPeerClosed);
    EXPECT_EQ(closed.error().close_code, 1000);
    auto status = co_await single.run->Get();
    EXPECT_TRUE(status && *status);
    (void)single.peer.ws->CloseConnection();
  });
  EXPECT_EQ(capture.CountLines("👋 TCP connection closed cleanly"), 1u);
  EXPECT_EQ(capture.CountLines("👋 WebSocket connection closed"), 1u);
}

TEST(TcpRelay, CleanUpRunsOnceWhenBothDirectionsEndTogether) {
  testing::LogCapture capture;
  RunAsync([](asio::any_io_executor io) -> asio::awaitable<void> {
    const auto key = RandomKey();
    auto single = co_await StartSingleRelay(io, key);
    // Both pumps end at once, and a third caller asks for the clean-up as well.
    single.app.close();
    Spawned<Status> peer_close(single.peer.ws->executor(), single.peer.ws->SendClose(1000));
    Spawned<bool> third(single.relay_ws->executor(), [](TcpRelay relay) -> asio::awaitable<bool> {
      co_await relay->Close();
      co_return true;
    }(single.relay));
    auto status = co_await single.run->Get();
    EXPECT_TRUE(status && *status);
    EXPECT_TRUE(co_await third.Get());
    (void)co_await peer_close.Get();
    (void)single.peer.ws->CloseConnection();
  });
  EXPECT_EQ(capture.CountLines("🛑 Closing TCP -> WebSocket relay"), 1u);
  EXPECT_EQ(capture.CountLines("🛑 Closing WebSocket -> TCP relay"), 1u);
  EXPECT_EQ(capture.CountLines("🔒 Initiating connection cleanup"), 1u);
  EXPECT_EQ(capture.CountLines("✅ Connections cleaned up"), 1u);
  EXPECT_EQ(capture.CountLines("ℹ️"), 0u);
}

TEST(TcpRelay, IdleReadsTimeOutAndRetryWithoutEndingTheRelay) {
  testing::LogCapture capture;
  RunAsync([&capture](asio::any_io_executor io) -> asio::awaitable<void> {
    const auto key = RandomKey();
    auto single = co_await StartSingleRelay(io, key, 50ms);
    EXPECT_TRUE(co_await testing::WaitForLog(capture, "⏳ TCP read timeout - retrying", 3));
    co_await asio::async_write(single.app, asio::buffer(Text("still here")), kTuple);
    EXPECT_EQ(co_await single.peer.Receive(), Text("still here"));
    EXPECT_FALSE(single.run->Ready());
    auto status = co_await HangUp(single);
    EXPECT_TRUE(status && *status);
  });
}

}  // namespace
}  // namespace farrowlink::flow
