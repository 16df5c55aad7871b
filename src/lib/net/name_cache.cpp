/*
 * Remembers the endpoints found for a host and port for a fixed time, in a map of bounded size
 * guarded by one mutex. Callers pass in the current time; expired entries go when Find meets them
 * or when Keep needs room.
 */
#include "lib/net/name_cache.h"

#include <algorithm>
#include <utility>

namespace farrowlink::net {
namespace {

// A line break cannot be part of a host name or a port, so no two pairs share a key.
std::string KeyOf(std::string_view host, std::string_view port) {
  std::string key;
  key.reserve(host.size() + 1 + port.size());
  key.append(host).push_back('\n');
  key.append(port);
  return key;
}

}  // namespace

// At least one entry is allowed, so Keep has something to evict whenever the map is full.
NameCache::NameCache(Clock::duration keep, std::size_t capacity) : keep_(keep), capacity_(std::max<std::size_t>(capacity, 1)) {}

std::optional<NameCache::Endpoints> NameCache::Find(std::string_view host, std::string_view port, Clock::time_point now) {
  const std::string key = KeyOf(host, port);
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  if (now >= found->second.expires) {
    entries_.erase(found);
    return std::nullopt;
  }
  return found->second.endpoints;
}

void NameCache::Keep(std::string_view host, std::string_view port, Endpoints endpoints, Clock::time_point now) {
  if (endpoints.empty()) return;
  std::string key = KeyOf(host, port);
  std::lock_guard lock(mutex_);
  // Replacing an existing key adds no entry, so it evicts nothing. Otherwise expired entries go
  // first, and only if the map is still full does the one closest to expiry.
  if (!entries_.contains(key) && entries_.size() >= capacity_) {
    std::erase_if(entries_, [now](const auto& entry) { return now >= entry.second.expires; });
    if (entries_.size() >= capacity_)
      entries_.erase(std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return a.second.expires < b.second.expires;
      }));
  }
  entries_.insert_or_assign(std::move(key), Entry{std::move(endpoints), now + keep_});
}

void NameCache::Forget(std::string_view host, std::string_view port) {
  const std::string key = KeyOf(host, port);
  std::lock_guard lock(mutex_);
  entries_.erase(key);
}

NameCache& ProcessNameCache() {
  static NameCache cache;
  return cache;
}

}  // namespace farrowlink::net
