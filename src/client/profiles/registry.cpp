/*
 * Keeps the profiles, their tunnels and their logins in memory, and turns the records into JSON,
 * log attributes and login headers. Profiles and logins sit in two separate lists joined only by
 * the profile hash, so removing a profile has to drop its login as well. Registry operations take
 * the one non-recursive mutex themselves, while the record methods and ToJson rely on the caller
 * holding it. Work that needs no record, such as parsing domains or writing logs, is done outside
 * the lock.
 */
#include "client/profiles/registry.h"

#include <algorithm>

#include "client/profiles/domains.h"
#include "client/profiles/naming.h"
#include "lib/util/hash.h"

namespace farrowlink::client::profiles {

std::string GetHash(std::string_view text) { return util::Sha256Hex(text); }

// For example "db.example" and 5432 hash the text "db.example:5432". The host name goes in exactly
// as given, so a difference in letter case gives another hash.
std::string TunnelHash(std::string_view hostname, std::int64_t port) {
  std::string text(hostname);
  text += ':';
  text += std::to_string(port);
  return GetHash(text);
}

log::AttrList Tunnel::LogAttrs() const {
  return {{"tunnel.friendlyName", FriendlyName},
          {"tunnel.hostname", Hostname},
          {"tunnel.listenPort", std::to_string(ListenPort)}};
}

// Copies the list but shares the records, so a caller can walk it while the profile's own list is
// replaced.
std::vector<TunnelPtr> Profile::GetAllTunnels() const { return Tunnels.value_or(std::vector<TunnelPtr>{}); }

Result<TunnelPtr> Profile::GetTunnelFromHash(std::string_view hash) const {
  if (Tunnels) {
    for (const TunnelPtr& tunnel : *Tunnels)
      if (tunnel->Hash == hash) return tunnel;
  }
  return Fail("tunnel not found with the given hash");
}

Result<TunnelPtr> Profile::GetTunnelFromLoopbackAndPort(std::string_view alias, std::int64_t port) const {
  if (Tunnels) {
    for (const TunnelPtr& tunnel : *Tunnels)
      if (tunnel->LoopbackAlias == alias && tunnel->ListenPort == port) return tunnel;
  }
  return Fail("tunnel not found with the given alias and port");
}

log::AttrList Profile::LogAttrs() const { return {{"profile.label", Label}, {"profile.hostname", Hostname}}; }

std::vector<std::pair<std::string, std::string>> InternalProfile::LoginHeaders() const {
  if (IsBearer) return {{"Authorization", "Bearer " + Token}, {"Jwt", Token}};
  return {{"Cookie", Cookie + "=" + Token}};
}

namespace {

// Keeps a missing list apart from an empty one: nullopt becomes null, an empty vector becomes [].
nlohmann::ordered_json TextList(const std::optional<std::vector<std::string>>& list) {
  if (!list) return nullptr;
  return nlohmann::ordered_json(*list);
}

// Handles are opaque to every reader: only whether one is held shows.
template <class Handle>
nlohmann::ordered_json HandleJson(const Handle& handle) {
  if (!handle) return nullptr;
  return nlohmann::ordered_json::object();
}
template <class T>
nlohmann::ordered_json HandleJson(const std::weak_ptr<T>& handle) {
  // lock() gives a null pointer once the websocket is gone, which is then written as null. The
  // strong reference it takes lasts only for this call.
  return HandleJson(handle.lock());
}

}  // namespace

nlohmann::ordered_json ToJson(const Tunnel& tunnel) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["hostname"] = tunnel.Hostname;
  json["loopbackAlias"] = tunnel.LoopbackAlias;
  json["listenPort"] = tunnel.ListenPort;
  json["friendlyName"] = tunnel.FriendlyName;
  json["iconUrl"] = tunnel.IconUrl;
  json["action"] = tunnel.Action;
  json["details"] = TextList(tunnel.Details);
  json["roles"] = TextList(tunnel.Roles);
  json["isConnected"] = tunnel.IsConnected;
  json["hash"] = tunnel.Hash;
  json["websocketObj"] = HandleJson(tunnel.WebsocketObj);
  json["tcpSocketObj"] = HandleJson(tunnel.TCPSocketObj);
  json["udpSocketObj"] = HandleJson(tunnel.UDPSocketObj);
  json["transport"] = tunnel.Transport;
  return json;
}

nlohmann::ordered_json ToJson(const Tunnel& tunnel, const Profile& owner) {
  nlohmann::ordered_json json = ToJson(tunnel);
  // Worked out afresh on each call, so a change of the owner's domains shows in the next JSON
  // without touching the tunnel.
  json["allowed"] = MayMap(tunnel.Hostname, owner.Domains);
  return json;
}

