// The client service's in-memory registry: the profiles the user added (one per receiver),
// the tunnels each receiver offers, and beside them the secret half of each login.
//
// Records are shared: a listener keeps its profile and tunnel records for its whole life, and
// they stay valid (and keep reaching the same record) after the profile leaves the registry or
// its tunnel list is replaced. One lock, the registry lock, guards both lists and every field of
// every record. The Registry's operations take it themselves; the record methods marked
// "lock held" expect the caller to hold it (take it with Lock()). Never hold it while waiting on
// the network, a child process or the hosts file; the host lock may take it inside itself, never
// the reverse.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/error.h"
#include "lib/flow/counters.h"
#include "lib/log/log.h"

namespace farrowlink::ws {
class WebSocket;
}  // namespace farrowlink::ws

namespace farrowlink::client::profiles {

// A socket the client service owns through a tunnel record (a tunnel's TCP listener or UDP
// socket). Close may be called from any thread, any number of times; it stops new traffic at
// once and leaves work already running to end on its own.
class SocketHandle {
 public:
  virtual ~SocketHandle() = default;
  virtual void Close() = 0;
};
using SocketHandlePtr = std::shared_ptr<SocketHandle>;

// One service behind a receiver, reached through a local listener. JSON keys in field order.
struct Tunnel {
  std::string Hostname;
  std::string LoopbackAlias;  // empty unless connected
  std::int64_t ListenPort = 0;
  std::string FriendlyName;
  std::string IconUrl;
  std::string Action;
  std::optional<std::vector<std::string>> Details;  // nullopt is written as null
  std::optional<std::vector<std::string>> Roles;
  bool IsConnected = false;
  std::string Hash;
  // The most recently dialled websocket. Observed, not owned: its relay owns it, and a record
  // that outlives the relay (or the threads that serve it) must not keep it alive.
  std::weak_ptr<ws::WebSocket> WebsocketObj;
  SocketHandlePtr TCPSocketObj;
  SocketHandlePtr UDPSocketObj;
  std::string Transport;  // "tcp" or "udp"
  // What the listener and its relays carried since the tunnel was last connected: a fresh set
  // with each listener, kept after a disconnect until the next. None before the first. The
  // relays hold the set they were started with and update it without the registry lock.
  flow::TunnelCountersPtr Counters;

  // Group "tunnel": friendlyName, hostname, listenPort. Lock held.
  log::AttrList LogAttrs() const;
};
using TunnelPtr = std::shared_ptr<Tunnel>;

// One receiver the user works with.
struct Profile {
  std::string Hostname;
  std::string Label;
  std::string Hash;
  bool Active = false;
  // nullopt (JSON null) until the first fetch; an empty list after a close.
  std::optional<std::vector<TunnelPtr>> Tunnels;
  // The DNS domains its tunnels may map (see domains.h), canonical. The user's, never the
  // receiver's.
  std::vector<std::string> Domains;

  // The current tunnel list (empty when there is none). Lock held.
  std::vector<TunnelPtr> GetAllTunnels() const;
  // First tunnel with that hash; "tunnel not found with the given hash". Lock held.
  [[nodiscard]] Result<TunnelPtr> GetTunnelFromHash(std::string_view hash) const;
  // First tunnel with that alias and port; "tunnel not found with the given alias and port".
  // Lock held.
  [[nodiscard]] Result<TunnelPtr> GetTunnelFromLoopbackAndPort(std::string_view alias, std::int64_t port) const;
  // Group "profile": label, hostname. Lock held.
  log::AttrList LogAttrs() const;
};
using ProfilePtr = std::shared_ptr<Profile>;

// The secret half of one profile's login. Never sent over the control API and never logged.
struct InternalProfile {
  std::string Hash;
  std::string Token;   // cookie value (browser login) or bearer token
  std::string Cookie;  // the cookie's name; empty for a bearer token
  bool IsBearer = false;
  bool ServiceAllowInsecureEndpoints = false;  // plain http/ws to this receiver

