// Where a host name was last found, kept for a short while. Without it every new connection to
// a receiver named by its host name waits for a lookup of its own: on a real network a round
// trip to the DNS server before the TCP handshake even starts, and on any machine a hop to the
// resolver's thread and back. With it a burst of connections costs one lookup.
//
// The system resolver gives no time-to-live, so an entry lives a fixed time, and a caller that
// could not connect to where an entry points forgets it and looks the name up afresh: a
// receiver that moved is found again on the next connection at the latest. Failed lookups are
// not kept. Safe to use from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace farrowlink::net {

class NameCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Endpoints = boost::asio::ip::tcp::resolver::results_type;

  static constexpr Clock::duration kDefaultKeep = std::chrono::seconds(30);
  static constexpr std::size_t kDefaultCapacity = 64;

  explicit NameCache(Clock::duration keep = kDefaultKeep, std::size_t capacity = kDefaultCapacity);

  // The endpoints kept for host and port, unless they are older than the keep time.
  std::optional<Endpoints> Find(std::string_view host, std::string_view port, Clock::time_point now = Clock::now());
  // Keeps what a lookup found. When the cache is full, the entry nearest its end makes room.
  void Keep(std::string_view host, std::string_view port, Endpoints endpoints, Clock::time_point now = Clock::now());
  void Forget(std::string_view host, std::string_view port);

 private:
  struct Entry {
    Endpoints endpoints;
    Clock::time_point expires;
  };

  const Clock::duration keep_;
  const std::size_t capacity_;
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// The process's cache, which every dial of the client service shares.
NameCache& ProcessNameCache();

}  // namespace farrowlink::net
