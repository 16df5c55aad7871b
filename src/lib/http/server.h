// An HTTP/1.1 server that feeds each request of each connection to a Router.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "lib/async/context_pool.h"
#include "lib/base/error.h"
#include "lib/http/router.h"

namespace farrowlink::http {

struct ServerOptions {
  // Request line plus headers; a request that does not fit is answered 431.
  std::size_t header_limit = 8192;
  std::uint64_t body_limit = 4 * 1024 * 1024;
  // How long a connection may take to deliver a request, or sit idle between requests.
  std::chrono::seconds read_timeout{60};
  // How much of read_timeout the request line and headers may take (idle time before them
  // included): a peer that opens connections and sends nothing, or a byte now and then, gives
  // them back this soon. Never more than read_timeout.
  std::chrono::seconds header_timeout{60};
  // Connections served at once; 0 for no limit. A connection accepted beyond it is closed at
  // once, so a peer holding idle connections costs the process at most this many descriptors
  // and the other listeners keep theirs. A connection a route took over no longer counts.
  std::size_t max_connections = 0;
  // How long writing one response may take.
  std::chrono::seconds write_timeout{30};
  // Called once per answered request, after routing and before the answer is written: a
  // request log. Not called for a connection a route took over.
  std::function<void(const Context& context, std::chrono::steady_clock::duration latency)> on_answer;
};

class Server {
 public:
  // Accepts on the pool's first context and gives each connection to the next context in turn,
  // where it stays, the relay it may become included.
  Server(async::ContextPool& pool, std::shared_ptr<const Router> router, ServerOptions options);
  ~Server();

  // Binds and listens; the accept loop starts with Start().
  [[nodiscard]] Status Listen(const asio::ip::tcp::endpoint& endpoint);
  asio::ip::tcp::endpoint LocalEndpoint() const;
  void Start();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace farrowlink::http
