/*
 * Joins a host and a port with a colon, bracketing a host with colons of its own so that the last
 * colon remains the port's.
 */
#include "lib/base/host_port.h"

namespace farrowlink {

std::string HostPort(std::string_view host, std::string_view port) {
  const bool bracket = host.find(':') != std::string_view::npos && !host.starts_with('[');
  std::string text;
  text.reserve(host.size() + port.size() + 3);
  if (bracket) text += '[';
  text += host;
  if (bracket) text += ']';
  text += ':';
  text += port;
  return text;
}

std::string HostPort(std::string_view host, std::int64_t port) { return HostPort(host, std::to_string(port)); }

}  // namespace farrowlink