  // How the login is presented to the receiver: "Authorization: Bearer <token>" and
  // "Jwt: <token>" for a bearer login, "Cookie: <name>=<token>" otherwise.
  std::vector<std::pair<std::string, std::string>> LoginHeaders() const;
};

// Record JSON, keys in field order; socket and websocket handles as null or {}. Lock held.
nlohmann::ordered_json ToJson(const Tunnel& tunnel);
// The same, then "allowed": whether the owner's domains let the tunnel be connected. Lock held.
nlohmann::ordered_json ToJson(const Tunnel& tunnel, const Profile& owner);
// Each tunnel with its "allowed"; "domains" last.
nlohmann::ordered_json ToJson(const Profile& profile);

// A change of a profile's domains: set replaces the list (when given), then add appends what
// is not there yet, then remove drops. Every text is parsed as a domain first; one that does
// not parse changes nothing. A public suffix in set or add (IsPublicSuffix) is taken only with
// force: it would let the profile's receiver map a whole top-level name.
struct DomainChange {
  std::optional<std::vector<std::string>> set;
  std::vector<std::string> add;
  std::vector<std::string> remove;
  bool force = false;
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The registry lock, for callers that read or write record fields directly.
  [[nodiscard]] std::unique_lock<std::mutex> Lock() const { return std::unique_lock(mutex_); }

  // Appends a new profile unless one with the same hash exists (then nothing, not even a log).
  // Without domains the profile gets the default for its host name (DefaultDomains); given
  // domains are taken as they are (the caller has parsed them).
  void AddProfile(std::string hostname, std::string label, std::string hash, bool active,
                  std::optional<std::vector<TunnelPtr>> tunnels = std::nullopt,
                  std::optional<std::vector<std::string>> domains = std::nullopt);
  // "unable to remove profile" for an index outside the list. Removes its login too.
  [[nodiscard]] Status RemoveProfile(std::int64_t index);
  // Empties both lists; closes nothing, logs nothing.
  void RemoveAllProfiles();
  // Index of the first profile with exactly that hash; "profile not found with the given hash".
  [[nodiscard]] Result<std::int64_t> FindProfileByHash(std::string_view hash) const;
  // The profile record itself (same lookup and error as FindProfileByHash).
  [[nodiscard]] Result<ProfilePtr> GetProfile(std::string_view hash) const;
  // A copy of the profile's domains (same lookup and error as FindProfileByHash).
  [[nodiscard]] Result<std::vector<std::string>> GetDomains(std::string_view hash) const;
  // Applies the change to the profile's domains in one step; the new list. Fails with the
  // lookup's error, the first text that is no domain, or (without force) the first public
  // suffix set or added, and then changes nothing.
  [[nodiscard]] Result<std::vector<std::string>> ChangeDomains(std::string_view hash, const DomainChange& change);
  // Whether name is the host name of any profile's receiver: compared as names are (letter
  // case and one trailing dot do not matter), a profile's port ignored.
  bool NamesAReceiver(std::string_view name) const;
  // Every profile, in the order added: the records themselves, for walking.
  std::vector<ProfilePtr> AllProfiles() const;
  // The list as JSON: [] when empty, never null.
  nlohmann::ordered_json ProfilesJson() const;

  // Stores a login: same hash and token changes nothing; same hash, other token replaces only
  // the token; otherwise the record is appended.
  void AddInternalProfile(InternalProfile record);
  // A copy; "internal profile not found with the given hash".
  [[nodiscard]] Result<InternalProfile> GetInternalProfileFromHash(std::string_view hash) const;
  void RemoveInternalProfile(std::string_view hash);

  // The record methods of Profile, taking the lock for their run.
  std::vector<TunnelPtr> GetAllTunnels(const Profile& profile) const;
  [[nodiscard]] Result<TunnelPtr> GetTunnelFromHash(const Profile& profile, std::string_view hash) const;
  [[nodiscard]] Result<TunnelPtr> GetTunnelFromLoopbackAndPort(const Profile& profile, std::string_view alias,
                                                              std::int64_t port) const;

 private:
  void RemoveInternalProfileLocked(std::string_view hash);

  mutable std::mutex mutex_;
  std::vector<ProfilePtr> profiles_;
  std::vector<InternalProfile> internal_profiles_;
};

}  // namespace farrowlink::client::profiles
