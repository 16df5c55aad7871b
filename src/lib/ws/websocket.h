// One tunnel websocket, the same to both ends and to every relay whatever carries it (plain TCP
// after a server-side upgrade or a ws:// dial, or TLS for wss://).
//
// The layer answers pings and runs the closing handshake itself; control messages never reach
// the reader. Each connection lives on a strand (the executor of the stream it was built from):
// Read, Write and SendClose may be awaited from any executor and run on that strand, without
// a hop when the caller is on it already. At most one Read, one Write and one SendClose may be
// pending at a time. The plain functions (CloseConnection, the deadlines) must be called on
// the strand; CloseConnectionSoon may be called from anywhere.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream_fwd.hpp>

#include "lib/base/error.h"
#include "lib/base/net.h"

namespace farrowlink::net {
class NameCache;
}

namespace boost::beast {
template <class NextLayer>
class ssl_stream;
}  // namespace boost::beast
namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace farrowlink::ws {

using Duration = std::chrono::steady_clock::duration;

// Websocket opcodes of the two data message types.
enum class MessageType : int { kText = 1, kBinary = 2 };

inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseGoingAway = 1001;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseNoStatus = 1005;  // what a close without a payload reads as
inline constexpr std::uint16_t kCloseInternalError = 1011;
// The longest reason a close message carries (its payload is at most 125 bytes, 2 of them the code).
inline constexpr std::size_t kCloseReasonLimit = 123;

// How long a peer may be unreachable before its connection ends, unless set (SetOutageLimit):
// a laptop's sleep or a Wi-Fi drop shorter than this is survived.
inline constexpr auto kDefaultOutageLimit = std::chrono::seconds(120);

// The largest message a tunnel websocket takes unless told otherwise: the largest frame a relay
// without compression writes (32768 payload bytes sealed, plus nonce and tag).
inline constexpr std::size_t kDefaultMessageLimit = 32768 + 28;

// The subprotocol under which each direction of a tunnel may end on its own (an empty sealed
// frame says "this side is done sending"). Offered by the client's dialer, supported by the
// receiver's tunnel route; without it a tunnel ends as a whole.
inline constexpr std::string_view kHalfCloseSubprotocol = "farrowlink.half-close.v1";
// The half-close and, on top of it, a deferred open: the receiver connects the tunnel's target
// only when the client's first sealed frame, an empty one, says a local connection wants it, so
// a client may dial and key a websocket before it has a connection to carry. Offered only by a
// client that dials ahead; a receiver that does not select it opens the target at once.
inline constexpr std::string_view kDeferredOpenSubprotocol = "farrowlink.deferred-open.v1";

struct Message {
  MessageType type = MessageType::kBinary;
  std::span<const std::uint8_t> payload;  // valid until the next Read
};

// Why Read could not deliver a message. Every failure ends the connection for reading.
struct ReadFailure {
  enum class Kind {
    kPeerClosed,     // the peer started the closing handshake; close_code says how
    kLocallyClosed,  // this end sent a close or closed the network connection
    kTooBig,         // the message was above the limit: refused, and the connection closed
    kFailed,         // anything else: a network error, a protocol error, an abrupt end
  };
  Kind kind = Kind::kFailed;
  int close_code = 0;  // for kPeerClosed: the peer's code, kCloseNoStatus when it gave none
  Error error;         // e.g. "websocket: close 1011 (internal server error)"; the peer's reason
                       // in it is escaped (log::EscapeControl), since whoever runs the peer
                       // chose it
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;

  // The connection's strand.
  const asio::any_io_executor& executor() const { return executor_; }

  using ReadResult = std::expected<Message, ReadFailure>;

  // Reads the next whole data message.
  [[nodiscard]] asio::awaitable<ReadResult> Read();

  // Writes one message as a single frame. payload must stay valid until the write completes.
  [[nodiscard]] asio::awaitable<Status> Write(MessageType type, std::span<const std::uint8_t> payload);
  [[nodiscard]] asio::awaitable<Status> WriteBinary(std::span<const std::uint8_t> payload) {
    return Write(MessageType::kBinary, payload);
  }

  // Sends a close message with code (an empty payload, which the peer reads as "no status",
  // when code is nullopt) and waits at most timeout for the closing handshake, after which the
  // network connection is closed. Only the first call sends anything. May run while a Read and
  // a Write are pending; the pending Write finishes before the close goes out.
  // reason, when given with a code, travels with it (cut to kCloseReasonLimit bytes); the peer
  // shows it, so it must say what went wrong without naming anything the peer may not know.
  [[nodiscard]] asio::awaitable<Status> SendClose(std::optional<std::uint16_t> code, Duration timeout = std::chrono::seconds(1),
                                                  std::string reason = {});

  // Closes the network connection at once; pending operations end. Closing again is harmless.
  [[nodiscard]] virtual Status CloseConnection() = 0;
  // The same, from any thread: it is carried out on the connection's executor.
  virtual void CloseConnectionSoon() = 0;

  // The largest message Read accepts from now on. No more than this is ever buffered: a larger
  // message ends the connection at once, unread, and Read fails with kTooBig. Call while no
  // Read is pending.
  virtual void SetMessageLimit(std::size_t bytes) = 0;

  // How long the peer may be unreachable (kDefaultOutageLimit unless set): nothing heard from
  // it at all, not even an acknowledgement of its kernel, while TCP waits on it. Then the
  // connection is closed, a pending Read fails with "websocket: peer unreachable for <limit>",
  // a WARN line says so, and Unreachable() turns true. A silent peer gets a ping every quarter
  // of the limit (30 s at most), and TCP's keep-alive probes are set to the same limit; but a
  // missing pong alone never ends a connection: a peer that stops reading (back-pressure, a
  // suspended program) still acknowledges TCP's probes and keeps its connection for as long as
  // TCP does. No write has a deadline of its own for the same reason. From any thread: carried
  // out on the connection's executor.
  virtual void SetOutageLimit(Duration limit) = 0;
  Duration OutageLimit() const { return Duration(outage_limit_.load(std::memory_order_relaxed)); }
  // Whether the connection ended because the peer was unreachable for the outage limit (the
  // check above, or the kernel's own keep-alive giving up on it). From any thread.
  bool Unreachable() const { return unreachable_.load(std::memory_order_relaxed); }

  // A deadline for every read and write that starts from now on (the key exchange uses it);
  // reaching it closes the network connection. ClearDeadline removes it.
  virtual void SetDeadline(Duration from_now) = 0;
  virtual void ClearDeadline() = 0;

  // The peer's address as "ip:port" ("[ip]:port" for IPv6).
  virtual std::string RemoteAddress() const = 0;

  // Whether anything from the peer waits unread in the network connection: bytes, or its end.
  // For a websocket nobody reads, a sign that the peer has closed it or sent what it should
  // not have. True once the connection is closed. Call on the connection's executor.
  virtual bool InputWaiting() = 0;

  // The subprotocol selected in the upgrade (Sec-WebSocket-Protocol); empty when none was.
  std::string_view Subprotocol() const { return subprotocol_; }

  // The path the upgrade asked for, without its query ("/ws/<tunnel id>" for a tunnel); empty
  // when the connection was wrapped without one. Names the tunnel in log lines.
  std::string_view Path() const { return path_; }

  // The code of the peer's close when the peer closed first (kCloseNoStatus when it gave
  // none); 0 while it has not, or when its close only answered ours. A relay ends cleanly on
  // 1001, and this is how its owner still learns that the peer was going away. From any thread.
  int PeerCloseCode() const { return peer_close_code_.load(std::memory_order_relaxed); }

 protected:
  WebSocket(asio::any_io_executor strand, std::string subprotocol, std::string path)
      : executor_(std::move(strand)), subprotocol_(std::move(subprotocol)), path_(std::move(path)) {}

  std::atomic<int> peer_close_code_{0};
  std::atomic<Duration::rep> outage_limit_{Duration(kDefaultOutageLimit).count()};
  std::atomic<bool> unreachable_{false};

  // The operations themselves, started on the connection's strand.
  [[nodiscard]] virtual asio::awaitable<ReadResult> ReadOnStrand() = 0;
  [[nodiscard]] virtual asio::awaitable<Status> WriteOnStrand(MessageType type, std::span<const std::uint8_t> payload) = 0;
  [[nodiscard]] virtual asio::awaitable<Status> SendCloseOnStrand(std::optional<std::uint16_t> code, Duration timeout,
                                                                  std::string reason) = 0;

 private:
  asio::any_io_executor executor_;
  std::string subprotocol_;
  std::string path_;
};

using WebSocketPtr = std::shared_ptr<WebSocket>;

// Wraps a stream whose upgrade is done, with the subprotocol the upgrade selected (empty: none)
// and the path it asked for. The stream's executor must be a strand.
WebSocketPtr Wrap(beast::websocket::stream<beast::tcp_stream>&& stream, std::string subprotocol = {},
                  std::string path = {});
WebSocketPtr Wrap(beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>>&& stream,
                  std::string subprotocol = {}, std::string path = {});

struct AcceptOptions {
  // The subprotocols this end speaks. The first one the client offers (in the client's order)
  // that is among them is selected and named in the answer; when there is none the answer
  // names no subprotocol.
  std::vector<std::string_view> subprotocols;
  // Holds the 101 answer back (TCP_CORK) until the first message this end writes, or its first
  // read, so that an answer followed at once by a message leaves in one TCP segment. The
  // caller must write or read promptly: the kernel sends a held answer after 200 ms in any
  // case, and closing the connection sends it at once.
  bool hold_answer = false;
};

// Answers an upgrade request that arrived on stream (server side) within timeout, with no
// per-message compression. The stream's executor must be a strand.
[[nodiscard]] asio::awaitable<Result<WebSocketPtr>> Accept(beast::tcp_stream stream,
                                             beast::http::request<beast::http::string_body> request,
                                             Duration timeout, AcceptOptions options = {});

struct DialOptions {
  // Added to the upgrade request. One that could not be sent as it is (http::CheckOutgoingHeader)
  // fails the dial before anything is resolved or connected.
  std::vector<std::pair<std::string, std::string>> headers;
  Duration handshake_timeout = std::chrono::seconds(10);      // resolve, connect, TLS and upgrade
  // Trust for wss://; nullptr verifies against the system's trust store.
  asio::ssl::context* tls = nullptr;
  // Offered in the upgrade as Sec-WebSocket-Protocol, in order of preference. A server that
  // selects one not offered here fails the dial; one that selects none is accepted.
  std::vector<std::string> subprotocols;
  // Set when executor already runs one handler at a time (a strand, or an io_context run by a
  // single thread, as each context of an async::ContextPool is): the connection then runs on it
  // as it is.
  // Otherwise it gets a strand over it. A strand costs more than its lock here: held in an
  // any_io_executor it is too large for the executor's inline storage, so every operation that
  // takes work-tracking hold of it allocates, several times per message.
  bool serial_executor = false;
  // Where a host name was found before, to connect without a lookup (nullptr: a lookup each
  // time). A connect to a kept address that fails forgets it and looks the name up again, once.
  net::NameCache* names = nullptr;
};

// The most of a declined upgrade's body that DialFailure keeps.
inline constexpr std::size_t kDeclinedBodyKept = 1024;

// Why Dial could not open a websocket.
struct DialFailure {
  enum class Kind {
    kDeclined,  // the server answered the upgrade with an HTTP status other than 101
    kFailed,    // anything else: the URL or a header, name lookup, connect, TLS, a malformed
                // answer, the handshake time-out
  };
  Kind kind = Kind::kFailed;
  // kDeclined: what the server answered, as it sent it (untrusted: escape before showing).
  int status = 0;
  std::string reason;  // the reason phrase, empty when it gave none
  std::string body;    // the start of the body (kDeclinedBodyKept bytes at most) when it is
                       // text/plain, else empty
  Error error;         // the text Dial fails with, e.g. "websocket: bad handshake"
};

using DialResult = std::expected<WebSocketPtr, DialFailure>;

// Dials a ws:// or wss:// URL (client side). The connection gets a strand of its own over
// executor, unless options.serial_executor says it needs none. wss:// verifies the server's certificate and host name.
[[nodiscard]] asio::awaitable<DialResult> DialDetailed(asio::any_io_executor executor, std::string url,
                                                       DialOptions options = {});

// The same, for callers that only report the failure: its error.
[[nodiscard]] asio::awaitable<Result<WebSocketPtr>> Dial(asio::any_io_executor executor, std::string url,
                                           DialOptions options = {});

}  // namespace farrowlink::ws
