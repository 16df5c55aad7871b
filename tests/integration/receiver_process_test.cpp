// The receiver under conditions a deployment meets sooner or later: a log collector that went
// away, a configuration typed by hand, signals from the service manager, more tunnels than the
// host should carry.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/pqc/exchange.h"
#include "lib/ws/websocket.h"
#include "receiver/config/config.h"
#include "support/async_net.h"
#include "support/echo_service.h"
#include "support/farrowlink_binary.h"
#include "support/frame_peer.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/receiver.h"

extern char** environ;

// GCC 12 mistakes Asio's coroutine frame allocator for a mismatched new/delete pair when a
// coroutine lambda is inlined into std::function.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace farrowlink::testing {
namespace {

using namespace std::chrono_literals;
using ReadResult = std::expected<ws::Message, ws::ReadFailure>;

// One TCP tunnel to the echo service; every receiver of this file carries just it.
std::string EchoConfig(unsigned short echo_port) {
  return R"({"tunnels": [{"hostname": "echo.internal", "listenPort": 7, "transport": "tcp",
      "targetHost": "127.0.0.1", "targetPort": )" + std::to_string(echo_port) + "}]}";
}
const std::string kEchoId = receiver::config::GetTunnelId("echo.internal", 7);

asio::awaitable<ws::WebSocketPtr> DialTunnel(asio::any_io_executor io, unsigned short port) {
  auto dialled = co_await ws::Dial(io, "ws://127.0.0.1:" + std::to_string(port) + "/ws/" + kEchoId);
  EXPECT_TRUE(dialled.has_value()) << dialled.error().text();
  co_return dialled ? *dialled : nullptr;
}

// A tunnel through the receiver with its key exchange done and one payload echoed back: the
// relay is running at both ends.
asio::awaitable<std::optional<FramePeer>> OpenEchoTunnel(asio::any_io_executor io, unsigned short port) {
  auto socket = co_await DialTunnel(io, port);
  if (!socket) co_return std::nullopt;
  auto secret = co_await pqc::ReceiveSharedSecret(socket);
  EXPECT_TRUE(secret.has_value());
  if (!secret) co_return std::nullopt;
  FramePeer peer{socket, secret->span()};
  (void)co_await peer.Send(Text("ping"));
  auto echoed = co_await peer.Receive();
  EXPECT_EQ(echoed, std::optional<Bytes>(Text("ping")));
  co_return peer;
}

// The real receiver as a plain child process the test can signal. With a dead standard output
// its standard output is a pipe whose reader has gone before the first line is written;
// otherwise its output is discarded.
class SignalledReceiver {
 public:
  explicit SignalledReceiver(const std::string& config_json, bool dead_stdout = false)
      : config_path_(dir_.Write("config.json", config_json)), port_(FreePort()) {
    int fds[2];
    if (dead_stdout) {
      if (::pipe(fds) != 0) throw std::runtime_error("pipe");
      ::close(fds[0]);
    } else {
      fds[1] = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    }

    std::vector<std::string> env_text;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      if (!text.starts_with("FARROWLINK_") && !text.starts_with("DEBUG=")) env_text.emplace_back(text);
    }
    env_text.push_back("FARROWLINK_RECEIVER_CONFIG_FILEPATH=" + config_path_);
    env_text.push_back("FARROWLINK_RECEIVER_PORT=" + std::to_string(port_));
    std::vector<char*> envp;
    for (std::string& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = FARROWLINK_BINARY, listener = "listener", receiver = "receiver";
    char* argv[] = {program.data(), listener.data(), receiver.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) throw std::runtime_error("posix_spawn");
  }
  ~SignalledReceiver() {
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  unsigned short port() const { return port_; }
  void Signal(int signo) const { ::kill(pid_, signo); }

  // The raw wait status once the process has ended, nullopt if it is still running at the deadline.
  std::optional<int> WaitForExit(std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return status;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling the exit, not timing it
    }
  }

 private:
  TempDir dir_;
  std::string config_path_;
  unsigned short port_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

TEST(ReceiverProcess, KeepsServingWhenItsStandardOutputReaderHasGone) {
  SignalledReceiver receiver(R"({"tunnels": []})", /*dead_stdout=*/true);
  ASSERT_TRUE(WaitForPort(receiver.port())) << "the start-up log lines must not end the receiver";
  // The ping handler logs the request's headers to standard output before it answers.
  for (int i = 0; i < 2; ++i) {
    const RawResponse ping = Request(receiver.port(), "GET", "/ping");
    EXPECT_EQ(ping.status, 200);
    EXPECT_EQ(ping.body, "pong");
  }
}

TEST(ReceiverProcess, AuthzThatIsNotABooleanTurnsAuthorizationOn) {
  const std::string id = receiver::config::GetTunnelId("a.internal", 1);
  const std::string upgrade =
      "GET /ws/" + id +
      " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  for (const std::string authz : {R"("true")", R"("false")", "0", "null"}) {
    SCOPED_TRACE("authz " + authz);
    Receiver receiver(R"({"authz": )" + authz + R"(, "cookie": "sess", "tunnels": [
        {"hostname": "a.internal", "listenPort": 1, "transport": "tcp", "targetHost": "127.0.0.1", "targetPort": 9,
         "roles": ["ops"]}]})");
    EXPECT_TRUE(receiver.process().WaitForOutput("into field ProfileConfig.authz of type bool"));
    EXPECT_EQ(SendRaw(receiver.port(), upgrade, std::chrono::milliseconds(1500)).status, 401);
    EXPECT_EQ(Request(receiver.port(), "GET", "/profile").status, 401);
  }
}

