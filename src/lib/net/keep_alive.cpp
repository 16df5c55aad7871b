#include "lib/net/keep_alive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/base/goformat.h"

namespace farrowlink::net {
namespace {

Status SetInt(int fd, int level, int option, int value, const char* name) {
  if (::setsockopt(fd, level, option, &value, sizeof value) == 0) return {};
  return Fail(Sprintf("setsockopt %s: %s", name, std::strerror(errno)));
}

}  // namespace

Status KeepAlive(int fd, std::chrono::seconds outage) {
  // The kernel takes whole seconds, TCP_KEEPCNT at most 127.
  const long long total = std::max<long long>(outage.count(), 2);
  const long long idle = std::clamp<long long>(total / 4, 1, 30);
  const long long interval = std::max<long long>((total - idle) / 9, 1);
  const long long probes = std::clamp<long long>((total - idle) / interval, 1, 127);
  if (Status set = SetInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"); !set) return set;
  if (Status set = SetInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(idle), "TCP_KEEPIDLE"); !set) return set;
  if (Status set = SetInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(std::min<long long>(interval, 32767)),
                          "TCP_KEEPINTVL");
      !set)
    return set;
  return SetInt(fd, IPPROTO_TCP, TCP_KEEPCNT, static_cast<int>(probes), "TCP_KEEPCNT");
}

std::optional<std::chrono::milliseconds> UnansweredFor(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  if (info.tcpi_state == TCP_CLOSE || info.tcpi_state == TCP_LISTEN) return std::nullopt;
  // tcpi_probes counts the window and keep-alive probes unanswered since the peer was last
  // heard, tcpi_retransmits the retransmissions of the oldest unacknowledged segment. One probe
  // is not yet a sign: the kernel may still count one that was answered (seen on loopback for a
  // whole probe interval, with the window reopening), and a closed window is probed at
  // intervals that grow to two minutes, which a live peer answers.
  const bool waiting = info.tcpi_unacked > 0 || info.tcpi_retransmits > 0 || info.tcpi_probes >= 2;
  if (!waiting) return std::nullopt;
  return std::chrono::milliseconds(info.tcpi_last_ack_recv);
}

}  // namespace farrowlink::net
