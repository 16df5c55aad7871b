#include "lib/flow/tcp.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "lib/compress/compress.h"
#include "lib/flow/relay_common.h"
#include "lib/log/log.h"
#include "lib/net/keep_alive.h"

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

HalfClose HalfCloseFor(std::string_view subprotocol) {
  const bool carried = subprotocol == ws::kHalfCloseSubprotocol || subprotocol == ws::kDeferredOpenSubprotocol;
  return carried ? HalfClose::kCarried : HalfClose::kNotNegotiated;
}

asio::awaitable<Status> SendOpenMark(ws::WebSocket& socket, pqc::FrameKey key) {
  auto sealed = pqc::Encrypt(key, {});
  if (!sealed) co_return std::unexpected(sealed.error());
  std::vector<std::uint8_t> frame(sealed->nonce.begin(), sealed->nonce.end());
  frame.insert(frame.end(), sealed->ciphertext.begin(), sealed->ciphertext.end());
  co_return co_await socket.WriteBinary(frame);
}

asio::awaitable<Result<OpenMark>> AwaitOpenMark(ws::WebSocket& socket, pqc::FrameKey key) {
  auto message = co_await socket.Read();
  if (!message) {
    // Closed by the client, or by this end (a receiver that stops closes what it holds).
    if (EndsCleanly(message.error(), true)) co_return OpenMark::kUnused;
    co_return std::unexpected(message.error().error);
  }
  // Only the frame's size and whether it opens are looked at: its bytes are the client's.
  if (message->type != ws::MessageType::kBinary || message->payload.size() != pqc::kFrameOverhead)
    co_return Fail("websocket: the first frame is not the open mark");
  auto opened = pqc::Decrypt(key, message->payload);
  if (!opened) co_return std::unexpected(Error::Wrap("websocket: the open mark did not open", opened.error()));
  co_return OpenMark::kReceived;
}

TcpBidirectionalConnection::TcpBidirectionalConnection(asio::ip::tcp::socket tcp_conn, ws::WebSocketPtr ws_conn,
                                                       pqc::FrameSealer sealer, pqc::FrameOpener opener,
                                                       std::chrono::steady_clock::duration tcp_read_timeout,
                                                       bool enable_compression, TunnelCountersPtr counters,
                                                       HalfClose half_close)
    : tcp_conn_(std::move(tcp_conn)),
      ws_conn_(std::move(ws_conn)),
      sealer_(std::move(sealer)),
      opener_(std::move(opener)),
      tcp_read_timeout_(tcp_read_timeout),
      enable_compression_(enable_compression),
      half_close_(half_close),
      counters_(std::move(counters)),
      open_(counters_.get()),
      read_deadline_(ws_conn_->executor()),
      tcp_text_(SocketText(tcp_conn_)) {
  ws_conn_->SetMessageLimit(enable_compression_ ? kCompressedFrameLimit : ws::kDefaultMessageLimit);
  // The TCP side has no deadline of the relay's: a program or target that stops reading holds
  // its direction for as long as it likes. TCP's keep-alive, set to the websocket's outage
  // limit, finds a peer host that has gone; a socket that refuses it (closed already) fails
  // its first read or write instead.
  (void)net::KeepAlive(tcp_conn_.native_handle(),
                       std::chrono::ceil<std::chrono::seconds>(ws_conn_->OutageLimit()));
}

Result<TcpRelay> NewTcpBidirectionalConnection(asio::ip::tcp::socket tcp_conn, ws::WebSocketPtr ws_conn,
                                               pqc::FrameKey shared_secret,
                                               std::chrono::steady_clock::duration tcp_read_timeout,
                                               bool enable_compression, TunnelCountersPtr counters,
                                               HalfClose half_close) {
  auto ciphers = CiphersFor(shared_secret);
  if (!ciphers) return std::unexpected(ciphers.error());
  return std::make_shared<TcpBidirectionalConnection>(std::move(tcp_conn), std::move(ws_conn),
                                                      std::move(ciphers->sealer), std::move(ciphers->opener),
                                                      tcp_read_timeout, enable_compression, std::move(counters),
                                                      half_close);
}