nlohmann::ordered_json ToJson(const Profile& profile) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["hostname"] = profile.Hostname;
  json["label"] = profile.Label;
  json["hash"] = profile.Hash;
  json["active"] = profile.Active;
  if (!profile.Tunnels) {
    json["tunnels"] = nullptr;
  } else {
    nlohmann::ordered_json tunnels = nlohmann::ordered_json::array();
    for (const TunnelPtr& tunnel : *profile.Tunnels) tunnels.push_back(ToJson(*tunnel, profile));
    json["tunnels"] = std::move(tunnels);
  }
  json["domains"] = profile.Domains;
  return json;
}

void Registry::AddProfile(std::string hostname, std::string label, std::string hash, bool active,
                          std::optional<std::vector<TunnelPtr>> tunnels,
                          std::optional<std::vector<std::string>> domains) {
  // Worked out before the lock: it reads the public suffix list.
  if (!domains) domains = DefaultDomains(hostname);
  // Declared outside the locked block so that the attributes outlive it and can be logged after
  // the unlock.
  log::AttrList attrs;
  {
    // The search for a duplicate and the append share one lock, so two calls with the same hash
    // cannot both add a profile.
    auto lock = Lock();
    for (const ProfilePtr& profile : profiles_)
      if (profile->Hash == hash) return;
    auto profile = std::make_shared<Profile>();
    profile->Hostname = std::move(hostname);
    profile->Label = std::move(label);
    profile->Hash = std::move(hash);
    profile->Active = active;
    profile->Tunnels = std::move(tunnels);
    profile->Domains = std::move(*domains);
    // Must come before the push_back below, which moves the pointer away and leaves profile null.
    attrs = profile->LogAttrs();
    profiles_.push_back(std::move(profile));
  }
  // Logged outside the lock: a slow log stream must not hold up every other request. The
  // record is appended whether or not the line gets written.
  log::Structured(log::StructuredLevel::kInfo, "adding new profile", attrs);
}

Status Registry::RemoveProfile(std::int64_t index) {
  log::AttrList attrs;
  {
    auto lock = Lock();
    // Negative values are refused before the cast to size_t, which would turn -1 into a huge
    // index.
    if (index < 0 || index >= static_cast<std::int64_t>(profiles_.size())) return Fail("unable to remove profile");
    // This own reference keeps the record alive after the erase, as its Hash is still read to find
    // the login.
    const ProfilePtr removed = profiles_[static_cast<std::size_t>(index)];
    attrs = removed->LogAttrs();
    profiles_.erase(profiles_.begin() + index);
    // The Locked variant is needed here: RemoveInternalProfile would take the mutex a second time
    // and deadlock.
    RemoveInternalProfileLocked(removed->Hash);
  }
  log::Structured(log::StructuredLevel::kInfo, "removing profile", attrs);
  return {};
}

void Registry::RemoveAllProfiles() {
  auto lock = Lock();
  profiles_.clear();
  internal_profiles_.clear();
}

// The lock ends with the return, so the index holds only until an earlier profile is removed and
// the later ones move down.
Result<std::int64_t> Registry::FindProfileByHash(std::string_view hash) const {
  auto lock = Lock();
  for (std::size_t i = 0; i < profiles_.size(); ++i)
    if (profiles_[i]->Hash == hash) return static_cast<std::int64_t>(i);
  return Fail("profile not found with the given hash");
}

// The lock covers only the lookup; a caller that then reads or writes the record's fields has to
// take Lock() again.
Result<ProfilePtr> Registry::GetProfile(std::string_view hash) const {
  auto lock = Lock();
  for (const ProfilePtr& profile : profiles_)
    if (profile->Hash == hash) return profile;
  return Fail("profile not found with the given hash");
}

Result<std::vector<std::string>> Registry::GetDomains(std::string_view hash) const {
  auto lock = Lock();
  for (const ProfilePtr& profile : profiles_)
    if (profile->Hash == hash) return profile->Domains;
  return Fail("profile not found with the given hash");
}

