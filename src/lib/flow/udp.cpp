#include "lib/flow/udp.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/flow/relay_common.h"
#include "lib/log/log.h"

namespace farrowlink::flow {

using log::LogDebug;
using ErrorCode = boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool HasDeadline(std::chrono::steady_clock::duration timeout) {
  return timeout > std::chrono::steady_clock::duration::zero();
}

std::string ReadErrorText(const std::string& socket, const ErrorCode& ec, bool expired) {
  return Sprintf("read udp %s: %s", socket, expired ? std::string("i/o timeout") : ec.message());
}

// The next binary message for a websocket-to-UDP pump; other message types are logged and
// skipped. A read failure ends the pump: logged here and returned as the pump's result, no
// error when the peer closed with 1000, 1001 or 1005.
asio::awaitable<std::expected<ws::Message, Status>> ReadBinaryMessage(ws::WebSocket& socket) {
  for (;;) {
    auto message = co_await socket.Read();
    if (!message) {
      if (EndsCleanly(message.error(), false)) {
        LogDebug("👋 WebSocket closed cleanly");
        co_return std::unexpected(Status{});
      }
      LogDebug("❌ WebSocket read failed: %s", message.error().error);
      co_return std::unexpected(Status(std::unexpected(message.error().error)));
    }
    if (message->type == ws::MessageType::kBinary) co_return *message;
    LogDebug("⚠️ Unexpected WebSocket message type: %d", static_cast<int>(message->type));
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Client

udpBidirectionalClientConnection::udpBidirectionalClientConnection(asio::ip::udp::socket udpConn_,
                                                                   ws::WebSocketPtr wsConn_, pqc::FrameSealer sealer_,
                                                                   pqc::FrameOpener opener_,
                                                                   std::chrono::steady_clock::duration readTimeout_)
    : udpConn(std::move(udpConn_)),
      wsConn(std::move(wsConn_)),
      sealer(std::move(sealer_)),
      opener(std::move(opener_)),
      readTimeout(readTimeout_),
      closeOnce(wsConn->executor()),
      readDeadline(wsConn->executor()),
      udpText(SocketText(udpConn)),
      readBuffer(kReadBufferSize),
      frame(kReadBufferSize + pqc::kFrameOverhead) {}

Result<UdpClientRelay> NewUdpBidirectionalClientConnection(asio::ip::udp::socket udpConn, ws::WebSocketPtr wsConn,
                                                           pqc::FrameKey sharedSecret,
                                                           std::chrono::steady_clock::duration readTimeout) {
  auto keys = CiphersFor(sharedSecret);
  if (!keys) return std::unexpected(keys.error());
  return std::make_shared<udpBidirectionalClientConnection>(std::move(udpConn), std::move(wsConn),
                                                            std::move(keys->sealer), std::move(keys->opener),
                                                            readTimeout);
}

asio::awaitable<Status> udpBidirectionalClientConnection::Run() {
  const std::string context = Sprintf("udp relay %s<->%s", udpText, wsConn->RemoteAddress());
  (void)co_await RunPumps(shared_from_this(), wsConn->executor(), context);
  co_return Status{};
}

asio::awaitable<Status> udpBidirectionalClientConnection::sendSocketToWebsocket() {
  LogDebug("🔄 Starting UDP -> WebSocket relay");
  Status result;
  asio::ip::udp::endpoint sender;
  for (;;) {
    const bool deadline = HasDeadline(readTimeout);
    if (deadline) readDeadline.Arm(readTimeout);
    auto [ec, n] = co_await udpConn.async_receive_from(asio::buffer(readBuffer), sender,
                                                       asio::bind_cancellation_slot(readDeadline.Slot(), kTuple));
    const bool expired = deadline && readDeadline.Expired(ec) && udpConn.is_open();
    if (ec) {
      // A deadline is not retried: an idle UDP tunnel ends.
      if (!expired && ClosedLocally(ec, udpConn.is_open())) {
        LogDebug("👋 UDP connection closed");
      } else {
        const Error error(ReadErrorText(udpText, ec, expired));
        LogDebug("❌ UDP -> WebSocket - Error reading from UDP: %s", error);
        result = std::unexpected(error);
      }
      break;
    }

    const std::string address = EndpointText(sender);
    clientMap.insert_or_assign(address, udpClient{sender, std::chrono::steady_clock::now()});
    LogDebug("📍 Active UDP client: %s", address);

    auto sealed = sealer.Seal({readBuffer.data(), n}, frame);
    if (!sealed) {
      LogDebug("❌ Encryption failed: %s", sealed.error());
      continue;
    }
    LogDebug("🔐 Encrypted UDP packet: %d -> %d bytes", n, n + pqc::kTagSize);
    if (Status written = co_await wsConn->WriteBinary({frame.data(), *sealed}); !written) {
      LogDebug("❌ WebSocket write failed: %s", written.error());
      result = written;
      break;
    }
    LogDebug("📤 UDP -> WebSocket: %d bytes sent", *sealed);
  }
  readDeadline.Stop();
  LogDebug("🛑 Closing UDP -> WebSocket relay");
  co_await close();
  co_return result;
}

asio::awaitable<Status> udpBidirectionalClientConnection::sendWebsocketToSocket() {
  LogDebug("🔄 Starting WebSocket -> UDP relay");
  Status result;
  for (;;) {
    auto message = co_await ReadBinaryMessage(*wsConn);
    if (!message) {
      result = message.error();
      break;
    }
    const std::size_t size = message->payload.size();
    if (size < pqc::kNonceSize) {
      LogDebug("⚠️ Message too short for decryption: %d bytes", size);
      continue;
    }
    auto plain = OpenFrame(opener, message->payload, opened);
    if (!plain) {
      LogDebug("❌ Decryption failed: %s", plain.error());
      continue;
    }
    LogDebug("🔓 Decrypted message: %d -> %d bytes", size, plain->size());

    // The most recently seen local program gets the reply; on equal times the first visited.
    const udpClient* chosen = nullptr;
    for (const auto& [address, client] : clientMap)
      if (chosen == nullptr || client.lastSeen > chosen->lastSeen) chosen = &client;
    if (chosen == nullptr) {
      LogDebug("⚠️ No active UDP clients available");
      continue;
    }
    const asio::ip::udp::endpoint destination = chosen->addr;
    // A UDP send does not wait for a reader, so it needs no deadline.
    auto [ec, sent] = co_await udpConn.async_send_to(asio::buffer(plain->data(), plain->size()), destination,
                                                     kTuple);
    if (ec) {
      LogDebug("❌ UDP write failed: %s", Sprintf("write udp %s->%s: %s", udpText, EndpointText(destination),
                                                  ec.message()));
      continue;
    }
    LogDebug("📤 WebSocket -> UDP: %d bytes sent to %s", sent, EndpointText(destination));
  }
  LogDebug("🛑 Closing WebSocket -> UDP relay");
  co_await close();
  co_return result;
}

asio::awaitable<void> udpBidirectionalClientConnection::close() {
  co_await closeOnce.Run([this]() -> asio::awaitable<void> {
    LogDebug("🔒 Initiating UDP connection cleanup");
    (void)co_await wsConn->SendClose(ws::kCloseNormal, kCloseMessageTimeout);
    if (Status status = wsConn->CloseConnection(); !status) LogDebug("ℹ️ WebSocket close: %v", status.error());
    ErrorCode ec;
    if (udpConn.is_open()) udpConn.close(ec);
    if (ec) LogDebug("ℹ️ UDP close: %v", ec.message());
    LogDebug("✅ UDP connections cleaned up");
  });
}

// ---------------------------------------------------------------------------------------------
// Receiver

udpBidirectionalReceiverConnection::udpBidirectionalReceiverConnection(
    asio::ip::udp::socket udpConn_, ws::WebSocketPtr wsConn_, pqc::FrameSealer sealer_, pqc::FrameOpener opener_,
    std::chrono::steady_clock::duration readTimeout_)
    : udpConn(std::move(udpConn_)),
      wsConn(std::move(wsConn_)),
      sealer(std::move(sealer_)),
      opener(std::move(opener_)),
      readTimeout(readTimeout_),
      readDeadline(wsConn->executor()),
      udpText(SocketText(udpConn)),
      readBuffer(kReadBufferSize),
      frame(kReadBufferSize + pqc::kFrameOverhead) {}

Result<UdpReceiverRelay> NewUdpBidirectionalReceiverConnection(asio::ip::udp::socket udpConn,
                                                               ws::WebSocketPtr wsConn, pqc::FrameKey sharedSecret,
                                                               std::chrono::steady_clock::duration readTimeout) {
  auto keys = CiphersFor(sharedSecret);
  if (!keys) return std::unexpected(keys.error());
  return std::make_shared<udpBidirectionalReceiverConnection>(std::move(udpConn), std::move(wsConn),
                                                              std::move(keys->sealer), std::move(keys->opener),
                                                              readTimeout);
}

asio::awaitable<Status> udpBidirectionalReceiverConnection::Run() {
  const std::string context = Sprintf("udp relay %s<->%s", udpText, wsConn->RemoteAddress());
  (void)co_await RunPumps(shared_from_this(), wsConn->executor(), context);
  co_return Status{};
}

asio::awaitable<Status> udpBidirectionalReceiverConnection::sendSocketToWebsocket() {
  LogDebug("🔄 Starting UDP -> WebSocket relay");
  Status result;
  for (;;) {
    const bool deadline = HasDeadline(readTimeout);
    if (deadline) readDeadline.Arm(readTimeout);
    auto [ec, n] =
        co_await udpConn.async_receive(asio::buffer(readBuffer), asio::bind_cancellation_slot(readDeadline.Slot(), kTuple));
    const bool expired = deadline && readDeadline.Expired(ec) && udpConn.is_open();
    if (ec) {
      if (!expired && ClosedLocally(ec, udpConn.is_open())) {
        LogDebug("👋 UDP connection closed");
      } else {
        const Error error(ReadErrorText(udpText, ec, expired));
        LogDebug("❌ UDP read failed: %s", error);
        result = std::unexpected(error);
      }
      break;
    }
    LogDebug("📥 Read %d bytes from UDP", n);
    auto sealed = sealer.Seal({readBuffer.data(), n}, frame);
    if (!sealed) {
      LogDebug("❌ Encryption failed: %s", sealed.error());
      continue;
    }
    if (Status written = co_await wsConn->WriteBinary({frame.data(), *sealed}); !written) {
      LogDebug("❌ WebSocket write failed: %s", written.error());
      result = written;
      break;
    }
    LogDebug("📤 UDP -> WebSocket: %d bytes sent", *sealed);
  }
  readDeadline.Stop();
  LogDebug("🛑 Closing UDP -> WebSocket relay");
  co_await close();
  co_return result;
}

asio::awaitable<Status> udpBidirectionalReceiverConnection::sendWebsocketToSocket() {
  LogDebug("🔄 Starting WebSocket -> UDP relay");
  Status result;
  for (;;) {
    auto message = co_await ReadBinaryMessage(*wsConn);
    if (!message) {
      result = message.error();
      break;
    }
    // No length test before opening: a frame too short is one more frame that fails to open.
    auto plain = OpenFrame(opener, message->payload, opened);
    if (!plain) {
      LogDebug("❌ Decryption failed: %s", plain.error());
      continue;
    }
    auto [ec, sent] = co_await udpConn.async_send(asio::buffer(plain->data(), plain->size()), kTuple);
    if (ec) {
      LogDebug("❌ UDP write failed: %s", Sprintf("write udp %s: %s", udpText, ec.message()));
      continue;
    }
    LogDebug("📤 WebSocket -> UDP: %d bytes sent", sent);
  }
  LogDebug("🛑 Closing WebSocket -> UDP relay");
  co_await close();
  co_return result;
}

asio::awaitable<void> udpBidirectionalReceiverConnection::close() {
  // An empty close payload: the peer reads "no status" (1005).
  (void)co_await wsConn->SendClose(std::nullopt, kCloseMessageTimeout);
  (void)wsConn->CloseConnection();
  ErrorCode ignored;
  udpConn.close(ignored);
}

}  // namespace farrowlink::flow
