// The TCP relay: one TCP connection joined to one tunnel websocket, the same on both ends.
//
// Each TCP read (at most 32768 bytes) becomes one sealed frame in one binary message; each
// binary message that opens becomes one TCP write. Whichever direction ends first runs the
// clean-up, which sends close code 1000 and closes both connections; the other direction then
// ends on its own. Both directions run on the websocket's strand.
//
// When both ends agreed to carry a half-close (HalfClose::kCarried), an end of stream on the TCP
// side ends only its own direction: the relay sends a frame with an empty payload and reads no
// more from TCP, and the peer relay, on opening that frame, shuts down the sending side of its
// TCP connection and writes no more to it. A data frame never has an empty payload (a read
// returns at least one byte, and compressed, that is a gzip stream of at least 20), so the mark
// goes uncompressed and cannot be mistaken, whether compression is on or not. The relay then
// ends, with the usual clean-up, once both directions have ended so, or at once on any failure
// in the direction still open; the websocket is read on to the end, so that the peer's close,
// a broken connection and the keep-alive still reach it. Without the agreement an end of stream
// ends the whole connection, and an empty frame is an empty write.
//
// A frame that does not open (too short, another key, an altered byte), or opens but does not
// decompress, is a hole in the byte stream, and the relay ends at once rather than pass on what
// follows it: the TCP connection is reset, so that the program there reads a failure and not an
// end of stream that could pass for a complete answer; the peer gets close 1002 (protocol
// error) with the reason "a frame did not open" (or "... decompress"); one WARN line names the
// tunnel and why; and the relay's result is that failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "lib/base/error.h"
#include "lib/flow/counters.h"
#include "lib/flow/read_deadline.h"
#include "lib/flow/relay_common.h"
#include "lib/pqc/frame.h"
#include "lib/ws/websocket.h"

namespace farrowlink::flow {

namespace asio = boost::asio;

// Whether both ends of the tunnel agreed to carry a TCP half-close (see the file comment).
enum class HalfClose { kNotNegotiated, kCarried };

// What the subprotocol selected in the upgrade says about the half-close: both the half-close
// subprotocol and the deferred open, which includes it, carry it.
[[nodiscard]] HalfClose HalfCloseFor(std::string_view subprotocol);

// The deferred open (ws::kDeferredOpenSubprotocol): the client's first sealed frame has an empty
// payload and tells the receiver to connect the target now. Every later empty frame is the
// half-close mark, as without it.
[[nodiscard]] asio::awaitable<Status> SendOpenMark(ws::WebSocket& socket, pqc::FrameKey key);

// The receiver's wait for that frame. kUnused: the websocket was closed before it, cleanly by
// the client (1000, 1001 or no status: it had no connection to carry) or by this end. Fails on
// anything else: a read failure, or a first message that is not an empty sealed frame under key.
enum class OpenMark { kReceived, kUnused };
[[nodiscard]] asio::awaitable<Result<OpenMark>> AwaitOpenMark(ws::WebSocket& socket, pqc::FrameKey key);

class TcpBidirectionalConnection : public std::enable_shared_from_this<TcpBidirectionalConnection> {
 public:
  // Runs both pumps until both have ended; the websocket-to-TCP pump's result: no error after a
  // clean end (peer close 1000, 1001 or 1005, a local close, or, with a half-close carried, both
  // directions ended), its error otherwise (a frame that did not open among them). How the
  // TCP-to-websocket pump ended its own log lines tell. With counters, the connection counts as
  // open while Run runs, and a failure is recorded there too. Call once.
  [[nodiscard]] asio::awaitable<Status> Run();

  // The two pumps and the clean-up; all run on the websocket's executor.
  [[nodiscard]] asio::awaitable<Status> SendSocketToWebsocket();
  [[nodiscard]] asio::awaitable<Status> SendWebsocketToSocket();
  // Runs once; a later caller returns at once.
  asio::awaitable<void> Close();

