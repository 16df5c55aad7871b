#include "lib/ws/websocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "lib/base/duration_text.h"
#include "lib/base/goformat.h"
#include "lib/base/host_port.h"
#include "lib/http/client.h"
#include "lib/log/log.h"
#include "lib/net/keep_alive.h"
#include "lib/net/name_cache.h"

namespace farrowlink::ws {
namespace {

namespace websocket = beast::websocket;
using asio::ip::tcp;
using ErrorCode = boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The largest frame a relay writes is 32768 + 28 bytes; a client masks its frames through this
// buffer, so one that holds a whole frame turns each message into one socket write.
constexpr std::size_t kWriteBufferBytes = 64 * 1024;
// A read buffer that a message above the usual limit grew (a relay with compression raises it)
// is given back once that message has been consumed. Up to the usual limit it is kept: every
// frame of a bulk transfer is that large, and freeing it would cost an allocation per message.
constexpr std::size_t kKeptReadCapacity = kDefaultMessageLimit;
// A peer silent for this long gets a ping (again after each further such period while it stays
// silent): a balancer or proxy between the ends sees traffic through its idle timer, and the
// ping is data that the peer's kernel must acknowledge. TCP's keep-alive probes the peer too
// (net::KeepAlive), but they end at the first middlebox.
constexpr auto kLongestPingInterval = std::chrono::seconds(30);
// Beast's own bound on a closing handshake (ours are bounded by the watchdog as well).
constexpr auto kBeastCloseTimeout = std::chrono::seconds(1);
// How long the closing handshake may take once the peer has started it.
constexpr auto kPeerCloseTimeout = std::chrono::seconds(1);

std::string_view CloseCodeName(int code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension missing";
    case 1011: return "internal server error";
    case 1012: return "service restart";
    case 1013: return "try again later";
    case 1015: return "TLS handshake";
    default: return "";
  }
}

// The peer chose the reason: it reaches the log, the status answer and the terminal through
// every text made from this one, so it is escaped here, once, where it comes in.
std::string CloseText(int code, std::string_view reason) {
  std::string text = Sprintf("websocket: close %d", code);
  if (const auto name = CloseCodeName(code); !name.empty()) text += Sprintf(" (%s)", name);
  if (!reason.empty()) text += Sprintf(": %s", log::EscapeControl(reason));
  return text;
}

// A request target's path, without the query.
std::string PathOf(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

std::string IoErrorText(const ErrorCode& ec) {
  if (ec == beast::error::timeout) return "i/o timeout";
  return ec.message();
}

// A refused or malformed upgrade reads the same whatever went wrong in it.
std::string HandshakeErrorText(const ErrorCode& ec) {
  if (ec.category() == websocket::make_error_code(websocket::error::upgrade_declined).category())
    return "websocket: bad handshake";
  return IoErrorText(ec);
}

std::unexpected<DialFailure> Failed(std::string text) { return std::unexpected(DialFailure{.error = Error(std::move(text))}); }
std::unexpected<DialFailure> Failed(Error error) { return std::unexpected(DialFailure{.error = std::move(error)}); }

// Whether a Content-Type names plain text, whatever its parameters and letter case.
bool IsPlainText(std::string_view content_type) {
  const std::string_view media_type = content_type.substr(0, content_type.find(';'));
  const auto first = media_type.find_first_not_of(" \t");
  if (first == std::string_view::npos) return false;
  const std::string_view trimmed = media_type.substr(first, media_type.find_last_not_of(" \t") + 1 - first);
  return beast::iequals(trimmed, "text/plain");
}

// A declined upgrade keeps what the server answered, for the caller to say why; any other
// failed handshake only its text.
DialFailure HandshakeFailure(const ErrorCode& ec, const websocket::response_type& response) {
  DialFailure failure{.error = Error(HandshakeErrorText(ec))};
  if (ec != websocket::error::upgrade_declined) return failure;
  failure.kind = DialFailure::Kind::kDeclined;
  failure.status = static_cast<int>(response.result_int());
  failure.reason = std::string(response.reason());
  if (IsPlainText(response[beast::http::field::content_type]))
    failure.body = response.body().substr(0, kDeclinedBodyKept);
  return failure;
}

using Clock = std::chrono::steady_clock;

// Where a connection is in its life. The state decides how a failed Read reads and whether a
// failed Write reads as "close sent"; what the reader learns first is what it keeps, except that
// this end's own close outranks a time-out.
//
// Transitions (one member function each: OnCloseSent, OnClosedHere, OnUnreachable,
// OnCloseReceived):
//   SendClose        kOpen, kTimedOut -> kClosing;  kPeerClosed -> kPeerClosedEnded
//   CloseConnection  kOpen, kTimedOut, kClosing -> kClosed;  kPeerClosed -> kPeerClosedEnded
//   peer unreachable kOpen -> kTimedOut
//   peer's close     kOpen, kTimedOut -> kPeerClosed;  kClosed -> kPeerClosedEnded unless this
//                    end's close went out first
// Every other pair leaves the state as it is.
//
// The two timers, state by state:
//   keep_alive_      kOpen: pings a silent peer, and closes the socket once the peer is
//                    unreachable for the outage limit (-> kTimedOut; see CheckKeepAlive).
//                    kClosing, kPeerClosed, kPeerClosedEnded: still closes the socket of an
//                    unreachable peer, never pings. kTimedOut, kClosed: stopped.
//   watchdog_        kOpen, kTimedOut: idle. kClosing: bounds our closing handshake (SendClose's
//                    timeout). kPeerClosed, kPeerClosedEnded: bounds the wait for the peer to end
//                    TCP after Beast answered its close. kClosed: stopped.
// A data write has no deadline: a peer that stops reading holds it (back-pressure) for as long
// as its kernel acknowledges TCP's window probes, and the keep-alive check ends it when not.
// Once the socket is closed, keep_alive_ and watchdog_ are stopped whatever the state.
enum class State : std::uint8_t {
  kOpen,             // messages flow both ways
  kTimedOut,         // the peer was unreachable for the outage limit; the socket is closed
  kClosing,          // this end sent its close first and waits for the peer's answer
  kClosed,           // this end closed the network connection, the peer not having closed first
  kPeerClosed,       // the peer's close came first; Beast answers it
  kPeerClosedEnded,  // the peer's close came first, and this end has ended its side since
};

template <class Stream>
class StreamWebSocket final : public WebSocket, public std::enable_shared_from_this<StreamWebSocket<Stream>> {
 public:
  StreamWebSocket(Stream&& stream, std::string subprotocol, std::string path)
      : WebSocket(stream.get_executor(), std::move(subprotocol), std::move(path)),
        ws_(std::move(stream)),
        watchdog_(ws_.get_executor()),
        keep_alive_(ws_.get_executor()) {
    ErrorCode ec;
    const auto endpoint = Socket().remote_endpoint(ec);
    if (!ec) remote_ = EndpointText(endpoint);
  }

  // Settings every tunnel websocket gets once its upgrade is done.
  void Configure() {
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(kWriteBufferBytes);
    ws_.binary(true);
    // The message limit is the read buffer's own (SetMessageLimit), not Beast's header check:
    // Beast refuses an announced oversized message by starting a closing handshake that waits
    // for the peer, and a peer that has stopped reading would hold the tunnel until the idle
    // timer. A full buffer fails the read at once and the connection is closed here.
    ws_.read_message_max(0);
    // The idle check is ours (ArmKeepAlive), not Beast's: Beast re-arms its idle timer at the
    // start of every read, a timer cancellation, a new wait and often a timerfd update for each
    // message of a busy tunnel.
    websocket::stream_base::timeout timeouts;
    timeouts.handshake_timeout = kBeastCloseTimeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    // The callback lives inside the stream, so it cannot outlive this object.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      last_heard_ = Clock::now();
      if (kind == websocket::frame_type::close) OnCloseReceived();
    });
    last_heard_ = kernel_waiting_since_ = Clock::now();
    ApplyKernelKeepAlive();
    ArmKeepAlive(PingInterval());
  }

