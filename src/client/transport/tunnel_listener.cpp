#include "client/transport/tunnel_listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/config/config.h"
#include "client/host/port_holder.h"
#include "lib/async/spawn.h"
#include "lib/async/task_group.h"
#include "lib/flow/tcp.h"
#include "lib/flow/udp.h"
#include "lib/log/log.h"
#include "lib/ws/websocket.h"

namespace farrowlink::client::transport {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using ErrorCode = boost::system::error_code;
using log::StructuredLevel;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// How long accepting pauses when the process is out of descriptors: long enough for running
// relays to give some back, short enough that a waiting connection hardly notices.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
// The least time between two dials of one UDP tunnel, so that a busy local program does not
// turn a receiver that is down into a stream of dials.
constexpr auto kRedialGap = std::chrono::seconds(1);

using Strand = asio::strand<asio::io_context::executor_type>;

// "ip:port" as an address to bind; the tunnel endpoint builds it from the alias and the port.
Result<asio::ip::address> ParseHost(std::string_view network, std::string_view address, std::uint16_t& port) {
  const auto colon = address.rfind(':');
  const auto invalid = [&] { return Fail(Sprintf("listen %s %s: invalid address", network, address)); };
  if (colon == std::string_view::npos) return invalid();
  std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string_view digits = address.substr(colon + 1);
  unsigned value = 0;
  const auto [end, parse_error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || parse_error != std::errc() || end != digits.data() + digits.size() || value > 65535)
    return invalid();
  ErrorCode ec;
  const auto ip = asio::ip::make_address(std::string(host), ec);
  if (ec) return invalid();
  port = static_cast<std::uint16_t>(value);
  return ip;
}

// "listen tcp 127.19.26.2:22: bind: address already in use": the step that failed and the
// system's text for it, starting in lower case. A port already taken says by whom, where the
// system can tell: "... address already in use (held by sshd, pid 812)".
Error ListenError(std::string_view network, std::string_view address, std::string_view step, const ErrorCode& ec,
                  const asio::ip::address& ip, std::uint16_t port) {
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  if (ec == asio::error::address_in_use) {
    if (auto holder = host::FindPortHolder(network, ip.to_string(), port))
      text += " (" + host::HolderText(*holder) + ")";
  }
  return Error(Sprintf("listen %s %s: %s: %s", network, address, step, text));
}

template <class Endpoint>
std::string AddressText(const Endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return Sprintf("[%s]:%d", address.to_string(), endpoint.port());
  return Sprintf("%s:%d", address.to_string(), endpoint.port());
}

// The profile's and the tunnel's log groups, copied under the registry lock.
log::AttrList RecordAttrs(profiles::Registry& registry, const profiles::Profile& profile,
                          const profiles::Tunnel& tunnel) {
  auto lock = registry.Lock();
  return log::Join({profile.LogAttrs(), tunnel.LogAttrs()});
}

// The tunnel a socket serves, found by the socket's own address and port: with a shared alias
// several tunnels of a profile may differ only by port.
template <class Endpoint>
Result<std::string> TunnelHashAt(profiles::Registry& registry, const profiles::Profile& profile,
                                 const Endpoint& local) {
  auto tunnel = registry.GetTunnelFromLoopbackAndPort(profile, local.address().to_string(), local.port());
  if (!tunnel) return std::unexpected(tunnel.error());
  auto lock = registry.Lock();
  return (*tunnel)->Hash;
}

Result<profiles::TunnelPtr> FindTunnel(profiles::Registry& registry, const profiles::Profile& profile,
                                       std::string_view hash) {
  return registry.GetTunnelFromHash(profile, hash);
}

void Record(StructuredLevel level, std::string_view message, std::string_view error) {
  log::Structured(level, message, {{"error", error}});
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TCP

struct TcpTransport::State : std::enable_shared_from_this<TcpTransport::State> {
  State(async::ContextPool& pool_, profiles::Registry& registry_, profiles::ProfilePtr profile_,
        profiles::TunnelPtr tunnel_, std::string tunnel_hash_, std::string address_, TransportOptions options_)
      : pool(pool_),
        registry(registry_),
        profile(std::move(profile_)),
        tunnel(std::move(tunnel_)),
        tunnel_hash(std::move(tunnel_hash_)),
        address(std::move(address_)),
        options(options_),
        strand(asio::make_strand(pool.Next())),
        acceptor(strand) {
    if (options.spares.count > 0) {
      // By reference: the spares live in this state, which outlives them.
      spares = std::make_shared<SpareWebsockets>(
          pool, connections, options.spares,
          [&registry = registry, profile = profile, hash = tunnel_hash, dialer = options.dialer](
              asio::any_io_executor executor) {
            return ConnectWebsocket(std::move(executor), registry, profile, hash, dialer, Opening::kDeferred);
          },
          address);
    }
  }

  // Stops new connections at once, from any thread: shutting the listening socket down makes
  // the kernel refuse connections from now on and wakes a pending accept. The descriptor is
  // closed on the strand, the only place the acceptor object is used; the lock keeps it open
  // (and its number from being reused) under a shutdown running here.
  // spare_close: what the tunnel's spare websockets are closed with.
  void Close(std::uint16_t spare_close = ws::kCloseNormal) {
    std::lock_guard guard(close_mutex);
    if (closed.exchange(true)) return;
    if (listen_fd >= 0) ::shutdown(listen_fd, SHUT_RDWR);
    if (spares) spares->Close(spare_close);
    asio::post(strand, [self = shared_from_this()] { self->CloseAcceptor(); });
  }

  // On the strand.
  void CloseAcceptor() {
    std::lock_guard guard(close_mutex);
    closed = true;
    listen_fd = -1;
    ErrorCode ignored;
    acceptor.close(ignored);
  }

  async::ContextPool& pool;
  profiles::Registry& registry;
  const profiles::ProfilePtr profile;
  const profiles::TunnelPtr tunnel;  // the record the listener was started for
  const std::string tunnel_hash;     // its hash, which its spares are dialled for
  const std::string address;
  const TransportOptions options;
  Strand strand;
  tcp::acceptor acceptor;  // used on the strand only

  std::mutex close_mutex;
  std::atomic<bool> closed{false};
  int listen_fd = -1;  // guarded by close_mutex

  // The connection tasks, and the spares' dials and timers, which the listener waits for before
  // it returns.
  async::TaskGroup connections;
  std::shared_ptr<SpareWebsockets> spares;  // none when the options ask for none

  // What this listener's connections carry; the tunnel record holds the same set.
  const flow::TunnelCountersPtr counters = std::make_shared<flow::TunnelCounters>();
};

namespace {

// The listening socket as a tunnel record holds it.
class TcpListenerHandle final : public profiles::SocketHandle {
 public:
  explicit TcpListenerHandle(std::weak_ptr<TcpTransport::State> state) : state_(std::move(state)) {}
  void Close() override {
    // Gone means served and closed already.
    if (auto state = state_.lock()) state->Close();
  }

 private:
  std::weak_ptr<TcpTransport::State> state_;
};

// Registers what ends a listener with the service's stop, if there is one.
OpenTunnels::Registration OnStop(const std::shared_ptr<OpenTunnels>& tunnels, std::function<void(std::uint16_t)> stop) {
  if (!tunnels) return {};
  return tunnels->Register(std::move(stop));
}

// A relay's websocket, for the service's stop to close, if there is one.
OpenTunnels::Registration Attach(const std::shared_ptr<OpenTunnels>& tunnels, const ws::WebSocketPtr& websocket) {
  if (!tunnels) return {};
  return tunnels->Attach(websocket);
}

// A listener's Serve as a task of the service's stop when there is one, else of its own.
void SpawnListener(async::ContextPool& pool, const TransportOptions& options, asio::awaitable<void> serve,
                   std::string context) {
  if (options.tunnels) {
    options.tunnels->listeners().Spawn(pool.Next().get_executor(), std::move(serve), std::move(context));
    return;
  }
  asio::co_spawn(pool.Next(), std::move(serve), async::LogEscaped(std::move(context)));
}

// The spare, opened for this connection; else, or when the spare cannot take the open mark any
// more, a websocket dialled now on executor (nothing has been carried yet).
asio::awaitable<Result<TunnelWebsocket>> OpenWebsocket(std::shared_ptr<TcpTransport::State> state,
                                                       asio::any_io_executor executor, std::string tunnel_hash,
                                                       std::optional<TunnelWebsocket> spare) {
  if (spare) {
    const Status opened = co_await flow::SendOpenMark(*spare->websocket, spare->secret.span());
    if (opened) {
      RecordWebsocket(state->registry, *state->profile, tunnel_hash, spare->websocket);
      co_return std::move(*spare);
    }
    log::LogDebug("spare websocket for %s failed at its open: %s", state->address, opened.error());
    spare->websocket->CloseConnectionSoon();
  }
  co_return co_await ConnectWebsocket(std::move(executor), state->registry, state->profile, std::move(tunnel_hash),
                                      state->options.dialer);
}

// A socket on executor for the descriptor fd, which it owns from now on (closed on failure).
template <class Socket>
Result<Socket> Adopt(const asio::any_io_executor& executor, const typename Socket::protocol_type& protocol, int fd) {
  Socket socket(executor);
  ErrorCode ec;
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return Fail(ec.message());
  }
  return socket;
}

// The local connection moved to another context of the pool.
Result<tcp::socket> MoveToContext(tcp::socket& socket, const asio::any_io_executor& executor) {
  ErrorCode ec;
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return Fail(ec.message());
  const int fd = socket.release(ec);
  if (ec) return Fail(ec.message());
  return Adopt<tcp::socket>(executor, protocol, fd);
}

// Runs on the local connection's executor, which is the spare's, if there is one.
asio::awaitable<void> CarryTcpConnection(std::shared_ptr<TcpTransport::State> state, tcp::socket local,
                                         std::string tunnel_hash, std::optional<TunnelWebsocket> spare) {
  // No deadline on the local connection while the websocket is opened: nothing reads or writes
  // it until the relay starts, and the dial is bounded by its own handshake and exchange limits.
  ErrorCode ec;
  const std::string local_peer = AddressText(local.remote_endpoint(ec));
  auto opened = co_await OpenWebsocket(state, local.get_executor(), std::move(tunnel_hash), std::move(spare));
  if (!opened) {
    Record(StructuredLevel::kError, "websocket connection failed", opened.error().text());
    state->counters->OpenFailed(opened.error().text());
    local.close(ec);
    co_return;
  }
  const auto attached = Attach(state->options.tunnels, opened->websocket);
  log::Structured(StructuredLevel::kInfo, "proxying traffic",
                  {{"from", opened->websocket->RemoteAddress()}, {"to", local_peer}});
  // Each relayed chunk goes out in one write; a small one must not wait for an acknowledgement.
  local.set_option(tcp::no_delay(true), ec);
  // A receiver that selected the half-close carries a program's end of sending to the target
  // and the answer back; one that did not ends the connection there, as it always has.
  const auto half_close = flow::HalfCloseFor(opened->websocket->Subprotocol());
  // Set before the relay, which gives the program's socket the same TCP keep-alive.
  opened->websocket->SetOutageLimit(config::TunnelOutageLimit());
  auto relay = flow::NewTcpBidirectionalConnection(std::move(local), opened->websocket, opened->secret.span(),
                                                   kTcpReadTimeout, /*enableCompression=*/false, state->counters,
                                                   half_close);
  if (!relay) {
    log::LogError("proxy error", "error", relay.error());
    state->counters->SetLastError(relay.error().text());
    opened->websocket->CloseConnectionSoon();
    co_return;
  }
  // How the connection ended is what `status` shows for the tunnel until the next failure (a
  // failed relay has recorded it already).
  if (Status status = co_await (*relay)->Run(); !status) {
    log::LogError("proxy error", "error", status.error());
  } else if (opened->websocket->PeerCloseCode() == ws::kCloseGoingAway) {
    // A clean end for the relay, but the program may have been cut mid-stream by a receiver
    // that stops: the log says why its connection ended.
    const std::string text = "the receiver is going away (1001): the connection ended";
    log::Structured(StructuredLevel::kWarn, text, {{"from", opened->websocket->RemoteAddress()}, {"to", local_peer}});
    state->counters->SetLastError(text);
  }
}

asio::awaitable<void> ServeTcpConnection(std::shared_ptr<TcpTransport::State> state, tcp::socket local,
                                         std::string tunnel_hash) {
  std::optional<TunnelWebsocket> spare;
  if (state->spares && tunnel_hash == state->tunnel_hash) spare = state->spares->Take();
  const auto local_executor = local.get_executor();
  if (!spare || spare->websocket->executor() == local_executor) {
    co_await CarryTcpConnection(std::move(state), std::move(local), std::move(tunnel_hash), std::move(spare));
    co_return;
  }
  // The spare runs on another context of the pool: the connection moves there once, so that
  // the open mark, the first bytes and the relay never wait for a hop between threads.
  const auto spare_executor = spare->websocket->executor();
  auto moved = MoveToContext(local, spare_executor);
  if (!moved) {
    Record(StructuredLevel::kError, "proxy error", moved.error().text());
    state->counters->SetLastError(moved.error().text());
    spare->websocket->CloseConnectionSoon();
    co_return;
  }
  co_await asio::co_spawn(spare_executor,
                          CarryTcpConnection(std::move(state), std::move(*moved), std::move(tunnel_hash),
                                             std::move(spare)),
                          asio::use_awaitable);
}

bool OutOfDescriptors(const ErrorCode& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

asio::awaitable<void> ServeTcpOnStrand(std::shared_ptr<TcpTransport::State> state) {
  log::Structured(StructuredLevel::kInfo, "tcp socket open and listening.",
                  RecordAttrs(state->registry, *state->profile, *state->tunnel));
  asio::steady_timer backoff(state->strand);
  bool starved = false;  // the previous accept failed for lack of descriptors
  for (;;) {
    // Connections are spread over the pool; each stays on its context for its whole life: the
    // context of the spare it will take, when there is one.
    std::optional<asio::any_io_executor> spare_executor;
    if (state->spares) spare_executor = state->spares->NextExecutor();
    auto [ec, local] = co_await state->acceptor.async_accept(
        spare_executor ? *spare_executor : asio::any_io_executor(state->pool.Next().get_executor()), kTuple);
    if (state->closed || !state->acceptor.is_open()) break;
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
      if (OutOfDescriptors(ec)) {
        // Once per shortage: retrying at once would only spin and fill the log.
        if (!starved) Record(StructuredLevel::kError, "TCP accept error", ec.message());
        starved = true;
        backoff.expires_after(kAcceptBackoff);
        (void)co_await backoff.async_wait(kTuple);
        continue;
      }
      Record(StructuredLevel::kError, "TCP accept error", ec.message());
      continue;
    }
    starved = false;

    const auto local_endpoint = local.local_endpoint(ec);
    auto tunnel_hash = ec ? Result<std::string>(Fail(ec.message())) : TunnelHashAt(state->registry, *state->profile, local_endpoint);
    if (!tunnel_hash) {
      Record(StructuredLevel::kError, "tunnel lookup failed", tunnel_hash.error().text());
      local.close(ec);
      continue;
    }
    auto executor = local.get_executor();
    state->connections.Spawn(executor, ServeTcpConnection(state, std::move(local), std::move(*tunnel_hash)),
                             "tcp connection on " + state->address);
  }
  state->CloseAcceptor();
  if (state->spares) state->spares->Close();
  // No bound of its own: a relay ends when either side closes. A stop of the service that
  // cancels this wait cancels the connections with it.
  (void)co_await state->connections.AsyncWait(std::chrono::steady_clock::duration::max());
}

// The listener's work runs on its strand, whatever executor awaits it.
asio::awaitable<void> ServeTcp(std::shared_ptr<TcpTransport::State> state) {
  const auto registered = OnStop(state->options.tunnels, [weak = std::weak_ptr<TcpTransport::State>(state)](std::uint16_t code) {
    if (auto listener = weak.lock()) listener->Close(code);
  });
  auto strand = state->strand;
  co_await asio::co_spawn(strand, ServeTcpOnStrand(std::move(state)), asio::use_awaitable);
}

}  // namespace

Result<TcpTransport> TcpTransport::Listen(async::ContextPool& pool, profiles::Registry& registry,
                                          profiles::ProfilePtr profile, std::string_view address,
                                          std::string tunnel_hash, TransportOptions options) {
  auto tunnel = FindTunnel(registry, *profile, tunnel_hash);
  if (!tunnel) {
    log::ProcessLog("Corrupt tunnel_hash while connecting TCP tunnel.");
    return std::unexpected(tunnel.error());
  }
  std::uint16_t port = 0;
  auto ip = ParseHost("tcp", address, port);
  if (!ip) {
    log::Printf("TCP LISTENER: %v\n", ip.error());
    return std::unexpected(ip.error());
  }
  auto state = std::make_shared<State>(pool, registry, profile, *tunnel, tunnel_hash, std::string(address), options);
  const tcp::endpoint endpoint(*ip, port);
  ErrorCode ec;
  std::string_view step = "socket";
  auto& acceptor = state->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    step = "bind";
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
  }
  if (!ec) {
    step = "listen";
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    const Error error = ListenError("tcp", address, step, ec, *ip, port);
    ErrorCode ignored;
    acceptor.close(ignored);
    log::Printf("TCP LISTENER: %v\n", error);
    return std::unexpected(error);
  }
  state->listen_fd = acceptor.native_handle();
  {
    auto lock = registry.Lock();
    (*tunnel)->TCPSocketObj = std::make_shared<TcpListenerHandle>(state);
    (*tunnel)->Counters = state->counters;
  }
  return TcpTransport(std::move(state));
}

