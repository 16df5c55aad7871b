#include "receiver/config/config.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "lib/base/goformat.h"
#include "lib/log/log.h"
#include "lib/util/hash.h"
#include "receiver/config/watcher.h"

namespace farrowlink::receiver::config {
namespace {

// One immutable snapshot of both views. A reload builds a new one aside and swaps the
// pointer, so a reader sees either the old configuration or the new one, never a mix.
struct Snapshot {
  TunnelConfig tunnels;
  ProfileConfig profile;
};

struct State {
  std::mutex snapshot_lock;
  std::shared_ptr<const Snapshot> current = std::make_shared<Snapshot>();
  std::mutex load_lock;  // one load at a time
};

// Never destroyed: readers on other threads may still look at it while the process exits.
State& state() {
  static State* const instance = new State;
  return *instance;
}

std::atomic<bool> watcher_started{false};

std::shared_ptr<const Snapshot> Current() {
  std::lock_guard guard(state().snapshot_lock);
  return state().current;
}

void Publish(std::shared_ptr<const Snapshot> next) {
  std::lock_guard guard(state().snapshot_lock);
  state().current = std::move(next);
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    log::PrintLine(Sprintf("open %s: %s", path, std::strerror(errno)));
    return std::nullopt;
  }
  std::ostringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

std::string getHash(std::string_view text) { return util::Sha256Hex(text); }

// The watcher thread outlives main: at exit, a reload in progress is let finish and none
// starts after, before OpenSSL's own exit cleanup frees what a reload hashes with. Hashing once
// first makes OpenSSL register that cleanup before this handler, so this one runs first.
void HoldReloadsAtExit() {
  (void)getHash("");
  std::atexit([] { state().load_lock.lock(); });
}

}  // namespace

std::string GetTunnelId(std::string_view hostname, std::int64_t listen_port) {
  return getHash(Sprintf("%s:%v", hostname, listen_port));
}

void LoadConfiguration(const std::string& path) {
  {
    std::lock_guard guard(state().load_lock);
    auto next = std::make_shared<Snapshot>(*Current());

    auto text = ReadFile(path);
    if (!text) log::PrintLine("invalid argument");
    else if (auto error = DecodeTunnelConfig(*text, next->tunnels)) log::PrintLine(*error);
    if (next->tunnels.Tunnels)
      for (InternalTunnelConfig& tunnel : *next->tunnels.Tunnels)
        tunnel.TunnelId = GetTunnelId(tunnel.Hostname, tunnel.ListenPort);

    // The file is read a second time for the external view, as the two views are separate
    // decodes of whatever the file holds at that moment.
    text = ReadFile(path);
    if (!text) log::PrintLine("invalid argument");
    else if (auto error = DecodeProfileConfig(*text, next->profile)) log::PrintLine(*error);

    Publish(std::move(next));
  }
  if (!watcher_started.exchange(true)) {
    HoldReloadsAtExit();
    StartWatcher(path, [path] { LoadConfiguration(path); });
  }
}

Result<InternalTunnelConfig> GetTunnelForHash(std::string_view tunnel_id) {
  auto snapshot = Current();
  if (snapshot->tunnels.Tunnels)
    for (const InternalTunnelConfig& tunnel : *snapshot->tunnels.Tunnels)
      if (tunnel.TunnelId == tunnel_id) return tunnel;
  return Fail(std::string(kTunnelNotFoundError));
}

TunnelConfig GetTunnelConfig() { return Current()->tunnels; }

std::optional<std::vector<ExternalTunnelConfig>> GetAllProfiles() {
  auto snapshot = Current();
  if (!snapshot->profile.Profile || snapshot->profile.Profile->empty()) return std::nullopt;
  return snapshot->profile.Profile;
}

bool oneMatch(const std::vector<std::string>& first, const std::vector<std::string>& second) {
  for (const std::string& a : first)
    for (const std::string& b : second)
      if (a == b) return true;
  return false;
}

std::vector<ExternalTunnelConfig> GetProfile(const std::vector<std::string>& roles) {
  std::vector<ExternalTunnelConfig> matching;
  if (roles.empty()) return matching;
  auto snapshot = Current();
  if (!snapshot->profile.Profile) return matching;
  for (const ExternalTunnelConfig& entry : *snapshot->profile.Profile)
    if (entry.Roles && oneMatch(*entry.Roles, roles)) matching.push_back(entry);
  return matching;
}

bool GetAuthz() { return Current()->profile.Authz; }
bool GetUpgraderDisabled() { return Current()->profile.UpgraderDisabled; }
std::string GetCookieName() { return Current()->profile.Cookie; }
std::string GetRedisHost() { return Current()->profile.RedisHost; }
std::string GetRedisPassword() { return Current()->profile.RedisPassword; }

std::chrono::nanoseconds GetTokenExpirySeconds() {
  const auto expiry = Current()->profile.RedisTokenExpiry;
  if (expiry.count() == 0) return std::chrono::hours(12);
  return expiry;
}

Result<bool> getEnvBool(const std::string& name, bool fallback) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return fallback;
  const std::string_view text(value);
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"})
    if (text == yes) return true;
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"})
    if (text == no) return false;
  return Fail(Sprintf("strconv.ParseBool: parsing %q: invalid syntax", text));
}

std::string GetEnv() {
  auto debug = getEnvBool("DEBUG", false);
  return debug && *debug ? "debug" : "";
}

}  // namespace farrowlink::receiver::config