Result<std::vector<std::string>> Registry::ChangeDomains(std::string_view hash, const DomainChange& change) {
  // All parsing and the suffix check come before the lock, so a refused text leaves the profile as
  // it was and other requests are not held up meanwhile.
  std::optional<std::vector<std::string>> set;
  if (change.set) {
    auto parsed = ParseDomains(*change.set);
    if (!parsed) return std::unexpected(parsed.error());
    set = std::move(*parsed);
  }
  auto add = ParseDomains(change.add);
  if (!add) return std::unexpected(add.error());
  auto remove = ParseDomains(change.remove);
  if (!remove) return std::unexpected(remove.error());
  if (!change.force) {
    // Only set and add are checked: dropping a public suffix through remove needs no force.
    std::vector<std::string> named = set.value_or(std::vector<std::string>{});
    named.insert(named.end(), add->begin(), add->end());
    for (const std::string& domain : named)
      if (IsPublicSuffix(domain))
        return Fail(Sprintf(
            "%s is a public suffix: every name under it would be mapped by this profile; add --force to allow it",
            domain));
  }

  auto lock = Lock();
  for (const ProfilePtr& profile : profiles_) {
    if (profile->Hash != hash) continue;
    // With a.example and b.example stored, adding b.example and c.example and removing a.example
    // leaves b.example, c.example. Moving out of set and add inside the loop is sound because the
    // function returns after the first match.
    std::vector<std::string> domains = set ? std::move(*set) : profile->Domains;
    for (std::string& domain : *add)
      if (std::ranges::find(domains, domain) == domains.end()) domains.push_back(std::move(domain));
    // Runs after the additions, so a domain named in both add and remove ends up absent.
    std::erase_if(domains,
                  [&](const std::string& domain) { return std::ranges::find(*remove, domain) != remove->end(); });
    // Copied rather than moved, because the same list is returned as the result.
    profile->Domains = domains;
    return domains;
  }
  return Fail("profile not found with the given hash");
}

bool Registry::NamesAReceiver(std::string_view name) const {
  // Both sides are compared in canonical form: "Example.com." matches a profile stored as
  // "example.com:8443".
  const std::string canonical = CanonicalName(name);
  auto lock = Lock();
  return std::ranges::any_of(profiles_,
                             [&](const ProfilePtr& profile) { return ReceiverHostName(profile->Hostname) == canonical; });
}

std::vector<ProfilePtr> Registry::AllProfiles() const {
  auto lock = Lock();
  // Returns a copy of the pointers, so the caller can walk them without the lock while profiles
  // come and go; reading their fields still needs it.
  return profiles_;
}

nlohmann::ordered_json Registry::ProfilesJson() const {
  // Held for the whole list, as ToJson requires, so the output shows a single moment of the
  // registry.
  auto lock = Lock();
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const ProfilePtr& profile : profiles_) list.push_back(ToJson(*profile));
  return list;
}

void Registry::AddInternalProfile(InternalProfile record) {
  auto lock = Lock();
  for (InternalProfile& existing : internal_profiles_) {
    if (existing.Hash != record.Hash) continue;
    // A second login for the same profile replaces only the token: the way the first login
    // was made (bearer or cookie, and its scheme) stays.
    existing.Token = std::move(record.Token);
    return;
  }
  internal_profiles_.push_back(std::move(record));
}

Result<InternalProfile> Registry::GetInternalProfileFromHash(std::string_view hash) const {
  auto lock = Lock();
  for (const InternalProfile& record : internal_profiles_)
    if (record.Hash == hash) return record;
  return Fail("internal profile not found with the given hash");
}

void Registry::RemoveInternalProfile(std::string_view hash) {
  auto lock = Lock();
  RemoveInternalProfileLocked(hash);
}

void Registry::RemoveInternalProfileLocked(std::string_view hash) {
  auto it = std::find_if(internal_profiles_.begin(), internal_profiles_.end(),
                         [&](const InternalProfile& record) { return record.Hash == hash; });
  // Erasing the first match is enough, since AddInternalProfile never stores two records with one
  // hash. An unknown hash is no error.
  if (it != internal_profiles_.end()) internal_profiles_.erase(it);
}

// This and the two lookups below lock around the record methods, so a caller that already holds
// Lock() must call the Profile methods directly or it deadlocks.
std::vector<TunnelPtr> Registry::GetAllTunnels(const Profile& profile) const {
  auto lock = Lock();
  return profile.GetAllTunnels();
}

Result<TunnelPtr> Registry::GetTunnelFromHash(const Profile& profile, std::string_view hash) const {
  auto lock = Lock();
  return profile.GetTunnelFromHash(hash);
}

Result<TunnelPtr> Registry::GetTunnelFromLoopbackAndPort(const Profile& profile, std::string_view alias,
                                                         std::int64_t port) const {
  auto lock = Lock();
  return profile.GetTunnelFromLoopbackAndPort(alias, port);
}

}  // namespace farrowlink::client::profiles