// Not a coroutine itself: the task must not depend on this object, which may be gone by the
// time it runs.
asio::awaitable<void> TcpTransport::Serve() { return ServeTcp(state_); }

Status StartTcpTransport(async::ContextPool& pool, profiles::Registry& registry, profiles::ProfilePtr profile,
                         std::string_view address, std::string tunnel_hash, TransportOptions options) {
  auto transport = TcpTransport::Listen(pool, registry, std::move(profile), address, std::move(tunnel_hash), options);
  if (!transport) return std::unexpected(transport.error());
  SpawnListener(pool, options, transport->Serve(), Sprintf("tcp listener %s", address));
  return {};
}

// ---------------------------------------------------------------------------------------------
// UDP

struct UdpTransport::State : std::enable_shared_from_this<UdpTransport::State> {
  State(async::ContextPool& pool, profiles::Registry& registry_, profiles::ProfilePtr profile_,
        profiles::TunnelPtr tunnel_, std::string address_, TransportOptions options_)
      : registry(registry_),
        profile(std::move(profile_)),
        tunnel(std::move(tunnel_)),
        address(std::move(address_)),
        options(options_),
        strand(asio::make_strand(pool.Next())),
        socket(strand),
        wake(strand) {}

  // From any thread; carried out on the strand.
  void Close() {
    asio::post(strand, [self = shared_from_this()] { self->CloseOnStrand(); });
  }

