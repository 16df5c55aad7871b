// A UDP tunnel whose target is an IPv6 address: the receiver resolves it and opens its socket
// in that family, where it used to look for IPv4 addresses only.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "lib/pqc/exchange.h"
#include "lib/ws/websocket.h"
#include "receiver/config/config.h"
#include "support/async_net.h"
#include "support/frame_peer.h"
#include "support/receiver.h"

// GCC 12 mistakes Asio's coroutine frame allocator for a mismatched new/delete pair when a
// coroutine lambda is inlined into std::function.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace farrowlink::testing {
namespace {

using namespace std::chrono_literals;

// A UDP socket on [::1] that sends one datagram back to its sender, on a thread of its own;
// the receive deadline bounds the thread when nothing comes.
class OneShotEcho6 {
 public:
  OneShotEcho6() {
    fd_ = ::socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin6_port);
    const timeval deadline{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
    thread_ = std::thread([fd = fd_] {
      char data[2048];
      sockaddr_in6 sender{};
      socklen_t sender_size = sizeof sender;
      const ssize_t n = ::recvfrom(fd, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&sender), &sender_size);
      if (n > 0) ::sendto(fd, data, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&sender), sender_size);
    });
  }
  ~OneShotEcho6() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);  // wakes a receive still waiting
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  // 0 when the machine has no IPv6 on its loop-back interface.
  unsigned short port() const { return port_; }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
  std::thread thread_;
};

TEST(ReceiverUdpIpv6Target, UdpTunnelCarriesDatagramsToAnIpv6Target) {
  OneShotEcho6 echo;
  if (echo.port() == 0) GTEST_SKIP() << "no IPv6 address on the loop-back interface to echo from";
  Receiver receiver(R"({"tunnels": [{"hostname": "dns6.internal", "listenPort": 53, "transport": "udp",
      "targetHost": "::1", "targetPort": )" + std::to_string(echo.port()) + "}]}");
  const std::string url = "ws://127.0.0.1:" + std::to_string(receiver.port()) + "/ws/" +
                          receiver::config::GetTunnelId("dns6.internal", 53);

  RunAsync([&](asio::any_io_executor io) -> asio::awaitable<void> {
    auto dialled = co_await ws::Dial(io, url);
    CO_ASSERT_TRUE(dialled.has_value());
    auto secret = co_await pqc::ReceiveSharedSecret(*dialled);
    CO_ASSERT_TRUE(secret.has_value());
    FramePeer peer{*dialled, secret->span()};
    CO_ASSERT_TRUE((co_await peer.Send(Text("query over v6"))).has_value());
    EXPECT_EQ(co_await peer.Receive(), std::optional<Bytes>(Text("query over v6")));
    (void)co_await peer.ws->SendClose(1000);
    (void)peer.ws->CloseConnection();
  });
  EXPECT_TRUE(receiver.process().WaitForOutput("[::1]:" + std::to_string(echo.port()) + " - Connected via UDP"));
}

}  // namespace
}  // namespace farrowlink::testing
