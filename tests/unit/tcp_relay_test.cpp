#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <unistd.h>

// GCC 12 mistakes Asio's coroutine frame allocator for a mismatched new/delete pair when a
// coroutine lambda is inlined into std::function.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "lib/compress/compress.h"
#include "lib/flow/tcp.h"
#include "lib/pqc/frame.h"
#include "support/async_net.h"
#include "support/capture.h"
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
                                              std::chrono::steady_clock::duration read_timeout = {},
                                              HalfClose half_close = HalfClose::kNotNegotiated,
                                              bool compression = false) {
  auto [app, relay_side] = co_await testing::TcpPair(io);
  auto pair = co_await testing::MakeWebSocketPair(io);
  auto relay = NewTcpBidirectionalConnection(std::move(relay_side), pair.client, key, read_timeout, compression,
                                             nullptr, half_close);
  EXPECT_TRUE(relay.has_value());
  SingleRelay single{std::move(app), *relay, pair.client, Peer{pair.server, key}, nullptr};
  single.run = std::make_unique<Spawned<Status>>(io, single.relay->Run());
  co_return single;
}

// A local program's connection carried by a client relay and a receiver relay back to back over
// one websocket, to a target: what each end of a tunnel runs.
struct RelayPair {
  tcp::socket app;
  tcp::socket target;
  std::unique_ptr<Spawned<Status>> client_run;
  std::unique_ptr<Spawned<Status>> receiver_run;
};

struct PairOptions {
  bool compression = false;
  HalfClose half_close = HalfClose::kNotNegotiated;  // both ends agree on it, as negotiated
  TunnelCountersPtr counters;                        // the client relay's
};

// options: pass a named object (GCC 12 may destroy a temporary of a co_await expression twice).
asio::awaitable<RelayPair> StartRelayPair(asio::any_io_executor io, const PairOptions& options) {
  const auto key = RandomKey();
  auto [app, client_side] = co_await testing::TcpPair(io);
  auto [receiver_side, target] = co_await testing::TcpPair(io);
  auto pair = co_await testing::MakeWebSocketPair(io);
  auto client = NewTcpBidirectionalConnection(std::move(client_side), pair.client, key, 30s, options.compression,
                                              options.counters, options.half_close);
  auto receiver = NewTcpBidirectionalConnection(std::move(receiver_side), pair.server, key, 0s, options.compression,
                                                nullptr, options.half_close);
  EXPECT_TRUE(client && receiver);
  RelayPair relays{std::move(app), std::move(target), nullptr, nullptr};
  relays.client_run = std::make_unique<Spawned<Status>>(io, (*client)->Run());
  relays.receiver_run = std::make_unique<Spawned<Status>>(io, (*receiver)->Run());
  co_return relays;
}

// Everything a socket delivers up to its end, and whether that end was an orderly end of stream.
struct Drained {
  Bytes bytes;
  bool eof = false;
};
asio::awaitable<Drained> ReadToEnd(tcp::socket& socket) {
  Drained drained;
  auto [ec, n] = co_await asio::async_read(socket, asio::dynamic_buffer(drained.bytes), kTuple);
  drained.eof = ec == asio::error::eof;
  co_return drained;
}

