// The receiver's count of tunnel websockets, so that it can refuse more than the host should
// carry and, on a graceful stop, tell every client that it is going away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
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

  // Registers the receiver's figures and reads the audit settings, so that a scrape shows every
  // figure from the start and an unusable audit setting stops the receiver before it serves.
  explicit OpenTunnels(std::size_t limit);

  // A slot, or nullptr when the limit is reached or the receiver is stopping.
  std::unique_ptr<Slot> Reserve();

  std::size_t Count() const;
  std::size_t limit() const { return limit_; }
  // Whether CloseAll has begun a stop.
  bool Stopping() const;

  // Refuses new tunnels from now on and sends close code to every open one. From any thread;
  // each close goes out on its connection's own executor.
  void CloseAll(std::uint16_t code);

 private:
  void Release(std::uint64_t id);

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  std::optional<std::uint16_t> stop_code_;  // set once a stop has begun
  std::unordered_map<std::uint64_t, std::weak_ptr<ws::WebSocket>> open_;
};

}  // namespace farrowlink::receiver::listener
