#include "support/tcp_balancer.h"

#include <array>
#include <mutex>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "lib/async/spawn.h"
#include "support/async_net.h"

// GCC 12 mistakes Asio's coroutine frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace farrowlink::testing {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// More open connections than a test ever makes means a leak: new ones are then dropped.
constexpr std::size_t kMaxOpen = 64;
// The backends are on this machine: a connect is taken or refused at once.
constexpr auto kConnectDeadline = 5s;
// Every client here speaks first; one that has said nothing by then is pumped unrecorded.
constexpr auto kFirstLineDeadline = 10s;

}  // namespace

struct RoundRobinBalancer::Serving {
  explicit Serving(std::vector<unsigned short> backend_ports) : ports(std::move(backend_ports)) {}

  asio::awaitable<void> AcceptLoop() {
    for (;;) {
      auto [error, client] = co_await acceptor.async_accept(kTuple);
      if (error) co_return;
      if (open >= kMaxOpen) continue;  // the socket closes as it goes
      std::size_t route;
      {
        std::lock_guard lock(mutex);
        route = routes.size();
        routes.emplace_back();
      }
      ++open;
      asio::co_spawn(io, Forward(std::move(client), route), async::LogEscaped("balancer connection"));
    }
  }

  std::size_t TakeNext() {
    std::lock_guard lock(mutex);
    const std::size_t taken = next;
    next = (next + 1) % ports.size();
    return taken;
  }

  asio::awaitable<bool> Connect(tcp::socket& socket, unsigned short port) {
    asio::steady_timer deadline(io, kConnectDeadline);
    auto connected = co_await (socket.async_connect({asio::ip::address_v4::loopback(), port}, kTuple) ||
                               deadline.async_wait(kTuple));
    co_return connected.index() == 0 && !std::get<0>(std::get<0>(connected));
  }

  asio::awaitable<void> Forward(tcp::socket client, std::size_t route) {
    struct Closed {
      std::size_t& open;
      ~Closed() { --open; }
    } closed{open};

    // A refused connect moves on to the next backend, once round the rotation at most: the
    // client never sees a backend that has stopped listening.
    tcp::socket backend(io);
    bool taken = false;
    for (std::size_t tried = 0; tried < ports.size() && !taken; ++tried) {
      const std::size_t candidate = TakeNext();
      taken = co_await Connect(backend, ports[candidate]);
      std::lock_guard lock(mutex);
      if (taken) {
        routes[route].backend = candidate;
      } else {
        routes[route].skipped.push_back(candidate);
        backend = tcp::socket(io);
      }
    }
    if (!taken) co_return;

    // The request line, read without taking it: the backend gets every byte.
    std::array<char, 512> head;
    asio::steady_timer deadline(io, kFirstLineDeadline);
    auto peeked = co_await (client.async_receive(asio::buffer(head), tcp::socket::message_peek, kTuple) ||
                            deadline.async_wait(kTuple));
    if (peeked.index() == 0) {
      const auto [error, n] = std::get<0>(peeked);
      const std::string_view seen(head.data(), error ? 0 : n);
      std::lock_guard lock(mutex);
      routes[route].first_line = seen.substr(0, seen.find("\r\n"));
    }
    co_await (Pump(client, backend) && Pump(backend, client));
  }

  const std::vector<unsigned short> ports;
  asio::io_context io;
  tcp::acceptor acceptor{io, {asio::ip::address_v4::loopback(), 0}};
  std::size_t open = 0;  // touched on the context's one thread only
  mutable std::mutex mutex;
  std::size_t next = 0;       // guarded by mutex
  std::vector<Route> routes;  // guarded by mutex
  std::thread thread;
};

RoundRobinBalancer::RoundRobinBalancer(std::vector<unsigned short> backend_ports)
    : serving_(std::make_unique<Serving>(std::move(backend_ports))) {
  asio::co_spawn(serving_->io, serving_->AcceptLoop(), async::LogEscaped("balancer accept loop"));
  serving_->thread = std::thread([serving = serving_.get()] { serving->io.run(); });
}

RoundRobinBalancer::~RoundRobinBalancer() {
  // Stopping the context ends every connection it carries.
  serving_->io.stop();
  serving_->thread.join();
}

std::string RoundRobinBalancer::host() const { return "127.0.0.1:" + std::to_string(port()); }

unsigned short RoundRobinBalancer::port() const { return serving_->acceptor.local_endpoint().port(); }

void RoundRobinBalancer::SendNextTo(std::size_t backend) {
  std::lock_guard lock(serving_->mutex);
  serving_->next = backend % serving_->ports.size();
}

std::vector<RoundRobinBalancer::Route> RoundRobinBalancer::Routes() const {
  std::lock_guard lock(serving_->mutex);
  return serving_->routes;
}

std::ostream& operator<<(std::ostream& out, const RoundRobinBalancer::Route& route) {
  out << "{" << (route.backend ? std::to_string(*route.backend) : "none") << ", skipped";
  for (std::size_t skipped : route.skipped) out << " " << skipped;
  return out << ", \"" << route.first_line << "\"}";
}

}  // namespace farrowlink::testing
