// The receiver's end of every tunnel: after the upgrade (and the gate), find the tunnel, take
// the accepting side of the key exchange while connecting to the target, and relay until either
// ends.
#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <nlohmann/json.hpp>

#include "lib/async/spawn.h"
#include "lib/async/task_group.h"
#include "lib/base/net.h"
#include "lib/flow/tcp.h"
#include "lib/flow/udp.h"
#include "lib/log/log.h"
#include "lib/pqc/exchange.h"
#include "lib/ws/websocket.h"
#include "receiver/audit/audit.h"
#include "receiver/config/config.h"
#include "receiver/listener/listener.h"
#include "receiver/listener/open_tunnels.h"
#include "receiver/listener/settings.h"
#include "receiver/metrics/metrics.h"

namespace farrowlink::receiver::listener {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// How long a client may take to finish the upgrade once the gate has let it through.
constexpr auto kUpgradeTimeout = std::chrono::seconds(30);
// How long a client may take over the key exchange: a client that takes the public key and
// never answers would otherwise hold its connection and its tunnel slot for ever.
constexpr auto kKeyExchangeTimeout = std::chrono::seconds(10);
// How long a spare websocket (the deferred open) may wait for its open mark. Clients keep a
// spare for seconds; the bound is for one that never sends it, which holds a tunnel slot.
constexpr auto kOpenMarkTimeout = std::chrono::seconds(60);

// What one tunnel connection did, gathered as it runs for the metrics and the audit record.
struct Tally {
  std::chrono::steady_clock::time_point requested;  // the upgrade request arrived
  audit::Record record;
  // The relay's byte counts (the relay counts from the target's side: sent is from the target,
  // received is to it), for the record.
  flow::TunnelCountersPtr counters;
  std::string error;  // why it ended, when something failed
  // A spare the client closed, or that failed, before it asked for the target: no connection
  // was made, and there is nothing to audit.
  bool never_opened = false;
};

// A tunnel connection as the metrics count it: once, and open until it ends.
class CountedConnection {
 public:
  CountedConnection(metrics::Figures& figures, bool udp) : open_(udp ? figures.udp_open : figures.tcp_open) {
    (udp ? figures.udp_connections : figures.tcp_connections).Add();
    open_.Add(1);
  }
  ~CountedConnection() { open_.Add(-1); }
  CountedConnection(const CountedConnection&) = delete;
  CountedConnection& operator=(const CountedConnection&) = delete;

