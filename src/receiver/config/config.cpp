#include "receiver/config/config.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include <sys/stat.h>

#include "lib/base/env.h"
#include "lib/base/goformat.h"
#include "lib/log/log.h"
#include "lib/util/hash.h"
#include "receiver/config/watcher.h"
#include "receiver/store/sentinel.h"

namespace farrowlink::receiver::config {

// One immutable snapshot of both views. A reload builds a new one aside and swaps the
// pointer, so a reader sees either the old configuration or the new one, never a mix.
struct Configuration::Snapshot {
  TunnelConfig tunnels;
  ProfileConfig profile;
};

namespace {

// The file's contents, or why they cannot be had (printed as it is met).
Result<std::string> ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    const std::string reason = std::strerror(errno);
    log::PrintLine(Sprintf("open %s: %s", path, reason));
    return Fail(reason);
  }
  // A directory opens like a file and then reads as nothing; say what it is instead.
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    const std::string reason = std::strerror(EISDIR);
    log::PrintLine(Sprintf("read %s: %s", path, reason));
    return Fail(reason);
  }
  std::ostringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

std::string GetHash(std::string_view text) { return util::Sha256Hex(text); }

// The first two tunnels that share an id (one hostname:listenPort, whatever the transport),
// named so the operator can find both.
std::optional<std::string> SharedTunnelId(const TunnelConfig& config) {
  if (!config.Tunnels) return std::nullopt;
  const std::vector<InternalTunnelConfig>& tunnels = *config.Tunnels;
  std::unordered_map<std::string_view, std::size_t> first_with_id;
  for (std::size_t i = 0; i < tunnels.size(); ++i) {
    const auto [found, inserted] = first_with_id.emplace(tunnels[i].TunnelId, i);
    if (inserted) continue;
    const InternalTunnelConfig& first = tunnels[found->second];
    return Sprintf("tunnels %s:%v %s and %s:%v %s share one tunnel id: one hostname:listenPort is one tunnel, "
                   "whatever its transport",
                   first.Hostname, first.ListenPort, first.Transport, tunnels[i].Hostname, tunnels[i].ListenPort,
                   tunnels[i].Transport);
  }
  return std::nullopt;
}

}  // namespace

std::string GetTunnelId(std::string_view hostname, std::int64_t listen_port) {
  return GetHash(Sprintf("%s:%v", hostname, listen_port));
}

bool OneMatch(const std::vector<std::string>& first, const std::vector<std::string>& second) {
  for (const std::string& a : first)
    for (const std::string& b : second)
      if (a == b) return true;
  return false;
}

Configuration::Configuration(std::string path) : path_(std::move(path)), current_(std::make_shared<Snapshot>()) {}

Configuration::~Configuration() { StopWatching(); }

std::shared_ptr<Configuration> Configuration::Open(std::string path) {
  auto configuration = std::make_shared<Configuration>(std::move(path));
  configuration->Load();
  configuration->Watch();
  return configuration;
}

std::shared_ptr<const Configuration::Snapshot> Configuration::Current() const {
  std::lock_guard guard(snapshot_lock_);
  return current_;
}

bool Configuration::Load() {
  std::lock_guard guard(load_lock_);
  auto next = std::make_shared<Snapshot>(*Current());
  // Why nothing of the file could be taken: it cannot be read, or holds no JSON. A value of
  // the wrong type is no such reason: it keeps only its own field, and the decoder says which.
  std::optional<std::string> refused;

  // Both views are decoded from one reading of the file: the gate pairs a tunnel's target
  // (internal view) with its roles (external view) by position, so they must be one version.
  auto text = ReadFile(path_);
  if (!text) {
    log::PrintLine("invalid argument");
    refused = text.error().text();
  } else {
    if (auto error = DecodeTunnelConfig(*text, next->tunnels)) {
      log::PrintLine(*error);
      if (SyntaxError(*text)) refused = *error;
    }
    if (auto error = DecodeProfileConfig(*text, next->profile)) {
      log::PrintLine(*error);
      if (!refused && SyntaxError(*text)) refused = *error;
    }
  }
  if (next->tunnels.Tunnels)
    for (InternalTunnelConfig& tunnel : *next->tunnels.Tunnels)
      tunnel.TunnelId = GetTunnelId(tunnel.Hostname, tunnel.ListenPort);
  // Two entries with one id cannot both be reached, and the gate could not tell whose roles
  // apply: the whole file is refused rather than guess.
  std::optional<std::string> conflict = SharedTunnelId(next->tunnels);
  if (conflict) refused = refused.value_or(*conflict);

  // The passwords may come from the environment (Kubernetes Secrets) and then win over the
  // file's, so the file, often a ConfigMap that every reader of the deployment sees, holds none.
  if (const auto password = env::Lookup("FARROWLINK_RECEIVER_REDIS_PASSWORD"); password && !password->empty())
    next->profile.RedisPassword = *password;
  if (const auto password = env::Lookup("FARROWLINK_RECEIVER_REDIS_SENTINEL_PASSWORD"); password && !password->empty())
    next->profile.RedisSentinelPassword = *password;

  // Both ways to the store named: the sentinels are followed, as an operator moving to them
  // may leave the old address in the file, and refusing the pair would leave the store where
  // it was anyway (a failed key keeps its last good value). Said on every load that has both.
  if (!next->profile.RedisSentinels.empty() && !next->profile.RedisHost.empty())
    log::PrintLine(Sprintf("redisHost %s is not used: redisSentinels are set and name the primary of %s",
                           next->profile.RedisHost, next->profile.RedisMasterName));

  if (!loaded_) invalid_at_start_ = conflict;
  if (refused) {
    // Operators editing the file in place see this line for every write that left it unusable
    // (an editor's truncate-then-write shows one for the empty moment, then the reload).
    log::PrintLine(Sprintf("Configuration file %s not loaded (%s): %s", path_, *refused,
                           loaded_    ? "keeping the last good configuration"
                           : conflict ? "the receiver does not start on it"
                                      : "starting with an empty configuration"));
  } else {
    loaded_ = true;
  }
  // A file that decoded but contradicts itself leaves the last good configuration in place.
  if (conflict) return false;
  std::lock_guard publish(snapshot_lock_);
  current_ = std::move(next);
  return !refused;
}

