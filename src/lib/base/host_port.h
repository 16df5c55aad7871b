// "host:port" as addresses are written everywhere a peer or a log shows one: an IPv6 address
// in brackets ("[::1]:8080"), anything else as it is ("127.0.0.1:8080", "db.internal:5432").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace farrowlink {

// Brackets the host when it holds a colon (an IPv6 address, zone included) and is not already
// bracketed.
std::string HostPort(std::string_view host, std::string_view port);
std::string HostPort(std::string_view host, std::int64_t port);

// An Asio endpoint (TCP or UDP) as "address:port". A template so that this header needs no Asio.
template <class Endpoint>
std::string EndpointText(const Endpoint& endpoint) {
  return HostPort(endpoint.address().to_string(), static_cast<std::int64_t>(endpoint.port()));
}

}  // namespace farrowlink
