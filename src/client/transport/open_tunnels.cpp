/*
 * Keeps one stop callback for each live registration and runs them when the stop comes. The mutex
 * guards both the map and the stop code, so a registration racing with Stop either lands in the
 * map before Stop empties it or sees the code and is stopped at once.
 */
#include "client/transport/open_tunnels.h"

#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "lib/async/spawn.h"

namespace farrowlink::client::transport {

// The moved-from object is left with id 0, so its destructor unregisters nothing.
OpenTunnels::Registration::Registration(Registration&& other) noexcept
    : owner_(std::move(other.owner_)), id_(std::exchange(other.id_, 0)) {}

OpenTunnels::Registration::~Registration() {
  if (id_ == 0) return;
  if (auto owner = owner_.lock()) owner->Unregister(id_);
}

std::shared_ptr<OpenTunnels> OpenTunnels::Create() {
  std::shared_ptr<OpenTunnels> tunnels(new OpenTunnels());
  // Weak, since a shared_ptr to itself would keep the object alive for ever.
  tunnels->self_ = tunnels;
  return tunnels;
}

OpenTunnels::Registration OpenTunnels::Register(std::function<void(std::uint16_t)> stop) {
  std::optional<std::uint16_t> stopping;
  std::uint64_t id = 0;
  {
    const std::lock_guard lock(mutex_);
    stopping = stop_code_;
    if (!stopping) {
      id = next_id_++;
      registered_.emplace(id, stop);
    }
  }
  // Runs after the lock is released: a callback that re-entered this object would deadlock on the
  // mutex.
  if (stopping) {
    stop(*stopping);
    return {};
  }
  return Registration(self_, id);
}

OpenTunnels::Registration OpenTunnels::Attach(const ws::WebSocketPtr& websocket) {
  return Register([weak = std::weak_ptr<ws::WebSocket>(websocket)](std::uint16_t code) {
    auto socket = weak.lock();
    if (!socket) return;
    // The relay reading this websocket sees the close answered and ends, closing its local side.
    auto executor = socket->executor();
    auto close = [socket = std::move(socket), code]() -> boost::asio::awaitable<void> {
      (void)co_await socket->SendClose(code);  // the relay's own clean-up reports how it ended
    };
    // Stop may come from another thread, so the close runs on the websocket's own executor.
    boost::asio::co_spawn(executor, std::move(close), async::LogEscaped("tunnel close on stop"));
  });
}

void OpenTunnels::Stop(std::uint16_t code) {
  std::vector<std::function<void(std::uint16_t)>> stops;
  {
    const std::lock_guard lock(mutex_);
    if (stop_code_) return;
    stop_code_ = code;
    for (auto& [id, stop] : registered_) stops.push_back(std::move(stop));
    registered_.clear();
  }
  for (auto& stop : stops) stop(code);
}

bool OpenTunnels::Stopping() const {
  const std::lock_guard lock(mutex_);
  return stop_code_.has_value();
}

void OpenTunnels::Unregister(std::uint64_t id) {
  const std::lock_guard lock(mutex_);
  // Erases nothing if Stop has already emptied the map.
  registered_.erase(id);
}

}  // namespace farrowlink::client::transport
