#include "lib/http/server.h"

#include <algorithm>
#include <atomic>
#include <tuple>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/error.hpp>

#include "lib/async/spawn.h"
#include "lib/base/host_port.h"
#include "lib/log/log.h"
#include "lib/net/accept.h"

namespace farrowlink::http {
namespace {

using asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string RemoteText(const auto& socket) {
  boost::system::error_code ec;
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) return "unknown peer";
  return EndpointText(remote);
}

asio::awaitable<void> WritePlain(beast::tcp_stream& stream, unsigned status, std::string text,
                                 std::chrono::seconds timeout) {
  Response response{static_cast<beast::http::status>(status), 11};
  response.set(beast::http::field::content_type, "text/plain; charset=utf-8");
  response.keep_alive(false);
  response.body() = std::move(text);
  response.prepare_payload();
  stream.expires_after(timeout);
  co_await beast::http::async_write(stream, response, kTuple);
}

// A connection's place among those served at once, given back when it ends. The count is shared
// so that a connection outliving its server still has it to give back to.
class Seat {
 public:
  explicit Seat(std::shared_ptr<std::atomic<std::size_t>> serving) : serving_(std::move(serving)) {
    serving_->fetch_add(1);
  }
  Seat(Seat&&) noexcept = default;
  Seat& operator=(Seat&&) = delete;
  ~Seat() { Release(); }
  void Release() {
    if (serving_) std::exchange(serving_, nullptr)->fetch_sub(1);
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> serving_;
};

asio::awaitable<void> ServeConnection(std::shared_ptr<const Router> router, ServerOptions options, tcp::socket socket,
                                      Seat seat) {
  auto remote_or_error = [&] {
    boost::system::error_code ec;
    auto endpoint = socket.remote_endpoint(ec);
    return endpoint;
  };
  const tcp::endpoint remote = remote_or_error();
  Connection connection{beast::tcp_stream(std::move(socket)), {}};

  for (;;) {
    beast::http::request_parser<beast::http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options.header_limit, UINT32_MAX)));
    parser.body_limit(options.body_limit);
    // The headers have the shorter deadline; the body gets what is left of the whole one.
    const auto request_deadline = std::chrono::steady_clock::now() + options.read_timeout;
    connection.stream.expires_after(std::min(options.header_timeout, options.read_timeout));
    boost::system::error_code read_error;
    std::tie(read_error, std::ignore) =
        co_await beast::http::async_read_header(connection.stream, connection.buffer, parser, kTuple);
    if (!read_error && !parser.is_done()) {
      connection.stream.expires_at(request_deadline);
      std::tie(read_error, std::ignore) =
          co_await beast::http::async_read(connection.stream, connection.buffer, parser, kTuple);
    }
    if (read_error == beast::http::error::header_limit) {
      co_await WritePlain(connection.stream, 431, "Request Header Fields Too Large", options.write_timeout);
      break;
    }
    if (read_error == beast::http::error::body_limit) {
      co_await WritePlain(connection.stream, 413, "Request Entity Too Large", options.write_timeout);
      break;
    }
    if (read_error) {
      // A parse failure deserves an answer; a closed or timed-out connection does not.
      if (read_error.category() == beast::http::make_error_code(beast::http::error::end_of_stream).category() &&
          read_error != beast::http::error::end_of_stream && read_error != beast::http::error::partial_message)
        co_await WritePlain(connection.stream, 400, "Bad Request", options.write_timeout);
      break;
    }

    Context context(parser.release(), remote, &connection);
    const auto started = std::chrono::steady_clock::now();
    co_await router->Dispatch(context);
    if (context.ConnectionTaken()) co_return;  // a websocket owns the connection now
    if (options.on_answer) options.on_answer(context, std::chrono::steady_clock::now() - started);

    Response& response = context.response();
    FinishResponse(context.request(), response);
    const bool keep_alive = response.keep_alive();
    connection.stream.expires_after(options.write_timeout);
    auto [write_error, written] = co_await beast::http::async_write(connection.stream, response, kTuple);
    (void)written;
    if (write_error || !keep_alive) break;
  }
  // Given back before the close: a peer that sees the close and connects again finds room.
  seat.Release();
  boost::system::error_code ignored;
  connection.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  connection.stream.close();
}

}  // namespace

struct Server::State {
  async::ContextPool& pool;
  std::shared_ptr<const Router> router;
  ServerOptions options;
  tcp::acceptor acceptor;  // on the pool's first context
  std::shared_ptr<std::atomic<std::size_t>> serving = std::make_shared<std::atomic<std::size_t>>(0);
  bool refusing = false;  // accept loop only: in a burst over options.max_connections

  State(async::ContextPool& p, std::shared_ptr<const Router> r, ServerOptions o)
      : pool(p), router(std::move(r)), options(std::move(o)), acceptor(p.at(0)) {}

  // Whether one more connection may be served. A burst of connections over the limit is
  // logged once, when it begins.
  bool HasRoom() {
    if (options.max_connections == 0 || serving->load() < options.max_connections) {
      refusing = false;
      return true;
    }
    if (!refusing)
      log::LogError("HTTP server: closing new connections at once: %d are being served already",
                    options.max_connections);
    refusing = true;
    return false;
  }
};

Server::Server(async::ContextPool& pool, std::shared_ptr<const Router> router, ServerOptions options)
    : state_(std::make_shared<State>(pool, std::move(router), options)) {}

Server::~Server() {
  boost::system::error_code ignored;
  state_->acceptor.close(ignored);
}

Status Server::Listen(const tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  auto& acceptor = state_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor.close();
    return Fail("listen tcp " + endpoint.address().to_string() + ":" + std::to_string(endpoint.port()) + ": " +
                ec.message());
  }
  return {};
}

tcp::endpoint Server::LocalEndpoint() const {
  boost::system::error_code ec;
  return state_->acceptor.local_endpoint(ec);
}

void Server::Start() {
  // Each connection lives on one context of the pool, which one thread runs: its timer, reads
  // and writes never run at once without a strand (whose type-erased copies would allocate on
  // every operation of a tunnel).
  auto next_executor = [state = state_] { return state->pool.Next().get_executor(); };
  auto serve = [state = state_](auto socket) {
    if (!state->HasRoom()) return;  // the socket closes as it goes out of scope
    // Answers and relayed frames are written whole; small ones must not wait for the
    // acknowledgement of the previous write.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto executor = socket.get_executor();
    std::string context = "http connection " + RemoteText(socket);
    asio::co_spawn(executor,
                   ServeConnection(state->router, state->options, tcp::socket(std::move(socket)), Seat(state->serving)),
                   async::LogEscaped(std::move(context)));
  };
  net::AcceptOptions options;
  options.report = [pause = options.pause](net::AcceptEvent event, const boost::system::error_code& error) {
    switch (event) {
      case net::AcceptEvent::kShortageBegan:
        log::LogError("HTTP server: out of file descriptors, accepting again every %d ms: %s", pause.count(),
                      error.message());
        break;
      case net::AcceptEvent::kShortageGoesOn:
        log::LogDebug("HTTP server: accept paused again for want of a descriptor");
        break;
      case net::AcceptEvent::kShortageEnded:
        log::LogInfo("HTTP server: accepting connections again");
        break;
      case net::AcceptEvent::kFailed:
        break;  // the peer gave up before it was accepted; keep accepting
    }
  };
  asio::co_spawn(state_->pool.at(0),
                 net::AcceptLoop(state_->acceptor, std::move(next_executor), std::move(serve), std::move(options)),
                 async::LogEscaped("http accept loop"));
}

}  // namespace farrowlink::http