  // Use NewTcpBidirectionalConnection.
  TcpBidirectionalConnection(asio::ip::tcp::socket tcp_conn, ws::WebSocketPtr ws_conn, pqc::FrameSealer sealer,
                             pqc::FrameOpener opener, std::chrono::steady_clock::duration tcp_read_timeout,
                             bool enable_compression, TunnelCountersPtr counters = nullptr,
                             HalfClose half_close = HalfClose::kNotNegotiated);

 private:
  // The socket-to-websocket pump's steps: read a chunk, seal it into frame_, write that frame.
  struct SocketRead {
    enum class Kind { kData, kTimedOut, kEnded, kClosed, kFailed };  // ended: the TCP peer's end of stream
    Kind kind;
    std::size_t size = 0;  // kData: bytes read into read_buffer_
    Error error;           // kFailed
  };
  struct SealedFrame {
    enum class Kind { kSealed, kSkipped, kFailed };  // skipped: a chunk that did not compress
    Kind kind;
    std::size_t payload_size = 0;  // after compression
    std::size_t size = 0;          // of the frame
    Error error;                   // kFailed
  };
  asio::awaitable<SocketRead> ReadSocket();
  SealedFrame SealChunk(std::size_t n);
  [[nodiscard]] asio::awaitable<Status> WriteFrame(std::size_t n, const SealedFrame& sealed);
  // The end of this side's stream, as the peer relay reads it: a frame with an empty payload.
  [[nodiscard]] asio::awaitable<Status> SendEndOfStream();
  // Ends the relay on a frame that left a hole in the stream (see the file comment): resets the
  // TCP connection now and sets the close the clean-up sends. what: "open" or "decompress".
  [[nodiscard]] Status EndOnHole(std::string_view what, const Error& why);

  asio::ip::tcp::socket tcp_conn_;
  ws::WebSocketPtr ws_conn_;
  // The shared secret lives only in the keyed cipher contexts, one per direction.
  pqc::FrameSealer sealer_;
  pqc::FrameOpener opener_;
  std::chrono::steady_clock::duration tcp_read_timeout_;
  bool enable_compression_;
  HalfClose half_close_;
  TunnelCountersPtr counters_;  // none when the caller keeps no counts
  OpenConnections open_;
  CleanupOnce close_once_;
  // The close the clean-up sends.
  std::uint16_t close_code_ = ws::kCloseNormal;
  std::string close_reason_;
  ReadDeadline read_deadline_;
  std::string tcp_text_;  // "local->remote", for error texts
  // With a half-close carried, which directions have ended so; the second to end runs the
  // clean-up.
  bool sent_end_ = false;      // TCP reached its end and the peer was told
  bool received_end_ = false;  // the peer's side ended and TCP sending is shut down

  // Socket to websocket.
  std::vector<std::uint8_t> read_buffer_;  // from the first data on: 4 KiB, doubling up to kReadBufferSize
  bool read_filled_ = false;               // the last read filled read_buffer_
  std::vector<std::uint8_t> compressed_;
  std::vector<std::uint8_t> frame_;
  // Websocket to socket.
  std::vector<std::uint8_t> opened_;
  std::vector<std::uint8_t> decompressed_;
};

using TcpRelay = std::shared_ptr<TcpBidirectionalConnection>;

// Builds a relay over a connected TCP socket and a websocket whose key exchange is done.
// tcp_read_timeout of zero means TCP reads have no deadline; a read that reaches its deadline is
// logged and started again, so the relay never ends for lack of TCP data. counters: the
// tunnel's on the client, the connection's on the receiver (payload bytes before compression).
[[nodiscard]] Result<TcpRelay> NewTcpBidirectionalConnection(asio::ip::tcp::socket tcp_conn, ws::WebSocketPtr ws_conn,
                                                             pqc::FrameKey shared_secret,
                                                             std::chrono::steady_clock::duration tcp_read_timeout,
                                                             bool enable_compression,
                                                             TunnelCountersPtr counters = nullptr,
                                                             HalfClose half_close = HalfClose::kNotNegotiated);

}  // namespace farrowlink::flow