  // The upgrade's answer is held in the kernel (Accept's hold_answer) until this end writes or
  // reads; see Release.
  void HoldAnswer() { answer_held_ = true; }

  asio::awaitable<ReadResult> ReadOnStrand() override {
    if (answer_held_) ReleaseAnswer();
    buffer_.clear();
    if (buffer_.capacity() > kKeptReadCapacity) buffer_.shrink_to_fit();
    buffer_.max_size(message_limit_);
    auto [ec, size] = co_await ws_.async_read(buffer_, kTuple);
    last_heard_ = Clock::now();
    if (!ec) {
      const auto data = buffer_.cdata();
      co_return Message{ws_.got_binary() ? MessageType::kBinary : MessageType::kText,
                        std::span(static_cast<const std::uint8_t*>(data.data()), data.size())};
    }
    const ReadFailure failure = Classify(ec);
    // The rest of an oversized message is never read: the connection ends now.
    if (failure.kind == ReadFailure::Kind::kTooBig) (void)CloseConnection();
    StopWatchdogOnceClosed();
    co_return std::unexpected(failure);
  }

  asio::awaitable<Status> WriteOnStrand(MessageType type, std::span<const std::uint8_t> payload) override {
    ws_.binary(type == MessageType::kBinary);
    auto [ec, written] = co_await ws_.async_write(asio::buffer(payload.data(), payload.size()), kTuple);
    if (answer_held_) ReleaseAnswer();
    if (ec) {
      if (EndedHere()) co_return Fail("websocket: close sent");
      if (ec == asio::error::timed_out) OnUnreachable("its kernel stopped answering TCP's probes");
      if (state_ == State::kTimedOut) co_return Fail(UnreachableText());
      co_return Fail(IoErrorText(ec));
    }
    co_return Status{};
  }

