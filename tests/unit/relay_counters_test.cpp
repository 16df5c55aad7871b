// What the client's relays count on their tunnel: connections open while they run and made in
// all, payload bytes each way (as the local program sent and got them, whatever the frames
// weighed), when data last moved, and the failure that ended a relay.
#include "lib/flow/counters.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

// GCC 12 mistakes Asio's coroutine frame allocator for a mismatched new/delete pair when a
// coroutine lambda is inlined into std::function.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <string>
#include <vector>

#include "lib/flow/tcp.h"
#include "lib/flow/udp.h"
#include "support/async_net.h"
#include "support/frame_peer.h"

namespace farrowlink::flow {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::RandomKey;
using testing::RunAsync;
using testing::Spawned;
using testing::Text;
using asio::ip::tcp;
using asio::ip::udp;
using Peer = testing::FramePeer;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Text that compresses well, so that frames weigh far less than the bytes they carry.
Bytes Compressible(std::size_t size, char letter) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(letter + (i / 1000) % 3);
  return bytes;
}

asio::awaitable<Bytes> ReadExactly(tcp::socket& socket, std::size_t n) {
  Bytes bytes(n);
  auto [ec, read] = co_await asio::async_read(socket, asio::buffer(bytes), kTuple);
  EXPECT_FALSE(ec) << ec.message();
  bytes.resize(read);
  co_return bytes;
}

// Waits until the counters read as expected; the relays count a chunk just after handing it on,
// so the far end may hold it a moment before the count moves.
asio::awaitable<::testing::AssertionResult> CountersReach(const TunnelCounters& counters, std::int64_t open,
                                                          std::uint64_t total, std::uint64_t sent,
                                                          std::uint64_t received) {
  TunnelCounters::Snapshot last;
  const std::function<bool()> check = [&] {
    last = counters.Read();
    return last.open_connections == open && last.connections_total == total && last.bytes_sent == sent &&
           last.bytes_received == received;
  };
  auto reached = co_await testing::EventuallyAsync(check);
  if (!reached)
    reached << "; open " << last.open_connections << ", total " << last.connections_total << ", sent "
            << last.bytes_sent << ", received " << last.bytes_received;
  co_return reached;
}

// One connection of a local program through the client's relay (counting) and the receiver's
// (not counting) to a target.
struct Connection {
  tcp::socket app;
  tcp::socket target;
  std::unique_ptr<Spawned<Status>> client_run;
  std::unique_ptr<Spawned<Status>> receiver_run;
};

asio::awaitable<Connection> Connect(asio::any_io_executor io, const TunnelCountersPtr& counters, bool compression) {
  const auto key = RandomKey();
  auto [app, client_side] = co_await testing::TcpPair(io);
  auto [receiver_side, target] = co_await testing::TcpPair(io);
  auto pair = co_await testing::MakeWebSocketPair(io);
  auto client = NewTcpBidirectionalConnection(std::move(client_side), pair.client, key, 30s, compression, counters);
  auto receiver = NewTcpBidirectionalConnection(std::move(receiver_side), pair.server, key, 0s, compression);
  EXPECT_TRUE(client && receiver);
  Connection connection{std::move(app), std::move(target), nullptr, nullptr};
  connection.client_run = std::make_unique<Spawned<Status>>(io, (*client)->Run());
  connection.receiver_run = std::make_unique<Spawned<Status>>(io, (*receiver)->Run());
  co_return connection;
}

TEST(RelayCounters, TcpRelaysCountConnectionsAndPayloadBytesBothWays) {
  for (bool compression : {false, true}) {
    SCOPED_TRACE(compression);
    RunAsync([compression](asio::any_io_executor io) -> asio::awaitable<void> {
      auto counters = std::make_shared<TunnelCounters>();
      const auto before = std::chrono::system_clock::now();
      auto first = co_await Connect(io, counters, compression);
      auto second = co_await Connect(io, counters, compression);

      // 100000 bytes out in several reads, 70000 back; and a little on the second connection.
      const Bytes up = Compressible(100000, 'a'), down = Compressible(70000, 'k');
      co_await asio::async_write(first.app, asio::buffer(up), kTuple);
      EXPECT_EQ(co_await ReadExactly(first.target, up.size()), up);
      co_await asio::async_write(first.target, asio::buffer(down), kTuple);
      EXPECT_EQ(co_await ReadExactly(first.app, down.size()), down);
      co_await asio::async_write(second.app, asio::buffer(Text("ping")), kTuple);
      EXPECT_EQ(co_await ReadExactly(second.target, 4), Text("ping"));
      EXPECT_TRUE(co_await CountersReach(*counters, 2, 2, 100004, 70000));
      const auto during = counters->Read();
      CO_ASSERT_TRUE(during.last_activity.has_value());
      // A wall-clock date of now (the clock is coarse: a tick either way is fine).
      EXPECT_LT(std::chrono::abs(*during.last_activity - before), 1min);
      EXPECT_FALSE(during.last_error.has_value());

      // The local program hanging up ends its connection cleanly: no error.
      first.app.close();
      EXPECT_TRUE(co_await first.client_run->Get());
      EXPECT_TRUE(co_await CountersReach(*counters, 1, 2, 100004, 70000));
      second.app.close();
      EXPECT_TRUE(co_await second.client_run->Get());
      EXPECT_TRUE(co_await CountersReach(*counters, 0, 2, 100004, 70000));
      EXPECT_FALSE(counters->Read().last_error.has_value());
      (void)co_await first.receiver_run->Get();
      (void)co_await second.receiver_run->Get();
    });
  }
}

