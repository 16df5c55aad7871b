// One-time login states: the proof that a browser's return belongs to a login this computer
// started.
//
// `profile get` asks the service for a state before it sends the browser to the receiver; the
// receiver puts it into the path it redirects the browser back to, and the loopback route
// completes a login only for the profile that asked for it, while it is pending. Any web page
// can make the browser call the loopback route, and the profile hash is no secret (the SHA-256
// of the receiver's host name): without a state a page could log the user in as someone else.
//
// A state is 128 random bits as 32 lower-case hexadecimal digits, one per profile at a time (a
// new one replaces the old), valid for the login's wait and at most ten minutes, used once.
// A refused attempt does not use it up. Thread-safe.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace farrowlink::client::profiles {

class LoginStates {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kLongest{600};

  // A fresh state for the profile, valid for valid_for (at most kLongest; zero or less means
  // kLongest). Fails only when the random source does.
  [[nodiscard]] Result<std::string> Issue(std::string_view profile_hash, std::chrono::seconds valid_for);
  // Whether state is the profile's pending state; nothing is used up.
  [[nodiscard]] bool IsPending(std::string_view state, std::string_view profile_hash) const;
  // Like IsPending, and on success the state is used up.
  [[nodiscard]] bool Redeem(std::string_view state, std::string_view profile_hash);
  // Drops the profile's pending state, if any.
  void Cancel(std::string_view profile_hash);

 private:
  struct Pending {
    std::string profile_hash;
    std::string state;
    Clock::time_point expires;
  };
  // The index of the matching, unexpired entry, or npos; states compare in constant time.
  std::size_t FindLocked(std::string_view state, std::string_view profile_hash) const;

  mutable std::mutex mutex_;
  std::vector<Pending> pending_;
};

// Whether text has the form of a state: 32 to 128 lower-case hexadecimal digits.
bool IsLoginStateText(std::string_view text);

}  // namespace farrowlink::client::profiles