  // The service stops: no new websocket from now on. The running relay is left to end by its
  // websocket's close; the tunnel's socket closes once it has. From any thread.
  void StopAccepting() {
    asio::post(strand, [self = shared_from_this()] {
      self->stopping = true;
      ErrorCode ignored;
      self->socket.cancel(ignored);  // a wait for the next datagram
      self->wake.cancel();
    });
  }

  // Closes the tunnel's socket and ends the running relay, which reads a descriptor of its own.
  void CloseOnStrand() {
    if (closed) return;
    closed = true;
    ErrorCode ignored;
    socket.close(ignored);
    wake.cancel();
    if (relay)
      asio::co_spawn(relay_websocket->executor(),
                     [relay = relay]() -> asio::awaitable<void> { co_await relay->Close(); },
                     async::LogEscaped("udp relay close on " + address));
  }

  profiles::Registry& registry;
  const profiles::ProfilePtr profile;
  const profiles::TunnelPtr tunnel;
  const std::string address;
  const TransportOptions options;
  Strand strand;

  // All on the strand.
  udp::socket socket;
  asio::steady_timer wake;  // the pause between two dials
  bool closed = false;
  bool stopping = false;
  flow::UdpClientRelay relay;  // the running relay, if any
  ws::WebSocketPtr relay_websocket;

