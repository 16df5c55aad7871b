// Finding the token store's primary through Redis Sentinel, and hearing when it changes.
//
// The sentinels are asked in turn for the primary of a master name; the address one names is
// used only once ROLE, asked of that server itself, says "master": a sentinel that has not yet
// heard of a failover names the old primary, which may be back as a replica by now, and a write
// must never go to a replica. A subscription to "+switch-master" on one sentinel at a time
// tells of a failover as soon as the sentinels agree on it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "receiver/store/connection.h"

namespace farrowlink::receiver::store {

struct SentinelSettings {
  std::vector<std::string> sentinels;  // host:port each
  std::string master_name;
  std::string password;  // the sentinels' own (AUTH); empty: none
  std::chrono::milliseconds timeout{2000};  // connect and per-command limit
  // host:port of each server the sentinels may name as the primary; empty: any. A sentinel is
  // handed the data servers' password and logins by whatever primary it names, so a hostile or
  // impersonated one could name itself: outside this list a named primary is never connected to.
  std::vector<std::string> allowed_primaries;
};

// How the configuration hands a store found through Sentinel to the token store, which takes
// an address and a password: the address "sentinel:<master name>@<host:port>,<host:port>...",
// followed by "@<host:port>,..." when the primaries are restricted, names no secret; the
// password text holds both passwords (the data servers' and the sentinels'), and like any
// password text it is never logged or shown.
std::string SentinelAddress(std::string_view master_name, const std::vector<std::string>& sentinels,
                            const std::vector<std::string>& allowed_primaries = {});
std::string SentinelPasswords(std::string_view password, std::string_view sentinel_password);

struct SentinelForm {
  SentinelSettings settings;
  std::string password;  // the data servers'
};
// The settings an address and password of the forms above stand for; nullopt for a plain
// address, or for one that does not read as that form.
std::optional<SentinelForm> ReadSentinelForm(std::string_view address, std::string_view passwords);

// Why entry is not "host:port" (a bracketed IPv6 host, a port from 1 to 65535), if it is not.
std::optional<std::string> HostPortProblem(std::string_view entry);
// Whether a primary the sentinels name (host:port) is one of `allowed` (every one is when the
// list is empty). Host names compare without regard to case and IP addresses by value, so
// "[::1]:6379" matches "[0:0::1]:6379"; a name never matches an address it may resolve to.
bool PrimaryAllowed(const std::vector<std::string>& allowed, std::string_view primary);

// Why name cannot be a master name (empty, or holding a space or a control character), if so.
std::optional<std::string> MasterNameProblem(std::string_view name);

// The new primary's address from a "+switch-master" message ("<name> <old host> <old port>
// <new host> <new port>") when it is about master_name; nullopt otherwise.
std::optional<std::string> SwitchedPrimary(std::string_view message, std::string_view master_name);

// Whether the server on context is a primary, by its ROLE; the role it gave otherwise.
[[nodiscard]] Status ConfirmPrimary(redisContext& context);

struct FoundPrimary {
  Context context;  // to the primary, authenticated with the data servers' password
  std::string address;
};
// Asks the sentinels in turn, starting at `first` (which is left at the one that answered),
// and connects to the primary the first of them names that ROLE confirms. A primary outside
// settings.allowed_primaries is refused (logged) without a connection, and the next sentinel
// is asked.
[[nodiscard]] Result<FoundPrimary> DiscoverPrimary(const SentinelSettings& settings, std::string_view password,
                                                   std::size_t& first);

// A subscription to "+switch-master" on one sentinel at a time, on a thread of its own; a
// switch to a primary outside settings.allowed_primaries is refused (logged) and not passed on. A
// connection that breaks or stays silent past the keep-alive check is given up for the next
// sentinel; each subscription after the first calls resubscribed(), since a switch may have
// gone unheard in between. Stops (and joins) when destroyed, within one time limit.
class SwitchWatch {
 public:
  // A silent subscription is asked PING after this long; no answer within the time limit
  // ends it. TCP keep-alive is on as well.
  static constexpr std::chrono::seconds kKeepAlive{5};

  SwitchWatch(SentinelSettings settings, std::function<void(const std::string& primary)> switched,
              std::function<void()> resubscribed);
  ~SwitchWatch();
  SwitchWatch(const SwitchWatch&) = delete;
  SwitchWatch& operator=(const SwitchWatch&) = delete;

 private:
  struct Running;
  std::unique_ptr<Running> running_;
};

}  // namespace farrowlink::receiver::store
