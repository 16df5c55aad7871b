#include "client/host/host.h"

#include <algorithm>

#include "client/host/hosts_file.h"
#include "lib/base/goformat.h"
#include "lib/log/log.h"

namespace farrowlink::client::host {
namespace {

constexpr std::size_t kMaxHostNameLength = 253;

bool InLoopbackRange(IPv4 address) { return address > (127u << 24) && address <= kLastAlias; }

// The hosts file could not be read: the caller's operation stops, and the user sees why.
void PrintLoadFailure(const std::string& path, const Error& error) {
  log::Printf("Unable to load hosts file %s, nothing was changed: %v\n", path, error);
}

}  // namespace

std::string IPv4Text(IPv4 address) {
  return Sprintf("%d.%d.%d.%d", address >> 24, (address >> 16) & 0xff, (address >> 8) & 0xff, address & 0xff);
}

bool IsValidHostName(std::string_view name) {
  if (name.empty() || name.size() > kMaxHostNameLength) return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

HostNetwork::HostNetwork(profiles::Registry& registry, std::string hosts_path, IPv4 first_alias)
    : registry_(registry), hosts_path_(std::move(hosts_path)), next_alias_(first_alias) {}

void HostNetwork::Startup(std::unique_ptr<Aliaser> aliaser) {
  std::lock_guard host_lock(host_lock_);
  aliaser_ = std::move(aliaser);
  auto hosts = HostsFile::Load(hosts_path_);
  if (!hosts) {
    PrintLoadFailure(hosts_path_, hosts.error());
    return;
  }
  std::vector<std::string> marked;
  for (auto& [address, name] : hosts->AddressesByHostName(kMarkerHostName))
    if (std::ranges::find(marked, address) == marked.end()) marked.push_back(address);
  for (const std::string& address : marked) {
    hosts->RemoveAddress(address);
    if (aliaser_) aliaser_->Remove(address);  // a failure is logged by the aliaser
  }
  // Written back even when nothing was removed; a failure only costs the clean-up, which the
  // next start tries again.
  if (auto saved = hosts->Save(hosts_path_); !saved)
    log::LogError("unable to save hosts file %s after removing marked lines: %v", hosts_path_, saved.error());
}

Status HostNetwork::AddHostAndAlias(const profiles::TunnelPtr& tunnel) {
  std::lock_guard host_lock(host_lock_);
  std::string host_name;
  {
    auto registry_lock = registry_.Lock();
    host_name = tunnel->Hostname;
  }
  // Refused before anything is touched: a name with white space, "#" or a line break would
  // write names or lines of the receiver's choosing into the system hosts file.
  if (!IsValidHostName(host_name)) {
    auto error = Error(Sprintf("invalid host name %q", host_name));
    log::LogError("refusing loopback alias: %v", error);
    return Fail(std::move(error));
  }
  if (!aliaser_) return Fail("loopback aliases are not set up");

  auto hosts = HostsFile::Load(hosts_path_);
  if (!hosts) {
    PrintLoadFailure(hosts_path_, hosts.error());
    return Fail(Error::Wrap("hosts file not loaded", hosts.error()));
  }

  IPv4 candidate = next_alias_;
  while (InLoopbackRange(candidate) && !hosts->HostNamesByAddress(IPv4Text(candidate)).empty())
    candidate = NextIP(candidate, 1);
  // The allocator never leaves 127.0.0.0/8: past its end the addresses are other hosts'.
  if (!InLoopbackRange(candidate)) {
    auto error = Error(Sprintf("no loopback alias address left: allocation passed %s", IPv4Text(kLastAlias)));
    log::LogError("refusing loopback alias for %s: %v", host_name, error);
    return Fail(std::move(error));
  }
  // Never tried again in this run, whatever follows: an address whose add failed may already
  // be on the interface (left by a run that ended between adding it and writing its line),
  // and trying it again would fail every later allocation the same way.
  next_alias_ = NextIP(candidate, 1);
  const std::string alias = IPv4Text(candidate);
  if (!aliaser_->Add(alias)) return Fail("unable to add loopback alias " + alias);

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
    {
      auto registry_lock = registry_.Lock();
      tunnel->LoopbackAlias.clear();
    }
    auto error = Error::Wrap("hosts file not saved", saved.error());
    log::LogError("loopback alias %s for %s removed again: %v", alias, host_name, error);
    return Fail(std::move(error));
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
  // A tunnel that was never connected has no alias: there is nothing to delete, and asking the
  // tool to delete the empty address would only fail.
  if (!alias.empty() && aliaser_) aliaser_->Remove(alias);  // a failure is logged by the aliaser
  hosts->RemoveAddress(alias);
  {
    auto registry_lock = registry_.Lock();
    tunnel->LoopbackAlias.clear();
  }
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
