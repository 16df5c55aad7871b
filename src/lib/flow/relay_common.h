// Internal to the relays: the rules and texts the TCP and UDP relays share.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "lib/base/goformat.h"
#include "lib/ws/websocket.h"

namespace farrowlink::flow {

// The most a relay reads from its socket at once, and so the largest payload of one frame.
inline constexpr std::size_t kReadBufferSize = 32768;

// How long the clean-up waits for its close message to go out (and be answered).
inline constexpr auto kCloseMessageTimeout = std::chrono::seconds(1);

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
