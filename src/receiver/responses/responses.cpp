#include "receiver/responses/responses.h"

#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <map>
#include <string_view>
#include <vector>

#include "lib/log/log.h"

namespace farrowlink::receiver::responses {
namespace {

// Headers that carry nothing a caller could log in with. An allow-list: the names under which
// proxies and identity layers pass tokens on are many and keep changing.
constexpr std::array<std::string_view, 8> kShownHeaders = {
    "Host",   "Upgrade",    "Connection",   "Sec-WebSocket-Version",
    "Origin", "User-Agent", "Content-Type", "Content-Length",
};

// The hand-off's parameters that say where a login goes, not who logs in.
constexpr std::array<std::string_view, 3> kShownQueryParameters = {"catchport", "catchid", "matrix"};

bool IsShownHeader(std::string_view name) {
  return std::ranges::any_of(kShownHeaders, [name](std::string_view shown) { return boost::beast::iequals(name, shown); });
}

bool IsShownQueryParameter(std::string_view decoded_name) {
  return std::ranges::find(kShownQueryParameters, decoded_name) != kShownQueryParameters.end();
}

std::string Redacted(std::size_t bytes) { return "[redacted, " + std::to_string(bytes) + " bytes]"; }

// Appends text with every byte outside printable ASCII written as an escape, and the escape
// character itself doubled so that what the client sent can be read back exactly; in a quoted
// text, the quote as well.
void AppendEscaped(std::string& out, std::string_view text, bool quoted = false) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\t': out += "\\t"; continue;
      case '\\': out += "\\\\"; continue;
      case '"':
        if (quoted) {
          out += "\\\"";
          continue;
        }
        break;
    }
    if (c >= 0x20 && c < 0x7f) {
      out += ch;
      continue;
    }
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  }
}

std::string ShownValue(std::string_view name, std::string_view value) {
  return IsShownHeader(name) ? EscapedClientText(value) : Redacted(value.size());
}

// The request target with the values of all but the hand-off's plain parameters redacted.
std::string ShownTarget(std::string_view target) {
  std::string out;
  const auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) {
    // Nothing after the "?" of a target that does not parse can be told apart as a parameter.
    const std::size_t query = target.find('?');
    AppendEscaped(out, target.substr(0, query));
    if (query != std::string_view::npos) out += "?" + Redacted(target.size() - query - 1);
    return out;
  }
  AppendEscaped(out, parsed->encoded_path());
  if (!parsed->has_query()) return out;
  out += '?';
  bool first = true;
  for (const auto& param : parsed->encoded_params()) {
    if (!first) out += '&';
    first = false;
    AppendEscaped(out, param.key);
    if (!param.has_value) continue;
    out += '=';
    // The name as the handlers read it (decoded), the value as it was sent.
    if (IsShownQueryParameter(param.key.decode())) AppendEscaped(out, param.value);
    else out += Redacted(param.value.size());
  }
  return out;
}

}  // namespace

std::string EscapedClientText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text);
  return out;
}

std::string QuotedClientText(std::string_view text) {
  std::string out = "\"";
  AppendEscaped(out, text, /*quoted=*/true);
  out += '"';
  return out;
}

std::string RequestDump(const http::Request& request) {
  std::string dump;
  AppendEscaped(dump, request.method_string());
  dump += ' ';
  dump += ShownTarget(request.target());
  dump += request.version() == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n";
  for (const auto& field : request) {
    AppendEscaped(dump, field.name_string());
    dump += ": ";
    dump += ShownValue(field.name_string(), field.value());
    dump += "\r\n";
  }
  dump += "\r\n";
  const std::string_view body = request.body();
  AppendEscaped(dump, body.substr(0, kDumpBodyLimit));
  if (body.size() > kDumpBodyLimit)
    dump += "\r\n[body cut after " + std::to_string(kDumpBodyLimit) + " of " + std::to_string(body.size()) + " bytes]";
  return dump;
}

std::string HeaderLine(const http::Request& request) {
  std::map<std::string, std::vector<std::string>> headers;
  for (const auto& field : request)
    headers[EscapedClientText(field.name_string())].push_back(ShownValue(field.name_string(), field.value()));
  std::string line = "map[";
  bool first = true;
  for (const auto& [name, values] : headers) {
    if (!first) line += ' ';
    first = false;
    line += name;
    line += ":[";
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i) line += ' ';
      line += values[i];
    }
    line += ']';
  }
  line += ']';
  return line;
}

http::Outcome NotFound(http::Context& context) {
  log::PrintLine("Not Found:", context.BaseUrl());
  context.Send(404, "text/plain", "Not Found");
  return http::Flow::kDone;
}

http::Outcome MalformedRequest(http::Context& context) {
  log::PrintBlock(RequestDump(context.request()));
  context.Send(400, "text/plain", "Malformed Request");
  return http::Flow::kDone;
}

http::Outcome UnauthorizedRequest(http::Context& context) {
  context.Send(401, "text/plain", "Unauthorized");
  return http::Flow::kDone;
}

}  // namespace farrowlink::receiver::responses
