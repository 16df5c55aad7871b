// A small HTTP router over Beast, shared by the receiver, the client service's loopback
// server and its control API.
//
// Routes are tried in registration order. Paths match without regard to letter case and with
// an optional trailing "/". A GET route also answers HEAD. A middleware (Use) sees every path
// that begins with its prefix and either answers or passes the request on; a handler answers.
// A handler that returns an HttpError is answered with that status, "text/plain;
// charset=utf-8" and the error's text, the way web frameworks answer returned errors.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace farrowlink::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Verb = beast::http::verb;
using Request = beast::http::request<beast::http::string_body>;
using Response = beast::http::response<beast::http::string_body>;

struct HttpError {
  unsigned status = 500;
  std::string text;
};

// What a route tells the router once it has run.
enum class Flow { kDone, kNext };
using Outcome = std::expected<Flow, HttpError>;

class Context;
using Handler = std::function<asio::awaitable<Outcome>(Context&)>;

// The connection a request arrived on, which a websocket route may take over.
struct Connection {
  beast::tcp_stream stream;
  beast::flat_buffer buffer;  // bytes read past the request, handed on with the stream
};

class Context {
 public:
  Context(Request request, asio::ip::tcp::endpoint remote, Connection* connection = nullptr);

  const Request& request() const { return request_; }
  Request& request() { return request_; }
  Response& response() { return response_; }
  const Response& response() const { return response_; }

  // The request target's path (no query), as sent.
  std::string_view Path() const { return path_; }
  // A parameter of the matched route (":name"), or empty.
  std::string_view Param(std::string_view name) const;
  // A decoded query parameter, or nullopt when absent.
  std::optional<std::string> Query(std::string_view name) const;
  // A request header (its first line), or empty.
  std::string_view Header(std::string_view name) const;
  // Every line of a request header, in order, joined with ", " as one list (RFC 7230 §3.2.2),
  // or empty: for a list header that a proxy may have added a line of its own to.
  std::string JoinedHeader(std::string_view name) const;
  // The value of a cookie, or empty.
  std::string Cookie(std::string_view name) const;
  // "http://" and the Host header.
  std::string BaseUrl() const;
  const asio::ip::tcp::endpoint& RemoteEndpoint() const { return remote_; }

  // Finishes the response with a status, a content type and a body.
  void Send(unsigned status, std::string_view content_type, std::string body);
  void SendError(const HttpError& error);

  // Hands the underlying connection to the caller (websocket upgrade); the server then stops
  // serving it. Empty when the request arrived without a connection (in-process dispatch).
  std::optional<Connection> TakeConnection();
  bool ConnectionTaken() const { return taken_; }

 private:
  friend class Router;
  Request request_;
  Response response_;
  std::string path_;
  std::vector<std::pair<std::string, std::string>> params_;
  asio::ip::tcp::endpoint remote_;
  Connection* connection_;
  bool taken_ = false;
};

class Router {
 public:
  // Middleware for every path that begins with prefix, any method.
  void Use(std::string prefix, Handler handler);
  // GET (and HEAD) on pattern.
  void Get(std::string pattern, Handler handler);
  // One method on pattern; nullopt means any method.
  void Add(std::optional<Verb> method, std::string pattern, Handler handler);

  // From now on a path that is registered only under other methods is answered 405 instead
  // of 404 (an API's router wants this; a web server's refusals may not).
  void AnswerMethodNotAllowed() { answer_405_ = true; }

  // Runs the matching routes in order and leaves the answer in context.response(), unless
  // a route took the connection over.
  asio::awaitable<void> Dispatch(Context& context) const;

 private:
  struct Segment {
    enum class Kind { kLiteral, kParam, kWildcard } kind;
    std::string text;  // literal text (lower case) or parameter name
  };
  struct Route {
    std::optional<Verb> method;
    bool also_head = false;
    bool prefix_only = false;
    std::string prefix;  // lower case, for middleware
    std::vector<Segment> segments;
    Handler handler;
  };

  static std::vector<Segment> Compile(std::string_view pattern);
  static bool Match(const Route& route, std::string_view path, std::string_view lower,
                    std::vector<std::pair<std::string, std::string>>& params);

  std::vector<Route> routes_;
  bool answer_405_ = false;
};

// Sets the HEAD/keep-alive details of a finished response so it can be written.
void FinishResponse(const Request& request, Response& response);

}  // namespace farrowlink::http
