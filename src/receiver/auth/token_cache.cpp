/*
 * Keeps verified claims in a list ordered by last use, with a map from key to list position, so
 * lookup, promotion and eviction need no scan. Find and Remember move an entry by splicing, which
 * leaves the iterators held by the map valid. The two containers change together, so each map
 * entry points to a live list node.
 */
#include "receiver/auth/token_cache.h"

#include "lib/util/hash.h"

namespace farrowlink::receiver::auth {
namespace {

std::int64_t Seconds(std::chrono::system_clock::time_point now) {
  return std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
}

}  // namespace

std::string VerifiedTokens::KeyOf(std::string_view token) { return util::Sha256Hex(token); }

std::optional<Token> VerifiedTokens::Find(const std::string& key, std::chrono::system_clock::time_point now) {
  const auto found = by_key_.find(key);
  if (found == by_key_.end()) return std::nullopt;
  const Entries::iterator entry = found->second;
  if (Seconds(now) >= entry->claims.Exp) {
    by_key_.erase(found);
    entries_.erase(entry);
    return std::nullopt;
  }
  entries_.splice(entries_.begin(), entries_, entry);
  return entry->claims;
}

void VerifiedTokens::Remember(std::string key, const Token& claims, std::chrono::system_clock::time_point now) {
  // Exp is 0 when the token has no "exp" claim.
  if (capacity_ == 0 || Seconds(now) >= claims.Exp) return;
  if (const auto found = by_key_.find(key); found != by_key_.end()) {
    found->second->claims = claims;
    entries_.splice(entries_.begin(), entries_, found->second);
    return;
  }
  if (entries_.size() >= capacity_) {
    // The map entry goes first, since its key is read from the node that pop_back destroys.
    by_key_.erase(entries_.back().key);
    entries_.pop_back();
  }
  entries_.push_front(Entry{key, claims});
  by_key_.emplace(std::move(key), entries_.begin());
}

void VerifiedTokens::Clear() {
  by_key_.clear();
  entries_.clear();
}

}  // namespace farrowlink::receiver::auth
