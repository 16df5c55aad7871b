#include "client/control/server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>

#include <atomic>
#include <optional>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <ranges>
#include <stdexcept>
#include <utility>
#include <variant>

#include "client/config/config.h"
#include "lib/async/context_pool.h"
#include "lib/async/spawn.h"
#include "lib/base/duration_text.h"
#include "lib/base/env.h"
#include "lib/base/goformat.h"
#include "lib/base/net.h"
#include "lib/build/build.h"
#include "lib/http/router.h"
#include "lib/log/log.h"
#include "lib/net/accept.h"

// GCC 12 mistakes Asio's coroutine frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace farrowlink::client::control {
namespace {

using Socket = asio::local::stream_protocol::socket;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// How a request's bytes ended.
enum class Arrival { kWhole, kTooLarge, kOverShare, kTimedOut, kFailed };

// One connection's part of the request bytes all connections hold together, given back when
// the connection ends.
class BufferShare {
 public:
  BufferShare(std::atomic<std::size_t>& total, std::size_t limit) : total_(total), limit_(limit) {}
  ~BufferShare() { total_.fetch_sub(held_); }
  BufferShare(const BufferShare&) = delete;
  BufferShare& operator=(const BufferShare&) = delete;

  // Takes n more bytes; false, taking none, when the total would pass the limit.
  [[nodiscard]] bool Take(std::size_t n) {
    std::size_t now = total_.load();
    do {
      if (now > limit_ || n > limit_ - now) return false;
    } while (!total_.compare_exchange_weak(now, now + n));
    held_ += n;
    return true;
  }

 private:
  std::atomic<std::size_t>& total_;
  const std::size_t limit_;
  std::size_t held_ = 0;
};

struct Received {
  Arrival arrival = Arrival::kWhole;
  std::string bytes;
  boost::system::error_code error;  // kFailed
};

// Reads until the end marker occurs anywhere in what arrived, or the peer half-closes. Only
// the bytes a piece added (and the three before them) are searched: a marker split across two
// pieces is still found, and a large request is not searched over and over.
asio::awaitable<Received> ReadUntilMarker(Socket& socket, std::size_t max_request, BufferShare& share) {
  Received received;
  std::string piece(16 * 1024, '\0');
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(piece), kTuple);
    if (n > 0) {
      if (!share.Take(n)) {
        received.arrival = Arrival::kOverShare;
        co_return received;
      }
      const std::size_t from = received.bytes.size() < 3 ? 0 : received.bytes.size() - 3;
      received.bytes.append(piece, 0, n);
      if (received.bytes.find(kEndMarker, from) != std::string::npos) co_return received;
    }
    if (ec == asio::error::eof) co_return received;
    if (ec) {
      received.arrival = Arrival::kFailed;
      received.error = ec;
      co_return received;
    }
    if (received.bytes.size() > max_request + kEndMarker.size()) {
      received.arrival = Arrival::kTooLarge;
      co_return received;
    }
  }
}

asio::awaitable<Received> ReadRequest(Socket& socket, const ServerLimits& limits, BufferShare& share) {
  asio::steady_timer deadline(socket.get_executor(), limits.read_timeout);
  // The timer's wait throws when cancelled, which never counts as finishing first.
  auto outcome =
      co_await (ReadUntilMarker(socket, limits.max_request, share) || deadline.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) co_return Received{Arrival::kTimedOut, {}, {}};
  Received received = std::get<0>(std::move(outcome));
  if (received.arrival != Arrival::kWhole) co_return received;
  if (received.bytes.ends_with(kEndMarker)) received.bytes.resize(received.bytes.size() - kEndMarker.size());
  if (received.bytes.size() > limits.max_request) received.arrival = Arrival::kTooLarge;
  co_return received;
}

// Writes all of bytes within timeout.
asio::awaitable<boost::system::error_code> WriteAll(Socket& socket, std::string_view bytes,
                                                    std::chrono::milliseconds timeout) {
  asio::steady_timer deadline(socket.get_executor(), timeout);
  auto outcome =
      co_await (asio::async_write(socket, asio::buffer(bytes), kTuple) || deadline.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) co_return asio::error::timed_out;
  co_return std::get<0>(std::get<0>(outcome));
}

// "content-type" -> "Content-Type": the first letter and every letter after "-" upper case,
// the rest lower case. A name holding anything but token characters is left as it is.
std::string CanonicalHeaderKey(std::string_view name) {
  constexpr std::string_view kTokenPunctuation = "!#$%&'*+-.^_`|~";
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && kTokenPunctuation.find(c) == std::string_view::npos)
      return std::string(name);
  std::string key(name);
  bool upper = true;
  for (char& c : key) {
    const auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return key;
}

}  // namespace

