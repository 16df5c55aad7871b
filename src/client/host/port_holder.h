// Which program holds a local address and port: named in the error a tunnel listener gives when
// its port is taken, so that the user knows what to stop.
//
// Read from procfs: the socket bound there is found in /proc/net/tcp and tcp6 (or udp and udp6),
// and its inode among the descriptor links of /proc/<pid>/fd. A socket on the wildcard address
// holding the port counts too, since it blocks the bind as well. Processes whose descriptors
// this one may not read (another user's, unless it runs as root) are not found; nor is anything
// where procfs is missing. The walk reads every process's descriptor table: a few milliseconds,
// and blocking, so callers on I/O threads go through async::RunBlocking.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace farrowlink::client::host {

struct PortHolder {
  int pid = 0;
  std::string command;  // the process's short name, as /proc/<pid>/comm gives it
};

// network: "tcp" or "udp"; ip: an IPv4 or IPv6 address as text. Nothing when it cannot be told.
std::optional<PortHolder> FindPortHolder(std::string_view network, std::string_view ip, std::uint16_t port);

// "held by postgres, pid 812".
std::string HolderText(const PortHolder& holder);

}  // namespace farrowlink::client::host
