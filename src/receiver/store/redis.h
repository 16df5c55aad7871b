// The receiver's token store in Redis: the user's token, found again by the value of the
// authentication cookie that a browser-mode client presents instead of the token.
//
// Redis alone reveals neither: the key is "farrowlink:token:" and the hex SHA-256 of the
// cookie value, and the value is the token sealed with AES-256-GCM under a key derived from
// the cookie value (HKDF-SHA256). Value and lifetime are written in one command, so no token
// outlives its lifetime. Calls block (with time limits); run them with async::RunBlocking.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace farrowlink::receiver::store {

inline constexpr std::string_view kKeyPrefix = "farrowlink:token:";

struct RedisOptions {
  std::string address;   // host:port, or a Unix socket path beginning with "/"; empty: localhost:6379
  std::string password;  // empty: none
  std::chrono::milliseconds timeout{2000};  // connect and per-command limit
  // Connections kept open for reuse: at most `max_idle`, each closed once it has been idle for
  // `idle_limit` (checked whenever the store is used). Without a bound the pool keeps as many
  // connections as lookups once ran at once, for the life of the process.
  std::size_t max_idle = 4;
  std::chrono::milliseconds idle_limit{60000};
};

class RedisClient {
 public:
  explicit RedisClient(RedisOptions options);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // The token stored under the cookie value; a missing or expired key is an error ("redis: nil").
  [[nodiscard]] Result<std::string> Get(std::string_view cookie_value);
  // Stores the token under the cookie value with the lifetime (whole seconds, at least one;
  // a zero lifetime is refused with "expected expiration is not 0").
  [[nodiscard]] Status Set(std::string_view cookie_value, std::string_view token, std::chrono::nanoseconds lifetime);

  const RedisOptions& options() const { return options_; }

 private:
  struct Pool;
  RedisOptions options_;
  std::unique_ptr<Pool> pool_;
};

// The Redis key under which a cookie value's token lives.
std::string TokenKey(std::string_view cookie_value);

}  // namespace farrowlink::receiver::store
