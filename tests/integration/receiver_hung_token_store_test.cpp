// The tunnel gate against a token store that hangs: every check is refused within its limit,
// however many wait for the blocking pool at once, and the rest of the receiver keeps serving.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>
#include <vector>

#include "receiver/config/config.h"
#include "support/http_client.h"
#include "support/jwt_signing.h"
#include "support/process.h"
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

// The other two routes that reach the token store: the profile route stores a verified token
// under the cookie, the guarded tunnel list reads one. With the store hung, each is answered
// within the same limit (503: the store failed, not the caller; 401: no token could be read).
TEST(ReceiverGateWithAHungTokenStore, ProfileAndGuardedTunnelListAnswerInTime) {
  SilentServer redis;
  jwt::Pkey key{EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")};
  TempDir dir;
  const std::string key_file = dir.Write("keys.pem", jwt::PublicPem(key.get()));
  Receiver receiver(R"({"authz": true, "cookie": "sess", "redisHost": ")" + redis.address() + R"(", "tunnels": [
      {"hostname": "a.internal", "listenPort": 1, "transport": "tcp", "targetHost": "127.0.0.1", "targetPort": 9, "roles": ["ops"]}]})",
                    {{"FARROWLINK_RECEIVER_JWT_KEYS_FILE", key_file}, {"FARROWLINK_RECEIVER_GUARD_TUNNEL_LIST", "true"}});
  const std::string token = jwt::Compact({{"alg", "ES256"}, {"typ", "JWT"}},
                                         {{"sub", "u"}, {"exp", std::time(nullptr) + 600}, {"realm_access", {{"roles", {"ops"}}}}},
                                         key.get());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(receiver.port()) + "\r\nConnection: close\r\n";
  const std::string profile = "GET /profile HTTP/1.1\r\n" + host + "Jwt: " + token + "\r\nCookie: sess=c\r\n\r\n";
  const std::string list = "GET /tunnel/list HTTP/1.1\r\n" + host + "Cookie: sess=c\r\n\r\n";

  constexpr int kEach = 24;
  std::vector<std::future<int>> profiles, lists;
  for (int i = 0; i < kEach; ++i) {
    profiles.push_back(std::async(std::launch::async, [&] { return SendRaw(receiver.port(), profile, std::chrono::seconds(8)).status; }));
    lists.push_back(std::async(std::launch::async, [&] { return SendRaw(receiver.port(), list, std::chrono::seconds(8)).status; }));
  }
  EXPECT_EQ(Request(receiver.port(), "GET", "/ping").status, 200);
  for (auto& answer : profiles) EXPECT_EQ(answer.get(), 503) << "0: no answer within 8 s";
  for (auto& answer : lists) EXPECT_EQ(answer.get(), 401) << "0: no answer within 8 s";
  // A token in the header needs no store. While the store's timeouts still fill the blocking
  // pool's queue even that check is refused (closed, never open); once they have run out the
  // guarded list answers it again.
  RawResponse direct;
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       direct.status != 200 && std::chrono::steady_clock::now() < deadline;) {
    direct = SendRaw(receiver.port(), "GET /tunnel/list HTTP/1.1\r\n" + host + "Jwt: " + token + "\r\n\r\n",
                     std::chrono::seconds(8));
    EXPECT_TRUE(direct.status == 200 || direct.status == 401) << direct.status;
    if (direct.status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(200));  // polling for recovery
  }
  EXPECT_EQ(direct.status, 200);
  EXPECT_NE(direct.body.find("a.internal"), std::string::npos) << direct.body;
  EXPECT_TRUE(receiver.process().Running());
}

}  // namespace
}  // namespace farrowlink::testing
