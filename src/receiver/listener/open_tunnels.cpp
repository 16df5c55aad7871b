#include "receiver/listener/open_tunnels.h"

#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "lib/async/spawn.h"
#include "lib/ws/websocket.h"
#include "receiver/listener/settings.h"
#include "receiver/metrics/metrics.h"

namespace farrowlink::receiver::listener {

OpenTunnels::OpenTunnels(std::size_t limit, std::size_t per_user_limit)
    : limit_(limit), per_user_limit_(per_user_limit) {
  metrics::Receiver();
  (void)AuditFromEnvironment();
}

bool OpenTunnels::Stopping() const {
  std::lock_guard lock(mutex_);
  return stop_code_.has_value();
}

OpenTunnels::Slot::~Slot() {
  if (owner_ != nullptr) owner_->Release(id_);
}

namespace {

// The relay reading this websocket sees its close answered and ends, closing the target
// connection; the close waits at most a second for the client's answer.
void CloseSoon(std::shared_ptr<ws::WebSocket> socket, std::uint16_t code) {
  auto executor = socket->executor();
  auto close = [socket = std::move(socket), code]() -> boost::asio::awaitable<void> {
    (void)co_await socket->SendClose(code);
  };
  boost::asio::co_spawn(executor, std::move(close), async::LogEscaped("tunnel close on stop"));
}

}  // namespace

void OpenTunnels::Slot::Attach(const std::shared_ptr<ws::WebSocket>& socket) {
  std::optional<std::uint16_t> stopping;
  {
    std::lock_guard lock(owner_->mutex_);
    owner_->open_[id_].socket = socket;
    stopping = owner_->stop_code_;
  }
  // Upgraded while a stop was under way: it goes the way of the others.
  if (stopping) CloseSoon(socket, *stopping);
}

std::expected<std::unique_ptr<OpenTunnels::Slot>, OpenTunnels::Shortage> OpenTunnels::Reserve(const std::string& user) {
  std::lock_guard lock(mutex_);
  if (stop_code_) return std::unexpected(Shortage::kStopping);
  const bool counted = per_user_limit_ > 0 && !user.empty();
  if (counted) {
    const auto held = per_user_.find(user);
    if (held != per_user_.end() && held->second >= per_user_limit_) return std::unexpected(Shortage::kUserLimit);
  }
  if (open_.size() >= limit_) return std::unexpected(Shortage::kCapacity);
  const std::uint64_t id = next_id_++;
  open_.emplace(id, Held{.socket = {}, .user = counted ? user : std::string()});
  if (counted) ++per_user_[user];
  return std::unique_ptr<Slot>(new Slot(this, id));
}

std::size_t OpenTunnels::Count() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

void OpenTunnels::Release(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  const auto held = open_.find(id);
  if (held == open_.end()) return;
  if (!held->second.user.empty()) {
    // A user with nothing open leaves the table: it holds only the users holding slots now.
    if (const auto user = per_user_.find(held->second.user); user != per_user_.end() && --user->second == 0)
      per_user_.erase(user);
  }
  open_.erase(held);
}

void OpenTunnels::CloseAll(std::uint16_t code) {
  std::vector<std::shared_ptr<ws::WebSocket>> sockets;
  {
    std::lock_guard lock(mutex_);
    stop_code_ = code;
    for (const auto& [id, held] : open_)
      if (auto socket = held.socket.lock()) sockets.push_back(std::move(socket));
  }
  for (auto& socket : sockets) CloseSoon(std::move(socket), code);
}

}  // namespace farrowlink::receiver::listener
