// The receiver's count of tunnel websockets, so that it can refuse more than the host should
// carry, or more than one user's share, and, on a graceful stop, tell every client that it is
// going away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace farrowlink::ws {
class WebSocket;
}  // namespace farrowlink::ws

namespace farrowlink::receiver::listener {

class OpenTunnels {
 public:
  // A place among the open tunnels, held from before the upgrade until the websocket ends.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : owner_(other.owner_), id_(other.id_) { other.owner_ = nullptr; }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    Slot& operator=(Slot&&) = delete;
    ~Slot();

    // The websocket once the upgrade is done: a graceful stop will close it.
    void Attach(const std::shared_ptr<ws::WebSocket>& socket);

   private:
    friend class OpenTunnels;
    Slot(OpenTunnels* owner, std::uint64_t id) : owner_(owner), id_(id) {}
    OpenTunnels* owner_;
    std::uint64_t id_;
  };

  // Why Reserve gave no slot.
  enum class Shortage { kStopping, kUserLimit, kCapacity };

  // Registers the receiver's figures and reads the audit settings, so that a scrape shows every
  // figure from the start and an unusable audit setting stops the receiver before it serves.
  // per_user_limit 0: a user may hold any number of the limit's slots.
  explicit OpenTunnels(std::size_t limit, std::size_t per_user_limit = 0);

  // A slot for a tunnel of user (the token's subject), or why there is none. An empty user (no
  // token needed, or none named) is held only to the receiver's limit.
  std::expected<std::unique_ptr<Slot>, Shortage> Reserve(const std::string& user = {});

  std::size_t Count() const;
  std::size_t limit() const { return limit_; }
  std::size_t per_user_limit() const { return per_user_limit_; }
  // Whether CloseAll has begun a stop.
  bool Stopping() const;

  // Refuses new tunnels from now on and sends close code to every open one. From any thread;
  // each close goes out on its connection's own executor.
  void CloseAll(std::uint16_t code);

 private:
  void Release(std::uint64_t id);

  struct Held {
    std::weak_ptr<ws::WebSocket> socket;  // empty until the upgrade is done
    std::string user;                     // empty: not counted per user
  };

  const std::size_t limit_;
  const std::size_t per_user_limit_;
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  std::optional<std::uint16_t> stop_code_;  // set once a stop has begun
  std::unordered_map<std::uint64_t, Held> open_;
  std::unordered_map<std::string, std::size_t> per_user_;  // slots held, for users holding any
};

}  // namespace farrowlink::receiver::listener
