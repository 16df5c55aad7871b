/*
 * Issues, checks and redeems the one-time states that tie a browser's return to a login. Issue
 * stores a random state with its profile hash and expiry; IsPending and Redeem both look it up
 * through FindLocked, and Redeem then erases it. One mutex guards the list, and FindLocked relies
 * on its caller holding it.
 */
#include "client/profiles/login_states.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>

namespace farrowlink::client::profiles {
namespace {

constexpr std::size_t kStateBytes = 16;
constexpr std::size_t npos = static_cast<std::size_t>(-1);

}  // namespace

bool IsLoginStateText(std::string_view text) {
  if (text.size() < 2 * kStateBytes || text.size() > 128) return false;
  return std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<std::string> LoginStates::Issue(std::string_view profile_hash, std::chrono::seconds valid_for) {
  unsigned char random[kStateBytes];
  if (RAND_bytes(random, sizeof random) != 1) return Fail("no random bytes for a login state");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string state;
  for (unsigned char byte : random) {
    // High half first: 0xa7 becomes "a7", so 16 bytes give 32 digits.
    state += kHex[byte >> 4];
    state += kHex[byte & 0xf];
  }
  if (valid_for.count() <= 0 || valid_for > kLongest) valid_for = kLongest;
  std::lock_guard lock(mutex_);
  const Clock::time_point now = Clock::now();
  // Expired entries of other profiles go too, so abandoned logins do not pile up.
  std::erase_if(pending_, [&](const Pending& entry) { return entry.profile_hash == profile_hash || entry.expires <= now; });
  pending_.push_back({std::string(profile_hash), state, now + valid_for});
  return state;
}

std::size_t LoginStates::FindLocked(std::string_view state, std::string_view profile_hash) const {
  const Clock::time_point now = Clock::now();
  std::size_t found = npos;
  // Every entry is compared, in constant time: how long a refusal takes tells nothing about
  // how much of a guess was right.
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    const Pending& entry = pending_[i];
    // The sizes must match first, because CRYPTO_memcmp reads state.size() bytes from both sides.
    const bool same = entry.state.size() == state.size() &&
                      CRYPTO_memcmp(entry.state.data(), state.data(), state.size()) == 0;
    if (same && entry.profile_hash == profile_hash && entry.expires > now) found = i;
  }
  return found;
}

bool LoginStates::IsPending(std::string_view state, std::string_view profile_hash) const {
  std::lock_guard lock(mutex_);
  return FindLocked(state, profile_hash) != npos;
}

bool LoginStates::Redeem(std::string_view state, std::string_view profile_hash) {
  std::lock_guard lock(mutex_);
  // Lookup and erase share one lock, so two calls with the same state cannot both succeed and the
  // index still fits the list.
  const std::size_t index = FindLocked(state, profile_hash);
  if (index == npos) return false;
  pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(index));
  return true;
}

void LoginStates::Cancel(std::string_view profile_hash) {
  std::lock_guard lock(mutex_);
  std::erase_if(pending_, [&](const Pending& entry) { return entry.profile_hash == profile_hash; });
}

}  // namespace farrowlink::client::profiles
