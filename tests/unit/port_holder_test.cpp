// Naming the program that holds a port, found through procfs: the test's own sockets are the
// holders, so the answer must be this process.
#include "client/host/port_holder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <fstream>
#include <string>

namespace farrowlink::client::host {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

// The kernel cuts this name to 15 characters, so the expected name is read from procfs and not
// taken from the program's path. getline drops the line feed that ends it.
std::string OwnCommand() {
  std::ifstream comm("/proc/self/comm");
  std::string command;
  std::getline(comm, command);
  return command;
}

// Opening an IPv6 socket can succeed on a host whose loopback has no IPv6 address, so the probe
// also binds to it. The probe closes on return and holds no port during the test.
bool HasIpv6Loopback() {
  asio::io_context io;
  boost::system::error_code ec;
  tcp::acceptor probe(io);
  probe.open(tcp::v6(), ec);
  if (!ec) probe.bind(tcp::endpoint(asio::ip::make_address("::1"), 0), ec);
  return !ec;
}

TEST(PortHolder, FindsTheProcessThatHoldsTheAddressOrTheWildcard) {
  asio::io_context io;
  struct Case {
    std::string name, network, bound, asked;
  } cases[] = {
      {"tcp listener", "tcp", "127.0.0.1", "127.0.0.1"},
      {"udp socket", "udp", "127.0.0.1", "127.0.0.1"},
      {"tcp on every address", "tcp", "0.0.0.0", "127.19.26.2"},
      {"udp on every address", "udp", "0.0.0.0", "127.19.26.2"},
      {"tcp over IPv6", "tcp", "::1", "::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.bound == "::1" && !HasIpv6Loopback()) continue;
    const auto address = asio::ip::make_address(c.bound);
    std::uint16_t port = 0;
    // Both sockets are declared outside the branches so that the one in use stays open until
    // FindPortHolder has looked; declared inside, it would be closed by then and have no holder.
    tcp::acceptor listener(io);
    udp::socket socket(io);
    if (c.network == "tcp") {
      // Port 0 lets the kernel pick a free port, which is then read back for the search.
      listener = tcp::acceptor(io, tcp::endpoint(address, 0));
      port = listener.local_endpoint().port();
    } else {
      socket = udp::socket(io, udp::endpoint(address, 0));
      port = socket.local_endpoint().port();
    }
    const auto holder = FindPortHolder(c.network, c.asked, port);
    ASSERT_TRUE(holder.has_value());
    EXPECT_EQ(holder->pid, ::getpid());
    EXPECT_EQ(holder->command, OwnCommand());
    EXPECT_EQ(HolderText(*holder), "held by " + OwnCommand() + ", pid " + std::to_string(::getpid()));
  }
}

TEST(PortHolder, NothingWhenNoSocketHoldsIt) {
  asio::io_context io;
  std::uint16_t port = 0;
  {
    // The listener closes at the end of this block, which leaves a port number that was in use a
    // moment ago and now has no holder.
    tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = listener.local_endpoint().port();
  }
  EXPECT_FALSE(FindPortHolder("tcp", "127.0.0.1", port).has_value());
  // Another address of the same port is not the holder either.
  tcp::acceptor elsewhere(io, tcp::endpoint(asio::ip::make_address("127.0.0.3"), 0));
  EXPECT_FALSE(FindPortHolder("tcp", "127.0.0.2", elsewhere.local_endpoint().port()).has_value());
  // Text that is no address gives an empty result, not an exception.
  EXPECT_FALSE(FindPortHolder("tcp", "not an address", 80).has_value());
}

}  // namespace
}  // namespace farrowlink::client::host
