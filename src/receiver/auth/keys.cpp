/*
 * Holds the keys and settings for checking tokens, and answers repeated tokens from remembered
 * claims. Keys from a file and keys fetched over HTTP are kept apart and merged into the one set
 * that checks use, so a refresh replaces only the fetched part. One mutex guards the shared state;
 * signature checks and refresh fetches run outside it on copies. Refresh does nothing until
 * Initialize has read a URL.
 */
#include "receiver/auth/keys.h"

#include "lib/base/env.h"
#include "lib/http/client.h"
#include "lib/log/log.h"

namespace farrowlink::receiver::auth {
namespace {

constexpr auto kRefreshInterval = std::chrono::seconds(30);
// After a failed fetch: the provider is likely back within seconds, and one fetch per 5 s
// cannot hammer it.
constexpr auto kRetryInterval = std::chrono::seconds(5);

std::string Env(const char* name) { return env::Lookup(name).value_or(""); }

// Blocks for the whole request, with a 10 second timeout. ParseJwks fails on a set left with no
// key, so a success never replaces working keys with nothing.
Result<KeySet> Fetch(const std::string& url) {
  auto response = http::Send({.url = url, .timeout = std::chrono::seconds(10)});
  if (!response) return Fail(response.error());
  if (response->status != 200) return Fail("key set answer " + std::to_string(response->status));
  return ParseJwks(response->body);
}

}  // namespace

// A source that fails is logged, not returned: start-up goes on with what the other one gave, even
// no keys. lock_ is held throughout, the fetch included, so other methods wait.
void SigningKeys::Initialize(bool authz) {
  std::lock_guard guard(lock_);
  if (const std::string issuer = Env("FARROWLINK_RECEIVER_JWT_ISSUER"); !issuer.empty()) options_.issuer = issuer;
  if (const std::string audience = Env("FARROWLINK_RECEIVER_JWT_AUDIENCE"); !audience.empty())
    options_.audience = audience;

  if (const std::string file = Env("FARROWLINK_RECEIVER_JWT_KEYS_FILE"); !file.empty()) {
    auto keys = LoadKeyFile(file);
    if (keys) {
      file_keys_ = *keys;
      log::Structured(log::StructuredLevel::kInfo, "token signing keys loaded",
                      {{"file", file}, {"keys", static_cast<std::int64_t>(keys->size())}});
    } else {
      log::Structured(log::StructuredLevel::kError, "token signing keys not loaded",
                      {{"file", file}, {"error", keys.error().text()}});
    }
  }
  jwks_url_ = Env("FARROWLINK_RECEIVER_JWKS_URL");
  if (!jwks_url_.empty()) {
    // The start-up fetch does not start the refresh interval: a key the provider rotates in
    // right after a start is fetched by the first token that names it, not 30 s later.
    last_fetch_.reset();
    auto keys = Fetch(jwks_url_);
    if (keys) {
      fetched_keys_ = *keys;
      log::Structured(log::StructuredLevel::kInfo, "token signing keys fetched",
                      {{"url", jwks_url_}, {"keys", static_cast<std::int64_t>(keys->size())}});
    } else {
      fetch_failure_ = keys.error().text();
      log::Structured(log::StructuredLevel::kError, "token signing keys not fetched",
                      {{"url", jwks_url_}, {"error", keys.error().text()}});
    }
  }
  all_ = file_keys_.Merged(fetched_keys_);
  ReplacedLocked();
  if (all_.empty() && authz)
    log::Structured(log::StructuredLevel::kWarn,
                    "no token signing keys: every token is refused while authz is on; set "
                    "FARROWLINK_RECEIVER_JWT_KEYS_FILE or FARROWLINK_RECEIVER_JWKS_URL");
}

KeySet SigningKeys::Current() const {
  std::lock_guard guard(lock_);
  return all_;
}

VerifyOptions SigningKeys::CurrentOptions() const {
  std::lock_guard guard(lock_);
  return options_;
}

JwtResult<Token> SigningKeys::Verify(std::string_view token, std::chrono::system_clock::time_point now) {
  std::string key = VerifiedTokens::KeyOf(token);
  KeySet keys;
  VerifyOptions options;
  std::uint64_t generation;
  {
    std::lock_guard guard(lock_);
    if (auto remembered = verified_.Find(key, now)) return std::move(*remembered);
    keys = all_;
    options = options_;
    generation = generation_;
    ++full_checks_;
  }
  // The signature check runs outside the lock: other threads' tokens do not wait for it.
  auto verified = VerifyToken(token, keys, options, now);
  if (verified) {
    std::lock_guard guard(lock_);
    // If the keys were replaced during the check, say generation 7 was copied and 8 is now
    // current, the answer is returned but not stored. Storing it after the clear would let a token
    // of a removed key keep passing.
    if (generation == generation_) verified_.Remember(std::move(key), *verified, now);
  }
  return verified;
}

std::optional<Token> SigningKeys::Remembered(std::string_view token, std::chrono::system_clock::time_point now) {
  const std::string key = VerifiedTokens::KeyOf(token);
  std::lock_guard guard(lock_);
  return verified_.Find(key, now);
}

std::uint64_t SigningKeys::FullChecks() const {
  std::lock_guard guard(lock_);
  return full_checks_;
}

bool SigningKeys::Refresh() {
  std::string url;
  {
    std::lock_guard guard(lock_);
    const auto now = std::chrono::steady_clock::now();
    // Unknown key ids come from outside: never let them make us hammer the provider.
    const auto interval = fetch_failure_ ? kRetryInterval : kRefreshInterval;
    if (jwks_url_.empty() || (last_fetch_ && now - *last_fetch_ < interval)) return false;
    // Set before the fetch, under the lock, so a thread arriving a moment later returns false
    // instead of sending its own request. When a fetch begun at 0 s has failed, a call at 3 s is
    // turned away and one at 5 s fetches.
    last_fetch_ = now;
    url = jwks_url_;
  }
  auto keys = Fetch(url);
  if (!keys) {
    log::Structured(log::StructuredLevel::kError, "token signing keys not fetched", {{"url", url}, {"error", keys.error().text()}});
    // The old keys and remembered claims stay in use; only the failure text is stored, which also
    // selects the shorter interval.
    std::lock_guard guard(lock_);
    fetch_failure_ = keys.error().text();
    return false;
  }
  std::lock_guard guard(lock_);
  fetch_failure_.reset();
  fetched_keys_ = *keys;
  all_ = file_keys_.Merged(fetched_keys_);
  ReplacedLocked();
  return true;
}

std::optional<std::string> SigningKeys::FetchFailure() const {
  std::lock_guard guard(lock_);
  return fetch_failure_;
}

// The given keys take the file's place, so a later Refresh adds fetched keys after them.
void SigningKeys::Set(KeySet keys, VerifyOptions options) {
  std::lock_guard guard(lock_);
  file_keys_ = keys;
  fetched_keys_ = KeySet();
  all_ = std::move(keys);
  options_ = std::move(options);
  ReplacedLocked();
}

// The caller must hold lock_. Clear drops answers already stored; the new generation keeps out
// those of checks still running.
void SigningKeys::ReplacedLocked() {
  ++generation_;
  verified_.Clear();
}

}  // namespace farrowlink::receiver::auth
