// The receiver's configuration: one JSON file, decoded into an internal view (where each
// tunnel leads) and an external view (what clients are told), read at start-up and again
// whenever the file changes. Readers always get copies of one consistent snapshot.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lib/base/error.h"

namespace farrowlink::receiver::config {

using StringList = std::optional<std::vector<std::string>>;  // nullopt is written as null

struct InternalTunnelConfig {
  std::string Hostname;
  std::int64_t ListenPort = 0;
  std::string Transport;
  std::int64_t TargetPort = 0;
  std::string TargetHost;
  std::string TunnelId;
  friend bool operator==(const InternalTunnelConfig&, const InternalTunnelConfig&) = default;
};

struct Redis {
  std::string Host;
  std::int64_t Port = 0;
  friend bool operator==(const Redis&, const Redis&) = default;
};

struct TunnelConfig {
  std::optional<std::vector<InternalTunnelConfig>> Tunnels;
  config::Redis Redis;
};

struct ExternalTunnelConfig {
  std::string Hostname;
  std::int64_t ListenPort = 0;
  std::string Transport;
  std::string FriendlyName;
  std::string IconUrl;
  std::string Action;
  StringList Details;
  StringList Roles;
  friend bool operator==(const ExternalTunnelConfig&, const ExternalTunnelConfig&) = default;
};

struct ProfileConfig {
  std::string Cookie;
  bool Authz = false;
  bool UpgraderDisabled = false;
  std::string RedisHost;
  std::string RedisPassword;
  std::chrono::nanoseconds RedisTokenExpiry{0};
  std::optional<std::vector<ExternalTunnelConfig>> Profile;
};

inline constexpr std::string_view kTunnelNotFoundError = "InternalTunnelConfig has not been found";

// JSON forms with the file's keys; every field present, absent lists as null.
void to_json(nlohmann::ordered_json& out, const InternalTunnelConfig& value);
void to_json(nlohmann::ordered_json& out, const config::Redis& value);
void to_json(nlohmann::ordered_json& out, const TunnelConfig& value);
void to_json(nlohmann::ordered_json& out, const ExternalTunnelConfig& value);

// Decodes the first JSON value of text over target's current contents: absent keys keep
// their values, a wrong-typed value leaves its field and the rest applies, and a syntax
// error changes nothing. Returns the first failure's text, if any.
std::optional<std::string> DecodeTunnelConfig(std::string_view text, TunnelConfig& target);
std::optional<std::string> DecodeProfileConfig(std::string_view text, ProfileConfig& target);

// Loads the file into the process-wide records; the first call also starts the watcher.
void LoadConfiguration(const std::string& path);

std::string GetTunnelId(std::string_view hostname, std::int64_t listen_port);

Result<InternalTunnelConfig> GetTunnelForHash(std::string_view tunnel_id);
TunnelConfig GetTunnelConfig();
std::optional<std::vector<ExternalTunnelConfig>> GetAllProfiles();
std::vector<ExternalTunnelConfig> GetProfile(const std::vector<std::string>& roles);
bool oneMatch(const std::vector<std::string>& first, const std::vector<std::string>& second);

bool GetAuthz();
bool GetUpgraderDisabled();
std::string GetCookieName();
std::string GetRedisHost();
std::string GetRedisPassword();
// The token lifetime as a duration (12 hours when the file leaves it at 0).
std::chrono::nanoseconds GetTokenExpirySeconds();

// "debug" when DEBUG reads as true, else empty.
std::string GetEnv();
// A boolean environment variable; unset gives the default, a bad value false and an error.
Result<bool> getEnvBool(const std::string& name, bool fallback);

}  // namespace farrowlink::receiver::config