  asio::awaitable<Status> SendCloseOnStrand(std::optional<std::uint16_t> code, Duration timeout,
                                            std::string reason_text) override {
    if (close_sent_) co_return Fail("websocket: close sent");
    if (answer_held_) ReleaseAnswer();
    OnCloseSent();
    // After the peer's close (answered by the read side) or a local close there is nothing to do.
    if (!ws_.is_open() || !Socket().is_open()) co_return Fail("websocket: connection is not open");
    // Beast waits for the peer's answer and for the end of the TCP connection; the watchdog
    // bounds the whole handshake, including a wait behind a stalled data write.
    ArmWatchdog(timeout);
    websocket::close_reason reason;
    if (code) {
      reason.code = *code;
      // Cut on a character boundary: the peer reads the reason as UTF-8.
      std::size_t end = std::min(reason_text.size(), kCloseReasonLimit);
      while (end > 0 && end < reason_text.size() && (static_cast<unsigned char>(reason_text[end]) & 0xc0) == 0x80) --end;
      reason.reason = reason_text.substr(0, end);
    }
    auto [ec] = co_await ws_.async_close(reason, kTuple);
    StopWatchdogOnceClosed();
    if (ec) co_return Fail(IoErrorText(ec));
    co_return Status{};
  }

  Status CloseConnection() override {
    OnClosedHere();
    watchdog_.cancel();
    keep_alive_.cancel();
    ErrorCode ec;
    if (Socket().is_open()) Socket().close(ec);
    beast::get_lowest_layer(ws_).close();  // also stops a deadline timer
    if (ec) return Fail(ec.message());
    return {};
  }

  void CloseConnectionSoon() override {
    asio::dispatch(ws_.get_executor(), [self = this->shared_from_this()] { (void)self->CloseConnection(); });
  }

  void SetMessageLimit(std::size_t bytes) override { message_limit_ = bytes; }

  void SetOutageLimit(Duration limit) override {
    outage_limit_.store(limit.count(), std::memory_order_relaxed);
    asio::dispatch(ws_.get_executor(), [self = this->shared_from_this()] {
      self->ApplyKernelKeepAlive();
      if (self->Socket().is_open() && self->state_ != State::kClosed && self->state_ != State::kTimedOut)
        self->ArmKeepAlive(self->KeepAliveDue());
    });
  }

  void SetDeadline(Duration from_now) override { beast::get_lowest_layer(ws_).expires_after(from_now); }
  void ClearDeadline() override { beast::get_lowest_layer(ws_).expires_never(); }

  std::string RemoteAddress() const override { return remote_; }

  bool InputWaiting() override {
    if (!Socket().is_open()) return true;
    pollfd waiting{.fd = Socket().native_handle(), .events = POLLIN | POLLRDHUP, .revents = 0};
    return ::poll(&waiting, 1, 0) != 0;  // an error counts as input: the connection is unusable
  }

