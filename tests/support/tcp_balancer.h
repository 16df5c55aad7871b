// Test support: a TCP balancer as a deployment puts before several receivers. Each accepted
// connection goes to the next backend in turn; a backend whose connect is refused (or does not
// complete within a few seconds) is skipped and the connection goes to the next one, as a
// balancer that retries and redispatches does when a backend stops listening. Bytes are then
// pumped each way until a side ends. Every connection is recorded: the backend that took it,
// those skipped on the way and the first line the client sent, which is how a test knows what
// went where. Serves on a thread of its own until destroyed.
//
// Tests of the deployment use HAProxy with the operators' configuration (support/haproxy.h).
// This one stays for a test that must steer single connections: it tries the backend the test
// names first, every time, where HAProxy stops trying a receiver once its check has failed.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace farrowlink::testing {

class RoundRobinBalancer {
 public:
  struct Route {
    std::optional<std::size_t> backend;  // nullopt while connecting, or when no backend took it
    std::vector<std::size_t> skipped;
    std::string first_line;
  };

  // Backends are ports of 127.0.0.1, numbered in this order.
  explicit RoundRobinBalancer(std::vector<unsigned short> backend_ports);
  // Ends every connection it carries.
  ~RoundRobinBalancer();
  RoundRobinBalancer(const RoundRobinBalancer&) = delete;
  RoundRobinBalancer& operator=(const RoundRobinBalancer&) = delete;

  // "127.0.0.1:PORT", the backends' one address.
  std::string host() const;
  unsigned short port() const;

  // The rotation goes on from backend: the next connection tries it first.
  void SendNextTo(std::size_t backend);

  std::vector<Route> Routes() const;

 private:
  struct Serving;
  std::unique_ptr<Serving> serving_;
};

std::ostream& operator<<(std::ostream& out, const RoundRobinBalancer::Route& route);

}  // namespace farrowlink::testing
