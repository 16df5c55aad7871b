// The identity provider's signing keys as the receiver holds them: from a key file
// (FARROWLINK_RECEIVER_JWT_KEYS_FILE, a JWK Set or PEM public keys) and/or fetched from the
// provider (FARROWLINK_RECEIVER_JWKS_URL) at start-up and again when a token names a key id
// the receiver does not know (the provider rotated its keys).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "receiver/auth/jwks.h"
#include "receiver/auth/jwt.h"
#include "receiver/auth/token_cache.h"

namespace farrowlink::receiver::auth {

// One receiver's keys and verification settings; every method from any thread.
class SigningKeys {
 public:
  // Loads the keys and reads the issuer and audience settings. Runs once at start-up.
  void Initialize(bool authz);

  KeySet Current() const;
  VerifyOptions CurrentOptions() const;

  // VerifyToken under the current keys and options. The claims of a token that verified are
  // remembered until its "exp" (VerifiedTokens) and answer the same token again without a
  // signature check; everything remembered is forgotten whenever the keys or options change,
  // so a token of a key that is gone is refused at once.
  [[nodiscard]] JwtResult<Token> Verify(std::string_view token, std::chrono::system_clock::time_point now);

  // The claims remembered for a token that verified under the current keys and options, while
  // before its "exp"; never checks anything itself, so never blocks.
  std::optional<Token> Remembered(std::string_view token, std::chrono::system_clock::time_point now);

  // How many tokens have gone through the full check (signature, claims, time window), for
  // telling how often the remembered claims spared one.
  std::uint64_t FullChecks() const;

  // Fetches the provider's key set again, at most once every 30 seconds after a fetch that
  // worked and once every 5 seconds after one that failed (so keys come soon after a provider
  // outage); true when new keys were loaded. Blocks: call it from the blocking pool.
  bool Refresh();

  // Why the last fetch of the provider's key set failed (at start-up or in a refresh);
  // nullopt when it worked or no key set URL is set.
  std::optional<std::string> FetchFailure() const;

  // For tests and in-process use: replaces the keys and options directly.
  void Set(KeySet keys, VerifyOptions options);

 private:
  mutable std::mutex lock_;
  KeySet file_keys_;
  KeySet fetched_keys_;
  KeySet all_;
  VerifyOptions options_;
  std::string jwks_url_;
  std::optional<std::chrono::steady_clock::time_point> last_fetch_;  // of a refresh; none yet
  std::optional<std::string> fetch_failure_;                         // of the last fetch
  std::uint64_t full_checks_ = 0;
  // Bumped with every change of keys or options: a check that began under older ones does not
  // remember its answer.
  std::uint64_t generation_ = 0;
  VerifiedTokens verified_;

  void ReplacedLocked();
};

}  // namespace farrowlink::receiver::auth
