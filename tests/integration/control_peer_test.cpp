// Who may talk to whom over the control socket: the service serves only its admitted users, and
// the command line talks only to a service of its own user or root. A second user is needed:
// the test forks a child that becomes "nobody", which only root can do.
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include "cli/control_client.h"
#include "client/control/channel.h"
#include "client/control/server.h"
#include "lib/async/context_pool.h"
#include "lib/http/router.h"
#include "support/capture.h"
#include "support/scoped_env.h"

// GCC 12 mistakes Asio's coroutine frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace farrowlink::client::control {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uid_t kNobody = 65534;

std::string UniqueSocketPath() {
  static std::atomic<int> next{0};
  return SocketPath("ctlpeer-" + std::to_string(::getpid()) + "-" + std::to_string(next++));
}

// Reads from fd until the text holds until, or the writer closes; at most 20 s.
std::string ReadFrom(int fd, std::string_view until = {}) {
  std::string text;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  char buffer[4096];
  while (Clock::now() < deadline && (until.empty() || text.find(until) == std::string::npos)) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A child process running as nobody. body gets the write end of a pipe whose read end the
// parent holds; the child uses plain system calls only (it is forked from a threaded process).
class NobodyChild {
 public:
  explicit NobodyChild(const std::function<void(int report)>& body) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
      body(fds[1]);
      ::_exit(0);
    }
    ::close(fds[1]);
    report_ = fds[0];
  }
  ~NobodyChild() {
    ::close(report_);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  int report() const { return report_; }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
};

std::unique_ptr<http::Router> PingRoutes() {
  auto router = std::make_unique<http::Router>();
  router->Get("/ping", [](http::Context& context) -> boost::asio::awaitable<http::Outcome> {
    context.Send(200, "text/plain", "pong");
    co_return http::Flow::kDone;
  });
  return router;
}

class ControlPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run a peer as another user";
  }
  ~ControlPeers() override { ::unlink(path_.c_str()); }

  std::string path_ = UniqueSocketPath();
};

TEST_F(ControlPeers, ServiceRefusesAnotherUserUnlessListed) {
  testing::CaptureFd stderr_capture(STDERR_FILENO);
  async::ContextPool pool(2);
  pool.Start();
  auto sealed = Encrypt("GET /ping HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(sealed);

  // nobody sends a sealed request (sealed here: the child does no cryptography) and reports
  // every byte that came back.
  auto exchange_as_nobody = [&](const std::string& path) {
    NobodyChild child([&](int report) {
      auto received = cli::exchange(path, *sealed, std::chrono::seconds(10));
      WriteAll(report, received ? *received : "failed: " + received.error().text());
    });
    return ReadFrom(child.report());
  };

  {
    Server server(pool, PingRoutes, {});
    ASSERT_TRUE(server.Listen(path_));
    server.Start();
    const std::string received = exchange_as_nobody(path_);
    EXPECT_EQ(received, kPlainForbidden);
    auto opened = cli::openAnswer(received);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().text().starts_with("the client service refused this user")) << opened.error().text();
    EXPECT_NE(stderr_capture.Take().find("🚨 Refused a connection from uid 65534"), std::string::npos);
  }
  {
    testing::ScopedEnv listed("FARROWLINK_SERVICE_ALLOWED_UIDS", "1234," + std::to_string(kNobody));
    Server server(pool, PingRoutes, {});
    ASSERT_TRUE(server.Listen(path_));
    server.Start();
    auto opened = cli::openAnswer(exchange_as_nobody(path_));
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(opened->Data, "pong");
  }
}

TEST_F(ControlPeers, CommandLineSendsNothingToASocketOfAnotherUser) {
  // nobody plants a socket at the path, accepts one connection and reports how many bytes it got.
  NobodyChild child([this](int report) {
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.data(), path_.size());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4) != 0)
      ::_exit(3);
    WriteAll(report, "listening\n");
    pollfd entry{listener, POLLIN, 0};
    if (::poll(&entry, 1, 20'000) <= 0) ::_exit(4);
    const int connection = ::accept(listener, nullptr, nullptr);
    std::size_t total = 0;
    char buffer[4096];
    for (pollfd wait{connection, POLLIN, 0}; ::poll(&wait, 1, 20'000) > 0;) {
      const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
    }
    WriteAll(report, "received " + std::to_string(total) + "\n");
  });
  ASSERT_NE(ReadFrom(child.report(), "listening\n").find("listening\n"), std::string::npos);

  auto received = cli::exchange(path_, "secret request", std::chrono::seconds(10));
  ASSERT_FALSE(received);
  EXPECT_EQ(received.error().text(),
            "connection error: the control socket " + path_ +
                " is served by uid 65534, neither this user (uid 0) nor root; nothing was sent to it");
  EXPECT_EQ(ReadFrom(child.report(), "\n"), "received 0\n");
}

}  // namespace
}  // namespace farrowlink::client::control