// A relay whose websocket's far end is played by the test.
TEST(RelayCounters, ARelayThatFailsLeavesItsErrorAndACleanEndLeavesNone) {
  struct Case {
    std::optional<std::uint16_t> close_code;
    std::string error;  // empty: none
  } cases[] = {
      {1000, ""},
      {std::nullopt, ""},
      {1011, "the tunnel connection failed: websocket: close 1011 (internal server error)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.close_code.value_or(1005));
    RunAsync([&c](asio::any_io_executor io) -> asio::awaitable<void> {
      const auto key = RandomKey();
      auto counters = std::make_shared<TunnelCounters>();
      auto [app, relay_side] = co_await testing::TcpPair(io);
      auto pair = co_await testing::MakeWebSocketPair(io);
      auto relay = NewTcpBidirectionalConnection(std::move(relay_side), pair.client, key, 0s, false, counters);
      CO_ASSERT_TRUE(relay.has_value());
      Spawned<Status> run(io, (*relay)->Run());
      Peer peer{pair.server, key};
      EXPECT_TRUE(co_await CountersReach(*counters, 1, 1, 0, 0));

      Spawned<std::expected<ws::Message, ws::ReadFailure>> peer_read(peer.ws->executor(), peer.ws->Read());
      (void)co_await peer.ws->SendClose(c.close_code);
      (void)co_await run.Get();
      (void)co_await peer_read.Get();
      (void)peer.ws->CloseConnection();
      const auto ended = counters->Read();
      EXPECT_EQ(ended.open_connections, 0);
      EXPECT_EQ(ended.last_error.value_or(""), c.error);
    });
  }
}

asio::awaitable<Bytes> ReceiveDatagram(udp::socket& socket) {
  Bytes bytes(65536);
  udp::endpoint sender;
  auto [ec, n] = co_await socket.async_receive_from(asio::buffer(bytes), sender, kTuple);
  EXPECT_FALSE(ec) << ec.message();
  bytes.resize(n);
  co_return bytes;
}

TEST(RelayCounters, UdpRelayCountsEachLocalProgramAsAConnectionWhileItRuns) {
  RunAsync([](asio::any_io_executor io) -> asio::awaitable<void> {
    const auto key = RandomKey();
    auto counters = std::make_shared<TunnelCounters>();
    auto socket = testing::LoopbackUdp(io);
    const auto tunnel = socket.local_endpoint();
    auto pair = co_await testing::MakeWebSocketPair(io);
    auto relay = NewUdpBidirectionalClientConnection(std::move(socket), pair.client, key, 30s, counters);
    CO_ASSERT_TRUE(relay.has_value());
    Spawned<Status> run(io, (*relay)->Run());
    Peer peer{pair.server, key};
    auto a = testing::LoopbackUdp(io), b = testing::LoopbackUdp(io);

    // Two programs, one of them twice: two connections. 5 + 7 + 3 bytes out, 11 + 0 back.
    co_await a.async_send_to(asio::buffer(Text("hello")), tunnel, kTuple);
    EXPECT_EQ(co_await peer.Receive(), Text("hello"));
    co_await b.async_send_to(asio::buffer(Text("goodbye")), tunnel, kTuple);
    EXPECT_EQ(co_await peer.Receive(), Text("goodbye"));
    co_await a.async_send_to(asio::buffer(Text("hey")), tunnel, kTuple);
    EXPECT_EQ(co_await peer.Receive(), Text("hey"));
    EXPECT_TRUE(co_await peer.Send(Text("reply for a")));
    EXPECT_EQ(co_await ReceiveDatagram(a), Text("reply for a"));
    EXPECT_TRUE(co_await peer.Send({}));
    EXPECT_EQ((co_await ReceiveDatagram(a)).size(), 0u);
    EXPECT_TRUE(co_await CountersReach(*counters, 2, 2, 15, 11));
    EXPECT_TRUE(counters->Read().last_activity.has_value());

    co_await peer.Close();
    (void)co_await run.Get();
    EXPECT_TRUE(co_await CountersReach(*counters, 0, 2, 15, 11));
    EXPECT_FALSE(counters->Read().last_error.has_value());
  });
}

TEST(RelayCounters, UdpRelayKeepsAWebsocketFailureButNotItsOwnIdleEnd) {
  struct Case {
    std::string name;
    std::chrono::milliseconds idle;
    bool peer_fails;
    std::string error;
  } cases[] = {
      {"idle", 100ms, false, ""},
      {"peer closes with 1011", 30s, true,
       "the tunnel connection failed: websocket: close 1011 (internal server error)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunAsync([&c](asio::any_io_executor io) -> asio::awaitable<void> {
      const auto key = RandomKey();
      auto counters = std::make_shared<TunnelCounters>();
      auto socket = testing::LoopbackUdp(io);
      const auto tunnel = socket.local_endpoint();
      auto pair = co_await testing::MakeWebSocketPair(io);
      auto relay = NewUdpBidirectionalClientConnection(std::move(socket), pair.client, key, c.idle, counters);
      CO_ASSERT_TRUE(relay.has_value());
      Spawned<Status> run(io, (*relay)->Run());
      Peer peer{pair.server, key};
      auto program = testing::LoopbackUdp(io);
      co_await program.async_send_to(asio::buffer(Text("hi")), tunnel, kTuple);
      EXPECT_EQ(co_await peer.Receive(), Text("hi"));

      Spawned<std::expected<ws::Message, ws::ReadFailure>> peer_read(peer.ws->executor(), peer.ws->Read());
      if (c.peer_fails) (void)co_await peer.ws->SendClose(1011);
      (void)co_await run.Get(40s);
      (void)co_await peer_read.Get();
      (void)peer.ws->CloseConnection();
      EXPECT_TRUE(co_await CountersReach(*counters, 0, 1, 2, 0));
      EXPECT_EQ(counters->Read().last_error.value_or(""), c.error);
    });
  }
}

}  // namespace
}  // namespace farrowlink::flow