 private:
  tcp::socket& Socket() { return beast::get_lowest_layer(ws_).socket(); }

  // Uncorking sends what the kernel held (the answer and the message written after it) at once.
  void ReleaseAnswer() {
    answer_held_ = false;
    const int off = 0;
    if (Socket().is_open()) (void)::setsockopt(Socket().native_handle(), IPPROTO_TCP, TCP_CORK, &off, sizeof off);
  }

  // The transitions.

  void OnCloseSent() {
    close_sent_ = true;
    switch (state_) {
      case State::kOpen:
      case State::kTimedOut: state_ = State::kClosing; break;
      case State::kPeerClosed: state_ = State::kPeerClosedEnded; break;
      case State::kClosing:
      case State::kClosed:
      case State::kPeerClosedEnded: break;
    }
  }

  void OnClosedHere() {
    switch (state_) {
      case State::kOpen:
      case State::kTimedOut:
      case State::kClosing: state_ = State::kClosed; break;
      case State::kPeerClosed: state_ = State::kPeerClosedEnded; break;
      case State::kClosed:
      case State::kPeerClosedEnded: break;
    }
  }

  // The peer counts as gone: the keep-alive check found it unreachable, or the kernel gave up
  // on it (how: for the log line). Logged here, once, whoever reads or writes next.
  void OnUnreachable(std::string_view how) {
    if (state_ == State::kOpen) state_ = State::kTimedOut;
    if (unreachable_.exchange(true, std::memory_order_relaxed)) return;
    log::Structured(log::StructuredLevel::kWarn, "a tunnel's peer was unreachable: the connection is ended",
                    {{"tunnel", std::string(Path())},
                     {"peer", remote_},
                     {"outage_limit", DurationText(std::chrono::duration_cast<std::chrono::milliseconds>(OutageLimit()))},
                     {"how", std::string(how)}});
  }

  std::string UnreachableText() const {
    return Sprintf("websocket: peer unreachable for %s",
                   DurationText(std::chrono::duration_cast<std::chrono::milliseconds>(OutageLimit())));
  }

  void OnCloseReceived() {
    switch (state_) {
      case State::kOpen:
      case State::kTimedOut:
        state_ = State::kPeerClosed;
        RecordPeerCloseCode();
        break;
      case State::kClosed:
        if (!close_sent_) {
          state_ = State::kPeerClosedEnded;
          RecordPeerCloseCode();
        }
        break;
      case State::kClosing:
      case State::kPeerClosed:
      case State::kPeerClosedEnded: break;
    }
    // Beast answers the close and then waits for the peer to end the TCP connection, which a
    // peer that misbehaves might never do.
    ArmWatchdog(kPeerCloseTimeout);
  }

  void ArmWatchdog(Duration timeout) {
    watchdog_.expires_after(timeout);
    watchdog_.async_wait([weak = this->weak_from_this()](const ErrorCode& ec) {
      if (ec) return;
      if (auto self = weak.lock()) {
        ErrorCode ignored;
        self->Socket().close(ignored);
      }
    });
  }

  // Keep-alive: one timer wait per ping interval, not one per message. Each message and each
  // control frame (a pong above all) records when the peer was last heard from, and a peer
  // silent for a ping interval gets a ping, again each interval while it stays silent.
  //
  // Silence alone ends nothing. A peer that has stopped reading (its window closed behind a
  // paused program, or its relay waiting on its own back-pressure) answers no ping, yet its
  // kernel still acknowledges TCP's probes: such a connection lives on for as long as TCP keeps
  // it. The peer is unreachable, and the connection closed (a pending read fails with "peer
  // unreachable"), only when for the whole outage limit nothing came from it at all (no message,
  // no control frame, no acknowledgement of its kernel) while this end's kernel waited on it
  // (data or a probe unanswered) at every check.
  void ArmKeepAlive(Duration after) {
    keep_alive_.expires_after(after);
    keep_alive_.async_wait([weak = this->weak_from_this()](const ErrorCode& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->CheckKeepAlive();
    });
  }

  Duration PingInterval() const { return std::min<Duration>(kLongestPingInterval, OutageLimit() / 4); }

