// Internal to the relays: the rules and texts the TCP and UDP relays share.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/async/spawn.h"
#include "lib/base/error.h"
#include "lib/base/goformat.h"
#include "lib/pqc/frame.h"
#include "lib/ws/websocket.h"

namespace farrowlink::flow {

// The most a relay reads from its socket at once, and so the largest payload of one frame.
inline constexpr std::size_t kReadBufferSize = 32768;

// How long the clean-up waits for its close message to go out (and be answered).
inline constexpr auto kCloseMessageTimeout = std::chrono::seconds(1);

// The keyed ciphers of one relay: one for the frames it sends, one for those it receives.
struct FrameCiphers {
  pqc::FrameSealer sealer;
  pqc::FrameOpener opener;
};

inline Result<FrameCiphers> CiphersFor(pqc::FrameKey sharedSecret) {
  auto sealer = pqc::FrameSealer::Create(sharedSecret);
  if (!sealer) return std::unexpected(sealer.error());
  auto opener = pqc::FrameOpener::Create(sharedSecret);
  if (!opener) return std::unexpected(opener.error());
  return FrameCiphers{std::move(*sealer), std::move(*opener)};
}

// Opens frame into opened, which grows to fit; the payload, or why the frame did not open.
inline Result<std::span<const std::uint8_t>> OpenFrame(pqc::FrameOpener& opener, std::span<const std::uint8_t> frame,
                                                       std::vector<std::uint8_t>& opened) {
  if (frame.size() > pqc::kFrameOverhead && opened.size() < frame.size() - pqc::kFrameOverhead)
    opened.resize(frame.size() - pqc::kFrameOverhead);
  auto n = opener.Open(frame, opened);
  if (!n) return std::unexpected(n.error());
  return std::span<const std::uint8_t>(opened.data(), *n);
}

// Every relay runs the same way: the socket-to-websocket pump as a task of its own, whose
// result only its own log lines tell, and the websocket-to-socket pump awaited, both on the
// websocket's strand. context names the relay in the report of an exception that ends the
// spawned pump (its connections, say), which would otherwise vanish without a trace.
template <class Relay>
boost::asio::awaitable<Status> RunPumps(std::shared_ptr<Relay> self, boost::asio::any_io_executor strand,
                                        std::string context = "relay") {
  boost::asio::co_spawn(
      strand, [self]() -> boost::asio::awaitable<void> { (void)co_await self->sendSocketToWebsocket(); },
      async::LogEscaped(std::move(context) + " socket-to-websocket pump"));
  co_return co_await boost::asio::co_spawn(strand, self->sendWebsocketToSocket(), boost::asio::use_awaitable);
}

// The once-guard of a relay's clean-up. The first caller runs it; a caller that arrives while
// it runs waits until it has finished, so no pump returns before both connections are closed.
// Used on the relay's strand only.
class CloseOnce {
 public:
  explicit CloseOnce(const boost::asio::any_io_executor& strand) : finished_(strand) {
    finished_.expires_at(boost::asio::steady_timer::time_point::max());
  }

  // cleanup: a callable returning awaitable<void>, called at most once over all calls.
  template <class Cleanup>
  boost::asio::awaitable<void> Run(Cleanup cleanup) {
    if (state_ == State::kDone) co_return;
    if (state_ == State::kRunning) {
      (void)co_await finished_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      co_return;
    }
    state_ = State::kRunning;
    co_await cleanup();
    state_ = State::kDone;
    finished_.cancel();
  }

 private:
  enum class State { kIdle, kRunning, kDone };
  State state_ = State::kIdle;
  boost::asio::steady_timer finished_;  // wakes callers that wait for a running clean-up
};

// Whether a websocket read failure ends a relay cleanly: the peer closed with 1000, 1001 or
// 1005, or (for the TCP relay) this end closed the connection itself.
inline bool EndsCleanly(const ws::ReadFailure& failure, bool local_close_is_clean) {
  using Kind = ws::ReadFailure::Kind;
  if (failure.kind == Kind::kPeerClosed)
    return failure.close_code == 1000 || failure.close_code == 1001 || failure.close_code == 1005;
  return local_close_is_clean && failure.kind == Kind::kLocallyClosed;
}

// Whether a socket operation failed because this process closed the socket.
inline bool ClosedLocally(const boost::system::error_code& ec, bool still_open) {
  return !still_open || ec == boost::asio::error::operation_aborted || ec == boost::asio::error::bad_descriptor;
}

template <class Endpoint>
std::string EndpointText(const Endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return Sprintf("[%s]:%d", address.to_string(), endpoint.port());
  return Sprintf("%s:%d", address.to_string(), endpoint.port());
}

// "local->remote" of a connected socket, or just "local" for an unconnected one.
template <class Socket>
std::string SocketText(const Socket& socket) {
  boost::system::error_code ec;
  std::string text;
  const auto local = socket.local_endpoint(ec);
  if (!ec) text = EndpointText(local);
  const auto remote = socket.remote_endpoint(ec);
  if (!ec) text += "->" + EndpointText(remote);
  return text;
}

}  // namespace farrowlink::flow
