// The tunnel gate against a token store that hangs: every check is refused within its limit,
// however many wait for the blocking pool at once, and the rest of the receiver keeps serving.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <vector>

#include "receiver/config/config.h"
#include "support/http_client.h"
#include "support/receiver.h"

namespace farrowlink::testing {
namespace {

// A "Redis" that takes connections (the kernel completes them from the backlog) and never says
// a word, so every command waits for its own timeout.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 512) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("silent server failed to listen");
    port_ = ntohs(address.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

TEST(ReceiverGateWithAHungTokenStore, EveryCheckIsRefusedInTimeWhilePingAnswers) {
  SilentServer redis;
  Receiver receiver(R"({"authz": true, "cookie": "sess", "redisHost": ")" + redis.address() + R"(", "tunnels": [
      {"hostname": "a.internal", "listenPort": 1, "transport": "tcp", "targetHost": "127.0.0.1", "targetPort": 9, "roles": ["ops"]}]})");
  const std::string request = "GET /ws/" + receiver::config::GetTunnelId("a.internal", 1) +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(receiver.port()) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nCookie: sess=c\r\n\r\n";

  // Far more checks than the pool has threads: queued behind each other, each waiting out the
  // store's 2 s command timeout, the last would be answered only after some 12 s. Each must be
  // answered within the gate's 3 s limit instead (the client allows 8 s, for a loaded machine).
  constexpr int kChecks = 48;
  std::vector<std::future<int>> answers;
  for (int i = 0; i < kChecks; ++i)
    answers.push_back(std::async(std::launch::async, [&] {
      return SendRaw(receiver.port(), request, std::chrono::seconds(8)).status;
    }));

  const RawResponse ping = Request(receiver.port(), "GET", "/ping");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, "pong");
  for (auto& answer : answers) EXPECT_EQ(answer.get(), 401) << "0: no answer within 8 s";
  EXPECT_EQ(Request(receiver.port(), "GET", "/ping").status, 200);
  EXPECT_TRUE(receiver.process().Running());
}

}  // namespace
}  // namespace farrowlink::testing