  // How long until the next check: the next ping, or one interval on while the peer is silent.
  Duration KeepAliveDue() const {
    const auto silent = Clock::now() - last_heard_;
    if (silent < PingInterval()) return PingInterval() - silent;
    return PingInterval();
  }

  void CheckKeepAlive() {
    if (state_ == State::kClosed || state_ == State::kTimedOut || !Socket().is_open()) return;
    const auto now = Clock::now();
    const auto unanswered = net::UnansweredFor(Socket().native_handle());
    if (!unanswered) kernel_waiting_since_ = now;
    if (now - last_heard_ >= OutageLimit() && unanswered && *unanswered >= OutageLimit() &&
        now - kernel_waiting_since_ >= OutageLimit()) {
      OnUnreachable("nothing heard from it and nothing acknowledged by its kernel");
      ErrorCode ignored;
      Socket().close(ignored);
      return;
    }
    if (now - last_heard_ >= PingInterval() && !ping_pending_ && !close_sent_ && ws_.is_open()) {
      ping_pending_ = true;
      ws_.async_ping({}, [weak = this->weak_from_this()](const ErrorCode&) {
        if (auto self = weak.lock()) self->ping_pending_ = false;
      });
    }
    ArmKeepAlive(KeepAliveDue());
  }

  // TCP's own probes, set to the same outage limit; a socket that refuses them (it is closed
  // already) is left to the check above.
  void ApplyKernelKeepAlive() {
    if (!Socket().is_open()) return;
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(OutageLimit());
    (void)net::KeepAlive(Socket().native_handle(), seconds);
  }

  // A pending watchdog would keep the executor busy for nothing once the socket is gone.
  void StopWatchdogOnceClosed() {
    if (Socket().is_open()) return;
    watchdog_.cancel();
    keep_alive_.cancel();
  }

  // Beast has read the close frame's payload when it reports the frame.
  void RecordPeerCloseCode() {
    const auto& reason = ws_.reason();
    peer_close_code_.store(reason.code == websocket::close_code::none ? kCloseNoStatus : static_cast<int>(reason.code),
                           std::memory_order_relaxed);
  }

  ReadFailure Classify(const ErrorCode& ec) {
    // The kernel's own keep-alive gave up on the peer.
    if (ec == asio::error::timed_out && state_ == State::kOpen) OnUnreachable("its kernel stopped answering TCP's probes");
    if (ec == websocket::error::buffer_overflow)
      return {ReadFailure::Kind::kTooBig, 0, Error("websocket: message too big")};
    switch (state_) {
      case State::kPeerClosed:
      case State::kPeerClosedEnded: {
        const auto& reason = ws_.reason();
        const int code = reason.code == websocket::close_code::none ? kCloseNoStatus : static_cast<int>(reason.code);
        return {ReadFailure::Kind::kPeerClosed, code, Error(CloseText(code, std::string_view(reason.reason)))};
      }
      case State::kClosing:
      case State::kClosed:
        return {ReadFailure::Kind::kLocallyClosed, 0, Error("use of closed network connection")};
      case State::kTimedOut:
        return {ReadFailure::Kind::kFailed, 0, Error(UnreachableText())};
      case State::kOpen:
        break;
    }
    if (ec == asio::error::eof || ec == beast::http::error::end_of_stream)
      return {ReadFailure::Kind::kFailed, 0, Error(CloseText(1006, "unexpected EOF"))};
    return {ReadFailure::Kind::kFailed, 0, Error(IoErrorText(ec))};
  }

  // Whether this end has sent its close or closed the connection.
  bool EndedHere() const {
    return state_ == State::kClosing || state_ == State::kClosed || state_ == State::kPeerClosedEnded;
  }

  Stream ws_;
  State state_ = State::kOpen;
  bool close_sent_ = false;  // SendClose has run: only the first call sends anything
  // The timers (what each does in each state: above State).
  asio::steady_timer watchdog_;        // bounds a closing handshake
  asio::steady_timer keep_alive_;      // pings a silent peer, closes a gone one
  Clock::time_point last_heard_;
  // The last keep-alive check that found the kernel waiting on nothing from the peer.
  Clock::time_point kernel_waiting_since_;
  bool ping_pending_ = false;  // a ping is being written; Beast takes one at a time
  beast::flat_buffer buffer_;
  std::size_t message_limit_ = kDefaultMessageLimit;
  std::string remote_;
  bool answer_held_ = false;  // the socket is corked since the upgrade's answer
};