void Configuration::Watch() {
  std::lock_guard guard(watcher_lock_);
  if (!watcher_) watcher_ = std::make_unique<Watcher>(path_, [this] { return Load(); });
}

void Configuration::StopWatching() {
  std::lock_guard guard(watcher_lock_);
  if (watcher_) watcher_->Stop();
}

Result<TunnelEntry> Configuration::GetTunnelEntry(std::string_view tunnel_id) const {
  auto snapshot = Current();
  if (!snapshot->tunnels.Tunnels) return Fail(std::string(kTunnelNotFoundError));
  const std::vector<InternalTunnelConfig>& tunnels = *snapshot->tunnels.Tunnels;
  for (std::size_t i = 0; i < tunnels.size(); ++i) {
    if (tunnels[i].TunnelId != tunnel_id) continue;
    TunnelEntry entry{tunnels[i], std::nullopt};
    // Both views come from the same list in one reading of the file; the check guards the
    // pairing anyway, and an entry it cannot pair has no roles, so no token reaches it.
    const auto& external = snapshot->profile.Profile;
    if (external && i < external->size() && (*external)[i].Hostname == tunnels[i].Hostname &&
        (*external)[i].ListenPort == tunnels[i].ListenPort)
      entry.roles = (*external)[i].Roles;
    return entry;
  }
  return Fail(std::string(kTunnelNotFoundError));
}

Result<InternalTunnelConfig> Configuration::GetTunnelForHash(std::string_view tunnel_id) const {
  auto entry = GetTunnelEntry(tunnel_id);
  if (!entry) return std::unexpected(entry.error());
  return std::move(entry->tunnel);
}

std::optional<std::string> Configuration::InvalidAtStart() const {
  std::lock_guard guard(load_lock_);
  return invalid_at_start_;
}

TunnelConfig Configuration::GetTunnelConfig() const { return Current()->tunnels; }

std::optional<std::vector<ExternalTunnelConfig>> Configuration::GetAllProfiles() const {
  auto snapshot = Current();
  if (!snapshot->profile.Profile || snapshot->profile.Profile->empty()) return std::nullopt;
  return snapshot->profile.Profile;
}

std::vector<ExternalTunnelConfig> Configuration::GetProfile(const std::vector<std::string>& roles) const {
  std::vector<ExternalTunnelConfig> matching;
  if (roles.empty()) return matching;
  auto snapshot = Current();
  if (!snapshot->profile.Profile) return matching;
  for (const ExternalTunnelConfig& entry : *snapshot->profile.Profile)
    if (entry.Roles && OneMatch(*entry.Roles, roles)) matching.push_back(entry);
  return matching;
}

bool Configuration::GetAuthz() const { return Current()->profile.Authz; }
bool Configuration::GetUpgraderDisabled() const { return Current()->profile.UpgraderDisabled; }
std::string Configuration::GetCookieName() const { return Current()->profile.Cookie; }
std::string Configuration::GetRedisHost() const {
  auto snapshot = Current();
  const ProfileConfig& profile = snapshot->profile;
  if (profile.RedisSentinels.empty()) return profile.RedisHost;
  return store::SentinelAddress(profile.RedisMasterName, profile.RedisSentinels, profile.RedisAllowedPrimaries);
}

std::string Configuration::GetRedisPassword() const {
  auto snapshot = Current();
  const ProfileConfig& profile = snapshot->profile;
  if (profile.RedisSentinels.empty()) return profile.RedisPassword;
  return store::SentinelPasswords(profile.RedisPassword, profile.RedisSentinelPassword);
}

std::chrono::nanoseconds Configuration::GetTokenExpirySeconds() const {
  const auto expiry = Current()->profile.RedisTokenExpiry;
  if (expiry.count() == 0) return std::chrono::hours(12);
  return expiry;
}

Result<bool> GetEnvBool(const char* name, bool fallback) {
  const std::optional<std::string> value = env::Lookup(name);
  if (!value) return fallback;
  if (const std::optional<bool> parsed = env::ParseBool(*value)) return *parsed;
  return Fail(Sprintf("strconv.ParseBool: parsing %q: invalid syntax", *value));
}

std::string GetEnv() {
  auto debug = GetEnvBool("DEBUG", false);
  return debug && *debug ? "debug" : "";
}

}  // namespace farrowlink::receiver::config
