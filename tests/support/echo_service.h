// Test support: a TCP and a UDP echo service on 127.0.0.1, the targets that tunnels carry
// traffic to. Both are served by one background thread until the object is destroyed.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

namespace farrowlink::testing {

class EchoServices {
 public:
  EchoServices();
  ~EchoServices();
  EchoServices(const EchoServices&) = delete;
  EchoServices& operator=(const EchoServices&) = delete;

  // Every byte a TCP connection sends comes back on it, until the peer closes.
  unsigned short tcp_port() const;
  // Every datagram comes back to its sender.
  unsigned short udp_port() const;

 private:
  struct Serving;
  std::unique_ptr<Serving> serving_;
};

// Sends datagram from program to to and checks that the same comes back within 10 s; a lost
// answer fails the test instead of hanging it.
void ExchangeDatagram(boost::asio::ip::udp::socket& program, const boost::asio::ip::udp::endpoint& to,
                      const std::string& datagram);

// What a program sends through a TCP and a UDP echo tunnel in the tests that read the figures
// afterwards: on one TCP connection 1,000 and then 5,000 bytes there and back, on a second 3
// bytes, after which that one closes; then the datagrams "ping" and 300 bytes, each exchanged as
// above. That is 6,003 TCP and 304 UDP bytes each way. Every echo is checked; the first TCP connection comes back open.
boost::asio::ip::tcp::socket SendEchoTraffic(boost::asio::io_context& io,
                                             const boost::asio::ip::tcp::endpoint& tcp_tunnel,
                                             const boost::asio::ip::udp::endpoint& udp_tunnel);

}  // namespace farrowlink::testing
