/*
 * Echoes TCP bytes and UDP datagrams from one io_context run by one thread, and drives traffic
 * through such echoes with blocking sockets. The constructor queues the accept loop and the
 * datagram loop before that thread starts; the accept loop spawns a coroutine per connection, so
 * an idle peer holds up no other. As a single thread runs all these coroutines, they share the
 * context without locks. Destruction stops the context and joins the thread before the sockets go.
 */
#include "support/echo_service.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "lib/async/spawn.h"

// GCC 12 mistakes Asio's coroutine frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace farrowlink::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
// Errors arrive as the first tuple element instead of an exception, so a loop ends on a closed
// socket with a plain return.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// No deadline on an echo connection: it lives as long as the peer keeps it open or the
// service's context runs, which the owner stops. Its buffer waits for the first byte: a load
// test parks thousands of idle connections here.
asio::awaitable<void> Echo(tcp::socket socket) {
  auto [wait_error] = co_await socket.async_wait(tcp::socket::wait_read, kTuple);
  if (wait_error) co_return;
  std::vector<char> data(65536);
  for (;;) {
    auto [error, n] = co_await socket.async_read_some(asio::buffer(data), kTuple);
    if (error) co_return;
    // Writes all n bytes before the next read, so a peer that stops reading also stops this side
    // from reading, and one connection never holds more than 64 KiB here.
    auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(data.data(), n), kTuple);
    if (write_error) co_return;
  }
}

}  // namespace

// io comes first because members are destroyed in reverse: the acceptor and the socket must go
// before the context they are registered with. Port 0 lets the kernel pick a free port for each.
struct EchoServices::Serving {
  asio::io_context io;
  tcp::acceptor tcp_acceptor{io, {asio::ip::address_v4::loopback(), 0}};
  udp::socket udp_socket{io, {asio::ip::address_v4::loopback(), 0}};
  std::thread thread;

  asio::awaitable<void> AcceptLoop() {
    for (;;) {
      auto [error, socket] = co_await tcp_acceptor.async_accept(kTuple);
      if (error) co_return;
      asio::co_spawn(io, Echo(std::move(socket)), async::LogEscaped("tcp echo connection"));
    }
  }

  asio::awaitable<void> UdpLoop() {
    // Larger than any UDP payload over IPv4 (65,507 bytes), so no datagram is cut short.
    std::vector<char> data(65536);
    // One variable serves every datagram: the reply is awaited before the next receive overwrites
    // it.
    udp::endpoint sender;
    for (;;) {
      auto [error, n] = co_await udp_socket.async_receive_from(asio::buffer(data), sender, kTuple);
      if (error) co_return;
      // A datagram that cannot be sent back is lost, as on any network.
      co_await udp_socket.async_send_to(asio::buffer(data.data(), n), sender, kTuple);
    }
  }
};

EchoServices::EchoServices() : serving_(std::make_unique<Serving>()) {
  asio::co_spawn(serving_->io, serving_->AcceptLoop(), async::LogEscaped("tcp echo accept loop"));
  asio::co_spawn(serving_->io, serving_->UdpLoop(), async::LogEscaped("udp echo loop"));
  // run() returns when it has no work, so both loops must be queued by now. The raw pointer stays
  // valid because the destructor joins before serving_ is released.
  serving_->thread = std::thread([serving = serving_.get()] { serving->io.run(); });
}

EchoServices::~EchoServices() {
  serving_->io.stop();
  serving_->thread.join();
}

unsigned short EchoServices::tcp_port() const { return serving_->tcp_acceptor.local_endpoint().port(); }
unsigned short EchoServices::udp_port() const { return serving_->udp_socket.local_endpoint().port(); }

void ExchangeDatagram(udp::socket& program, const udp::endpoint& to, const std::string& datagram) {
  program.send_to(asio::buffer(datagram), to);
  // receive_from would block without limit, so poll bounds the wait; a timeout (0) and an error
  // (-1) both count as no answer.
  pollfd readable{.fd = program.native_handle(), .events = POLLIN, .revents = 0};
  if (::poll(&readable, 1, 10'000) != 1) {
    ADD_FAILURE() << "no answer to a " << datagram.size() << "-byte datagram within 10 s";
    return;
  }
  // Room for more than was sent, so that a reply that is too long shows up in the comparison
  // instead of being truncated to a match.
  std::string reply(65536, '\0');
  udp::endpoint from;
  reply.resize(program.receive_from(asio::buffer(reply), from));
  EXPECT_EQ(reply, datagram);
}

tcp::socket SendEchoTraffic(asio::io_context& io, const tcp::endpoint& tcp_tunnel, const udp::endpoint& udp_tunnel) {
  tcp::socket first(io), second(io);
  first.connect(tcp_tunnel);
  second.connect(tcp_tunnel);
  for (std::size_t size : {1000, 5000}) {
    const std::string sent(size, 'x');
    asio::write(first, asio::buffer(sent));
    std::string back(size, '\0');
    asio::read(first, asio::buffer(back));
    EXPECT_EQ(back, sent);
  }
  asio::write(second, asio::buffer(std::string("abc")));
  std::string back(3, '\0');
  asio::read(second, asio::buffer(back));
  EXPECT_EQ(back, "abc");
  second.close();

  udp::socket program(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  for (const std::string& datagram : {std::string("ping"), std::string(300, 'u')})
    ExchangeDatagram(program, udp_tunnel, datagram);
  return first;
}

}  // namespace farrowlink::testing