TEST(TcpRelay, TwoRelaysCarryAConnectionBothWaysAndEndTogether) {
  for (bool compression : {false, true}) {
    SCOPED_TRACE(compression);
    RunAsync([compression](asio::any_io_executor io) -> asio::awaitable<void> {
      const PairOptions options{.compression = compression};
      auto [app, target, client_run, receiver_run] = co_await StartRelayPair(io, options);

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
      auto client_status = co_await client_run->Get();
      auto receiver_status = co_await receiver_run->Get();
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

// A frame that does not open is a hole in the byte stream: rather than pass on what follows
// it, the relay ends. The program's connection is reset (an end of stream could pass for a
// complete answer), the peer reads close 1002 with the reason, and one WARN line names the
// tunnel and why. A text message is no frame and is still skipped.
TEST(TcpRelay, AFrameThatDoesNotOpenEndsTheRelay) {
  const auto key = RandomKey();
  Bytes altered = testing::FrameOf(key, Text("second"));
  altered[pqc::kNonceSize + 2] ^= 0x20;
  Bytes bad_tag = testing::FrameOf(key, Text("second"));
  bad_tag.back() ^= 0x01;
  struct Case {
    std::string name;
    Bytes frame;
    std::string reason;  // why it did not open
    std::string failed = "open";
    bool compression = false;
  } cases[] = {
      {"shorter than a nonce", Bytes(11, 0x42), "cipher: encrypted message is smaller than the nonce"},
      {"shorter than nonce and tag", Bytes(20, 0x42), "cipher: message authentication failed"},
      {"sealed under another key", testing::FrameOf(RandomKey(), Text("second")),
       "cipher: message authentication failed"},
      {"one byte of the payload altered", altered, "cipher: message authentication failed"},
      {"the tag altered", bad_tag, "cipher: message authentication failed"},
      {"opens, but is no compressed payload", testing::FrameOf(key, Text("not gzip at all")), "gzip: invalid header",
       "decompress", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CaptureFd err(STDERR_FILENO);
    RunAsync([&](asio::any_io_executor io) -> asio::awaitable<void> {
      auto single = co_await StartSingleRelay(io, key, {}, HalfClose::kNotNegotiated, c.compression);
      Bytes first = Text("first");
      if (c.compression) {
        std::vector<std::uint8_t> scratch;
        auto packed = compress::CompressData(first, true, scratch);
        CO_ASSERT_TRUE(packed.has_value());
        first.assign(packed->begin(), packed->end());
      }
      EXPECT_TRUE(co_await single.peer.ws->Write(ws::MessageType::kText, Text("hello")));
      EXPECT_TRUE(co_await single.peer.Send(first));
      EXPECT_EQ(co_await ReadExactly(single.app, 5), Text("first"));
      EXPECT_TRUE(co_await single.peer.ws->WriteBinary(c.frame));
      EXPECT_TRUE(co_await single.peer.Send(first));

      Bytes rest(64);
      auto [ec, n] = co_await single.app.async_read_some(asio::buffer(rest), kTuple);
      EXPECT_EQ(ec, asio::error::connection_reset) << "the program read " << n << " more bytes";
      if (!ec) {  // the stream went on past the hole
        (void)co_await HangUp(single);
        co_return;
      }
      auto closed = co_await single.peer.ws->Read();
      CO_ASSERT_TRUE(!closed.has_value());
      EXPECT_EQ(closed.error().kind, ws::ReadFailure::Kind::kPeerClosed);
      EXPECT_EQ(closed.error().close_code, 1002);
      EXPECT_EQ(closed.error().error.text(), "websocket: close 1002 (protocol error): a frame did not " + c.failed);
      auto status = co_await single.run->Get();
      CO_ASSERT_TRUE(status.has_value());
      CO_ASSERT_TRUE(!status->has_value());
      EXPECT_TRUE(status->error().text().starts_with("websocket: a frame did not " + c.failed + ": "))
          << status->error().text();
      EXPECT_NE(status->error().text().find(c.reason), std::string::npos) << status->error().text();
      (void)single.peer.ws->CloseConnection();
    });
    const std::string logged = err.Take();
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
    EXPECT_TRUE(logged.find("WARN") != std::string::npos && logged.find("tunnel=test") != std::string::npos &&
                logged.find(c.reason) != std::string::npos)
        << logged;
  }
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

// A program that stops sending and then waits for its answer (`printf 'stats\n' | nc host port`),
// at either end of the tunnel. Carried, the answer comes back whole and then the end of stream;
// not negotiated, the end of stream ends the whole connection and the answer is lost.
TEST(TcpRelayHalfClose, AnEndThatStopsSendingGetsTheAnswerOnlyWhenCarried) {
  struct Case {
    HalfClose half_close;
    bool from_app;  // the local program asks; otherwise the target does
    bool compression;
  } cases[] = {
      {HalfClose::kCarried, true, false},        {HalfClose::kCarried, false, false},
      {HalfClose::kCarried, true, true},         {HalfClose::kCarried, false, true},
      {HalfClose::kNotNegotiated, true, false},  {HalfClose::kNotNegotiated, false, false},
  };
  for (const Case& c : cases) {
    const bool carried = c.half_close == HalfClose::kCarried;
    SCOPED_TRACE(::testing::Message() << "carried " << carried << ", from app " << c.from_app << ", compression "
                                    << c.compression);
    RunAsync([&c, carried](asio::any_io_executor io) -> asio::awaitable<void> {
      auto counters = std::make_shared<TunnelCounters>();
      const PairOptions options{.compression = c.compression, .half_close = c.half_close, .counters = counters};
      auto relays = co_await StartRelayPair(io, options);
      tcp::socket& asker = c.from_app ? relays.app : relays.target;
      tcp::socket& answerer = c.from_app ? relays.target : relays.app;

      const Bytes request_text = Text("stats\n");
      co_await asio::async_write(asker, asio::buffer(request_text), kTuple);
      boost::system::error_code ec;
      asker.shutdown(tcp::socket::shutdown_send, ec);
      EXPECT_FALSE(ec) << ec.message();
      const Drained request = co_await ReadToEnd(answerer);
      EXPECT_EQ(request.bytes, request_text);
      EXPECT_TRUE(request.eof);
      // Half-closed, the connection is still one open connection of the tunnel.
      if (carried) {
        EXPECT_EQ(counters->Read().open_connections, 1);
      }

      // An answer of several frames; not carried, it has nowhere to go.
      Bytes answer(100000);
      RAND_bytes(answer.data(), static_cast<int>(answer.size()));
      (void)co_await asio::async_write(answerer, asio::buffer(answer), kTuple);
      answerer.close();
      const Drained got = co_await ReadToEnd(asker);
      EXPECT_TRUE(got.eof);
      EXPECT_EQ(got.bytes.size(), carried ? answer.size() : 0u);
      EXPECT_TRUE(got.bytes == (carried ? answer : Bytes{}));

      auto client_status = co_await relays.client_run->Get();
      auto receiver_status = co_await relays.receiver_run->Get();
      CO_ASSERT_TRUE(client_status && receiver_status);
      EXPECT_TRUE(client_status->has_value()) << client_status->error().text();
      EXPECT_TRUE(receiver_status->has_value()) << receiver_status->error().text();
      const auto after = counters->Read();
      EXPECT_EQ(after.open_connections, 0);
      EXPECT_EQ(after.bytes_sent, c.from_app ? 6u : (carried ? answer.size() : 0u));
      EXPECT_FALSE(after.last_error.has_value()) << *after.last_error;
    });
  }
}

// A program that closes its connection outright reads as a half-close to the relay (a TCP end of
// stream is all it sees). The answer that then finds no one to take it ends the connection as
// the program's hang-up did before: cleanly, with no failure left on the tunnel.
TEST(TcpRelayHalfClose, AProgramThatClosesOutrightStillEndsTheConnectionCleanly) {
  RunAsync([](asio::any_io_executor io) -> asio::awaitable<void> {
    auto counters = std::make_shared<TunnelCounters>();
    const PairOptions options{.half_close = HalfClose::kCarried, .counters = counters};
    auto relays = co_await StartRelayPair(io, options);
    const Bytes request_text = Text("stats\n");
    co_await asio::async_write(relays.app, asio::buffer(request_text), kTuple);
    relays.app.close();
    const Drained request = co_await ReadToEnd(relays.target);
    EXPECT_EQ(request.bytes, request_text);
    // Written until the tunnel gives up on it: the client's writes to the closed program fail.
    const Bytes chunk(65536, 'x');
    for (;;) {
      auto [ec, n] = co_await asio::async_write(relays.target, asio::buffer(chunk), kTuple);
      if (ec) break;
    }
    auto client_status = co_await relays.client_run->Get();
    auto receiver_status = co_await relays.receiver_run->Get();
    CO_ASSERT_TRUE(client_status && receiver_status);
    EXPECT_TRUE(client_status->has_value()) << client_status->error().text();
    EXPECT_TRUE(receiver_status->has_value()) << receiver_status->error().text();
    const auto after = counters->Read();
    EXPECT_EQ(after.open_connections, 0);
    EXPECT_FALSE(after.last_error.has_value()) << *after.last_error;
  });
}

// After one direction has ended, a failure in the other still ends the relay at once, closing
// both connections. The far end of the websocket is played by the test.
TEST(TcpRelayHalfClose, AFailureInTheDirectionStillOpenEndsTheRelay) {
  using Step = std::function<asio::awaitable<void>(SingleRelay&)>;
  // The program stops sending: the peer gets one empty frame (nonce and tag, nothing else)
  // and the relay goes on.
  const Step program_ends = [](SingleRelay& single) -> asio::awaitable<void> {
    single.app.shutdown(tcp::socket::shutdown_send);
    auto frame = co_await single.peer.ReceiveFrame();
    EXPECT_TRUE(frame.has_value());
    if (!frame) co_return;
    EXPECT_EQ(frame->size(), pqc::kFrameOverhead);
    auto payload = pqc::Decrypt(single.peer.key, *frame);
    EXPECT_TRUE(payload && payload->empty());
    EXPECT_FALSE(single.run->Ready());
  };
  // The peer ends its side: the program reads the end of stream and the relay goes on.
  const Step peer_ends = [](SingleRelay& single) -> asio::awaitable<void> {
    const Bytes nothing;
    EXPECT_TRUE(co_await single.peer.Send(nothing));
    EXPECT_TRUE(co_await ReachesEnd(single.app));
    EXPECT_FALSE(single.run->Ready());
  };
  struct Case {
    std::string name;
    bool program_ends_first;  // else the peer ends its side first
    Step failure;
    std::string error;  // how the relay's run ends: the start of its error, or empty for no error
  } cases[] = {
      {"peer closes with 1011", true,
       [](SingleRelay& single) -> asio::awaitable<void> { (void)co_await single.peer.ws->SendClose(1011); },
       "websocket: close 1011"},
      {"websocket connection drops", true,
       [](SingleRelay& single) -> asio::awaitable<void> {
         (void)single.peer.ws->CloseConnection();
         co_return;
       },
       "websocket: close 1006"},
      {"data after the peer's end", false,
       [](SingleRelay& single) -> asio::awaitable<void> {
         const Bytes late = Text("late");
         EXPECT_TRUE(co_await single.peer.Send(late));
       },
       "websocket: data after the peer's end of stream"},
      {"program resets its connection", false,
       [](SingleRelay& single) -> asio::awaitable<void> {
         single.app.set_option(tcp::socket::linger(true, 0));
         single.app.close();
         co_return;
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunAsync([&](asio::any_io_executor io) -> asio::awaitable<void> {
      const auto key = RandomKey();
      auto single = co_await StartSingleRelay(io, key, {}, HalfClose::kCarried);
      co_await (c.program_ends_first ? program_ends : peer_ends)(single);
      co_await c.failure(single);
      auto status = co_await single.run->Get();
      CO_ASSERT_TRUE(status.has_value());
      if (c.error.empty()) {
        EXPECT_TRUE(status->has_value()) << status->error().text();
      } else {
        CO_ASSERT_TRUE(!status->has_value());
        EXPECT_NE(status->error().text().find(c.error), std::string::npos) << status->error().text();
      }
      // The relay closed the program's connection as well (once the peer ended its side, the
      // program has had its end of stream already).
      if (c.program_ends_first) {
        const Drained rest = co_await ReadToEnd(single.app);
        EXPECT_TRUE(rest.bytes.empty());
        EXPECT_TRUE(rest.eof);
      }
      (void)single.peer.ws->CloseConnection();
    });
  }
}

// Without negotiation an empty frame is no end of stream: as before, it writes nothing and the
// relay goes on.
TEST(TcpRelayHalfClose, AnEmptyFrameIsNothingWhenNotNegotiated) {
  RunAsync([](asio::any_io_executor io) -> asio::awaitable<void> {
    const auto key = RandomKey();
    auto single = co_await StartSingleRelay(io, key);
    const Bytes nothing, ok = Text("ok");
    EXPECT_TRUE(co_await single.peer.Send(nothing));
    EXPECT_TRUE(co_await single.peer.Send(ok));
    EXPECT_EQ(co_await ReadExactly(single.app, 2), Text("ok"));
    EXPECT_FALSE(single.run->Ready());
    auto status = co_await HangUp(single);
    EXPECT_TRUE(status && *status);
  });
}

// The receiver's wait for a spare's open mark: only an empty frame sealed under the tunnel's key
// opens it; a clean close before it leaves it unused; anything else is refused.
TEST(TcpRelayDeferredOpen, OnlyAnEmptyFrameUnderTheKeyOpensTheTarget) {
  enum class Sent { kMark, kMarkUnderAnotherKey, kData, kTextMessage, kClose1000, kClose1001, kClose1011 };
  struct Case {
    const char* name;
    Sent sent;
    std::optional<OpenMark> expected;  // nullopt: refused
  };
  const std::vector<Case> cases = {
      {"the mark", Sent::kMark, OpenMark::kReceived},
      {"an empty frame under another key", Sent::kMarkUnderAnotherKey, std::nullopt},
      {"data before the mark", Sent::kData, std::nullopt},
      {"a text message of the mark's size", Sent::kTextMessage, std::nullopt},
      {"a normal close", Sent::kClose1000, OpenMark::kUnused},
      {"going away", Sent::kClose1001, OpenMark::kUnused},
      {"an internal error close", Sent::kClose1011, std::nullopt},
  };
  for (const Case& c : cases) {
    RunAsync([&](asio::any_io_executor io) -> asio::awaitable<void> {
      const auto key = RandomKey();
      const auto other_key = RandomKey();
      auto pair = co_await testing::MakeWebSocketPair(io);
      Spawned<Result<OpenMark>> awaited(pair.server->executor(), AwaitOpenMark(*pair.server, key));
      Peer client{pair.client, key};
      const Bytes data = Text("x"), text(pqc::kFrameOverhead, 'm');
      switch (c.sent) {
        case Sent::kMark: EXPECT_TRUE(co_await SendOpenMark(*pair.client, key)); break;
        case Sent::kMarkUnderAnotherKey: EXPECT_TRUE(co_await SendOpenMark(*pair.client, other_key)); break;
        case Sent::kData: EXPECT_TRUE(co_await client.Send(data)); break;
        case Sent::kTextMessage: EXPECT_TRUE(co_await pair.client->Write(ws::MessageType::kText, text)); break;
        case Sent::kClose1000: (void)co_await pair.client->SendClose(1000, 1s); break;
        case Sent::kClose1001: (void)co_await pair.client->SendClose(1001, 1s); break;
        case Sent::kClose1011: (void)co_await pair.client->SendClose(1011, 1s); break;
      }
      auto result = co_await awaited.Get();
      EXPECT_TRUE(result.has_value()) << c.name;
      if (result && c.expected) {
        EXPECT_TRUE(result->has_value()) << c.name << ": " << result->error().text();
        if (result->has_value()) EXPECT_EQ(**result, *c.expected) << c.name;
      } else if (result) {
        EXPECT_FALSE(result->has_value()) << c.name;
      }
      (void)pair.client->CloseConnection();
      (void)pair.server->CloseConnection();
    });
  }
}

}  // namespace
}  // namespace farrowlink::flow
