#include "lib/flow/tcp.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "lib/compress/compress.h"
#include "lib/flow/relay_common.h"
#include "lib/log/log.h"

namespace farrowlink::flow {

using log::LogDebug;
using log::LogError;
using ErrorCode = boost::system::error_code;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The read buffer's size at a connection's first data; it doubles up to kReadBufferSize.
constexpr std::size_t kFirstReadBufferSize = 4096;

static_assert(ws::kDefaultMessageLimit == kReadBufferSize + pqc::kFrameOverhead,
              "a full read, sealed, is the largest message the peer relay sends");
// gzip of one full read that does not compress: deflate's stored blocks cost 5 bytes per 16 KiB
// and the gzip wrapper 18; the margin covers both many times over.
constexpr std::size_t kCompressedFrameLimit = kReadBufferSize + kReadBufferSize / 64 + pqc::kFrameOverhead;
}  // namespace

tcpBidirectionalConnection::tcpBidirectionalConnection(asio::ip::tcp::socket tcpConn_, ws::WebSocketPtr wsConn_,
                                                       pqc::FrameSealer sealer_, pqc::FrameOpener opener_,
                                                       std::chrono::steady_clock::duration tcpReadTimeout_,
                                                       bool enableCompression_)
    : tcpConn(std::move(tcpConn_)),
      wsConn(std::move(wsConn_)),
      sealer(std::move(sealer_)),
      opener(std::move(opener_)),
      tcpReadTimeout(tcpReadTimeout_),
      enableCompression(enableCompression_),
      closeOnce(wsConn->executor()),
      readDeadline(wsConn->executor()),
      tcpText(SocketText(tcpConn)) {
  wsConn->SetMessageLimit(enableCompression ? kCompressedFrameLimit : ws::kDefaultMessageLimit);
}

Result<TcpRelay> NewTcpBidirectionalConnection(asio::ip::tcp::socket tcpConn, ws::WebSocketPtr wsConn,
                                               pqc::FrameKey sharedSecret,
                                               std::chrono::steady_clock::duration tcpReadTimeout,
                                               bool enableCompression) {
  auto ciphers = CiphersFor(sharedSecret);
  if (!ciphers) return std::unexpected(ciphers.error());
  return std::make_shared<tcpBidirectionalConnection>(std::move(tcpConn), std::move(wsConn),
                                                      std::move(ciphers->sealer), std::move(ciphers->opener),
                                                      tcpReadTimeout, enableCompression);
}

asio::awaitable<Status> tcpBidirectionalConnection::Run() {
  std::string context = "tcp relay " + tcpText;
  co_return co_await RunPumps(shared_from_this(), wsConn->executor(), std::move(context));
}

asio::awaitable<Status> tcpBidirectionalConnection::sendSocketToWebsocket() {
  LogDebug("🔄 Starting TCP -> WebSocket relay");
  Status result;
  for (;;) {
    LogDebug("⏳ Waiting for TCP data...");
    const bool deadline = tcpReadTimeout > std::chrono::steady_clock::duration::zero();
    if (deadline) readDeadline.Arm(tcpReadTimeout);
    boost::system::error_code ec;
    std::size_t n = 0;
    if (readBuffer.empty()) {
      // The buffer is taken when the first byte arrives, and small: most connections a user
      // keeps open sit idle or carry a little at a time (a shell, a database session), and
      // 32 KiB each would be most of what such a tunnel costs. A read that fills it doubles it
      // (below), so a bulk transfer reaches full-size frames within three reads.
      std::tie(ec) = co_await tcpConn.async_wait(asio::ip::tcp::socket::wait_read,
                                                 asio::bind_cancellation_slot(readDeadline.Slot(), kTuple));
      if (!ec) readBuffer.resize(kFirstReadBufferSize);
    } else if (readFilled && readBuffer.size() < kReadBufferSize) {
      // Consumed here: a read deadline that expires before the next read must not grow it again.
      readFilled = false;
      readBuffer.resize(std::min(readBuffer.size() * 2, kReadBufferSize));
    }
    if (!ec)
      std::tie(ec, n) = co_await tcpConn.async_read_some(asio::buffer(readBuffer),
                                                         asio::bind_cancellation_slot(readDeadline.Slot(), kTuple));
    if (deadline && readDeadline.Expired(ec) && tcpConn.is_open()) {
      LogDebug("⏳ TCP read timeout - retrying");
      continue;
    }
    if (ec) {
      if (ec == asio::error::eof || ClosedLocally(ec, tcpConn.is_open())) {
        LogDebug("👋 TCP connection closed cleanly");
      } else {
        const Error error(Sprintf("read tcp %s: %s", tcpText, ec.message()));
        LogDebug("❌ TCP -> WebSocket - Error while reading from Socket: %s", error);
        result = std::unexpected(error);
      }
      break;
    }

    readFilled = n == readBuffer.size();
    const std::span<const std::uint8_t> chunk(readBuffer.data(), n);
    auto payload = compress::CompressData(chunk, enableCompression, compressed);
    if (!payload) {
      LogError("❌ Compression error: %s", payload.error());
      continue;
    }
    LogDebug("📥 Read %d bytes from TCP", n);
    LogDebug("🔐 Encrypting data...");
    if (frame.size() < payload->size() + pqc::kFrameOverhead) frame.resize(payload->size() + pqc::kFrameOverhead);
    auto sealed = sealer.Seal(*payload, frame);
    if (!sealed) {
      LogDebug("❌ Encryption failed: %s", sealed.error());
      result = std::unexpected(sealed.error());
      break;
    }
    LogDebug("✅ Encryption complete: %d -> %d bytes", payload->size(), payload->size() + pqc::kTagSize);
    LogDebug("📤 Sending WebSocket message (%d bytes)...", *sealed);
    if (Status written = co_await wsConn->WriteBinary({frame.data(), *sealed}); !written) {
      LogDebug("❌ WebSocket write failed: %s", written.error());
      result = written;
      break;
    }
    if (enableCompression)
      LogDebug(
          "📤 Sent TCP Data: Original: %d bytes → Processed (Compressed if enabled): %d bytes → Encrypted: %d bytes "
          "(Compressed: %t)",
          n, payload->size(), *sealed, enableCompression);
    LogDebug("✅ WebSocket message sent successfully");
  }
  readDeadline.Stop();
  LogDebug("🛑 Closing TCP -> WebSocket relay");
  co_await close();
  co_return result;
}