asio::awaitable<Status> TcpBidirectionalConnection::Run() {
  open_.Open();
  auto ended = co_await RunPumps(shared_from_this(), ws_conn_->executor());
  open_.CloseAll();
  if (counters_ && !ended.websocket_to_socket)
    counters_->SetLastError(RelayFailureText(ended.websocket_to_socket.error()));
  co_return ended.websocket_to_socket;
}

asio::awaitable<Status> TcpBidirectionalConnection::SendSocketToWebsocket() {
  LogDebug("🔄 Starting TCP -> WebSocket relay");
  Status result;
  for (;;) {
    const SocketRead read = co_await ReadSocket();
    if (read.kind == SocketRead::Kind::kTimedOut) continue;
    if (read.kind == SocketRead::Kind::kEnded && half_close_ == HalfClose::kCarried && !close_once_.Started()) {
      result = co_await SendEndOfStream();
      break;
    }
    if (read.kind != SocketRead::Kind::kData) {
      if (read.kind == SocketRead::Kind::kFailed) result = std::unexpected(read.error);
      break;
    }
    const SealedFrame sealed = SealChunk(read.size);
    if (sealed.kind == SealedFrame::Kind::kSkipped) continue;
    if (sealed.kind == SealedFrame::Kind::kFailed) {
      result = std::unexpected(sealed.error);
      break;
    }
    if (Status written = co_await WriteFrame(read.size, sealed); !written) {
      result = written;
      break;
    }
  }
  read_deadline_.Stop();
  LogDebug("🛑 Closing TCP -> WebSocket relay");
  // Half-closed, the other direction goes on unless it has ended too.
  if (!sent_end_ || received_end_) co_await Close();
  co_return result;
}

asio::awaitable<TcpBidirectionalConnection::SocketRead> TcpBidirectionalConnection::ReadSocket() {
  LogDebug("⏳ Waiting for TCP data...");
  const bool deadline = tcp_read_timeout_ > std::chrono::steady_clock::duration::zero();
  if (deadline) read_deadline_.Arm(tcp_read_timeout_);
  boost::system::error_code ec;
  std::size_t n = 0;
  if (read_buffer_.empty()) {
    // The buffer is taken when the first byte arrives, and small: most connections a user
    // keeps open sit idle or carry a little at a time (a shell, a database session), and
    // 32 KiB each would be most of what such a tunnel costs. A read that fills it doubles it
    // (below), so a bulk transfer reaches full-size frames within three reads.
    std::tie(ec) = co_await tcp_conn_.async_wait(asio::ip::tcp::socket::wait_read,
                                               asio::bind_cancellation_slot(read_deadline_.Slot(), kTuple));
    if (!ec) read_buffer_.resize(kFirstReadBufferSize);
  } else if (read_filled_ && read_buffer_.size() < kReadBufferSize) {
    // Consumed here: a read deadline that expires before the next read must not grow it again.
    read_filled_ = false;
    read_buffer_.resize(std::min(read_buffer_.size() * 2, kReadBufferSize));
  }
  if (!ec)
    std::tie(ec, n) = co_await tcp_conn_.async_read_some(asio::buffer(read_buffer_),
                                                       asio::bind_cancellation_slot(read_deadline_.Slot(), kTuple));
  if (deadline && read_deadline_.Expired(ec) && tcp_conn_.is_open()) {
    LogDebug("⏳ TCP read timeout - retrying");
    co_return SocketRead{SocketRead::Kind::kTimedOut};
  }
  if (ec) {
    if (ec == asio::error::eof || ClosedLocally(ec, tcp_conn_.is_open())) {
      LogDebug("👋 TCP connection closed cleanly");
      const bool ended = ec == asio::error::eof && tcp_conn_.is_open();
      co_return SocketRead{ended ? SocketRead::Kind::kEnded : SocketRead::Kind::kClosed};
    }
    const Error error(Sprintf("read tcp %s: %s", tcp_text_, ec.message()));
    LogDebug("❌ TCP -> WebSocket - Error while reading from Socket: %s", error);
    co_return SocketRead{SocketRead::Kind::kFailed, 0, error};
  }
  read_filled_ = n == read_buffer_.size();
  co_return SocketRead{SocketRead::Kind::kData, n};
}

