// Host networking of the client service: while a tunnel is connected its host name maps, in
// the hosts file, to a loop-back alias address of its own (127.19.26.2 upward). Each tunnel's
// line also carries the marker host name, so that the next start of the service removes the
// lines (and their aliases) that a run which ended without releasing its tunnels left behind.
//
// What it removes is only ever its own: aliases it added in this run, or that its start-up found
// inside its alias range on a marked line; and only hosts lines that carry the marker. An alias
// text that a record holds for any other reason (127.0.0.1, ::1, an address of the user's) is
// left alone, so no sender of tunnel records can make a release delete the machine's addresses
// or names. What it maps is checked too: see AddHostAndAlias.
//
// One HostNetwork per client service. Its host lock serializes every allocation and release
// from loading the hosts file to saving it; inside, it takes the registry lock only briefly, to
// read a tunnel's host name and alias and to write the alias (never the other way round).
// Every operation blocks on child processes and the hosts file: callers on I/O threads go
// through async::RunBlocking.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "client/host/alias.h"
#include "client/profiles/registry.h"
#include "lib/base/error.h"

namespace farrowlink::client::host {

inline constexpr std::string_view kMarkerHostName = "rovazovoridorevarur.irovo";

// An IPv4 address as one number, most significant byte first.
using IPv4 = std::uint32_t;
inline constexpr IPv4 kFirstAlias = (127u << 24) | (19u << 16) | (26u << 8) | 2u;  // 127.19.26.2
inline constexpr IPv4 kLastAlias = (127u << 24) | 0x00fffffeu;                      // 127.255.255.254

// The address step further on, modulo 2^32.
constexpr IPv4 NextIP(IPv4 address, std::uint32_t step) { return address + step; }
// Dotted text: "127.19.26.2".
std::string IPv4Text(IPv4 address);

// Whether a receiver's host name may go into the hosts file: letters, digits, "-" and ".",
// 1 to 253 characters. Anything else could add names or lines of its own to the file.
bool IsValidHostName(std::string_view name);

// Whether the address lies in the allocator's range, 127.19.26.2 to 127.255.255.254: one this
// service hands its tunnels, or may.
bool IsAliasAddress(IPv4 address);

// Whether text is an address of the allocator's range, 127.19.26.2 to 127.255.255.254, in the
// dotted form the allocator writes.
bool IsInAliasRange(std::string_view text);

// Why AddHostAndAlias did not map a tunnel. A refusal is the answer for a name this service
// does not map (its text says which and why); anything else is a step that failed.
class MapError : public Error {
 public:
  MapError(Error error, bool refused) : Error(std::move(error)), refused_(refused) {}
  bool refused() const { return refused_; }

 private:
  bool refused_;
};
using MapStatus = std::expected<void, MapError>;

class HostNetwork {
 public:
  // hosts_path: the hosts file (the service reads FARROWLINK_SERVICE_HOSTS_FILE, default
  // /etc/hosts). first_alias: where allocation starts in this run (never below kFirstAlias).
  HostNetwork(profiles::Registry& registry, std::string hosts_path, IPv4 first_alias = kFirstAlias);
  HostNetwork(const HostNetwork&) = delete;
  HostNetwork& operator=(const HostNetwork&) = delete;

  // Takes the process's aliaser (from New(); the caller ends the process when there is none)
  // and removes every hosts line carrying the marker, with its address as an alias when that
  // lies in the alias range (an address outside it is not ours to remove, only the line). The
  // file is written back even when nothing was removed.
  void Startup(std::unique_ptr<Aliaser> aliaser);

  // Gives the tunnel the next free alias (skipping addresses the hosts file uses; an address
  // is never handed out twice in one run), adds it to the loop-back interface and maps the
  // tunnel's host name (and the marker) to it. The name is read once, and refused before
  // anything is touched when it is no DNS name ("invalid host name ..."), one that is never
  // mapped (localhost names, IP addresses), outside the profile's domains (the overload with a
  // profile), the host name of any registered profile's receiver, or already in the hosts file
  // on a line without the marker (checked against the file as loaded under the host lock). On any failure the hosts file is unchanged, an alias
  // added on the way is removed again and LoopbackAlias stays empty; the error is the reason
  // ("unable to add loopback alias ...", "hosts file not saved: ...").
  [[nodiscard]] MapStatus AddHostAndAlias(const profiles::ProfilePtr& profile, const profiles::TunnelPtr& tunnel);
  // The same without a profile's domains: every name the other rules let through.
  [[nodiscard]] MapStatus AddHostAndAlias(const profiles::TunnelPtr& tunnel);
  // Removes the tunnel's alias and its marked hosts lines when the alias is one this service
  // added, and clears LoopbackAlias. False only when the hosts file cannot be loaded.
  bool RemoveHostAndAlias(const profiles::TunnelPtr& tunnel);
  // RemoveHostAndAlias on a copy of each record (the registry's records keep their alias
  // text), in order; false at the first removal that returns false.
  bool RemoveHostsAndAliases(const std::vector<profiles::TunnelPtr>& tunnels);

  const std::string& HostsPath() const { return hosts_path_; }

 private:
  [[nodiscard]] MapStatus Map(const profiles::ProfilePtr& profile, const profiles::TunnelPtr& tunnel);
  bool RemoveLocked(const profiles::TunnelPtr& tunnel);

  profiles::Registry& registry_;
  const std::string hosts_path_;
  std::mutex host_lock_;  // guards everything below and every edit of the hosts file
  std::unique_ptr<Aliaser> aliaser_;
  IPv4 next_alias_;
  // The aliases this run added and has not removed yet: the only ones a release may remove.
  std::set<std::string, std::less<>> added_;
};

}  // namespace farrowlink::client::host
