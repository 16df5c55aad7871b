// Test support: a TCP and a UDP echo service on 127.0.0.1, the targets that tunnels carry
// traffic to. Both are served by one background thread until the object is destroyed.
#pragma once

#include <memory>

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

}  // namespace farrowlink::testing
