/*
 * Moves datagrams both ways between a UDP socket and a websocket. Run drives two pumps: one reads
 * the socket, seals into frame_ and writes a binary message, the other reads binary messages,
 * opens each one and delivers the payload to the socket. The loops live in UdpRelay and reach the
 * side-specific steps through self(), so the client and receiver classes supply just those steps.
 * Whichever pump stops first calls Close, and closing both connections makes the other pump's
 * pending read end too. The pumps share the counters, the clean-up guard and, on the client, the
 * map of senders.
 */
#include "lib/flow/udp.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/flow/relay_common.h"
#include "lib/log/log.h"

namespace farrowlink::flow {

using log::LogDebug;
using ErrorCode = boost::system::error_code;

namespace {

// Makes a completed operation hand back its error code as a value in a tuple instead of throwing,
// so the pumps can decide which errors end them.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A zero or negative timeout means reads wait without limit.
bool HasDeadline(std::chrono::steady_clock::duration timeout) {
  return timeout > std::chrono::steady_clock::duration::zero();
}

// A read cut short by the deadline fails with a cancellation code, whose text would mislead. When
// expired is set, ec is ignored and the text ends in "i/o timeout".
std::string ReadErrorText(const std::string& socket, const ErrorCode& ec, bool expired) {
  return Sprintf("read udp %s: %s", socket, expired ? std::string("i/o timeout") : ec.message());
}

// Why a websocket-to-UDP pump stops reading: the peer closed with 1000, 1001 or 1005, or the
// read failed (error; closed_here when this end had closed the websocket).
struct MessageEnd {
  enum class Kind { kClosedCleanly, kFailed };
  Kind kind;
  Error error;
  bool closed_here = false;
};

// The next binary message for a websocket-to-UDP pump; other message types are logged and
// skipped. How the reading ended is logged here.
asio::awaitable<std::expected<ws::Message, MessageEnd>> ReadBinaryMessage(ws::WebSocket& socket) {
  for (;;) {
    auto message = co_await socket.Read();
    if (!message) {
      if (EndsCleanly(message.error(), false)) {
        LogDebug("👋 WebSocket closed cleanly");
        co_return std::unexpected(MessageEnd{MessageEnd::Kind::kClosedCleanly, Error()});
      }
      LogDebug("❌ WebSocket read failed: %s", message.error().error);
      // Keeps whether this end closed the websocket, so that SendWebsocketToSocket can leave such
      // a failure out of the tunnel's last error.
      co_return std::unexpected(MessageEnd{MessageEnd::Kind::kFailed, message.error().error,
                                           message.error().kind == ws::ReadFailure::Kind::kLocallyClosed});
    }
    if (message->type == ws::MessageType::kBinary) co_return *message;
    LogDebug("⚠️ Unexpected WebSocket message type: %d", static_cast<int>(message->type));
  }
}

template <class Relay, class... Extra>
Result<std::shared_ptr<Relay>> NewUdpRelay(asio::ip::udp::socket udp_conn, ws::WebSocketPtr ws_conn,
                                           pqc::FrameKey shared_secret, std::chrono::steady_clock::duration read_timeout,
                                           Extra&&... extra) {
  // Keys come first: if they cannot be made, no relay is built, and the UDP socket, held by value,
  // closes as this function returns.
  auto keys = CiphersFor(shared_secret);
  if (!keys) return std::unexpected(keys.error());
  // The relay must be owned by a shared_ptr because Run calls shared_from_this.
  return std::make_shared<Relay>(std::move(udp_conn), std::move(ws_conn), std::move(keys->sealer),
                                 std::move(keys->opener), read_timeout, std::forward<Extra>(extra)...);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared

template <class Side>
UdpRelay<Side>::UdpRelay(asio::ip::udp::socket udp_conn, ws::WebSocketPtr ws_conn, pqc::FrameSealer sealer,
                         pqc::FrameOpener opener, std::chrono::steady_clock::duration read_timeout,
                         TunnelCountersPtr counters)
    : udp_conn_(std::move(udp_conn)),
      ws_conn_(std::move(ws_conn)),
      sealer_(std::move(sealer)),
      opener_(std::move(opener)),
      read_timeout_(read_timeout),
      counters_(std::move(counters)),
      open_(counters_.get()),
      read_deadline_(ws_conn_->executor()),
      udp_text_(SocketText(udp_conn_)),
      read_buffer_(kReadBufferSize),
      frame_(kReadBufferSize + pqc::kFrameOverhead) {}

template <class Side>
asio::awaitable<Status> UdpRelay<Side>::Run() {
  // Each pump has logged how it ended; neither end is the caller's failure: an idle tunnel or a
  // peer that went is how a UDP tunnel ends, and the client's listener goes on either way.
  const PumpResults ended = co_await RunPumps(this->shared_from_this(), ws_conn_->executor());
  (void)ended;
  // Both pumps have ended by now, so no further datagram can open another connection after this.
  open_.CloseAll();
  // The total includes the frame already reported by Dropped: three unopened frames give one
  // warning at the first and one here with count 3.
  if (unopened_ > 0)
    log::Structured(log::StructuredLevel::kWarn, "tunnel datagrams that did not open were dropped",
                    {{"tunnel", TunnelName(*ws_conn_)}, {"peer", ws_conn_->RemoteAddress()}, {"count", unopened_}});
  co_return Status{};
}

// Reads, seals and writes one datagram per round. A datagram that cannot be sealed is skipped; a
// read error or a failed websocket write leaves the loop. Every way out of the loop passes through
// the deadline stop and Close below.
template <class Side>
asio::awaitable<Status> UdpRelay<Side>::SendSocketToWebsocket() {
  LogDebug("🔄 Starting UDP -> WebSocket relay");
  Status result;
  for (;;) {
    const bool deadline = HasDeadline(read_timeout_);
    // Armed again for each read, so it measures the gap between datagrams, not the relay's age:
    // with 60 seconds, one datagram every 50 keeps the relay up. Messages coming from the
    // websocket do not extend it.
    if (deadline) read_deadline_.Arm(read_timeout_);
    auto [ec, n] = co_await self().Receive();
    // A closed socket rules out a timeout: the other pump's Close may have ended this read, and
    // that must count as a local close, not as an idle tunnel.
    const bool expired = deadline && read_deadline_.Expired(ec) && udp_conn_.is_open();
    if (ec) {
      // A deadline is not retried: an idle UDP tunnel ends.
      if (!expired && ClosedLocally(ec, udp_conn_.is_open())) {
        LogDebug("👋 UDP connection closed");
      } else {
        const Error error(ReadErrorText(udp_text_, ec, expired));
        LogDebug(Side::kReadFailedLog, error);
        result = std::unexpected(error);
      }
      break;
    }
    // Must come before the next Receive, which overwrites the sender the client side records here.
    // It also comes before sealing, so a sender is known even if its datagram is then skipped.
    self().Received(n);
    // frame_ is the read buffer's size plus the frame overhead, so even a datagram that fills the
    // buffer fits once sealed.
    auto sealed = sealer_.Seal({read_buffer_.data(), n}, frame_);
    if (!sealed) {
      LogDebug("❌ Encryption failed: %s", sealed.error());
      continue;
    }
    self().Sealed(n, *sealed);
    // Awaited before the next round because frame_ and read_buffer_ are reused for the next
    // datagram.
    if (Status written = co_await ws_conn_->WriteBinary({frame_.data(), *sealed}); !written) {
      LogDebug("❌ WebSocket write failed: %s", written.error());
      result = written;
      break;
    }
    // Counts the n payload bytes rather than the longer sealed frame, and not until the write has
    // succeeded.
    if (counters_) counters_->Sent(n);
    LogDebug("📤 UDP -> WebSocket: %d bytes sent", *sealed);
  }
  read_deadline_.Stop();
  LogDebug("🛑 Closing UDP -> WebSocket relay");
  // Closing the websocket here is what ends the other pump, which may be waiting in a read with no
  // deadline of its own.
  co_await Close();
  co_return result;
}

// Ends when the websocket read ends. A frame that does not open, or a payload that cannot be
// delivered, costs that one datagram and the loop goes on.
template <class Side>
asio::awaitable<Status> UdpRelay<Side>::SendWebsocketToSocket() {
  LogDebug("🔄 Starting WebSocket -> UDP relay");
  Status result;
  for (;;) {
    auto message = co_await ReadBinaryMessage(*ws_conn_);
    if (!message) {
      // A clean close leaves result a success, so the test below records nothing. That test also
      // asks whether Close has begun, which covers a read failing for another reason while this
      // end is already shutting down.
      if (message.error().kind == MessageEnd::Kind::kFailed) result = std::unexpected(message.error().error);
      // A websocket this end closed (an idle tunnel, a disconnect, the service's stop) is no
      // failure the user should see.
      if (!result && counters_ && !message.error().closed_here && !close_once_.Started())
        counters_->SetLastError(RelayFailureText(result.error()));
      break;
    }
    auto plain = self().Open(message->payload);
    if (!plain) {
      Dropped(plain.error());
      continue;
    }
    const std::size_t size = plain->size();
    // The payload is a span, so delivery finishes before the next Open reuses opened_. A payload
    // that was not sent is not counted.
    if (co_await self().Deliver(*plain) && counters_) counters_->Received(size);
  }
  LogDebug("🛑 Closing WebSocket -> UDP relay");
  co_await Close();
  co_return result;
}

// The old count decides: the first frame sees 0 and is logged, the second sees 1 and returns, yet
// both are added to the total Run reports.
template <class Side>
void UdpRelay<Side>::Dropped(const Error& why) {
  if (unopened_++ > 0) return;
  log::Structured(log::StructuredLevel::kWarn,
                  "a tunnel datagram did not open and was dropped; later ones are only counted",
                  {{"tunnel", TunnelName(*ws_conn_)}, {"peer", ws_conn_->RemoteAddress()}, {"error", why.text()}});
}

// Both pumps call this. The first claims the clean-up before it suspends; the second returns
// without waiting for it to finish. Run still sees it finished, since it waits for the pump that
// does the work.
template <class Side>
asio::awaitable<void> UdpRelay<Side>::Close() {
  if (!close_once_.First()) co_return;
  co_await self().CloseConnections();
}

// The template's members are defined in this file and the header declares these instantiations
// extern, so another Side would need its own line here and there.
template class UdpRelay<UdpBidirectionalClientConnection>;
template class UdpRelay<UdpBidirectionalReceiverConnection>;

// ---------------------------------------------------------------------------------------------
// Client

UdpBidirectionalClientConnection::UdpBidirectionalClientConnection(asio::ip::udp::socket udp_conn,
                                                                   ws::WebSocketPtr ws_conn, pqc::FrameSealer sealer,
                                                                   pqc::FrameOpener opener,
                                                                   std::chrono::steady_clock::duration read_timeout,
                                                                   TunnelCountersPtr counters)
    : UdpRelay(std::move(udp_conn), std::move(ws_conn), std::move(sealer), std::move(opener), read_timeout,
               std::move(counters)) {}

Result<UdpClientRelay> NewUdpBidirectionalClientConnection(asio::ip::udp::socket udp_conn, ws::WebSocketPtr ws_conn,
                                                           pqc::FrameKey shared_secret,
                                                           std::chrono::steady_clock::duration read_timeout,
                                                           TunnelCountersPtr counters) {
  return NewUdpRelay<UdpBidirectionalClientConnection>(std::move(udp_conn), std::move(ws_conn), shared_secret,
                                                       read_timeout, std::move(counters));
}

// The socket is unconnected, so each read also fills sender_ with the datagram's origin. The slot
// ties the deadline to this one read; a send in progress on the same socket is not cancelled by
// it.
asio::awaitable<std::tuple<ErrorCode, std::size_t>> UdpBidirectionalClientConnection::Receive() {
  return udp_conn_.async_receive_from(asio::buffer(read_buffer_), sender_,
                                    asio::bind_cancellation_slot(read_deadline_.Slot(), kTuple));
}

void UdpBidirectionalClientConnection::Received(std::size_t) {
  const std::string address = EndpointText(sender_);
  // A known address has its time refreshed and yields false, so it is not counted again. Datagrams
  // from ports 5000, 5001 and 5000 of one host leave two entries and two open connections, with
  // 5000 the most recent.
  const bool first = client_map_.insert_or_assign(address, UdpClient{sender_, std::chrono::steady_clock::now()}).second;
  if (first) open_.Open();
  LogDebug("📍 Active UDP client: %s", address);
}

void UdpBidirectionalClientConnection::Sealed(std::size_t n, std::size_t) {
  // The second figure is computed as payload plus tag, not taken from the frame, so it can differ
  // from the size logged after the write.
  LogDebug("🔐 Encrypted UDP packet: %d -> %d bytes", n, n + pqc::kTagSize);
}

Result<std::span<const std::uint8_t>> UdpBidirectionalClientConnection::Open(std::span<const std::uint8_t> message) {
  const std::size_t size = message.size();
  // This is a note in the log and no early return: OpenFrame still judges the message, and its
  // error is the one that reaches Dropped.
  if (size < pqc::kNonceSize) LogDebug("⚠️ Message too short for decryption: %d bytes", size);
  auto plain = OpenFrame(opener_, message, opened_);
  if (!plain) {
    LogDebug("❌ Decryption failed: %s", plain.error());
    return plain;
  }
  LogDebug("🔓 Decrypted message: %d -> %d bytes", size, plain->size());
  return *plain;
}

// Just the payload arrives here, with nothing to say which program it answers, so recency decides.
// If entries were last seen at 10, 12 and 12, the first visited of the two at 12 is chosen. The
// scan covers every sender seen since the relay began.
asio::awaitable<bool> UdpBidirectionalClientConnection::Deliver(std::span<const std::uint8_t> payload) {
  // The most recently seen local program gets the reply; on equal times the first visited.
  const UdpClient* chosen = nullptr;
  for (const auto& [address, client] : client_map_)
    if (chosen == nullptr || client.last_seen > chosen->last_seen) chosen = &client;
  // No local program has sent anything yet, so there is nowhere to send; the payload is lost and
  // the relay goes on.
  if (chosen == nullptr) {
    LogDebug("⚠️ No active UDP clients available");
    co_return false;
  }
  // Copied so that nothing depends on the map entry while the send is suspended and the other pump
  // may write to the map.
  const asio::ip::udp::endpoint destination = chosen->addr;
  // A UDP send does not wait for a reader, so it needs no deadline.
  auto [ec, sent] = co_await udp_conn_.async_send_to(asio::buffer(payload.data(), payload.size()), destination, kTuple);
  if (ec) {
    LogDebug("❌ UDP write failed: %s",
             Sprintf("write udp %s->%s: %s", udp_text_, EndpointText(destination), ec.message()));
    co_return false;
  }
  LogDebug("📤 WebSocket -> UDP: %d bytes sent to %s", sent, EndpointText(destination));
  co_return true;
}

// The close message goes first because it needs the websocket still open. Closing the UDP socket
// last ends a Receive still waiting in the other pump, which then takes the closed socket for a
// local close.
asio::awaitable<void> UdpBidirectionalClientConnection::CloseConnections() {
  LogDebug("🔒 Initiating UDP connection cleanup");
  (void)co_await ws_conn_->SendClose(ws::kCloseNormal, kCloseMessageTimeout);  // closed next, answered or not
  if (Status status = ws_conn_->CloseConnection(); !status) LogDebug("ℹ️ WebSocket close: %v", status.error());
  // Passing an error code keeps close from throwing. It stays clear when the socket was already
  // closed, and then nothing is logged.
  ErrorCode ec;
  if (udp_conn_.is_open()) udp_conn_.close(ec);
  if (ec) LogDebug("ℹ️ UDP close: %v", ec.message());
  LogDebug("✅ UDP connections cleaned up");
}

// ---------------------------------------------------------------------------------------------
// Receiver

UdpBidirectionalReceiverConnection::UdpBidirectionalReceiverConnection(
    asio::ip::udp::socket udp_conn, ws::WebSocketPtr ws_conn, pqc::FrameSealer sealer, pqc::FrameOpener opener,
    std::chrono::steady_clock::duration read_timeout, TunnelCountersPtr counters)
    : UdpRelay(std::move(udp_conn), std::move(ws_conn), std::move(sealer), std::move(opener), read_timeout,
               std::move(counters)) {}

Result<UdpReceiverRelay> NewUdpBidirectionalReceiverConnection(asio::ip::udp::socket udp_conn,
                                                               ws::WebSocketPtr ws_conn, pqc::FrameKey shared_secret,
                                                               std::chrono::steady_clock::duration read_timeout,
                                                               TunnelCountersPtr counters) {
  return NewUdpRelay<UdpBidirectionalReceiverConnection>(std::move(udp_conn), std::move(ws_conn), shared_secret,
                                                         read_timeout, std::move(counters));
}

// The socket is connected, so the system passes on datagrams from the target alone and there is no
// sender to record.
asio::awaitable<std::tuple<ErrorCode, std::size_t>> UdpBidirectionalReceiverConnection::Receive() {
  return udp_conn_.async_receive(asio::buffer(read_buffer_), asio::bind_cancellation_slot(read_deadline_.Slot(), kTuple));
}

void UdpBidirectionalReceiverConnection::Received(std::size_t n) { LogDebug("📥 Read %d bytes from UDP", n); }

Result<std::span<const std::uint8_t>> UdpBidirectionalReceiverConnection::Open(std::span<const std::uint8_t> message) {
  // No length test before opening: a frame too short is one more frame that fails to open.
  auto plain = OpenFrame(opener_, message, opened_);
  // Logged at debug level for each frame, whereas the warning in Dropped appears once per relay.
  if (!plain) LogDebug("❌ Decryption failed: %s", plain.error());
  return plain;
}

// The destination is the connected target. On a connected UDP socket an error caused by an earlier
// datagram can surface at this send, so a failure gives up this payload and not the relay.
asio::awaitable<bool> UdpBidirectionalReceiverConnection::Deliver(std::span<const std::uint8_t> payload) {
  auto [ec, sent] = co_await udp_conn_.async_send(asio::buffer(payload.data(), payload.size()), kTuple);
  if (ec) {
    LogDebug("❌ UDP write failed: %s", Sprintf("write udp %s: %s", udp_text_, ec.message()));
    co_return false;
  }
  LogDebug("📤 WebSocket -> UDP: %d bytes sent", sent);
  co_return true;
}

asio::awaitable<void> UdpBidirectionalReceiverConnection::CloseConnections() {
  // An empty close payload: the peer reads "no status" (1005). Failures change nothing here.
  (void)co_await ws_conn_->SendClose(std::nullopt, kCloseMessageTimeout);
  (void)ws_conn_->CloseConnection();
  ErrorCode ignored;
  // Cancels a Receive still waiting in the other pump, which lets that pump end. The error is
  // dropped because nothing more can be done with the socket.
  udp_conn_.close(ignored);
}

}  // namespace farrowlink::flow
