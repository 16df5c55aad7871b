// Tokens whose signature, claims and time window have verified, remembered by the SHA-256 of
// their text: a client that opens many connections with one token pays the signature check
// once per token, not once per connection. Not thread-safe: its owner (SigningKeys) locks.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "receiver/auth/token.h"

namespace farrowlink::receiver::auth {

class VerifiedTokens {
 public:
  static constexpr std::size_t kDefaultCapacity = 10'000;

  explicit VerifiedTokens(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // What a token is remembered by: the hex SHA-256 of its whole text, signature included.
  static std::string KeyOf(std::string_view token);

  // The claims remembered under the key, while now is before their "exp".
  std::optional<Token> Find(const std::string& key, std::chrono::system_clock::time_point now);

  // Remembers claims that have just verified, until their "exp" and never past it: a token
  // without "exp", or one whose "exp" has come (accepted only within the clock-skew leeway),
  // is not remembered. When full, the entry used longest ago makes room.
  void Remember(std::string key, const Token& claims, std::chrono::system_clock::time_point now);

  void Clear();
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string key;
    Token claims;
  };
  using Entries = std::list<Entry>;  // most recently used first

  std::size_t capacity_;
  Entries entries_;
  std::unordered_map<std::string, Entries::iterator> by_key_;
};

}  // namespace farrowlink::receiver::auth
