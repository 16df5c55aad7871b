// Internal to the relays: the rules and texts the TCP and UDP relays share.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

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

[[nodiscard]] inline Result<FrameCiphers> CiphersFor(pqc::FrameKey shared_secret) {
  auto sealer = pqc::FrameSealer::Create(shared_secret);
  if (!sealer) return std::unexpected(sealer.error());
  auto opener = pqc::FrameOpener::Create(shared_secret);
  if (!opener) return std::unexpected(opener.error());
  return FrameCiphers{std::move(*sealer), std::move(*opener)};
}

// Opens frame into opened, which grows to fit; the payload, or why the frame did not open.
[[nodiscard]] inline Result<std::span<const std::uint8_t>> OpenFrame(pqc::FrameOpener& opener, std::span<const std::uint8_t> frame,
                                                       std::vector<std::uint8_t>& opened) {
  if (frame.size() > pqc::kFrameOverhead && opened.size() < frame.size() - pqc::kFrameOverhead)
    opened.resize(frame.size() - pqc::kFrameOverhead);
  auto n = opener.Open(frame, opened);
  if (!n) return std::unexpected(n.error());
  return std::span<const std::uint8_t>(opened.data(), *n);
}

// How each of a relay's two pumps ended.
struct PumpResults {
  Status socket_to_websocket;
  Status websocket_to_socket;
};

// Every relay runs the same way: its two pumps side by side on the websocket's strand, joined
// with && so that the relay ends only once both have. The pump that ends first runs the
// clean-up, which closes both connections and so ends the other. (|| would instead cancel the
// other pump at once, in the middle of a websocket frame.) An exception in a pump cancels the
// other and reaches the caller.
template <class Relay>
[[nodiscard]] boost::asio::awaitable<PumpResults> RunPumps(std::shared_ptr<Relay> self,
                                                           boost::asio::any_io_executor strand) {
  auto both = [self = std::move(self)]() -> boost::asio::awaitable<PumpResults> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto [out, in] = co_await (self->SendSocketToWebsocket() && self->SendWebsocketToSocket());
    co_return PumpResults{std::move(out), std::move(in)};
  };
  co_return co_await boost::asio::co_spawn(strand, std::move(both), boost::asio::use_awaitable);
}

// The once-guard of a relay's clean-up: only the first caller runs it. A later caller (the
// other pump, or a close from outside) returns at once; the relay's Run still waits for the
// clean-up, since it waits for both pumps. Used on the relay's strand only.
class CleanupOnce {
 public:
  // True for the first call only.
  bool First() { return !std::exchange(started_, true); }
  // Whether the clean-up has begun.
  bool Started() const { return started_; }

 private:
  bool started_ = false;
};

// Whether a websocket read failure ends a relay cleanly: the peer closed with 1000, 1001 or
// 1005, or (for the TCP relay) this end closed the connection itself.
inline bool EndsCleanly(const ws::ReadFailure& failure, bool local_close_is_clean) {
  using Kind = ws::ReadFailure::Kind;
  if (failure.kind == Kind::kPeerClosed)
    return failure.close_code == 1000 || failure.close_code == 1001 || failure.close_code == 1005;
  return local_close_is_clean && failure.kind == Kind::kLocallyClosed;
}

// The tunnel a relay's websocket serves, for log lines: the last part of the upgrade's path
// ("/ws/<tunnel id>"), or the whole path when that part is empty.
inline std::string TunnelName(const ws::WebSocket& socket) {
  const std::string_view path = socket.Path();
  const std::string_view name = path.substr(path.rfind('/') + 1);
  return std::string(name.empty() ? path : name);
}

// A relay's failure as the tunnel's counters keep it for the user.
inline std::string RelayFailureText(const Error& error) { return "the tunnel connection failed: " + error.text(); }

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