  // What this socket's relays carry; the tunnel record holds the same set.
  const flow::TunnelCountersPtr counters = std::make_shared<flow::TunnelCounters>();
};

namespace {

class UdpSocketHandle final : public profiles::SocketHandle {
 public:
  explicit UdpSocketHandle(std::weak_ptr<UdpTransport::State> state) : state_(std::move(state)) {}
  void Close() override {
    if (auto state = state_.lock()) state->Close();
  }

 private:
  std::weak_ptr<UdpTransport::State> state_;
};

// Datagrams that waited for a websocket that could not be opened are dropped: the next one
// that arrives tries again.
std::size_t DropQueuedDatagrams(udp::socket& socket) {
  std::size_t dropped = 0;
  char byte;
  while (::recv(socket.native_handle(), &byte, 1, MSG_DONTWAIT | MSG_TRUNC) >= 0) ++dropped;
  return dropped;
}

// The relay closes the socket it is given when it ends; a descriptor of its own keeps the
// tunnel's socket (and the datagrams waiting in it) open for the next websocket.
Result<udp::socket> DuplicateForRelay(udp::socket& socket, const asio::any_io_executor& executor) {
  ErrorCode ec;
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return Fail(ec.message());
  const int fd = ::dup(socket.native_handle());
  if (fd < 0) return Fail(ErrorCode(errno, boost::system::system_category()).message());
  return Adopt<udp::socket>(executor, protocol, fd);
}

// Taken back and handed in again, the socket counts as one that may have duplicates, so its
// registration with the reactor is removed explicitly when it closes while a relay still holds a
// duplicate of it.
ErrorCode AllowDuplicates(udp::socket& socket) {
  ErrorCode ec;
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return ec;
  const int fd = socket.release(ec);
  if (!ec) socket.assign(protocol, fd, ec);
  return ec;
}

asio::awaitable<void> ServeUdpOnStrand(std::shared_ptr<UdpTransport::State> state) {
  log::Structured(StructuredLevel::kInfo, "udp socket open and listening.",
                  RecordAttrs(state->registry, *state->profile, *state->tunnel));
  ErrorCode ec;
  const auto local_endpoint = state->socket.local_endpoint(ec);
  auto tunnel_hash = ec ? Result<std::string>(Fail(ec.message())) : TunnelHashAt(state->registry, *state->profile, local_endpoint);
  if (!tunnel_hash) {
    Record(StructuredLevel::kError, "tunnel lookup failed", tunnel_hash.error().text());
    state->CloseOnStrand();
    co_return;
  }
  const std::string local_text = AddressText(local_endpoint);
  auto last_dial = std::chrono::steady_clock::time_point::min();
  // The first websocket is opened at once; every later one when a local datagram is waiting.
  for (bool first = true; !state->closed && !state->stopping; first = false) {
    if (!first) {
      auto [wait_error] = co_await state->socket.async_wait(udp::socket::wait_read, kTuple);
      if (state->closed || state->stopping) break;
      if (wait_error) {
        Record(StructuredLevel::kError, "udp socket failed", wait_error.message());
        break;
      }
    }
    if (const auto now = std::chrono::steady_clock::now(); last_dial != last_dial.min() && now < last_dial + kRedialGap) {
      state->wake.expires_at(last_dial + kRedialGap);
      (void)co_await state->wake.async_wait(kTuple);
      if (state->closed || state->stopping) break;
    }
    last_dial = std::chrono::steady_clock::now();

    // No deadline on the tunnel's socket while dialling: nothing reads it until the relay runs,
    // and datagrams that arrive meanwhile wait in it to be carried.
    auto opened = co_await ConnectWebsocket(state->strand.get_inner_executor(), state->registry, state->profile,
                                            *tunnel_hash, state->options.dialer);
    if (state->closed || state->stopping) {
      if (opened) {
        const auto code = state->closed ? ws::kCloseNormal : ws::kCloseGoingAway;
        (void)co_await opened->websocket->SendClose(code, flow::kCloseMessageTimeout);
        opened->websocket->CloseConnectionSoon();
      }
      break;
    }
    if (!opened) {
      Record(StructuredLevel::kError, "websocket connection failed", opened.error().text());
      state->counters->OpenFailed(opened.error().text());
      if (const auto dropped = DropQueuedDatagrams(state->socket); dropped > 0)
        log::LogDebug("UDP tunnel %s dropped %d datagrams it could not carry", state->address, dropped);
      continue;
    }

    const auto& websocket = opened->websocket;
    websocket->SetOutageLimit(config::TunnelOutageLimit());
    auto relay_socket = DuplicateForRelay(state->socket, websocket->executor());
    auto relay = !relay_socket ? Result<flow::UdpClientRelay>(std::unexpected(relay_socket.error()))
                               : flow::NewUdpBidirectionalClientConnection(std::move(*relay_socket), websocket,
                                                                           opened->secret.span(), kUdpReadTimeout,
                                                                           state->counters);
    if (!relay) {
      Record(StructuredLevel::kError, "udp relay failed", relay.error().text());
      state->counters->SetLastError(relay.error().text());
      (void)co_await websocket->SendClose(ws::kCloseNormal, flow::kCloseMessageTimeout);
      websocket->CloseConnectionSoon();
      continue;
    }
    log::Structured(StructuredLevel::kInfo, "proxying UDP traffic", {{"from", local_text}, {"to", websocket->RemoteAddress()}});
    state->relay = *relay;
    state->relay_websocket = websocket;
    const auto attached = Attach(state->options.tunnels, websocket);
    (void)co_await (*relay)->Run();  // always succeeds: the relay logs how it ended
    state->relay.reset();
    state->relay_websocket.reset();
    if (!state->closed) log::LogDebug("UDP tunnel %s relay ended; the next local datagram opens a new websocket", state->address);
  }
  state->CloseOnStrand();
}

asio::awaitable<void> ServeUdp(std::shared_ptr<UdpTransport::State> state) {
  const auto registered = OnStop(state->options.tunnels, [weak = std::weak_ptr<UdpTransport::State>(state)](std::uint16_t) {
    if (auto listener = weak.lock()) listener->StopAccepting();
  });
  auto strand = state->strand;
  co_await asio::co_spawn(strand, ServeUdpOnStrand(std::move(state)), asio::use_awaitable);
}

}  // namespace