Result<http::Request> ParseRequest(std::string_view text) {
  beast::http::request_parser<beast::http::string_body> parser;
  parser.eager(true);
  // The sealed message is bounded already; the parser's own smaller defaults would refuse
  // requests the channel accepts.
  parser.header_limit(static_cast<std::uint32_t>(kMaxSealedMessage));
  parser.body_limit(kMaxSealedMessage);
  boost::system::error_code ec;
  asio::const_buffer rest(text.data(), text.size());
  while (!parser.is_done() && rest.size() > 0) {
    const std::size_t used = parser.put(rest, ec);
    rest += used;
    if (ec == beast::http::error::need_more) {
      ec = {};
      break;
    }
    if (ec) return Fail(ec.message());
    if (used == 0) break;
  }
  if (!parser.is_done()) {
    parser.put_eof(ec);
    if (ec) return Fail(ec.message());
    if (!parser.is_done()) return Fail("unexpected EOF");
  }
  return parser.release();
}

http::Request InternalRequest(http::Request parsed) {
  http::Request internal;
  internal.version(parsed.version());
  if (parsed.method() == beast::http::verb::unknown)
    internal.method_string(parsed.method_string());
  else
    internal.method(parsed.method());
  internal.target(parsed.target());
  for (const auto& field : parsed) internal.set(CanonicalHeaderKey(field.name_string()), field.value());
  internal.body() = std::move(parsed.body());
  return internal;
}

