// The receiver's configuration: one JSON file, decoded into an internal view (where each
// tunnel leads) and an external view (what clients are told), read at start-up and again
// whenever the file changes. Readers always get copies of one consistent snapshot.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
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
  // Redis Sentinel: host:port of each sentinel, the master name they watch, and their own
  // password (a secret, like RedisPassword). Sentinels, when given, take the place of RedisHost.
  std::vector<std::string> RedisSentinels;
  std::string RedisMasterName;
  std::string RedisSentinelPassword;
  // host:port of each server the sentinels may name as the primary; empty: any (the sentinels
  // are then trusted as Redis itself is).
  std::vector<std::string> RedisAllowedPrimaries;
  std::chrono::nanoseconds RedisTokenExpiry{0};
  std::optional<std::vector<ExternalTunnelConfig>> Profile;
};

// One tunnel as the gate and the relay both see it: where it leads, and the roles that admit
// it (nullopt: none does), from the same entry of the file.
struct TunnelEntry {
  InternalTunnelConfig tunnel;
  StringList roles;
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

// Why text holds no JSON value at all (empty, cut short, not JSON), so that a decode of it
// changes nothing; nullopt when it does hold one.
std::optional<std::string> SyntaxError(std::string_view text);

[[nodiscard]] std::string GetTunnelId(std::string_view hostname, std::int64_t listen_port);

[[nodiscard]] bool OneMatch(const std::vector<std::string>& first, const std::vector<std::string>& second);

class Watcher;

// One receiver's configuration: the file at a path, loaded on demand and, once watched, again
// whenever the file changes. A load that fails in part keeps the last good values of what it
// could not read.
class Configuration {
 public:
  explicit Configuration(std::string path);
  // Stops watching.
  ~Configuration();
  Configuration(const Configuration&) = delete;
  Configuration& operator=(const Configuration&) = delete;

  // A configuration loaded from path and watched from then on.
  [[nodiscard]] static std::shared_ptr<Configuration> Open(std::string path);

  const std::string& path() const { return path_; }

  // Reads the file over the current records (twice: once per view) and publishes the result.
  // A file that cannot be read or holds no JSON changes nothing, and the log says that the
  // last good configuration stays, and the answer is false.
  bool Load();
  // Starts the watcher (once); the watches are in place when this returns.
  void Watch();
  // Ends the watcher and waits for it; a reload under way finishes first. Idempotent.
  void StopWatching();

  [[nodiscard]] Result<TunnelEntry> GetTunnelEntry(std::string_view tunnel_id) const;
  [[nodiscard]] Result<InternalTunnelConfig> GetTunnelForHash(std::string_view tunnel_id) const;
  // Why the file read at start cannot be served (two tunnels share an id); nullopt when it can.
  // Later loads that find such a file keep the last good configuration instead.
  [[nodiscard]] std::optional<std::string> InvalidAtStart() const;
  TunnelConfig GetTunnelConfig() const;
  std::optional<std::vector<ExternalTunnelConfig>> GetAllProfiles() const;
  std::vector<ExternalTunnelConfig> GetProfile(const std::vector<std::string>& roles) const;

  bool GetAuthz() const;
  bool GetUpgraderDisabled() const;
  std::string GetCookieName() const;
  // Where the token store is, as its client takes it: RedisHost, or with sentinels the form of
  // store::SentinelAddress; and the password text that goes with it (with sentinels, the form
  // of store::SentinelPasswords). Neither is shown anywhere: the password text is a secret.
  std::string GetRedisHost() const;
  std::string GetRedisPassword() const;
  // The token lifetime as a duration (12 hours when the file leaves it at 0).
  std::chrono::nanoseconds GetTokenExpirySeconds() const;

 private:
  struct Snapshot;
  std::shared_ptr<const Snapshot> Current() const;

  const std::string path_;
  mutable std::mutex snapshot_lock_;
  std::shared_ptr<const Snapshot> current_;
  mutable std::mutex load_lock_;  // one load at a time
  bool loaded_ = false;   // a load has read the file and found JSON; under load_lock_
  std::optional<std::string> invalid_at_start_;  // under load_lock_
  std::mutex watcher_lock_;
  std::unique_ptr<Watcher> watcher_;
};

// "debug" when DEBUG reads as true, else empty.
std::string GetEnv();
// A boolean environment variable; unset gives the default, a bad value false and an error.
[[nodiscard]] Result<bool> GetEnvBool(const char* name, bool fallback);

}  // namespace farrowlink::receiver::config
