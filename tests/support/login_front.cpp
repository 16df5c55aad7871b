#include "support/login_front.h"

#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "lib/async/spawn.h"
#include "support/async_net.h"

// GCC 12 mistakes Asio's coroutine frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace farrowlink::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A client that opens a connection and sends no request is dropped after this long.
constexpr auto kRequestHeadDeadline = 10s;

// The value of the cookie called name in a Cookie header ("a=1; sess=xyz"); nullopt without one.
std::optional<std::string> CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    std::string_view pair = header.substr(0, header.find(';'));
    header.remove_prefix(std::min(header.size(), pair.size() + 1));
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    const auto equals = pair.find('=');
    if (equals != std::string_view::npos && pair.substr(0, equals) == name) return std::string(pair.substr(equals + 1));
  }
  return std::nullopt;
}

}  // namespace

struct LoginFront::Serving {
  asio::io_context io;
  tcp::acceptor acceptor{io, {asio::ip::address_v4::loopback(), 0}};
  unsigned short upstream_port;
  std::string cookie_name;
  std::mutex mutex;
  std::map<std::string, std::string> sessions;  // cookie value -> token
  std::thread thread;

  std::optional<std::string> TokenOf(const std::string& session) {
    std::lock_guard lock(mutex);
    const auto found = sessions.find(session);
    return found == sessions.end() ? std::nullopt : std::optional(found->second);
  }

  asio::awaitable<void> AcceptLoop() {
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(kTuple);
      if (error) co_return;
      asio::co_spawn(io, Pass(std::move(socket)), async::LogEscaped("login front connection"));
    }
  }

  // One connection: its first request decides. Every client of the receiver opens a connection
  // per request (or per websocket), so the first request is the only one.
  asio::awaitable<void> Pass(tcp::socket client) {
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(16 * 1024);
    asio::steady_timer deadline(io, kRequestHeadDeadline);
    auto read = co_await (http::async_read_header(client, buffer, parser, kTuple) || deadline.async_wait(kTuple));
    if (read.index() != 0 || std::get<0>(std::get<0>(read))) co_return;
    http::request<http::empty_body>& request = parser.get();

    if (request.find("Jwt") == request.end()) {
      std::optional<std::string> token;
      if (auto session = CookieValue(request[http::field::cookie], cookie_name)) token = TokenOf(*session);
      if (!token) {
        static constexpr std::string_view kToLogin =
            "HTTP/1.1 302 Found\r\nLocation: /login\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        co_await asio::async_write(client, asio::buffer(kToLogin), kTuple);
        co_return;
      }
      // Websocket upgrades go on with the cookie alone: the receiver finds the token in its
      // token store, where its profile route put it.
      if (!beast::websocket::is_upgrade(request)) request.set("Jwt", *token);
    }

    // The receiver is on this machine: a connection is taken or refused at once.
    tcp::socket upstream(io);
    auto [connect_error] = co_await upstream.async_connect({asio::ip::address_v4::loopback(), upstream_port}, kTuple);
    if (connect_error) co_return;
    http::request_serializer<http::empty_body> head(request);
    auto [head_error, head_written] = co_await http::async_write_header(upstream, head, kTuple);
    if (head_error) co_return;
    // Whatever the client sent after the head (a body, the first websocket frames) follows.
    auto [rest_error, rest_written] = co_await asio::async_write(upstream, buffer.data(), kTuple);
    if (rest_error) co_return;
    co_await (Pump(client, upstream) && Pump(upstream, client));
  }
};

LoginFront::LoginFront(unsigned short upstream_port, std::string cookie_name) : serving_(std::make_unique<Serving>()) {
  serving_->upstream_port = upstream_port;
  serving_->cookie_name = std::move(cookie_name);
  asio::co_spawn(serving_->io, serving_->AcceptLoop(), async::LogEscaped("login front accept loop"));
  serving_->thread = std::thread([serving = serving_.get()] { serving->io.run(); });
}

LoginFront::~LoginFront() {
  serving_->io.stop();
  serving_->thread.join();
}

unsigned short LoginFront::port() const { return serving_->acceptor.local_endpoint().port(); }
std::string LoginFront::host() const { return "127.0.0.1:" + std::to_string(port()); }

void LoginFront::Admit(const std::string& session, const std::string& token) {
  std::lock_guard lock(serving_->mutex);
  serving_->sessions[session] = token;
}

void LoginFront::EndAllSessions() {
  std::lock_guard lock(serving_->mutex);
  serving_->sessions.clear();
}

}  // namespace farrowlink::testing