TEST(ReceiverTunnelLifecycle, ClosesAClientThatNeverFinishesTheKeyExchange) {
  EchoServices echo;
  Receiver receiver(EchoConfig(echo.tcp_port()));
  RunAsync([&receiver](asio::any_io_executor io) -> asio::awaitable<void> {
    auto socket = co_await DialTunnel(io, receiver.port());
    CO_ASSERT_TRUE(socket);
    auto public_key = co_await socket->Read();
    CO_ASSERT_TRUE(public_key.has_value());
    EXPECT_EQ(public_key->payload.size(), pqc::kyber768::kPublicKeyBytes);
    // ... and never answer. The receiver gives up after its exchange deadline (10 s).
    Spawned<ReadResult> next(socket->executor(), socket->Read());
    auto ended = co_await next.Get(25s);
    CO_ASSERT_TRUE(ended.has_value());
    EXPECT_FALSE(ended->has_value()) << "the receiver sends nothing after the public key";
    (void)socket->CloseConnection();
  });
  EXPECT_TRUE(receiver.process().WaitForOutput("Error sending shared secret:"));
}

// A target that is down: the exchange completes, the dial fails, and the tunnel ends at once
// with the reason in the receiver's output, in that order.
TEST(ReceiverTunnelLifecycle, ATargetThatRefusesEndsTheTunnelWithTheDialError) {
  const unsigned short down = FreePort();
  Receiver receiver(EchoConfig(down));
  RunAsync([&receiver](asio::any_io_executor io) -> asio::awaitable<void> {
    auto socket = co_await DialTunnel(io, receiver.port());
    CO_ASSERT_TRUE(socket);
    auto secret = co_await pqc::ReceiveSharedSecret(socket);
    CO_ASSERT_TRUE(secret.has_value());
    Spawned<ReadResult> next(socket->executor(), socket->Read());
    auto ended = co_await next.Get(10s);
    CO_ASSERT_TRUE(ended.has_value());  // ended, not left to the idle timeout
    EXPECT_FALSE(ended->has_value()) << "nothing is relayed from a target that is down";
    (void)socket->CloseConnection();
  });
  const std::string address = "127.0.0.1:" + std::to_string(down);
  const std::string dial_error = "TCP Socket Dial Error: dial tcp " + address + ": Connection refused";
  ASSERT_TRUE(receiver.process().WaitForOutput(dial_error)) << receiver.process().Stdout();
  // The exchange is reported on standard error, the dial on standard output.
  EXPECT_NE(receiver.process().Stderr().find("Shared secret established."), std::string::npos);
  const std::string output = receiver.process().Stdout();
  EXPECT_LT(output.find("Connecting to " + address), output.find(dial_error));
  EXPECT_EQ((output + receiver.process().Stderr()).find("Connected to Socket"), std::string::npos);
}

TEST(ReceiverTunnelLifecycle, StopOnSignalSendsGoingAwayAndExitsZero) {
  for (const int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo);
    EchoServices echo;
    SignalledReceiver receiver(EchoConfig(echo.tcp_port()));
    ASSERT_TRUE(WaitForPort(receiver.port()));
    RunAsync([&receiver, signo](asio::any_io_executor io) -> asio::awaitable<void> {
      auto tunnel = co_await OpenEchoTunnel(io, receiver.port());
      CO_ASSERT_TRUE(tunnel);
      Spawned<ReadResult> next(tunnel->ws->executor(), tunnel->ws->Read());
      receiver.Signal(signo);
      auto ended = co_await next.Get(15s);
      CO_ASSERT_TRUE(ended.has_value() && !ended->has_value());
      EXPECT_EQ(ended->error().kind, ws::ReadFailure::Kind::kPeerClosed);
      EXPECT_EQ(ended->error().close_code, ws::kCloseGoingAway);
      (void)tunnel->ws->CloseConnection();
    });
    const std::optional<int> status = receiver.WaitForExit(20s);
    ASSERT_TRUE(status.has_value()) << "the receiver must end within its grace period";
    EXPECT_TRUE(WIFEXITED(*status)) << "ended by a signal: " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_FALSE(WaitForPort(receiver.port(), 200ms)) << "nothing accepts once it has stopped";
  }
}

TEST(ReceiverTunnelLifecycle, RefusesTunnelsAboveTheLimitUntilOneEnds) {
  EchoServices echo;
  Receiver receiver(EchoConfig(echo.tcp_port()), {{"FARROWLINK_RECEIVER_MAX_TUNNELS", "1"}});
  const std::string upgrade =
      "GET /ws/" + kEchoId +
      " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  RunAsync([&](asio::any_io_executor io) -> asio::awaitable<void> {
    auto first = co_await OpenEchoTunnel(io, receiver.port());
    CO_ASSERT_TRUE(first);
    const RawResponse refused = SendRaw(receiver.port(), upgrade, 1500ms);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, "Service Unavailable");
    EXPECT_EQ(Request(receiver.port(), "GET", "/ping").status, 200) << "plain requests are not counted";
    co_await first->Close();
  });
  EXPECT_TRUE(receiver.process().WaitForOutput("Tunnel refused: the limit of 1 open tunnels is reached"));
  // The slot comes back once the first tunnel's relay has ended.
  int status = 0;
  for (const auto deadline = std::chrono::steady_clock::now() + 10s;
       status != 101 && std::chrono::steady_clock::now() < deadline;)
    status = SendRaw(receiver.port(), upgrade, 1500ms).status;
  EXPECT_EQ(status, 101);
}

}  // namespace
}  // namespace farrowlink::testing
