/*
 * Checks how a host and a port are joined into one text: an IPv6 address gets square brackets, so
 * that its own colons cannot be confused with the one before the port.
 */
#include "lib/base/host_port.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

namespace farrowlink {
namespace {

namespace ip = boost::asio::ip;

// Ports come as numbers and as text, endpoints from TCP and UDP.
TEST(HostPort, BracketsIpv6HostsOnly) {
  const struct {
    std::string got, want;
  } cases[] = {
      {HostPort("db.internal", 5432), "db.internal:5432"},
      {HostPort("127.0.0.1", "8080"), "127.0.0.1:8080"},
      {HostPort("::1", 443), "[::1]:443"},
      {HostPort("fe80::1%eth0", 22), "[fe80::1%eth0]:22"},
      {HostPort("[::1]", 443), "[::1]:443"},  // already bracketed: not twice
      {HostPort("", 80), ":80"},
      {EndpointText(ip::tcp::endpoint(ip::make_address("10.0.0.7"), 65535)), "10.0.0.7:65535"},
      {EndpointText(ip::udp::endpoint(ip::make_address("2001:db8::5"), 53)), "[2001:db8::5]:53"},
      {EndpointText(ip::tcp::endpoint(ip::make_address("::ffff:1.2.3.4"), 1)), "[::ffff:1.2.3.4]:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace farrowlink