namespace {

std::string_view ReasonPhrase(unsigned code) {
  const auto status = beast::http::int_to_status(code);
  if (status == beast::http::status::unknown) return {};
  return beast::http::obsolete_reason(status);
}

// Status line with the standard reason phrase, one line per header value, an empty line, body.
std::string ResponseText(const http::Response& response) {
  std::string text = Sprintf("HTTP/1.1 %d %s\r\n", response.result_int(), ReasonPhrase(response.result_int()));
  for (const auto& field : response) {
    text += field.name_string();
    text += ": ";
    text += field.value();
    text += "\r\n";
  }
  text += "\r\n";
  text += response.body();
  return text;
}

std::string ExceptionText(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

struct Server::State {
  State(async::ContextPool& p, RouterFactory r, ServerLimits l)
      : pool(p), routes(std::move(r)), limits(l), admitted(AdmittedUids()), acceptor(p.at(0)) {}

  async::ContextPool& pool;
  RouterFactory routes;
  ServerLimits limits;
  std::set<uid_t> admitted;
  asio::local::stream_protocol::acceptor acceptor;  // on the pool's first context
  std::atomic<std::size_t> serving{0};              // admitted connections not yet ended
  std::atomic<std::size_t> buffered{0};             // request bytes they hold together
  bool refusing = false;                            // accept loop only: in a burst over max_connections
};

namespace {

// What goes back on the connection: a sealed answer, or one of the plain ones.
struct Reply {
  std::string bytes;
  bool sealed = false;
};

Reply Plain(std::string_view answer) { return {std::string(answer), false}; }

// Every routed answer names the service's version, so that a command line of another version
// can say so. The plain answers stay the fixed texts the command line knows them by.
constexpr std::string_view kVersionHeader = "X-Farrowlink-Version";

// Dispatches the opened request to a fresh control router; the answer's plaintext, or the plain
// answer when that fails (logged here).
asio::awaitable<Result<std::string>> Route(const Server::State& state, http::Request request) {
  std::exception_ptr failure;
  try {
    std::unique_ptr<http::Router> router = state.routes();
    if (!router) throw std::runtime_error("no control router was built");
    http::Context context(std::move(request), {});
    co_await router->Dispatch(context);
    http::FinishResponse(context.request(), context.response());
    context.response().set(kVersionHeader, build::kVersion);
    co_return ResponseText(context.response());
  } catch (...) {
    failure = std::current_exception();
  }
  co_return Fail(ExceptionText(failure));
}

// Opens, parses, routes and seals one admitted request.
asio::awaitable<Reply> Answer(const Server::State& state, std::string_view sealed_request, uid_t peer) {
  if (sealed_request.size() < kSealOverhead) co_return Plain(kPlainBadRequest);
  auto opened = Decrypt(sealed_request);
  if (!opened) {
    log::ProcessLog("🚨 Failed to decrypt request:", opened.error());
    co_return Plain(kPlainServerError);
  }
  auto parsed = ParseRequest(*opened);
  if (!parsed) {
    log::ProcessLog("🚨 Failed to parse HTTP request:", parsed.error());
    co_return Plain(kPlainBadRequest);
  }
  http::Request internal = InternalRequest(std::move(*parsed));
  // Set here, over whatever the request carried: the handlers act on the peer's behalf.
  internal.set(kPeerUidHeader, std::to_string(peer));
  auto answer = co_await Route(state, std::move(internal));
  if (!answer) {
    log::ProcessLog("🚨 The control router failed to process the request:", answer.error());
    co_return Plain(kPlainServerError);
  }
  auto sealed = Encrypt(*answer);
  if (!sealed) {
    log::ProcessLog("🚨 Failed to encrypt response:", sealed.error());
    co_return Plain(kPlainServerError);
  }
  co_return Reply{std::move(*sealed), true};
}

// An admitted connection's place among those served at once, given back when it ends.
class Seat {
 public:
  explicit Seat(std::atomic<std::size_t>& serving) : serving_(&serving) { serving_->fetch_add(1); }
  Seat(Seat&& other) noexcept : serving_(std::exchange(other.serving_, nullptr)) {}
  Seat& operator=(Seat&&) = delete;
  ~Seat() {
    if (serving_) serving_->fetch_sub(1);
  }

 private:
  std::atomic<std::size_t>* serving_;
};

// One admitted connection, one exchange; the socket closes on every path when the coroutine ends.
asio::awaitable<void> ServeConnection(std::shared_ptr<Server::State> state, Socket socket, Seat seat, uid_t peer) {
  // Locals end before the socket closes: a peer that sees the close and connects again finds
  // the seat and the bytes given back.
  const Seat held = std::move(seat);
  BufferShare share(state->buffered, state->limits.max_buffered);
  const ServerLimits& limits = state->limits;

  // The request is read before anything is answered: a peer whose unread bytes are dropped at
  // close could lose the answer to a connection reset.
  const Received request = co_await ReadRequest(socket, limits, share);
  Reply reply;
  switch (request.arrival) {
    case Arrival::kFailed:
      log::ProcessLog("🚨 Failed to read encrypted request:", request.error.message());
      co_return;
    case Arrival::kTimedOut:
      log::ProcessLog("🚨 Request refused: not received within", DurationText(limits.read_timeout));
      reply = Plain(kPlainBadRequest);
      break;
    case Arrival::kTooLarge:
      log::ProcessLog("🚨 Request refused: larger than", limits.max_request, "bytes");
      reply = Plain(kPlainBadRequest);
      break;
    case Arrival::kOverShare:
      log::ProcessLog("🚨 Request refused: the control connections would hold more than", limits.max_buffered,
                      "bytes of requests together");
      reply = Plain(kPlainBadRequest);
      break;
    case Arrival::kWhole:
      reply = co_await Answer(*state, request.bytes, peer);
      break;
  }
  const auto ec = co_await WriteAll(socket, reply.bytes, limits.write_timeout);
  // A plain answer's own write error does not matter: the connection ends either way.
  if (ec && reply.sealed) log::ProcessLog("🚨 Failed to send encrypted response:", ec.message());
}

// The peer's user when it is served; a peer that is not gets the plain 403 now, before a byte
// of its request is read, and the connection closes when the caller drops it.
std::optional<uid_t> AdmitPeer(const Server::State& state, int socket) {
  auto peer = PeerUid(socket);
  if (!peer) log::ProcessLog("🚨 Failed to read the peer's credentials:", peer.error());
  if (peer && state.admitted.contains(*peer)) return *peer;
  log::ProcessLog("🚨 Refused a connection from uid", peer ? std::to_string(*peer) : std::string("unknown"),
                  "(not a user this client service serves)");
  // A fresh connection's socket buffer takes the short answer whole, so it never waits; the
  // peer reads it before the reset that closing with its request unread brings.
  (void)::send(socket, kPlainForbidden.data(), kPlainForbidden.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  return std::nullopt;
}

// Whether there is room for one more admitted connection. A burst of connections over the
// limit is logged once, when it begins.
bool HasRoom(Server::State& state) {
  if (state.serving.load() < state.limits.max_connections) {
    state.refusing = false;
    return true;
  }
  if (!state.refusing)
    log::ProcessLog("🚨 Closing new control connections at once:", state.limits.max_connections,
                    "are being served already");
  state.refusing = true;
  return false;
}

// A refused connection closes here, as its socket goes out of scope.
void ServeAccepted(const std::shared_ptr<Server::State>& state, Socket socket) {
  const std::optional<uid_t> peer = AdmitPeer(*state, socket.native_handle());
  if (!peer || !HasRoom(*state)) return;
  auto executor = socket.get_executor();
  asio::co_spawn(executor, ServeConnection(state, std::move(socket), Seat(state->serving), *peer),
                 async::LogEscaped("control connection"));
}

}  // namespace

Server::Server(async::ContextPool& pool, RouterFactory routes, ServerLimits limits)
    : state_(std::make_shared<State>(pool, std::move(routes), limits)) {}

Server::~Server() {
  // The acceptor belongs to its context's thread; close it there.
  asio::post(state_->acceptor.get_executor(), [state = state_] {
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
  });
}

Status Server::Listen(const std::string& path) {
  if (path.size() >= sizeof(sockaddr_un::sun_path))
    return Fail(Sprintf("listen unix %s: bind: invalid argument (path too long)", path));
  ::unlink(path.c_str());  // usually there is none; a file that cannot go makes bind fail below
  boost::system::error_code ec;
  auto& acceptor = state_->acceptor;
  const asio::local::stream_protocol::endpoint endpoint(path);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return Fail(Sprintf("listen unix %s: %s", path, ec.message()));
  }
  log::ProcessLog("✅ UNIX Socket server running at:", path);
  ::chmod(path.c_str(), 0666);  // a failure leaves the file to its owner, which is no harm
  return {};
}

void Server::Start() {
  net::AcceptOptions options;
  // Failures are rare here and each is worth a line; pausing after every one keeps an
  // unexpected repeating failure from flooding the log.
  options.pause_after_any_failure = true;
  options.report = [](net::AcceptEvent event, const boost::system::error_code& error) {
    if (event != net::AcceptEvent::kShortageEnded) log::ProcessLog("🚨 Connection error:", error.message());
  };
  auto next_executor = [state = state_] { return asio::make_strand(state->pool.Next()); };
  auto serve = [state = state_](auto socket) { ServeAccepted(state, Socket(std::move(socket))); };
  asio::co_spawn(state_->pool.at(0),
                 net::AcceptLoop(state_->acceptor, std::move(next_executor), std::move(serve), std::move(options)),
                 async::LogEscaped("control accept loop"));
}

std::set<uid_t> AdmittedUids() {
  std::set<uid_t> uids = {0, ::geteuid(), ::getuid()};
  auto add = [&uids](std::string_view source, std::string_view text) {
    const auto uid = env::ParseInt(text);
    if (uid && *uid >= 0 && *uid <= static_cast<std::int64_t>(static_cast<uid_t>(-1) - 1))
      uids.insert(static_cast<uid_t>(*uid));
    else
      log::ProcessLog("🚨 Ignoring", source, "entry", Sprintf("%q:", text), "not a user id");
  };
  if (auto sudo = env::Lookup("SUDO_UID"); sudo && !sudo->empty()) add("SUDO_UID", *sudo);
  if (auto listed = env::Lookup("FARROWLINK_SERVICE_ALLOWED_UIDS"))
    for (auto part : std::views::split(std::string_view(*listed), ',')) {
      std::string_view entry(part.begin(), part.end());
      while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
      while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
      if (!entry.empty()) add("FARROWLINK_SERVICE_ALLOWED_UIDS", entry);
    }
  return uids;
}

namespace {

// "0755".
std::string OctalMode(mode_t mode) {
  char digits[8];
  char* end = std::to_chars(digits, digits + sizeof digits, mode & 07777, 8).ptr;
  std::string text(digits, end);
  return std::string(text.size() < 4 ? 4 - text.size() : 0, '0') + text;
}

// Makes directory root's alone: created when missing, owner root and mode 0755 when not. Done
// through a descriptor opened without following links, so what was checked is what is changed.
Status PrepareRunDirectory(const std::string& directory) {
  auto failure = [&directory](std::string_view step) {
    return Fail(Sprintf("%s %s: %s", step, directory, std::strerror(errno)));
  };
  if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) return failure("mkdir");
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return failure("open");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info{};
  if (::fstat(fd, &info) != 0) return failure("stat");
  if (info.st_uid == 0 && info.st_gid == 0 && (info.st_mode & 07777) == 0755) return {};
  if (::fchown(fd, 0, 0) != 0) return failure("chown");
  if (::fchmod(fd, 0755) != 0) return failure("chmod");
  log::ProcessLog("The control socket's directory", directory, "set to owner root, mode 0755",
                  Sprintf("(it was uid %d, gid %d, mode %s)", info.st_uid, info.st_gid, OctalMode(info.st_mode)));
  return {};
}

}  // namespace

std::string ServiceSocketPath(std::string_view ipc_id, const std::string& run_directory) {
  if (::geteuid() == 0) {
    Status prepared = PrepareRunDirectory(run_directory);
    if (prepared) return SocketPathIn(run_directory, ipc_id);
    log::ProcessLog("🚨 The control socket goes to /tmp: its directory cannot be used:", prepared.error());
    return SocketPath(ipc_id);
  }
  struct stat info{};
  if (::lstat(run_directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid())
    return SocketPathIn(run_directory, ipc_id);
  return SocketPath(ipc_id);
}

std::unique_ptr<Server> RunClientService(async::ContextPool& pool, const std::string& socket_path,
                                         RouterFactory routes) {
  auto server = std::make_unique<Server>(pool, std::move(routes));
  if (Status listening = server->Listen(socket_path); !listening)
    log::ProcessFatalf("🚨 Failed to create UNIX socket: %v", listening.error());
  server->Start();
  return server;
}

}  // namespace farrowlink::client::control
