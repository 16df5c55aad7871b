#include "client/host/host.h"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>

#include "client/host/hosts_file.h"
#include "client/profiles/domains.h"
#include "lib/base/goformat.h"
#include "lib/log/log.h"

namespace farrowlink::client::host {
namespace {

bool InAllocatorRange(IPv4 address) { return address >= kFirstAlias && address <= kLastAlias; }

// The hosts file could not be read: the caller's operation stops, and the user sees why.
void PrintLoadFailure(const std::string& path, const Error& error) {
  log::Printf("Unable to load hosts file %s, nothing was changed: %v\n", path, error);
}

std::unexpected<MapError> Refuse(std::string text) {
  log::LogError("refusing loopback alias: %s", text);
  return std::unexpected(MapError(Error(std::move(text)), /*refused=*/true));
}
std::unexpected<MapError> Failed(Error error) { return std::unexpected(MapError(std::move(error), /*refused=*/false)); }

std::string JoinDomains(const std::vector<std::string>& domains) {
  if (domains.empty()) return "none";
  std::string text;
  for (const std::string& domain : domains) text += (text.empty() ? "" : ", ") + domain;
  return text;
}

// What Map knows of the tunnel and its profile, read once under the registry lock: every
// check and the line written are about the same text, whatever a fetch writes meanwhile.
struct MapRequest {
  std::string host_name;
  std::string profile_hash;
  std::optional<std::vector<std::string>> domains;  // nullopt: no profile, no domain check
};

// Refused before anything is touched: a name with white space, "#" or a line break would
// write names or lines of the receiver's choosing into the system hosts file.
MapStatus CheckName(const MapRequest& request) {
  const std::string& host_name = request.host_name;
  if (!IsValidHostName(host_name)) return Refuse(Sprintf("invalid host name %q", host_name));
  if (auto reason = profiles::NeverMappedReason(host_name)) return Refuse(std::move(*reason));
  if (request.domains && !profiles::InDomains(host_name, *request.domains))
    return Refuse(Sprintf("%q is outside this profile's domains (%s); to allow it: farrowlink profile domains "
                          "--hash %s --add %s",
                          host_name, JoinDomains(*request.domains), request.profile_hash,
                          profiles::CanonicalName(host_name)));
  return {};
}

// The first address from `from` on that no hosts line names; nullopt past the range's end.
std::optional<IPv4> FirstFreeAlias(const HostsFile& hosts, IPv4 from) {
  IPv4 candidate = from;
  while (InAllocatorRange(candidate) && !hosts.HostNamesByAddress(IPv4Text(candidate)).empty())
    candidate = NextIP(candidate, 1);
  if (!InAllocatorRange(candidate)) return std::nullopt;
  return candidate;
}

}  // namespace

std::string IPv4Text(IPv4 address) {
  return Sprintf("%d.%d.%d.%d", address >> 24, (address >> 16) & 0xff, (address >> 8) & 0xff, address & 0xff);
}

bool IsAliasAddress(IPv4 address) { return InAllocatorRange(address); }

bool IsValidHostName(std::string_view name) { return profiles::IsDnsName(name); }

bool IsInAliasRange(std::string_view text) {
  const std::string address(text);
  in_addr parsed{};
  if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1) return false;
  const IPv4 value = ntohl(parsed.s_addr);
  // Only the form the allocator writes: `ip` is given the text, not the number.
  return InAllocatorRange(value) && IPv4Text(value) == address;
}

HostNetwork::HostNetwork(profiles::Registry& registry, std::string hosts_path, IPv4 first_alias)
    : registry_(registry), hosts_path_(std::move(hosts_path)), next_alias_(std::max(first_alias, kFirstAlias)) {}

void HostNetwork::Startup(std::unique_ptr<Aliaser> aliaser) {
  std::lock_guard host_lock(host_lock_);
  aliaser_ = std::move(aliaser);
  (void)RemoveLeftoverTemporaries(hosts_path_);  // logs what it removed; nothing depends on it
  auto hosts = HostsFile::Load(hosts_path_);
  if (!hosts) {
    PrintLoadFailure(hosts_path_, hosts.error());
    return;
  }
  std::vector<std::string> marked;
  for (auto& [address, name] : hosts->AddressesByHostName(kMarkerHostName))
    if (std::ranges::find(marked, address) == marked.end()) marked.push_back(address);
  for (const std::string& address : marked) {
    hosts->RemoveAddressLinesWith(address, kMarkerHostName);
    // A marked line for an address outside the range was not written by this service (or was
    // edited since): the line goes, but the address may be the machine's own.
    if (!IsInAliasRange(address)) {
      log::LogError("removed a marked hosts line for %s, outside the loopback alias range; the address stays", address);
      continue;
    }
    if (aliaser_) aliaser_->Remove(address);  // a failure is logged by the aliaser
  }
  // Written back even when nothing was removed; a failure only costs the clean-up, which the
  // next start tries again.
  if (auto saved = hosts->Save(hosts_path_); !saved)
    log::LogError("unable to save hosts file %s after removing marked lines: %v", hosts_path_, saved.error());
}

MapStatus HostNetwork::AddHostAndAlias(const profiles::ProfilePtr& profile, const profiles::TunnelPtr& tunnel) {
  return Map(profile, tunnel);
}

MapStatus HostNetwork::AddHostAndAlias(const profiles::TunnelPtr& tunnel) { return Map(nullptr, tunnel); }

