#include "receiver/responses/responses.h"

#include <boost/beast/http/field.hpp>
#include <map>
#include <strings.h>

#include "lib/log/log.h"

namespace farrowlink::receiver::responses {
namespace {

bool IsSecretHeader(std::string_view name) {
  return ::strcasecmp(std::string(name).c_str(), "Cookie") == 0 ||
         ::strcasecmp(std::string(name).c_str(), "Authorization") == 0 ||
         ::strcasecmp(std::string(name).c_str(), "Jwt") == 0;
}

}  // namespace

std::string RequestDump(const http::Request& request) {
  std::string dump;
  dump += request.method_string();
  dump += ' ';
  dump += request.target();
  dump += request.version() == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n";
  for (const auto& field : request) {
    dump += field.name_string();
    dump += ':';
    if (!IsSecretHeader(field.name_string())) {
      dump += ' ';
      dump += field.value();
    }
    dump += "\r\n";
  }
  dump += "\r\n";
  const std::string& body = request.body();
  if (body.size() <= kDumpBodyLimit) {
    dump += body;
  } else {
    dump.append(body, 0, kDumpBodyLimit);
    dump += "\r\n[body cut after " + std::to_string(kDumpBodyLimit) + " of " + std::to_string(body.size()) + " bytes]";
  }
  return dump;
}

std::string HeaderLine(const http::Request& request) {
  std::map<std::string, std::vector<std::string>> headers;
  for (const auto& field : request) {
    auto& values = headers[std::string(field.name_string())];
    if (!IsSecretHeader(field.name_string())) values.emplace_back(field.value());
  }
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
  log::PrintLine(RequestDump(context.request()));
  context.Send(400, "text/plain", "Malformed Request");
  return http::Flow::kDone;
}

http::Outcome UnauthorizedRequest(http::Context& context) {
  context.Send(401, "text/plain", "Unauthorized");
  return http::Flow::kDone;
}

}  // namespace farrowlink::receiver::responses