template <class Stream>
std::shared_ptr<StreamWebSocket<Stream>> WrapStream(Stream&& stream, std::string subprotocol, std::string path) {
  auto socket = std::make_shared<StreamWebSocket<Stream>>(std::move(stream), std::move(subprotocol), std::move(path));
  socket->Configure();
  return socket;
}

// The comma-separated tokens of every Sec-WebSocket-Protocol line of a message, in order.
template <class Fields>
std::vector<std::string_view> ProtocolTokens(const Fields& fields) {
  std::vector<std::string_view> tokens;
  const auto [first, last] = fields.equal_range(beast::http::field::sec_websocket_protocol);
  for (auto field = first; field != last; ++field) {
    std::string_view rest(field->value().data(), field->value().size());
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      std::string_view token = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      const auto begin = token.find_first_not_of(" \t");
      if (begin == std::string_view::npos) continue;
      token = token.substr(begin, token.find_last_not_of(" \t") + 1 - begin);
      tokens.push_back(token);
    }
  }
  return tokens;
}

std::string SelectSubprotocol(const beast::http::request<beast::http::string_body>& request,
                              std::span<const std::string_view> supported) {
  if (supported.empty()) return {};
  for (const std::string_view offered : ProtocolTokens(request))
    if (std::ranges::find(supported, offered) != supported.end()) return std::string(offered);
  return {};
}

// The subprotocol the server's answer selected, checked against the offer: a server may only
// pick one that was offered, and only one.
Result<std::string> SelectedSubprotocol(const websocket::response_type& response, const std::vector<std::string>& offered) {
  const auto tokens = ProtocolTokens(response);
  if (tokens.empty()) return std::string();
  if (tokens.size() == 1 && std::ranges::find(offered, tokens.front()) != offered.end())
    return std::string(tokens.front());
  return Fail(Sprintf("websocket: the server selected the subprotocol %q, which was not offered",
                      std::string(response[beast::http::field::sec_websocket_protocol])));
}

asio::ssl::context& SystemTrust() {
  static asio::ssl::context* const context = [] {
    auto* tls = new asio::ssl::context(asio::ssl::context::tls_client);
    ErrorCode ignored;
    tls->set_default_verify_paths(ignored);
    return tls;
  }();
  return *context;
}

}  // namespace

// A coroutine's operations complete on its own executor, so an operation on the stream is safe
// only when the awaiting coroutine runs on the connection's strand; any other caller hands the
// operation to a coroutine of its own there.
// (No co_await inside the if condition: GCC 12 miscompiles that.)
asio::awaitable<WebSocket::ReadResult> WebSocket::Read() {
  const asio::any_io_executor caller = co_await asio::this_coro::executor;
  const asio::any_io_executor& strand = executor();
  if (caller == strand) co_return co_await ReadOnStrand();
  co_return co_await asio::co_spawn(strand, ReadOnStrand(), asio::use_awaitable);
}

asio::awaitable<Status> WebSocket::Write(MessageType type, std::span<const std::uint8_t> payload) {
  const asio::any_io_executor caller = co_await asio::this_coro::executor;
  const asio::any_io_executor& strand = executor();
  if (caller == strand) co_return co_await WriteOnStrand(type, payload);
  co_return co_await asio::co_spawn(strand, WriteOnStrand(type, payload), asio::use_awaitable);
}

asio::awaitable<Status> WebSocket::SendClose(std::optional<std::uint16_t> code, Duration timeout, std::string reason) {
  const asio::any_io_executor caller = co_await asio::this_coro::executor;
  const asio::any_io_executor& strand = executor();
  if (caller == strand) co_return co_await SendCloseOnStrand(code, timeout, std::move(reason));
  co_return co_await asio::co_spawn(strand, SendCloseOnStrand(code, timeout, std::move(reason)), asio::use_awaitable);
}

WebSocketPtr Wrap(websocket::stream<beast::tcp_stream>&& stream, std::string subprotocol, std::string path) {
  return WrapStream(std::move(stream), std::move(subprotocol), std::move(path));
}