MapStatus HostNetwork::Map(const profiles::ProfilePtr& profile, const profiles::TunnelPtr& tunnel) {
  std::lock_guard host_lock(host_lock_);
  MapRequest request;
  {
    auto registry_lock = registry_.Lock();
    request.host_name = tunnel->Hostname;
    if (profile) {
      request.domains = profile->Domains;
      request.profile_hash = profile->Hash;
    }
  }
  if (auto checked = CheckName(request); !checked) return checked;
  const std::string& host_name = request.host_name;
  // Its hosts line would turn every later dial to that receiver into a connection to the
  // tunnel's own listener, which dials the receiver again.
  if (registry_.NamesAReceiver(host_name))
    return Refuse(Sprintf("%q is the host name of a receiver this service works with; a tunnel may not take it over",
                          host_name));
  if (!aliaser_) return Failed(Error("loopback aliases are not set up"));

  auto hosts = HostsFile::Load(hosts_path_);
  if (!hosts) {
    PrintLoadFailure(hosts_path_, hosts.error());
    return Failed(Error::Wrap("hosts file not loaded", hosts.error()));
  }
  // A name the machine already resolves through a line of its own keeps resolving there: the
  // tunnel would not be reached, and the user's line is not ours to shadow.
  if (hosts->MapsWithout(host_name, kMarkerHostName))
    return Refuse(Sprintf("%q is already in the hosts file %s, on a line this service did not write", host_name,
                          hosts_path_));

  // The allocator never leaves its range: past its end the addresses are other hosts'.
  const std::optional<IPv4> candidate = FirstFreeAlias(*hosts, next_alias_);
  if (!candidate) {
    auto error = Error(Sprintf("no loopback alias address left: allocation passed %s", IPv4Text(kLastAlias)));
    log::LogError("refusing loopback alias for %s: %v", host_name, error);
    return Failed(std::move(error));
  }
  // Never tried again in this run, whatever follows: an address whose add failed may already
  // be on the interface (left by a run that ended between adding it and writing its line),
  // and trying it again would fail every later allocation the same way.
  next_alias_ = NextIP(*candidate, 1);
  const std::string alias = IPv4Text(*candidate);
  if (auto added = aliaser_->AddExplained(alias); !added)
    return Failed(Error::Wrap("unable to add loopback alias " + alias, added.error()));
  added_.insert(alias);

  {
    auto registry_lock = registry_.Lock();
    tunnel->LoopbackAlias = alias;
  }
  hosts->AddHostName(alias, host_name);
  hosts->AddHostName(alias, kMarkerHostName);

  // Without its hosts line the alias is useless to the user, so an unwritable hosts file
  // undoes the allocation instead of reporting success.
  if (auto saved = hosts->Save(hosts_path_); !saved) {
    aliaser_->Remove(alias);
    added_.erase(alias);
    {
      auto registry_lock = registry_.Lock();
      tunnel->LoopbackAlias.clear();
    }
    auto error = Error::Wrap("hosts file not saved", saved.error());
    log::LogError("loopback alias %s for %s removed again: %v", alias, host_name, error);
    return Failed(std::move(error));
  }
  log::Printf("Host was added to /etc/hosts or it already exists. Host=%s, LoopbackAlias=%s\n", host_name, alias);
  return {};
}

bool HostNetwork::RemoveHostAndAlias(const profiles::TunnelPtr& tunnel) {
  std::lock_guard host_lock(host_lock_);
  return RemoveLocked(tunnel);
}

bool HostNetwork::RemoveLocked(const profiles::TunnelPtr& tunnel) {
  std::string host_name, alias;
  {
    auto registry_lock = registry_.Lock();
    host_name = tunnel->Hostname;
    alias = tunnel->LoopbackAlias;
  }
  auto hosts = HostsFile::Load(hosts_path_);
  if (!hosts) {
    PrintLoadFailure(hosts_path_, hosts.error());
    return false;
  }
  const auto clear_alias = [&] {
    auto registry_lock = registry_.Lock();
    tunnel->LoopbackAlias.clear();
  };
  // A tunnel that was never connected has no alias: there is nothing to delete, and asking the
  // tool to delete the empty address would only fail.
  if (!alias.empty() && !added_.contains(alias)) {
    // Not one this run added (or already removed): whoever wrote it into the record, the
    // address and its lines belong to someone else.
    log::LogError("leaving %s alone: not a loopback alias this service added (tunnel %s)", alias, host_name);
    clear_alias();
    return true;
  }
  if (!alias.empty()) {
    if (aliaser_) aliaser_->Remove(alias);  // a failure is logged by the aliaser
    added_.erase(alias);
    hosts->RemoveAddressLinesWith(alias, kMarkerHostName);
  }
  clear_alias();
  if (auto saved = hosts->Save(hosts_path_); !saved) {
    // The alias is gone; the stale line only makes later allocations skip its address.
    log::LogError("unable to save hosts file %s after removing %s: %v", hosts_path_, alias, saved.error());
    return true;
  }
  log::Printf("Host was removed from /etc/hosts or it already doesn't exist. Host=%s, LoopbackAlias=%s\n", host_name,
              alias);
  return true;
}

bool HostNetwork::RemoveHostsAndAliases(const std::vector<profiles::TunnelPtr>& tunnels) {
  for (const profiles::TunnelPtr& tunnel : tunnels) {
    profiles::TunnelPtr copy;
    {
      auto registry_lock = registry_.Lock();
      copy = std::make_shared<profiles::Tunnel>(*tunnel);
    }
    if (!RemoveHostAndAlias(copy)) return false;
  }
  return true;
}

}  // namespace farrowlink::client::host
