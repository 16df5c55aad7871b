// Profiles and tunnels by the names people use: a label, a host name, "host:port", a friendly
// name, or a hash prefix, resolved against the client service's profile list (GET /profiles).
//
// Forms are tried from the most to the least specific, and the first form that matches
// anything decides: exactly one match is the answer, several are an ambiguity. So a full hash
// always wins, and a label never loses to a hash prefix that happens to look like it.
//   profile: the hash; a label (as typed) or host name (any case); a label in any case; a hash
//            prefix of at least 6 hexadecimal digits (any case)
//   tunnel:  the hash; "host:port" (host in any case); the host name; a friendly name (as
//            typed, then any case); a hash prefix of at least 6 digits. A host name matches
//            with or without one trailing dot ("db.internal.:5432").
// The list is the service's answer as it came: members missing or of the wrong type read as
// empty, never as a match.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/error.h"

namespace farrowlink::cli {

inline constexpr std::size_t kShortHashLength = 8;
inline constexpr std::size_t kMinimumHashPrefix = 6;

// A profile of the list, with the members a command needs.
struct ProfileRef {
  std::string hash;
  std::string label;
  std::string hostname;
  bool active = false;
  nlohmann::json tunnels;  // the profile's "tunnels" member: a list, or null before the first fetch
  std::vector<std::string> domains;
};

struct TunnelRef {
  ProfileRef profile;
  std::string hash;
  std::string hostname;
  std::int64_t listen_port = 0;
  std::string friendly_name;
  std::string transport;
};

// The first kShortHashLength characters of a hash.
std::string ShortHash(std::string_view hash);

// Every profile of a GET /profiles answer; entries that are not objects are skipped.
std::vector<ProfileRef> ProfilesOf(const nlohmann::json& profiles);
// Every tunnel of a profile.
std::vector<TunnelRef> TunnelsOf(const ProfileRef& profile);

// Which profiles a command may fall back on when none is named.
enum class ProfileDefault {
  kOnlyProfile,   // profile commands: the one profile there is
  kOnlyLoggedIn,  // tunnel commands: the one profile logged in
};

// The profile named by query; without a query, the default. Errors say what matched (or
// that nothing did) and list the candidates, one per line, with label, host and short hash.
[[nodiscard]] Result<ProfileRef> ResolveProfile(const nlohmann::json& profiles, const std::optional<std::string>& query,
                                                ProfileDefault fallback);

// The tunnel named by query among the tunnels of profile, or, without a profile, of every
// logged-in profile (so a tunnel name unique across them needs no --profile). Errors list
// the candidates with their name, profile and short hash.
[[nodiscard]] Result<TunnelRef> ResolveTunnel(const nlohmann::json& profiles, const std::optional<ProfileRef>& profile,
                                              std::string_view query);

// A tunnel as people name it: "host:port/transport".
std::string TunnelName(const TunnelRef& tunnel);

}  // namespace farrowlink::cli
