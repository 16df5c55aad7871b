#include "receiver/auth/keys.h"

#include <cstdlib>
#include <mutex>
#include <optional>

#include "lib/http/client.h"
#include "lib/log/log.h"

namespace farrowlink::receiver::auth {
namespace {

constexpr auto kRefreshInterval = std::chrono::seconds(30);

struct State {
  std::mutex lock;
  KeySet file_keys;
  KeySet fetched_keys;
  KeySet all;
  VerifyOptions options;
  std::string jwks_url;
  std::optional<std::chrono::steady_clock::time_point> last_fetch;  // of a refresh; none yet
};

State& state() {
  static State instance;
  return instance;
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

Result<KeySet> Fetch(const std::string& url) {
  auto response = http::Send({.url = url, .timeout = std::chrono::seconds(10)});
  if (!response) return Fail(response.error());
  if (response->status != 200) return Fail("key set answer " + std::to_string(response->status));
  return ParseJwks(response->body);
}

}  // namespace

void InitializeSigningKeys(bool authz) {
  State& s = state();
  std::lock_guard guard(s.lock);
  if (const std::string issuer = Env("FARROWLINK_RECEIVER_JWT_ISSUER"); !issuer.empty()) s.options.issuer = issuer;
  if (const std::string audience = Env("FARROWLINK_RECEIVER_JWT_AUDIENCE"); !audience.empty())
    s.options.audience = audience;

  if (const std::string file = Env("FARROWLINK_RECEIVER_JWT_KEYS_FILE"); !file.empty()) {
    auto keys = LoadKeyFile(file);
    if (keys) {
      s.file_keys = *keys;
      log::Structured(log::StructuredLevel::kInfo, "token signing keys loaded",
                      {{"file", file}, {"keys", static_cast<std::int64_t>(keys->size())}});
    } else {
      log::Structured(log::StructuredLevel::kError, "token signing keys not loaded",
                      {{"file", file}, {"error", keys.error().text()}});
    }
  }
  s.jwks_url = Env("FARROWLINK_RECEIVER_JWKS_URL");
  if (!s.jwks_url.empty()) {
    // The start-up fetch does not start the refresh interval: a key the provider rotates in
    // right after a start is fetched by the first token that names it, not 30 s later.
    s.last_fetch.reset();
    auto keys = Fetch(s.jwks_url);
    if (keys) {
      s.fetched_keys = *keys;
      log::Structured(log::StructuredLevel::kInfo, "token signing keys fetched",
                      {{"url", s.jwks_url}, {"keys", static_cast<std::int64_t>(keys->size())}});
    } else {
      log::Structured(log::StructuredLevel::kError, "token signing keys not fetched",
                      {{"url", s.jwks_url}, {"error", keys.error().text()}});
    }
  }
  s.all = s.file_keys.Merged(s.fetched_keys);
  if (s.all.empty() && authz)
    log::Structured(log::StructuredLevel::kWarn,
                    "no token signing keys: every token is refused while authz is on; set "
                    "FARROWLINK_RECEIVER_JWT_KEYS_FILE or FARROWLINK_RECEIVER_JWKS_URL");
}

KeySet CurrentSigningKeys() {
  std::lock_guard guard(state().lock);
  return state().all;
}

VerifyOptions CurrentVerifyOptions() {
  std::lock_guard guard(state().lock);
  return state().options;
}

bool RefreshSigningKeys() {
  State& s = state();
  std::string url;
  {
    std::lock_guard guard(s.lock);
    const auto now = std::chrono::steady_clock::now();
    // Unknown key ids come from outside: never let them make us hammer the provider.
    if (s.jwks_url.empty() || (s.last_fetch && now - *s.last_fetch < kRefreshInterval)) return false;
    s.last_fetch = now;
    url = s.jwks_url;
  }
  auto keys = Fetch(url);
  if (!keys) {
    log::Structured(log::StructuredLevel::kError, "token signing keys not fetched", {{"url", url}, {"error", keys.error().text()}});
    return false;
  }
  std::lock_guard guard(s.lock);
  s.fetched_keys = *keys;
  s.all = s.file_keys.Merged(s.fetched_keys);
  return true;
}

void SetSigningKeys(KeySet keys, VerifyOptions options) {
  std::lock_guard guard(state().lock);
  state().file_keys = keys;
  state().fetched_keys = KeySet();
  state().all = std::move(keys);
  state().options = std::move(options);
}

}  // namespace farrowlink::receiver::auth
