#include "lib/monitor/monitor.h"

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <gtest/gtest.h>

namespace farrowlink::monitor {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

// The process's count is its open TCP and UDP sockets of both address families, bound or not,
// and nothing else it has open.
TEST(MonitorSockets, CountsTheProcessesTcpAndUdpSocketsAndNoOthers) {
  asio::io_context io;
  const std::int64_t before = ProcessInternetSockets();

  tcp::acceptor listener(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io), served(io);
  client.connect(listener.local_endpoint());
  listener.accept(served);
  udp::socket datagrams(io, udp::endpoint(asio::ip::address_v6::loopback(), 0));
  // Neither of these is an internet socket.
  asio::local::stream_protocol::socket left(io), right(io);
  asio::local::connect_pair(left, right);
  const int raw_unbound = ::socket(AF_INET, SOCK_STREAM, 0);  // TCP, though bound to nothing yet
  ASSERT_GE(raw_unbound, 0);

  const std::int64_t open = ProcessInternetSockets();
  EXPECT_EQ(open - before, 5);
  // Every one of ours that the kernel has hashed is among the host's (other processes only add).
  EXPECT_GE(HostInternetSockets(), 4);

  ::close(raw_unbound);
  client.close();
  served.close();
  EXPECT_EQ(ProcessInternetSockets() - before, 2);
}

TEST(MonitorSockets, TheSampledFiguresCarryTheCounts) {
  const Figures figures = Latest();
  EXPECT_GE(figures.os.conns, figures.pid.conns);
  EXPECT_GT(figures.os.total_ram, 0u);
  EXPECT_GT(figures.pid.ram, 0u);
}

}  // namespace
}  // namespace farrowlink::monitor
