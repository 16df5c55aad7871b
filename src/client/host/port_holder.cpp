#include "client/host/port_holder.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "lib/base/goformat.h"

namespace farrowlink::client::host {
namespace {

// An address as the socket tables write it: IPv4 in 4 bytes, IPv6 in 16, network order.
using Address = std::vector<std::uint8_t>;

std::optional<Address> ParseIp(std::string_view text) {
  const std::string ip(text);
  std::array<std::uint8_t, 16> bytes{};
  if (::inet_pton(AF_INET, ip.c_str(), bytes.data()) == 1) return Address(bytes.begin(), bytes.begin() + 4);
  if (::inet_pton(AF_INET6, ip.c_str(), bytes.data()) == 1) return Address(bytes.begin(), bytes.end());
  return std::nullopt;
}

// "0100007F" (or 32 digits for IPv6): the address as the kernel printed it, one 32-bit word at a
// time in this machine's byte order; copied back word by word it is in network order again.
std::optional<Address> ParseTableAddress(std::string_view hex) {
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  Address address(hex.size() / 2);
  for (std::size_t word = 0; word < hex.size() / 8; ++word) {
    std::uint32_t value = 0;
    const char* begin = hex.data() + word * 8;
    const auto [end, error] = std::from_chars(begin, begin + 8, value, 16);
    if (error != std::errc() || end != begin + 8) return std::nullopt;
    std::memcpy(address.data() + word * 4, &value, 4);
  }
  return address;
}

bool IsUnspecified(const Address& address) {
  for (std::uint8_t byte : address)
    if (byte != 0) return false;
  return true;
}

// ::ffff:a.b.c.d, the form a dual-stack socket gives an IPv4 address.
Address V4Mapped(const Address& v4) {
  Address mapped(16, 0);
  mapped[10] = mapped[11] = 0xff;
  std::copy(v4.begin(), v4.end(), mapped.begin() + 12);
  return mapped;
}

// How well a table entry explains the failed bind; 0 when it does not.
int Rank(const Address& entry, const Address& wanted, bool listening) {
  int rank = 0;
  if (entry == wanted || (entry.size() == 16 && wanted.size() == 4 && entry == V4Mapped(wanted)))
    rank = 2;
  else if (IsUnspecified(entry))
    rank = 1;
  else
    return 0;
  return rank * 2 + (listening ? 1 : 0);
}

// The inode of the socket in one table that best explains the bind, and its rank.
struct Candidate {
  unsigned long inode = 0;
  int rank = 0;
};

void Scan(const std::string& table, const Address& wanted, std::uint16_t port, bool tcp, Candidate& best) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    const auto colon = local.find(':');
    if (colon == std::string::npos || inode == 0) continue;  // inode 0: a socket no process holds any more
    unsigned entry_port = 0;
    const std::string_view port_text = std::string_view(local).substr(colon + 1);
    if (std::from_chars(port_text.data(), port_text.data() + port_text.size(), entry_port, 16).ec != std::errc() ||
        entry_port != port)
      continue;
    const auto address = ParseTableAddress(std::string_view(local).substr(0, colon));
    if (!address) continue;
    const int rank = Rank(*address, wanted, /*listening=*/tcp && state == "0A");
    if (rank > best.rank) best = {inode, rank};
  }
}

std::optional<PortHolder> ProcessHolding(unsigned long inode) {
  const std::string link = Sprintf("socket:[%d]", inode);
  DIR* processes = ::opendir("/proc");
  if (processes == nullptr) return std::nullopt;
  std::optional<PortHolder> found;
  while (!found) {
    const dirent* entry = ::readdir(processes);
    if (entry == nullptr) break;
    int pid = 0;
    const std::string_view name = entry->d_name;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr != name.data() + name.size() || pid <= 0)
      continue;
    const std::string fd_directory = Sprintf("/proc/%d/fd", pid);
    DIR* descriptors = ::opendir(fd_directory.c_str());
    if (descriptors == nullptr) continue;  // gone meanwhile, or not ours to read
    while (const dirent* fd = ::readdir(descriptors)) {
      if (fd->d_name[0] == '.') continue;
      char target[64];
      const std::string path = fd_directory + "/" + fd->d_name;
      const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
      if (n <= 0 || std::string_view(target, static_cast<std::size_t>(n)) != link) continue;
      std::ifstream comm(Sprintf("/proc/%d/comm", pid));
      std::string command;
      std::getline(comm, command);
      // Any user may name their process: it reaches an error text and a terminal as plain text.
      for (char& c : command)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
      found = PortHolder{pid, command};
      break;
    }
    ::closedir(descriptors);
  }
  ::closedir(processes);
  return found;
}

}  // namespace

std::optional<PortHolder> FindPortHolder(std::string_view network, std::string_view ip, std::uint16_t port) {
  const auto wanted = ParseIp(ip);
  if (!wanted) return std::nullopt;
  const bool tcp = network == "tcp";
  const std::string base = tcp ? "/proc/net/tcp" : "/proc/net/udp";
  Candidate best;
  // An IPv4 address is also held by a dual-stack IPv6 socket; an IPv6 one only by IPv6 sockets.
  if (wanted->size() == 4) Scan(base, *wanted, port, tcp, best);
  Scan(base + "6", *wanted, port, tcp, best);
  if (best.rank == 0) return std::nullopt;
  auto holder = ProcessHolding(best.inode);
  if (holder && holder->command.empty()) holder->command = "an unnamed process";
  return holder;
}

std::string HolderText(const PortHolder& holder) { return Sprintf("held by %s, pid %d", holder.command, holder.pid); }

}  // namespace farrowlink::client::host