Result<UdpTransport> UdpTransport::Listen(async::ContextPool& pool, profiles::Registry& registry,
                                          profiles::ProfilePtr profile, std::string_view address,
                                          std::string tunnel_hash, TransportOptions options) {
  auto tunnel = FindTunnel(registry, *profile, tunnel_hash);
  if (!tunnel) {
    Record(StructuredLevel::kError, "invalid tunnel hash", tunnel.error().text());
    return std::unexpected(tunnel.error());
  }
  std::uint16_t port = 0;
  auto ip = ParseHost("udp", address, port);
  if (!ip) {
    Record(StructuredLevel::kError, "UDP listener failed", ip.error().text());
    return std::unexpected(ip.error());
  }
  auto state = std::make_shared<State>(pool, registry, profile, *tunnel, std::string(address), options);
  const udp::endpoint endpoint(*ip, port);
  auto& socket = state->socket;
  ErrorCode ec;
  std::string_view step = "socket";
  socket.open(endpoint.protocol(), ec);
  // No address reuse: two UDP sockets could then share the port and split its datagrams.
  if (!ec) {
    step = "bind";
    socket.bind(endpoint, ec);
  }
  if (!ec) ec = AllowDuplicates(socket);
  if (ec) {
    const Error error = ListenError("udp", address, step, ec, *ip, port);
    ErrorCode ignored;
    socket.close(ignored);
    Record(StructuredLevel::kError, "UDP listener failed", error.text());
    return std::unexpected(error);
  }
  {
    auto lock = registry.Lock();
    (*tunnel)->UDPSocketObj = std::make_shared<UdpSocketHandle>(state);
    (*tunnel)->Counters = state->counters;
  }
  return UdpTransport(std::move(state));
}

asio::awaitable<void> UdpTransport::Serve() { return ServeUdp(state_); }

Status StartUdpTransport(async::ContextPool& pool, profiles::Registry& registry, profiles::ProfilePtr profile,
                         std::string_view address, std::string tunnel_hash, TransportOptions options) {
  auto transport = UdpTransport::Listen(pool, registry, std::move(profile), address, std::move(tunnel_hash), options);
  if (!transport) return std::unexpected(transport.error());
  SpawnListener(pool, options, transport->Serve(), Sprintf("udp listener %s", address));
  return {};
}

}  // namespace farrowlink::client::transport