TcpBidirectionalConnection::SealedFrame TcpBidirectionalConnection::SealChunk(std::size_t n) {
  const std::span<const std::uint8_t> chunk(read_buffer_.data(), n);
  auto payload = compress::CompressData(chunk, enable_compression_, compressed_);
  if (!payload) {
    LogError("❌ Compression error: %s", payload.error());
    return SealedFrame{SealedFrame::Kind::kSkipped};
  }
  LogDebug("📥 Read %d bytes from TCP", n);
  LogDebug("🔐 Encrypting data...");
  if (frame_.size() < payload->size() + pqc::kFrameOverhead) frame_.resize(payload->size() + pqc::kFrameOverhead);
  auto sealed = sealer_.Seal(*payload, frame_);
  if (!sealed) {
    LogDebug("❌ Encryption failed: %s", sealed.error());
    return SealedFrame{SealedFrame::Kind::kFailed, 0, 0, sealed.error()};
  }
  LogDebug("✅ Encryption complete: %d -> %d bytes", payload->size(), payload->size() + pqc::kTagSize);
  return SealedFrame{SealedFrame::Kind::kSealed, payload->size(), *sealed};
}

asio::awaitable<Status> TcpBidirectionalConnection::WriteFrame(std::size_t n, const SealedFrame& sealed) {
  LogDebug("📤 Sending WebSocket message (%d bytes)...", sealed.size);
  if (Status written = co_await ws_conn_->WriteBinary({frame_.data(), sealed.size}); !written) {
    LogDebug("❌ WebSocket write failed: %s", written.error());
    co_return written;
  }
  if (counters_) counters_->Sent(n);
  if (enable_compression_)
    LogDebug(
        "📤 Sent TCP Data: Original: %d bytes → Processed (Compressed if enabled): %d bytes → Encrypted: %d bytes "
        "(Compressed: %t)",
        n, sealed.payload_size, sealed.size, enable_compression_);
  LogDebug("✅ WebSocket message sent successfully");
  co_return Status{};
}

asio::awaitable<Status> TcpBidirectionalConnection::SendEndOfStream() {
  // Not compressed: an empty payload is what marks it (see the file comment).
  if (frame_.size() < pqc::kFrameOverhead) frame_.resize(pqc::kFrameOverhead);
  auto sealed = sealer_.Seal({}, frame_);
  if (!sealed) {
    LogDebug("❌ Encryption failed: %s", sealed.error());
    co_return std::unexpected(sealed.error());
  }
  if (Status written = co_await ws_conn_->WriteBinary({frame_.data(), *sealed}); !written) {
    LogDebug("❌ WebSocket write failed: %s", written.error());
    co_return written;
  }
  sent_end_ = true;
  LogDebug("➡️ TCP end of stream passed on; the other direction goes on");
  co_return Status{};
}

