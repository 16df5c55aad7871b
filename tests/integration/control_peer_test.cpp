// Who may talk to whom over the control socket: the service serves only its admitted users, and
// the command line talks only to a service of its own user or root. A second user is needed:
// the test forks a child that becomes "nobody", which only root can do.
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
      auto received = cli::Exchange(path, *sealed, std::chrono::seconds(10));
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
    auto opened = cli::OpenAnswer(received);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().text().starts_with("the client service refused this user")) << opened.error().text();
    EXPECT_NE(stderr_capture.Take().find("🚨 Refused a connection from uid 65534"), std::string::npos);

    // A request of nearly the largest size is refused as it begins, not after it has been read:
    // the refused user's command line still gets the answer, though its send is cut short.
    NobodyChild child([&](int report) {
      auto received = cli::Exchange(path_, std::string(15 << 20, 'x'), std::chrono::seconds(10));
      WriteAll(report, received ? *received : "failed: " + received.error().text());
    });
    EXPECT_EQ(ReadFrom(child.report()), kPlainForbidden);
    const std::string log = stderr_capture.Take();
    EXPECT_NE(log.find("🚨 Refused a connection from uid 65534"), std::string::npos) << log;
    EXPECT_EQ(log.find("Request refused"), std::string::npos) << log;
  }
  {
    testing::ScopedEnv listed("FARROWLINK_SERVICE_ALLOWED_UIDS", "1234," + std::to_string(kNobody));
    Server server(pool, PingRoutes, {});
    ASSERT_TRUE(server.Listen(path_));
    server.Start();
    auto opened = cli::OpenAnswer(exchange_as_nobody(path_));
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(opened->data, "pong");
  }
}

