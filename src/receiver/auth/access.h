// Who may use which tunnel: the caller's token (from the "Jwt" header, or from the token
// store under the authentication cookie), its verified realm roles, and the two places they
// are applied: the gate before every tunnel websocket and the profile route.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/base/error.h"
#include "lib/http/router.h"
#include "receiver/auth/keys.h"
#include "receiver/config/config.h"

namespace farrowlink::receiver::store {
class RedisClient;
}  // namespace farrowlink::receiver::store

namespace farrowlink::receiver::auth {

using Roles = std::optional<std::vector<std::string>>;  // nullopt: the token carries no realm roles

// The receiver's client of the token store, made again when the configuration names another
// address or password; one client is shared by every request that uses the same pair.
//
// A token found under a cookie is remembered for kAnswerLifetime, so a browser-mode client
// opening many connections asks Redis once per few seconds instead of once per connection.
// That is the bound on revocation: a login removed from Redis is refused at the latest
// kAnswerLifetime after it was last read. A cookie that finds nothing is never remembered, and
// a token stored through Store replaces what was remembered for its cookie at once.
class TokenStore {
 public:
  static constexpr std::chrono::seconds kAnswerLifetime{5};
  // Cookies remembered at most; beyond it answers are not kept until older ones have lapsed.
  static constexpr std::size_t kAnswersKept = 10'000;

  std::shared_ptr<store::RedisClient> Client(const std::string& address, const std::string& password);

  // The token stored under the cookie value. Blocks on the store: call from the blocking pool.
  [[nodiscard]] Result<std::string> Lookup(const std::string& address, const std::string& password,
                                           std::string_view cookie,
                                           std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  // The token Lookup found under the cookie value less than kAnswerLifetime ago, from the same
  // store; never asks the store, so never blocks.
  std::optional<std::string> Remembered(const std::string& address, const std::string& password,
                                        std::string_view cookie,
                                        std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  // Stores the token under the cookie value for the lifetime. Blocks like Lookup.
  [[nodiscard]] Status Store(const std::string& address, const std::string& password, std::string_view cookie,
                             std::string_view token, std::chrono::nanoseconds lifetime);

 private:
  struct Answer {
    std::string token;
    std::chrono::steady_clock::time_point until;
  };
  std::shared_ptr<store::RedisClient> ClientLocked(const std::string& address, const std::string& password);

  std::mutex lock_;
  std::shared_ptr<store::RedisClient> current_;
  std::unordered_map<std::string, Answer> answers_;  // by the hex SHA-256 of the cookie value
};

// What the access checks work on: one per receiver. A check that outlives its deadline on the
// blocking pool holds these until it ends, so they are shared.
struct Services {
  std::shared_ptr<const config::Configuration> config;
  std::shared_ptr<SigningKeys> keys;
  std::shared_ptr<TokenStore> token_store;
};
using ServicesPtr = std::shared_ptr<const Services>;

// The caller's token text. Blocks on the token store: call from the blocking pool.
[[nodiscard]] Result<std::string> GetJwtTokenHandler(const Services& services, const http::Context& context);

// The realm roles of a token whose signature and time window verify. Prints "Error parsing
// token:" on failure. May fetch the provider's keys again: call from the blocking pool.
[[nodiscard]] Result<Roles> GetRoles(const Services& services, std::string_view token);

// Whether the request carries a token that verifies, whatever its roles: the token store and
// a key refresh run on the blocking pool, bounded like the tunnel gate (a timeout refuses).
[[nodiscard]] boost::asio::awaitable<Status> CheckValidTokenWithin(ServicesPtr services, const http::Context& context);

// What the gate found for a tunnel upgrade, attached to the request for the tunnel handler:
// the one entry whose roles it checked, and who was admitted.
struct Admission {
  config::TunnelEntry entry;
  std::string subject;
  std::string username;
  bool anonymous = false;  // tunnels need no token on this receiver
};

// Middleware on every path that begins with "/ws": attaches an Admission to every request it
// lets through to a known tunnel.
http::Handler WebsocketUpgradeHandler(ServicesPtr services);
// GET /profile.
http::Handler ProfileHandler(ServicesPtr services);

}  // namespace farrowlink::receiver::auth
