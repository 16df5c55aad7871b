// The client service's tunnels as its stop sees them: every listener it serves and every tunnel
// websocket that is open.
//
// A stop goes the way the receiver's does: Stop stops every listener accepting (a UDP tunnel no
// longer opens a new websocket) and sends every open websocket a close with the code given
// ("going away"), whose answer ends the relay over it; AsyncWait then waits for the listeners,
// and so for their relays, at most a bound, and cancels what is left. A listener or websocket
// that registers after Stop is stopped at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "lib/async/task_group.h"
#include "lib/ws/websocket.h"

namespace farrowlink::client::transport {

class OpenTunnels {
 public:
  // Unregisters when destroyed.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&&) = delete;
    ~Registration();

   private:
    friend class OpenTunnels;
    Registration(std::weak_ptr<OpenTunnels> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
    std::weak_ptr<OpenTunnels> owner_;
    std::uint64_t id_ = 0;
  };

  [[nodiscard]] static std::shared_ptr<OpenTunnels> Create();

  // stop: called (from any thread) with the stop's close code, once, when Stop is called or at
  // once if it has been.
  [[nodiscard]] Registration Register(std::function<void(std::uint16_t)> stop);
  // A websocket to close with the stop's code.
  [[nodiscard]] Registration Attach(const ws::WebSocketPtr& websocket);

  void Stop(std::uint16_t code);
  bool Stopping() const;

  // Where listeners run, so that a stop can wait for them.
  async::TaskGroup& listeners() { return listeners_; }

  // Waits for the listeners to end, at most timeout, then cancels what is left; how many were.
  boost::asio::awaitable<std::size_t> AsyncWait(std::chrono::steady_clock::duration timeout) {
    return listeners_.AsyncWait(timeout);
  }

 private:
  OpenTunnels() = default;
  void Unregister(std::uint64_t id);

  std::weak_ptr<OpenTunnels> self_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::function<void(std::uint16_t)>> registered_;
  std::uint64_t next_id_ = 1;
  std::optional<std::uint16_t> stop_code_;
  async::TaskGroup listeners_;
};

}  // namespace farrowlink::client::transport