// Where a service listens: root keeps its runtime directory root's alone and uses it; an
// ordinary user uses it only when the directory is that user's own, and /tmp otherwise.
TEST_F(ControlPeers, ServiceSocketGoesToARuntimeDirectoryOnlyItsUserCanWrite) {
  testing::CaptureFd stderr_capture(STDERR_FILENO);
  const std::string run = path_ + ".run";
  const std::string in_run = SocketPathIn(run, "x");
  const std::string in_tmp = SocketPath("x");
  enum class Before { kMissing, kNobodys, kRoots, kLink };
  struct Case {
    const char* name;
    Before before;
    bool as_root;
    std::string expected;
  } cases[] = {
      {"root, no directory yet", Before::kMissing, true, in_run},
      {"root, a directory of nobody's open to all", Before::kNobodys, true, in_run},
      {"root, a link to a directory", Before::kLink, true, in_tmp},
      {"nobody, its own directory", Before::kNobodys, false, in_run},
      {"nobody, root's directory", Before::kRoots, false, in_tmp},
      {"nobody, no directory", Before::kMissing, false, in_tmp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = path_ + ".target";
    if (c.before == Before::kNobodys || c.before == Before::kRoots) {
      ASSERT_EQ(::mkdir(run.c_str(), 0777), 0);
      ASSERT_EQ(::chmod(run.c_str(), 0777), 0);
      if (c.before == Before::kNobodys) {
        ASSERT_EQ(::chown(run.c_str(), kNobody, kNobody), 0);
      }
    }
    if (c.before == Before::kLink) {
      ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
      ASSERT_EQ(::symlink(target.c_str(), run.c_str()), 0);
    }

    if (c.as_root) {
      EXPECT_EQ(ServiceSocketPath("x", run), c.expected);
    } else {
      NobodyChild child([&](int report) { WriteAll(report, ServiceSocketPath("x", run) + "\n"); });
      EXPECT_EQ(ReadFrom(child.report(), "\n"), c.expected + "\n");
    }
    struct stat info{};
    if (c.as_root && c.expected == in_run) {
      ASSERT_EQ(::lstat(run.c_str(), &info), 0);
      EXPECT_TRUE(S_ISDIR(info.st_mode));
      EXPECT_EQ(info.st_uid, 0u);
      EXPECT_EQ(info.st_gid, 0u);
      EXPECT_EQ(info.st_mode & 07777, 0755u);
    }
    if (c.as_root && c.before == Before::kNobodys) {
      const std::string log = stderr_capture.Take();
      EXPECT_NE(log.find("set to owner root, mode 0755 (it was uid 65534, gid 65534, mode 0777)"), std::string::npos)
          << log;
    }
    if (c.before == Before::kLink) {
      const std::string log = stderr_capture.Take();
      EXPECT_NE(log.find("🚨 The control socket goes to /tmp: its directory cannot be used: open " + run + ": "),
                std::string::npos)
          << log;
      ::unlink(run.c_str());
      ::rmdir(target.c_str());
    }
    ::rmdir(run.c_str());
  }
}

// The command line sends its request only to a socket served by root, by its own user, or by the
// user that owns the socket's directory when no one else can write there (a runtime directory
// given to that user). Everywhere else, /tmp above all, a socket of another user gets nothing.
TEST_F(ControlPeers, CommandLineSendsOnlyToAServerItCanTrust) {
  struct Case {
    const char* name;
    bool own_directory;  // the socket in a directory of nobody's, else in /tmp
    mode_t mode;         // of that directory
    bool trusted;
  } cases[] = {
      {"/tmp", false, 01777, false},
      {"nobody's directory, 0755", true, 0755, true},
      {"nobody's directory, writable by its group", true, 0775, false},
      {"nobody's directory, writable by others", true, 0757, false},
  };
  for (const Case& c : cases) {
    std::string path = path_;
    std::string directory;
    if (c.own_directory) {
      directory = path_ + ".d";
      ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0) << c.name;
      ASSERT_EQ(::chown(directory.c_str(), kNobody, kNobody), 0) << c.name;
      ASSERT_EQ(::chmod(directory.c_str(), c.mode), 0) << c.name;
      path = directory + "/farrowlink_x.sock";
    }

    // nobody serves a socket at path, accepts one connection and reports how many bytes it got.
    NobodyChild child([&path](int report) {
      const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path, path.data(), path.size());
      if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4) != 0)
        ::_exit(3);
      WriteAll(report, "listening\n");
      pollfd entry{listener, POLLIN, 0};
      if (::poll(&entry, 1, 20'000) <= 0) ::_exit(4);
      const int connection = ::accept(listener, nullptr, nullptr);
      // Until the request's end marker, or the command line hangs up without sending.
      std::string request;
      char buffer[4096];
      for (pollfd wait{connection, POLLIN, 0};
           request.find(kEndMarker) == std::string::npos && ::poll(&wait, 1, 20'000) > 0;) {
        const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      WriteAll(report, "received " + std::to_string(request.size()) + "\n");
      ::close(connection);  // no answer: the command line reports an empty one
    });
    ASSERT_NE(ReadFrom(child.report(), "listening\n").find("listening\n"), std::string::npos) << c.name;

    auto received = cli::Exchange(path, "secret request", std::chrono::seconds(10));
    ASSERT_FALSE(received) << c.name;
    if (c.trusted) {
      EXPECT_EQ(received.error().text(), "empty response") << c.name;
      EXPECT_EQ(ReadFrom(child.report(), "\n"), "received " + std::to_string(14 + kEndMarker.size()) + "\n")
          << c.name;
    } else {
      EXPECT_EQ(received.error().text(),
                "connection error: the control socket " + path +
                    " is served by uid 65534, which is not this user (uid 0), not root, and not the owner of a "
                    "directory only it can write to; nothing was sent to it")
          << c.name;
      EXPECT_EQ(ReadFrom(child.report(), "\n"), "received 0\n") << c.name;
    }
    ::unlink(path.c_str());
    if (!directory.empty()) ::rmdir(directory.c_str());
  }
}

}  // namespace
}  // namespace farrowlink::client::control