WebSocketPtr Wrap(websocket::stream<beast::ssl_stream<beast::tcp_stream>>&& stream, std::string subprotocol,
                  std::string path) {
  return WrapStream(std::move(stream), std::move(subprotocol), std::move(path));
}

asio::awaitable<Result<WebSocketPtr>> Accept(beast::tcp_stream stream,
                                             beast::http::request<beast::http::string_body> request,
                                             Duration timeout, AcceptOptions options) {
  std::string subprotocol = SelectSubprotocol(request, options.subprotocols);
  std::string path = PathOf(request.target());
  websocket::stream<beast::tcp_stream> ws(std::move(stream));
  if (!subprotocol.empty())
    ws.set_option(websocket::stream_base::decorator([subprotocol](websocket::response_type& response) {
      response.set(beast::http::field::sec_websocket_protocol, subprotocol);
    }));
  // Corked, the answer waits in the kernel for the first message; a socket that refuses the
  // option just sends the two apart.
  const int on = 1;
  const bool held = options.hold_answer && ::setsockopt(beast::get_lowest_layer(ws).socket().native_handle(),
                                                        IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0;
  beast::get_lowest_layer(ws).expires_after(timeout);
  auto [ec] = co_await ws.async_accept(request, kTuple);
  beast::get_lowest_layer(ws).expires_never();
  if (ec) co_return Fail("websocket: upgrade failed: " + IoErrorText(ec));
  auto socket = WrapStream(std::move(ws), std::move(subprotocol), std::move(path));
  if (held) socket->HoldAnswer();
  co_return socket;
}

namespace {

// The system resolver's answer for host and port, kept in names when there is one.
asio::awaitable<Result<tcp::resolver::results_type>> LookUp(asio::any_io_executor executor, const std::string& host,
                                                            const std::string& port, net::NameCache* names) {
  tcp::resolver resolver(executor);
  auto [error, resolved] = co_await resolver.async_resolve(host, port, kTuple);
  if (error) co_return Fail(error.message());
  if (names != nullptr) names->Keep(host, port, resolved);
  co_return std::move(resolved);
}

}  // namespace

asio::awaitable<DialResult> DialDetailed(asio::any_io_executor executor, std::string url, DialOptions options) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) co_return Failed(Sprintf("parse %q: %s", url, parsed.error().message()));
  const std::string scheme = parsed->scheme();
  const bool tls = scheme == "wss";
  if (!tls && scheme != "ws") co_return Failed(Sprintf("malformed ws or wss URL: %q", url));
  const std::string host = parsed->host_name().empty() ? std::string(parsed->encoded_host())
                                                       : std::string(parsed->host_name());
  const std::string port = parsed->has_port() ? std::string(parsed->port()) : (tls ? "443" : "80");
  std::string target = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  if (parsed->has_query()) target += "?" + std::string(parsed->encoded_query());
  const std::string address = host + ":" + port;
  // Beast writes header fields as it is given them: a line break in one would be a header line
  // of its own on the wire.
  for (const auto& [name, value] : options.headers)
    if (Status checked = http::CheckOutgoingHeader(name, value); !checked)
      co_return Failed(Error::Wrap("websocket", checked.error()));

  const auto deadline = std::chrono::steady_clock::now() + options.handshake_timeout;
  const asio::any_io_executor strand =
      options.serial_executor ? executor : asio::any_io_executor(asio::make_strand(executor));
  // An address written as numbers needs no lookup: the resolver would only take the dial to
  // its own thread and back. Names go to the system resolver, bounded by its own time-outs,
  // unless the caller keeps where they were found.
  tcp::resolver::results_type endpoints;
  std::uint16_t port_number = 0;
  const auto [port_end, port_error] = std::from_chars(port.data(), port.data() + port.size(), port_number);
  const bool written_as_address = parsed->host_type() == boost::urls::host_type::ipv4 ||
                                  parsed->host_type() == boost::urls::host_type::ipv6;
  ErrorCode not_numeric;
  const auto numeric = written_as_address ? asio::ip::make_address(parsed->host_address(), not_numeric)
                                          : asio::ip::address();
  bool kept = false;
  if (written_as_address && !not_numeric && port_error == std::errc() && port_end == port.data() + port.size()) {
    endpoints = tcp::resolver::results_type::create(tcp::endpoint(numeric, port_number), host, port);
  } else if (auto found = options.names != nullptr ? options.names->Find(host, port) : std::nullopt) {
    endpoints = std::move(*found);
    kept = true;
  } else {
    auto looked_up = co_await LookUp(strand, host, port, options.names);
    if (!looked_up) co_return Failed(Sprintf("dial tcp %s: lookup %s: %s", address, host, looked_up.error().text()));
    endpoints = std::move(*looked_up);
  }

  beast::tcp_stream tcp_stream(strand);
  tcp_stream.expires_at(deadline);
  auto [connect_error, endpoint] = co_await tcp_stream.async_connect(endpoints, kTuple);
  if (connect_error && kept && std::chrono::steady_clock::now() < deadline) {
    // The name may point elsewhere by now (a receiver moved, an address taken out of the
    // rotation): forget where it was and look again, once, within the same deadline.
    options.names->Forget(host, port);
    auto looked_up = co_await LookUp(strand, host, port, options.names);
    if (!looked_up) co_return Failed(Sprintf("dial tcp %s: lookup %s: %s", address, host, looked_up.error().text()));
    tcp_stream.expires_at(deadline);
    std::tie(connect_error, endpoint) = co_await tcp_stream.async_connect(*looked_up, kTuple);
  }
  if (connect_error) co_return Failed(Sprintf("dial tcp %s: %s", address, IoErrorText(connect_error)));
  // Every message is written whole in one go; Nagle's algorithm would only hold a small one
  // (a keystroke, a close) back for the acknowledgement of the previous one.
  ErrorCode ignored;
  tcp_stream.socket().set_option(tcp::no_delay(true), ignored);

  std::string offer;
  for (const auto& subprotocol : options.subprotocols) offer += (offer.empty() ? "" : ", ") + subprotocol;
  const auto decorate = [&options, &offer](websocket::request_type& request) {
    for (const auto& [name, value] : options.headers) request.set(name, value);
    if (!offer.empty()) request.set(beast::http::field::sec_websocket_protocol, offer);
  };
  const std::string host_header(parsed->encoded_host_and_port());

  if (!tls) {
    websocket::stream<beast::tcp_stream> ws(std::move(tcp_stream));
    ws.set_option(websocket::stream_base::decorator(decorate));
    websocket::response_type response;
    auto [ec] = co_await ws.async_handshake(response, host_header, target, kTuple);
    if (ec) co_return std::unexpected(HandshakeFailure(ec, response));
    auto subprotocol = SelectedSubprotocol(response, options.subprotocols);
    if (!subprotocol) co_return Failed(subprotocol.error());
    beast::get_lowest_layer(ws).expires_never();
    co_return Wrap(std::move(ws), std::move(*subprotocol), PathOf(target));
  }

  asio::ssl::context& trust = options.tls != nullptr ? *options.tls : SystemTrust();
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(tcp_stream), trust);
  auto& ssl = ws.next_layer();
  if (!SSL_set_tlsext_host_name(ssl.native_handle(), host.c_str()))
    co_return Failed("tls: cannot set the server name");
  ssl.set_verify_mode(asio::ssl::verify_peer);
  ssl.set_verify_callback(asio::ssl::host_name_verification(host));
  auto [tls_error] = co_await ssl.async_handshake(asio::ssl::stream_base::client, kTuple);
  if (tls_error) co_return Failed("tls: " + IoErrorText(tls_error));
  ws.set_option(websocket::stream_base::decorator(decorate));
  websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, host_header, target, kTuple);
  if (ec) co_return std::unexpected(HandshakeFailure(ec, response));
  auto subprotocol = SelectedSubprotocol(response, options.subprotocols);
  if (!subprotocol) co_return Failed(subprotocol.error());
  beast::get_lowest_layer(ws).expires_never();
  co_return Wrap(std::move(ws), std::move(*subprotocol), PathOf(target));
}

asio::awaitable<Result<WebSocketPtr>> Dial(asio::any_io_executor executor, std::string url, DialOptions options) {
  auto dialled = co_await DialDetailed(std::move(executor), std::move(url), std::move(options));
  if (!dialled) co_return Fail(std::move(dialled.error().error));
  co_return std::move(*dialled);
}

}  // namespace farrowlink::ws
