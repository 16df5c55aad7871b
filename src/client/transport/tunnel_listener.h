// The local listeners of connected tunnels: a TCP tunnel opens one websocket per accepted local
// connection; a UDP tunnel carries its whole socket over one websocket at a time.
//
// Binding is split from serving so that the tunnel endpoint learns at once whether the tunnel
// can listen (a port already taken, an unknown tunnel) and the service goes on either way.
// Listen binds and records the socket in the tunnel's TCPSocketObj / UDPSocketObj, whose Close
// (from any thread) ends the listener, and a fresh set of Counters that its relays fill (and
// where a failed dial leaves its text); Serve runs it on the context pool, one task per listener
// and per accepted connection. Start* does both and returns the bind result. A port already
// taken sends Listen through procfs to name its holder (host/port_holder.h): call it off the
// I/O threads.
//
// Lifetimes. A TCP listener stops accepting as soon as it is closed or the service stops; the relays it started go on
// until their own connections end, and Serve returns after the last of them. A UDP tunnel keeps
// its socket while it is connected: when its relay ends (30 s without a local datagram, or the
// websocket failed) the next local datagram opens a new websocket and is carried over it. Serve
// returns once the socket is closed (or the service stops) and the running relay has ended.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "client/profiles/registry.h"
#include "client/transport/dialer.h"
#include "client/transport/open_tunnels.h"
#include "client/transport/spare_websockets.h"
#include "lib/async/context_pool.h"
#include "lib/base/error.h"

namespace farrowlink::client::transport {

inline constexpr std::chrono::seconds kTcpReadTimeout{30};
inline constexpr std::chrono::seconds kUdpReadTimeout{30};

struct TransportOptions {
  DialerOptions dialer;
  // Spare websockets per TCP tunnel (spare_websockets.h); none unless set.
  SpareOptions spares;
  // The client service's tunnels, for its stop: listeners then run as its tasks and register
  // themselves and their websockets. None: listeners run on their own.
  std::shared_ptr<OpenTunnels> tunnels;
};

class TcpTransport {
 public:
  // Listens on address ("alias:port"). Errors: "tunnel not found with the given hash", an
  // address that is not "ip:port", "listen tcp <address>: bind: address already in use" (then
  // " (held by <program>, pid <pid>)" where that can be told) and the like.
  [[nodiscard]] static Result<TcpTransport> Listen(async::ContextPool& pool, profiles::Registry& registry,
                                                   profiles::ProfilePtr profile, std::string_view address,
                                                   std::string tunnel_hash, TransportOptions options = {});

  // Accepts until the listener is closed, then waits for the relays it started. Call once; may be
  // awaited from any executor.
  boost::asio::awaitable<void> Serve();

  struct State;

 private:
  explicit TcpTransport(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class UdpTransport {
 public:
  // Binds the tunnel's UDP socket on address ("alias:port"). Errors as for TCP ("listen udp ...").
  [[nodiscard]] static Result<UdpTransport> Listen(async::ContextPool& pool, profiles::Registry& registry,
                                                   profiles::ProfilePtr profile, std::string_view address,
                                                   std::string tunnel_hash, TransportOptions options = {});

  // Opens the first websocket at once, relays, and after each relay's end waits for the next
  // local datagram to open another. Returns once the socket is closed and the relay has ended.
  // Call once; may be awaited from any executor.
  boost::asio::awaitable<void> Serve();

  struct State;

 private:
  explicit UdpTransport(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Listen, then Serve as a task of its own on the pool; the bind result. For callers that are
// not coroutines (the tunnel endpoint's control requests).
[[nodiscard]] Status StartTcpTransport(async::ContextPool& pool, profiles::Registry& registry,
                                       profiles::ProfilePtr profile, std::string_view address,
                                       std::string tunnel_hash, TransportOptions options = {});
[[nodiscard]] Status StartUdpTransport(async::ContextPool& pool, profiles::Registry& registry,
                                       profiles::ProfilePtr profile, std::string_view address,
                                       std::string tunnel_hash, TransportOptions options = {});

}  // namespace farrowlink::client::transport