asio::awaitable<Status> TcpBidirectionalConnection::SendWebsocketToSocket() {
  LogDebug("🔄 Starting WebSocket -> TCP relay");
  Status result;
  for (;;) {
    LogDebug("⏳ Waiting for WebSocket message...");
    auto message = co_await ws_conn_->Read();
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
    LogDebug("🔓 Decrypting message...");
    auto plain = OpenFrame(opener_, message->payload, opened_);
    if (!plain) {
      LogDebug("❌ Decryption failed: %s", plain.error());
      result = EndOnHole("open", plain.error());
      break;
    }
    LogDebug("✅ Decryption complete: %d -> %d bytes", size, plain->size());
    if (half_close_ == HalfClose::kCarried) {
      if (received_end_) {
        result = std::unexpected(Error("websocket: data after the peer's end of stream"));
        LogDebug("❌ WebSocket -> TCP - %s", result.error());
        break;
      }
      if (plain->empty()) {
        ErrorCode ec;
        tcp_conn_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        if (ec) {
          result = std::unexpected(Error(Sprintf("shutdown tcp %s: %s", tcp_text_, ec.message())));
          LogDebug("❌ TCP shutdown failed: %s", result.error());
          break;
        }
        received_end_ = true;
        LogDebug("⬅️ Peer's end of stream passed on to TCP");
        if (sent_end_) break;
        // Reading on: the peer's close, a failure or the keep-alive still end the relay.
        continue;
      }
    }
    auto payload = compress::DecompressData(*plain, enable_compression_, decompressed_);
    if (!payload) {
      LogDebug("❌ Decompression error: %s", payload.error());
      result = EndOnHole("decompress", payload.error());
      break;
    }
    // No deadline: a slow reader on the TCP side is the back-pressure that stalls this
    // direction, for as long as its kernel answers TCP's probes; the relay ends when either side
    // closes or TCP gives up on it.
    auto [ec, written] = co_await asio::async_write(tcp_conn_, asio::buffer(payload->data(), payload->size()), kTuple);
    if (ec) {
      if (sent_end_ && (ec == asio::error::broken_pipe || ec == asio::error::connection_reset)) {
        // The end of stream that came from TCP was a close, not a half-close: the other end
        // hung up, which ends the connection cleanly as it always has.
        LogDebug("👋 TCP connection closed cleanly");
        break;
      }
      const Error error(Sprintf("write tcp %s: %s", tcp_text_, ec.message()));
      LogDebug("❌ TCP write failed: %s", error);
      result = std::unexpected(error);
      break;
    }
    if (counters_) counters_->Received(written);
    LogDebug("✅ TCP write complete: wrote %d/%d bytes", written, payload->size());
    if (enable_compression_)
      LogDebug(
          "📩 Received WebSocket Data: Encrypted: %d bytes → Decrypted: %d bytes → Processed (Decompressed if "
          "enabled): %d bytes",
          size, plain->size(), written);
  }
  LogDebug("🛑 Closing WebSocket -> TCP relay");
  co_await Close();
  co_return result;
}

Status TcpBidirectionalConnection::EndOnHole(std::string_view what, const Error& why) {
  // The frame's bytes and the key stay out of the line: the reason is the cipher's or the
  // decompressor's own short text.
  log::Structured(log::StructuredLevel::kWarn, Sprintf("a tunnel frame did not %s: the connection is ended", what),
                  {{"tunnel", TunnelName(*ws_conn_)},
                   {"peer", ws_conn_->RemoteAddress()},
                   {"connection", tcp_text_},
                   {"error", why.text()}});
  close_code_ = ws::kCloseProtocolError;
  close_reason_ = Sprintf("a frame did not %s", what);
  // Reset, not closed: the program must not take the bytes it had for the whole stream.
  ErrorCode ec;
  tcp_conn_.set_option(asio::socket_base::linger(true, 0), ec);
  tcp_conn_.close(ec);
  return std::unexpected(Error(Sprintf("websocket: a frame did not %s: %s", what, why)));
}

asio::awaitable<void> TcpBidirectionalConnection::Close() {
  if (!close_once_.First()) co_return;
  LogDebug("🔒 Initiating connection cleanup");
  // Whatever the peer answers, the connection is closed next.
  (void)co_await ws_conn_->SendClose(close_code_, kCloseMessageTimeout, close_reason_);
  if (Status status = ws_conn_->CloseConnection(); !status) LogDebug("ℹ️ WebSocket close: %v", status.error());
  ErrorCode ec;
  if (tcp_conn_.is_open()) tcp_conn_.close(ec);
  if (ec) LogDebug("ℹ️ TCP close: %v", ec.message());
  LogDebug("✅ Connections cleaned up");
}

}  // namespace farrowlink::flow