asio::awaitable<Status> tcpBidirectionalConnection::sendWebsocketToSocket() {
  LogDebug("🔄 Starting WebSocket -> TCP relay");
  Status result;
  for (;;) {
    LogDebug("⏳ Waiting for WebSocket message...");
    auto message = co_await wsConn->Read();
    if (!message) {
      if (EndsCleanly(message.error(), true)) {
        LogDebug("👋 WebSocket connection closed");
      } else {
        LogDebug("❌ WebSocket -> TCP - Unexpected error: %s", message.error().error);
        result = std::unexpected(message.error().error);
      }
      break;
    }
    // A whole message arrives at once or not at all (a failure part-way through a message ends
    // the connection), so there is no separate failure of reading its payload here.
    if (message->type != ws::MessageType::kBinary) {
      LogDebug("⚠️ WebSocket -> TCP - Unexpected message type: %d (expected: %d)", static_cast<int>(message->type),
               static_cast<int>(ws::MessageType::kBinary));
      continue;
    }
    const std::size_t size = message->payload.size();
    LogDebug("📥 Read WebSocket message: %d bytes", size);
    if (size < pqc::kNonceSize) {
      LogDebug("❌ Message too short for decryption (length: %d, minimum: 12)", size);
      continue;
    }
    LogDebug("🔓 Decrypting message...");
    auto plain = OpenFrame(opener, message->payload, opened);
    if (!plain) {
      LogDebug("❌ Decryption failed: %s", plain.error());
      continue;
    }
    LogDebug("✅ Decryption complete: %d -> %d bytes", size, plain->size());
    auto payload = compress::DecompressData(*plain, enableCompression, decompressed);
    if (!payload) {
      LogError("❌ Decompression error: %s", payload.error());
      continue;
    }
    // No deadline: a slow reader on the TCP side is the back-pressure that stalls this
    // direction, and the relay ends when either side closes.
    auto [ec, written] = co_await asio::async_write(tcpConn, asio::buffer(payload->data(), payload->size()), kTuple);
    if (ec) {
      const Error error(Sprintf("write tcp %s: %s", tcpText, ec.message()));
      LogDebug("❌ TCP write failed: %s", error);
      result = std::unexpected(error);
      break;
    }
    LogDebug("✅ TCP write complete: wrote %d/%d bytes", written, payload->size());
    if (enableCompression)
      LogDebug(
          "📩 Received WebSocket Data: Encrypted: %d bytes → Decrypted: %d bytes → Processed (Decompressed if "
          "enabled): %d bytes",
          size, plain->size(), written);
  }
  LogDebug("🛑 Closing WebSocket -> TCP relay");
  co_await close();
  co_return result;
}

asio::awaitable<void> tcpBidirectionalConnection::close() {
  co_await closeOnce.Run([this]() -> asio::awaitable<void> {
    LogDebug("🔒 Initiating connection cleanup");
    (void)co_await wsConn->SendClose(ws::kCloseNormal, kCloseMessageTimeout);
    if (Status status = wsConn->CloseConnection(); !status) LogDebug("ℹ️ WebSocket close: %v", status.error());
    ErrorCode ec;
    if (tcpConn.is_open()) tcpConn.close(ec);
    if (ec) LogDebug("ℹ️ TCP close: %v", ec.message());
    LogDebug("✅ Connections cleaned up");
  });
}

}  // namespace farrowlink::flow
