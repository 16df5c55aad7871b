/*
 * Matches request paths against registered patterns and runs the handlers that fit. Use, Get and
 * Add append to one list, with Compile cutting each pattern into segments at registration;
 * Dispatch walks that list in order, using Match, until a handler returns kDone or an error. The
 * Context carries the request, the parameters and the growing response from one handler to the
 * next, and FinishResponse then fits headers and body for writing. Dispatch refers into the route
 * list while a handler is suspended, so routes must be registered before requests are served.
 */
#include "lib/http/router.h"

#include <boost/url/parse.hpp>

#include <cctype>

namespace farrowlink::http {
namespace {

// Works byte by byte, so the result is as long as the input; Match relies on this to use one
// position in both spellings of a path. The cast to unsigned char is needed because std::tolower
// is undefined for negative values.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Context::Context(Request request, asio::ip::tcp::endpoint remote, Connection* connection)
    : request_(std::move(request)), remote_(std::move(remote)), connection_(connection) {
  std::string_view target = request_.target();
  // Without a "?" find returns npos and the whole target is kept. Percent escapes are not decoded,
  // so route parameters hold them as sent too.
  path_ = std::string(target.substr(0, target.find('?')));
  response_.version(request_.version());
  response_.keep_alive(request_.keep_alive());
}

std::string_view Context::Param(std::string_view name) const {
  for (const auto& [key, value] : params_)
    if (key == name) return value;
  return {};
}

// The first parameter of that name wins. One without "=" gives an empty string, so "?debug"
// differs from an absent one; a target that is not in origin form, such as a full URL, gives
// nullopt.
std::optional<std::string> Context::Query(std::string_view name) const {
  auto parsed = boost::urls::parse_origin_form(request_.target());
  if (!parsed) return std::nullopt;
  for (const auto& param : parsed->params())
    if (param.key == name) return std::string(param.has_value ? param.value : "");
  return std::nullopt;
}

// The view points into the request, so it must not be used after that header is changed or the
// Context is gone.
std::string_view Context::Header(std::string_view name) const {
  auto it = request_.find(name);
  if (it == request_.end()) return {};
  return it->value();
}

std::string Context::JoinedHeader(std::string_view name) const {
  std::string joined;
  const auto [first, last] = request_.equal_range(name);
  for (auto it = first; it != last; ++it) {
    if (it != first) joined += ", ";
    joined.append(it->value());
  }
  return joined;
}

std::string Context::Cookie(std::string_view name) const {
  // Beast keeps fields of one name next to each other, so the loop can stop at the first field
  // that is not a Cookie.
  for (auto it = request_.find(beast::http::field::cookie); it != request_.end() && it->name() == beast::http::field::cookie;
       ++it) {
    std::string_view header = it->value();
    while (!header.empty()) {
      std::size_t end = header.find(';');
      std::string_view pair = header.substr(0, end);
      // Moves on before the pair is examined; otherwise the continue statements below would look
      // at the same pair forever.
      header = end == std::string_view::npos ? std::string_view{} : header.substr(end + 1);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      if (pair.substr(0, eq) != name) continue;
      std::string_view value = pair.substr(eq + 1);
      while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
      // The size check keeps a lone quote from counting as both ends, which would make size() - 2
      // wrap around.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return {};
}

std::string Context::BaseUrl() const { return "http://" + std::string(Header("Host")); }

void Context::Send(unsigned status, std::string_view content_type, std::string body) {
  response_.result(status);
  response_.set(beast::http::field::content_type, content_type);
  response_.body() = std::move(body);
}

void Context::SendError(const HttpError& error) { Send(error.status, "text/plain; charset=utf-8", error.text); }

// The connection is moved out, so taken_ makes a second call return nullopt instead of an emptied
// stream. The server reads the same flag after Dispatch and leaves the connection alone.
std::optional<Connection> Context::TakeConnection() {
  if (connection_ == nullptr || taken_) return std::nullopt;
  taken_ = true;
  return std::move(*connection_);
}

// "/Users/:Id/files" becomes the literal "/users/", the parameter "Id" and the literal "/files". A
// ":" starts a parameter only right after a "/"; elsewhere it is ordinary text, as in "/a:b".
std::vector<Router::Segment> Router::Compile(std::string_view pattern) {
  std::vector<Segment> segments;
  std::string literal;
  for (std::size_t i = 0; i < pattern.size();) {
    const char c = pattern[i];
    if (c == '*') {
      if (!literal.empty()) segments.push_back({Segment::Kind::kLiteral, Lower(literal)});
      literal.clear();
      segments.push_back({Segment::Kind::kWildcard, {}});
      ++i;
    } else if (c == ':' && i > 0 && pattern[i - 1] == '/') {
      if (!literal.empty()) segments.push_back({Segment::Kind::kLiteral, Lower(literal)});
      literal.clear();
      std::size_t end = pattern.find('/', i);
      if (end == std::string_view::npos) end = pattern.size();
      segments.push_back({Segment::Kind::kParam, std::string(pattern.substr(i + 1, end - i - 1))});
      i = end;
    } else {
      literal += c;
      ++i;
    }
  }
  if (!literal.empty()) {
    // A trailing "/" in a pattern is as optional as in a request path.
    if (literal.size() > 1 && literal.back() == '/') literal.pop_back();
    segments.push_back({Segment::Kind::kLiteral, Lower(literal)});
  }
  return segments;
}

bool Router::Match(const Route& route, std::string_view path, std::string_view lower,
                   std::vector<std::pair<std::string, std::string>>& params) {
  if (route.prefix_only) return lower.starts_with(route.prefix);
  std::size_t pos = 0;
  params.clear();
  for (std::size_t s = 0; s < route.segments.size(); ++s) {
    const Segment& segment = route.segments[s];
    switch (segment.kind) {
      case Segment::Kind::kLiteral:
        // Compares the lowered path, while parameters below are cut from the original and keep
        // their letter case.
        if (lower.substr(pos, segment.text.size()) != segment.text) return false;
        pos += segment.text.size();
        break;
      case Segment::Kind::kParam: {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        if (end == pos) return false;  // a parameter is never empty
        params.emplace_back(segment.text, std::string(path.substr(pos, end - pos)));
        pos = end;
        break;
      }
      case Segment::Kind::kWildcard:
        // Takes the rest, slashes included and possibly empty. A literal or parameter placed after
        // "*" therefore never matches.
        params.emplace_back("*", std::string(path.substr(pos)));
        pos = path.size();
        break;
    }
  }
  // The pattern must use up the whole path: "/users" does not match "/users/5".
  return pos == path.size();
}

void Router::Use(std::string prefix, Handler handler) {
  Route route;
  route.prefix_only = true;
  route.prefix = Lower(prefix);
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
}

void Router::Get(std::string pattern, Handler handler) {
  Route route;
  route.method = Verb::get;
  // Only Get sets this; a GET route registered through Add does not answer HEAD.
  route.also_head = true;
  route.segments = Compile(pattern);
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
}

void Router::Add(std::optional<Verb> method, std::string pattern, Handler handler) {
  Route route;
  route.method = method;
  route.segments = Compile(pattern);
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
}

asio::awaitable<void> Router::Dispatch(Context& context) const {
  std::string_view path = context.path_;
  if (path.empty()) path = "/";
  // Removes one slash only and keeps the root: "/Users/" is matched as "/Users", "/" stays.
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::string lower = Lower(path);
  const Verb method = context.request_.method();

  std::vector<std::pair<std::string, std::string>> params;
  bool other_method = false;  // the path is registered, under another method
  for (const Route& route : routes_) {
    // A route without a method passes for every verb. One under another verb is never run, only
    // noted for the 405 below.
    if (route.method && *route.method != method && !(route.also_head && method == Verb::head)) {
      if (answer_405_ && !route.prefix_only && Match(route, path, lower, params)) other_method = true;
      continue;
    }
    if (!Match(route, path, lower, params)) continue;
    context.params_ = params;
    Outcome outcome = co_await route.handler(context);
    if (!outcome) {
      context.SendError(outcome.error());
      co_return;
    }
    // On kNext the loop goes on, so a request whose handlers all pass it on still ends in the 405
    // or 404 below.
    if (*outcome == Flow::kDone) co_return;
  }
  if (other_method) {
    context.Send(405, "text/plain; charset=utf-8", "Method Not Allowed");
    co_return;
  }
  context.Send(404, "text/plain; charset=utf-8",
               "Cannot " + std::string(context.request_.method_string()) + " " + context.path_);
}

// Version and keep-alive are taken from the request again, replacing whatever a handler set for
// them.
void FinishResponse(const Request& request, Response& response) {
  response.version(request.version());
  response.keep_alive(request.keep_alive());
  // Writes Content-Length from the body, so it must come before the branches that remove or
  // correct that header.
  response.prepare_payload();
  const unsigned status = response.result_int();
  if (status == 204 || status == 304 || status < 200) {
    // These answers never carry a body, so they carry no length either.
    response.erase(beast::http::field::content_length);
    response.body().clear();
  } else if (request.method() == Verb::head) {
    // HEAD keeps the length the GET answer would have, without the body.
    const auto length = response.body().size();
    // The size is read before the clear: a 12-byte GET answer gives HEAD a Content-Length of 12
    // and no body.
    response.body().clear();
    response.content_length(length);
  }
}

}  // namespace farrowlink::http