 private:
  monitor::prometheus::Gauge& open_;
};

std::string EndpointText(const auto& endpoint) {
  const auto address = endpoint.address();
  return (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" + std::to_string(endpoint.port());
}

// The TCP connection to a tunnel's target, opened while the key exchange runs so that the
// tunnel's first frame waits for the later of the two, not for their sum. Everything happens on
// the websocket's executor (one handler at a time).
class TargetDial : public std::enable_shared_from_this<TargetDial> {
 public:
  TargetDial(asio::any_io_executor executor, const config::InternalTunnelConfig& tunnel)
      : address_(Sprintf("%v:%v", tunnel.TargetHost, tunnel.TargetPort)),
        host_(tunnel.TargetHost),
        port_(tunnel.TargetPort),
        resolver_(executor),
        socket_(executor),
        done_(executor, std::chrono::steady_clock::time_point::max()) {}

  static std::shared_ptr<TargetDial> Start(asio::any_io_executor executor, const config::InternalTunnelConfig& tunnel) {
    auto dial = std::make_shared<TargetDial>(executor, tunnel);
    asio::co_spawn(executor, [dial]() { return dial->Run(); }, async::LogEscaped("target dial " + dial->address_));
    return dial;
  }

  // The connected socket once the connect has ended, or nullopt after printing why it failed
  // (or nothing, when the wait itself was cancelled).
  asio::awaitable<std::optional<tcp::socket>> Connected() {
    if (!result_) (void)co_await done_.async_wait(kTuple);
    if (!result_) co_return std::nullopt;  // cancelled: the tunnel is stopping
    if (*result_) {
      log::PrintLine("TCP Socket Dial Error:", Sprintf("dial tcp %s: %s", address_, result_->message()));
      co_return std::nullopt;
    }
    co_return std::move(socket_);
  }

  // The tunnel will not be relayed: the connection, made or on its way, is closed now, before
  // anything was sent on it.
  void Abandon() {
    abandoned_ = true;
    resolver_.cancel();
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  const std::string& address() const { return address_; }

  // Why the connect failed, in words the tunnel's user may read (the target's address stays on
  // this side); empty unless it failed.
  std::string FailureForClient() const {
    if (!result_ || !*result_) return {};
    return "target unreachable: " + result_->message();
  }

 private:
  // No deadline of our own on the connect: the system's connect time-out bounds it, and the
  // tunnel's client gives up on its side long before that if the target never answers.
  asio::awaitable<void> Run() {
    log::Printf("Connecting to %s\n", address_);
    boost::system::error_code ec;
    // A literal address needs no lookup, and so no trip to the resolver's own thread.
    const auto literal = asio::ip::make_address(host_, ec);
    if (!ec && port_ >= 0 && port_ <= 65535) {
      auto [connect_error] =
          co_await socket_.async_connect(tcp::endpoint(literal, static_cast<std::uint16_t>(port_)), kTuple);
      ec = connect_error;
    } else {
      auto [resolve_error, endpoints] = co_await resolver_.async_resolve(host_, std::to_string(port_), kTuple);
      ec = resolve_error;
      if (!ec && !abandoned_) {
        auto [connect_error, connected] = co_await asio::async_connect(socket_, endpoints, kTuple);
        ec = connect_error;
      }
    }
    if (abandoned_) {
      boost::system::error_code ignored;
      socket_.close(ignored);  // connected just before it was abandoned
    }
    if (!ec) {
      boost::system::error_code ignored;
      // Each relayed chunk goes out in one write; holding small ones back for an acknowledgement
      // only adds a round trip to interactive traffic (keystrokes, queries).
      socket_.set_option(tcp::no_delay(true), ignored);
    }
    result_ = ec;
    done_.cancel();
  }

  const std::string address_;
  const std::string host_;
  const std::int64_t port_;
  tcp::resolver resolver_;
  tcp::socket socket_;
  asio::steady_timer done_;  // cancelled when the connect has ended, to wake Connected
  std::optional<boost::system::error_code> result_;
  bool abandoned_ = false;
};

// Abandons the dial on every way out of the handler that did not hand the connection to a relay.
struct AbandonUnlessTaken {
  std::shared_ptr<TargetDial> dial;
  ~AbandonUnlessTaken() {
    if (dial) dial->Abandon();
  }
};

// Counters of the relay's own, for its audit record, that also add each chunk to the receiver's
// byte counters as it is handed on: a transfer shows while it runs, not only at its end. One
// more relaxed add per chunk (of up to 32 KiB), shared by every relay.
flow::TunnelCountersPtr RelayCounters() {
  metrics::Figures& figures = metrics::Receiver();
  return std::make_shared<flow::TunnelCounters>(
      flow::Totals{.bytes_sent = &figures.bytes_from_target, .bytes_received = &figures.bytes_to_target});
}

asio::awaitable<void> RelayTcp(ws::WebSocketPtr socket, TargetDial& dial, pqc::kyber768::SharedSecret& secret,
                               Tally& tally) {
  auto target = co_await dial.Connected();
  if (!target) {
    // The client learns why its connection ends rather than seeing the websocket drop.
    const std::string why = dial.FailureForClient();
    if (!why.empty()) (void)co_await socket->SendClose(ws::kCloseInternalError, std::chrono::seconds(1), why);
    tally.error = why.empty() ? "target unreachable" : why;
    co_return;
  }
  boost::system::error_code ignored;
  const std::string remote = EndpointText(target->remote_endpoint(ignored));
  log::ProcessLogf("%s - Connected to Socket: %s", socket->RemoteAddress(), remote);
  // The client offered the half-close and this route selected it: an end of sending on either
  // side then ends only its own direction.
  const auto half_close = flow::HalfCloseFor(socket->Subprotocol());
  tally.counters = RelayCounters();
  auto relay = flow::NewTcpBidirectionalConnection(std::move(*target), socket, secret.span(), std::chrono::seconds(0),
                                                   false, tally.counters, half_close);
  if (!relay) tally.error = relay.error().text();
  else if (const Status ended = co_await (*relay)->Run(); !ended) tally.error = ended.error().text();
  log::ProcessLogf("%s - Client disconnected", remote);
}

asio::awaitable<void> RelayUdp(ws::WebSocketPtr socket, const config::InternalTunnelConfig& tunnel,
                               pqc::kyber768::SharedSecret& secret, Tally& tally) {
  auto executor = socket->executor();
  udp::resolver resolver(executor);
  auto [resolve_error, endpoints] =
      co_await resolver.async_resolve(tunnel.TargetHost, std::to_string(tunnel.TargetPort), kTuple);
  if (resolve_error || endpoints.empty()) {
    // One tunnel's bad target must not end every other user's tunnels: this websocket closes,
    // the receiver goes on serving.
    log::PrintLine("Error resolving UDP address:", Sprintf("lookup %s: %s", tunnel.TargetHost,
                                                           resolve_error ? resolve_error.message() : "no address"));
    tally.error = "target unreachable: " + (resolve_error ? resolve_error.message() : std::string("no address"));
    co_return;
  }
  // An IPv4 address when the name has one (as before IPv6 targets were served), else the first
  // IPv6 one; the socket takes the family of the address chosen.
  udp::endpoint target_endpoint = endpoints.begin()->endpoint();
  for (const auto& entry : endpoints) {
    if (entry.endpoint().address().is_v4()) {
      target_endpoint = entry.endpoint();
      break;
    }
  }
  udp::socket target(executor);
  boost::system::error_code error;
  target.open(target_endpoint.protocol(), error);
  if (!error) target.connect(target_endpoint, error);
  if (error) {
    log::PrintLine("UDP Dial Error:", Sprintf("dial udp %s: %s", EndpointText(target_endpoint), error.message()));
    tally.error = "target unreachable: " + error.message();
    co_return;
  }
  const std::string resolved = EndpointText(target_endpoint);
  log::ProcessLogf("%s - Connected via UDP", resolved);
  tally.counters = RelayCounters();
  auto relay = flow::NewUdpBidirectionalReceiverConnection(std::move(target), socket, secret.span(),
                                                           std::chrono::seconds(0), tally.counters);
  if (!relay) tally.error = relay.error().text();
  else if (const Status ended = co_await (*relay)->Run(); !ended) tally.error = ended.error().text();
  log::ProcessLogf("%s - UDP communication ended", resolved);
}

asio::awaitable<void> WebsocketConnectionHandler(const config::Configuration& config, KeyPairPool* key_pairs,
                                                ws::WebSocketPtr socket, std::string tunnel_id, Tally& tally) {
  // A copy taken now: a reload while the tunnel runs does not move it.
  auto tunnel = config.GetTunnelForHash(tunnel_id);
  if (!tunnel) {
    log::ProcessLogf("Error matching tunnel for hash: %v", tunnel.error());
    tally.error = tunnel.error().text();
    (void)socket->CloseConnection();  // the tunnel never started: nothing waits on how the close went
    co_return;
  }
  tally.record.tunnel = Sprintf("%s:%v", tunnel->Hostname, tunnel->ListenPort);
  tally.record.transport = tunnel->Transport;
  metrics::Figures& figures = metrics::Receiver();
  const bool udp = tunnel->Transport == "udp";
  const bool tcp = tunnel->Transport == "tcp";
  // A spare dialled ahead (the deferred open) becomes a connection only when it is opened.
  const bool deferred = socket->Subprotocol() == ws::kDeferredOpenSubprotocol;
  std::optional<CountedConnection> counted;
  if (!deferred) counted.emplace(figures, udp);

  const auto exchange_started = std::chrono::steady_clock::now();
  socket->SetDeadline(kKeyExchangeTimeout);
  auto key_pair = key_pairs ? key_pairs->Take() : pqc::kyber768::GenerateKeyPair();
  if (!key_pair) {
    log::ProcessLogf("Error sending shared secret: %x\n", key_pair.error());
    figures.Refused(metrics::Refusal::kExchangeFailed);
    tally.error = "key exchange failed: " + key_pair.error().text();
    co_return;
  }
  // Started now, it runs once this task waits for the client's answer: the public key (and the
  // upgrade's answer held for it) has left by then.
  AbandonUnlessTaken target;
  if (tcp && !deferred) target.dial = TargetDial::Start(socket->executor(), *tunnel);
  auto secret = co_await pqc::SendSharedSecret(socket, std::move(*key_pair));
  if (!secret) {
    log::ProcessLogf("Error sending shared secret: %x\n", secret.error());
    figures.Refused(metrics::Refusal::kExchangeFailed);
    tally.error = "key exchange failed: " + secret.error().text();
    co_return;
  }
  socket->ClearDeadline();
  const auto exchanged = std::chrono::steady_clock::now();
  figures.key_exchange_seconds.Observe(metrics::Seconds(exchanged - exchange_started));
  figures.upgrade_seconds.Observe(metrics::Seconds(exchanged - tally.requested));
  log::ProcessLog("Shared secret established. Ready to receive encrypted messages.");
  if (deferred) {
    socket->SetDeadline(kOpenMarkTimeout);
    auto mark = co_await flow::AwaitOpenMark(*socket, secret->span());
    if (!mark) {
      tally.never_opened = true;
      log::ProcessLogf("%s - spare websocket not opened: %v", socket->RemoteAddress(), mark.error());
      // Heard after a first frame that is not the mark; after a failed read the connection is
      // closed already and the close goes nowhere.
      (void)co_await socket->SendClose(ws::kCloseProtocolError, std::chrono::seconds(1), "expected the open mark");
      co_return;
    }
    if (*mark == flow::OpenMark::kUnused) {
      tally.never_opened = true;
      log::ProcessLogf("%s - spare websocket closed unused", socket->RemoteAddress());
      co_return;
    }
    socket->ClearDeadline();
    tally.record.start = std::chrono::system_clock::now();
    counted.emplace(figures, udp);
    if (tcp) target.dial = TargetDial::Start(socket->executor(), *tunnel);
  }
  if (target.dial) co_await RelayTcp(socket, *target.dial, *secret, tally);
  else if (udp) co_await RelayUdp(socket, *tunnel, *secret, tally);
}

// How the connection ended, in the audit record's words.
std::string EndedText(const Tally& tally, const ws::WebSocket& socket, bool stopping) {
  if (stopping) return "receiver stopping";
  if (socket.Unreachable()) return "client unreachable";
  if (!tally.error.empty()) {
    if (tally.error.find("i/o timeout") != std::string::npos) return "keep-alive timeout";
    return tally.error;
  }
  // The peer's close code is set only when the client began the closing handshake; a relay
  // that ended cleanly otherwise ended because the target closed its side.
  return socket.PeerCloseCode() != 0 ? "client closed" : "target closed";
}

// One tunnel after its upgrade, run in the receiver's group of tunnel sessions; its slot among
// the open tunnels is let go when it ends.
asio::awaitable<void> TunnelSession(std::shared_ptr<const config::Configuration> config,
                                    std::shared_ptr<KeyPairPool> key_pairs,
                                    std::shared_ptr<OpenTunnels> tunnels,
                                    [[maybe_unused]] std::unique_ptr<OpenTunnels::Slot> slot, ws::WebSocketPtr socket,
                                    std::string tunnel_id, Tally tally) {
  // The tunnel's own barrier: an exception is reported with the tunnel it ended, and the
  // websocket is still closed, rather than the group's report naming only the task.
  std::exception_ptr escaped;
  try {
    co_await WebsocketConnectionHandler(*config, key_pairs.get(), socket, tunnel_id, tally);
  } catch (...) {
    escaped = std::current_exception();
    tally.error = "internal error";
  }
  if (escaped) async::LogEscaped(Sprintf("tunnel %s from %s", tunnel_id, socket->RemoteAddress()))(escaped);
  (void)socket->CloseConnection();  // the relay has ended and logged; a close failure changes nothing

  if (tally.counters) {
    const flow::TunnelCounters::Snapshot carried = tally.counters->Read();
    tally.record.bytes_to_target = carried.bytes_received;
    tally.record.bytes_from_target = carried.bytes_sent;
  }
  if (const auto& log = AuditFromEnvironment().log; log && !tally.never_opened) {
    tally.record.end = std::chrono::system_clock::now();
    tally.record.ended = EndedText(tally, *socket, tunnels->Stopping());
    log->Write(tally.record);
  }
}

// The verified identity the gate left on the request, "anonymous" where tunnels need no token.
void ReadIdentity(const config::Configuration& config, const http::Context& context, audit::Record& record) {
  if (!config.GetAuthz()) {
    record.subject = record.username = "anonymous";
    return;
  }
  const auto identity = nlohmann::json::parse(context.Header(audit::kIdentityHeader), nullptr, false);
  auto text = [&](const char* name) {
    if (identity.is_object() && identity.contains(name) && identity[name].is_string())
      return identity[name].get<std::string>();
    return std::string();
  };
  record.subject = text("sub");
  record.username = text("preferred_username");
}

asio::awaitable<http::Outcome> TunnelWebsocket(std::shared_ptr<const config::Configuration> config,
                                               std::shared_ptr<OpenTunnels> tunnels,
                                               std::shared_ptr<async::TaskGroup> sessions,
                                               std::shared_ptr<KeyPairPool> key_pairs, std::chrono::seconds outage_limit,
                                               http::Context& context) {
  Tally tally;
  tally.requested = std::chrono::steady_clock::now();
  tally.record.start = std::chrono::system_clock::now();
  if (!boost::beast::websocket::is_upgrade(context.request()))
    co_return std::unexpected(http::HttpError{426, "Upgrade Required"});
  std::string tunnel_id(context.Param("tunnelId"));
  // The slot is held for the tunnel's whole life, from before the upgrade.
  auto slot = tunnels->Reserve();
  if (!slot) {
    if (tunnels->Count() >= tunnels->limit()) {
      log::ProcessLogf("Tunnel refused: the limit of %d open tunnels is reached", tunnels->limit());
      metrics::Receiver().Refused(metrics::Refusal::kCapacity);
    } else {
      log::ProcessLog("Tunnel refused: the receiver is stopping");
      metrics::Receiver().Refused(metrics::Refusal::kStopping);
    }
    co_return std::unexpected(http::HttpError{503, "Service Unavailable"});
  }
  const AuditSettings& audit_settings = AuditFromEnvironment();
  if (audit_settings.log) {
    ReadIdentity(*config, context, tally.record);
    tally.record.peer = EndpointText(context.RemoteEndpoint());
    tally.record.client = audit::ForwardedClient(context.RemoteEndpoint().address(),
                                                 context.Header("X-Forwarded-For"), audit_settings.trusted_proxies);
  }
  auto connection = context.TakeConnection();
  if (!connection) co_return std::unexpected(http::HttpError{500, "Internal Server Error"});
  // The answer is held for the public key, which the session writes straight away: both leave
  // in one segment.
  ws::AcceptOptions accept;
  accept.subprotocols = {ws::kDeferredOpenSubprotocol, ws::kHalfCloseSubprotocol};
  accept.hold_answer = true;
  auto socket = co_await ws::Accept(std::move(connection->stream), context.request(), kUpgradeTimeout, std::move(accept));
  if (!socket) co_return http::Flow::kDone;
  (*socket)->SetOutageLimit(outage_limit);
  slot->Attach(*socket);
  const std::string context_text = Sprintf("tunnel %s from %s", tunnel_id, (*socket)->RemoteAddress());
  auto executor = (*socket)->executor();
  sessions->Spawn(executor,
                  TunnelSession(std::move(config), std::move(key_pairs), std::move(tunnels), std::move(slot), *socket,
                                std::move(tunnel_id), std::move(tally)),
                  context_text);
  co_return http::Flow::kDone;
}

}  // namespace

http::Handler TunnelWebsocketRoute(std::shared_ptr<const config::Configuration> config,
                                   std::shared_ptr<OpenTunnels> tunnels, std::shared_ptr<async::TaskGroup> sessions,
                                   std::shared_ptr<KeyPairPool> key_pairs, std::chrono::seconds outage_limit) {
  return [config = std::move(config), tunnels = std::move(tunnels), sessions = std::move(sessions),
          key_pairs = std::move(key_pairs), outage_limit](http::Context& context) {
    return TunnelWebsocket(config, tunnels, sessions, key_pairs, outage_limit, context);
  };
}

}  // namespace farrowlink::receiver::listener
