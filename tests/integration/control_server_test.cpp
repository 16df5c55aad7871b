// The control server over a real Unix socket: framing, the plain answers and their log lines,
// what the router sees, and the bounds on a request.
#include "client/control/server.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include "cli/control_client.h"
#include "client/control/channel.h"
#include "client/control/machine_id.h"
#include "lib/async/context_pool.h"
#include "lib/build/build.h"
#include "lib/http/router.h"
#include "support/capture.h"
#include "support/scoped_env.h"

// GCC 12 mistakes Asio's coroutine frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace farrowlink::client::control {
namespace {

using Clock = std::chrono::steady_clock;

std::string UniqueSocketPath() {
  static std::atomic<int> next{0};
  return SocketPath("ctltest-" + std::to_string(::getpid()) + "-" + std::to_string(next++));
}

// A routed answer: the router's name and what the request looked like when it arrived.
http::Handler Describe(std::string router_name) {
  return [router_name](http::Context& context) -> boost::asio::awaitable<http::Outcome> {
    nlohmann::json headers = nlohmann::json::object();
    for (const auto& field : context.request()) headers[std::string(field.name_string())] = field.value();
    const nlohmann::json seen = {{"router", router_name},
                                 {"method", context.request().method_string()},
                                 {"target", context.request().target()},
                                 {"headers", headers},
                                 {"body", context.request().body()}};
    context.Send(200, "application/json", seen.dump());
    co_return http::Flow::kDone;
  };
}

std::unique_ptr<http::Router> TestRoutes(std::string name) {
  auto router = std::make_unique<http::Router>();
  router->AnswerMethodNotAllowed();
  router->Get("/ping", [](http::Context& context) -> boost::asio::awaitable<http::Outcome> {
    context.Send(200, "text/plain", "pong");
    co_return http::Flow::kDone;
  });
  router->Get("/profiles", Describe(name));
  router->Get("/profile", Describe(name));
  router->Add(http::Verb::post, "/profile", Describe(name));
  return router;
}

int Connect(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  return fd;
}

// Sends every piece, as separate writes; false once the server no longer takes them.
bool SendAll(int fd, const std::vector<std::string>& pieces) {
  for (const std::string& piece : pieces)
    for (std::size_t sent = 0; sent < piece.size();) {
      const ssize_t n = ::send(fd, piece.data() + sent, piece.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
  return true;
}

// Everything up to the server's close (a reset after the answer ends it too), then closes fd.
std::string ReadToClose(int fd) {
  std::string received;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  char buffer[4096];
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 100) == 0) {
      if (Clock::now() > deadline) {
        ADD_FAILURE() << "the server did not close the connection";
        break;
      }
      continue;
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return received;
}

// A command line written by hand: the pieces go out as separate writes, then optionally the
// sending side is closed; everything up to the server's close comes back.
std::string RawExchange(const std::string& path, const std::vector<std::string>& pieces, bool half_close) {
  const int fd = Connect(path);
  // A server that refuses a request stops reading it: the rest cannot be sent, which is fine.
  (void)SendAll(fd, pieces);
  if (half_close) ::shutdown(fd, SHUT_WR);
  return ReadToClose(fd);
}

// Waits until the server has read everything sent on fd (the bytes still queued on a Unix
// socket are the ones its reader has not taken yet).
bool WaitUntilRead(int fd) {
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  for (;;) {
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return false;
    if (queued == 0) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::yield();
  }
}

std::string Sealed(std::string_view plaintext) {
  auto sealed = Encrypt(plaintext);
  EXPECT_TRUE(sealed);
  return sealed.value_or("");
}

std::string Opened(std::string_view received) {
  auto opened = Decrypt(received);
  EXPECT_TRUE(opened) << "answer did not open: " << received.substr(0, 60);
  return opened.value_or("");
}

std::string Get(std::string_view target, std::string_view extra_headers = "") {
  return std::string("GET ") + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" +
         std::string(extra_headers) + "\r\n";
}

class ControlServer : public ::testing::Test {
 protected:
  ControlServer() { pool_.Start(); }
  ~ControlServer() override {
    server_.reset();
    ::unlink(path_.c_str());
  }

  void Serve(ServerLimits limits = {}) {
    server_ = std::make_unique<Server>(pool_, [] { return TestRoutes("control"); }, limits);
    ASSERT_TRUE(server_->Listen(path_));
    server_->Start();
  }

  std::string Exchange(const std::vector<std::string>& pieces, bool half_close = false) {
    return RawExchange(path_, pieces, half_close);
  }

  // Waits until the process log has a line holding text.
  bool WaitForLog(std::string_view text) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      log_ += stderr_.Take();
      if (log_.find(text) != std::string::npos) return true;
      std::this_thread::yield();
    }
    return false;
  }
  std::string Log() { return log_ += stderr_.Take(); }

  testing::CaptureFd stderr_{STDERR_FILENO};
  std::string log_;
  async::ContextPool pool_{2};
  std::string path_ = UniqueSocketPath();
  std::unique_ptr<Server> server_;
};

TEST_F(ControlServer, SealedRequestIsAnsweredSealedAndClosed) {
  Serve();
  EXPECT_TRUE(WaitForLog("✅ UNIX Socket server running at: " + path_));
  struct stat info{};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0666u) << "the peer check is the gate, not the file";

  const std::string ping = Sealed(Get("/ping"));
  // One write with the marker; or the marker on its own write; or no marker and a half-close.
  for (const auto& [pieces, half_close] : std::vector<std::pair<std::vector<std::string>, bool>>{
           {{ping + std::string(kEndMarker)}, false},
           {{ping.substr(0, 10), ping.substr(10), std::string(kEndMarker)}, false},
           {{ping}, true},
       }) {
    const std::string answer = Opened(Exchange(pieces, half_close));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_NE(answer.find("\r\nContent-Type: text/plain\r\n"), std::string::npos) << answer;
    // Every routed answer says which version of the service gave it.
    EXPECT_NE(answer.find("\r\nX-Farrowlink-Version: " + std::string(build::kVersion) + "\r\n"), std::string::npos)
        << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\npong")) << answer;
  }

  // A request far larger than one read, so that it arrives in many pieces, the marker in the last.
  const std::string body(300'000, 'b');
  const std::string post = Sealed("POST /profile HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body);
  const std::string answer = Opened(Exchange({post + std::string(kEndMarker)}));
  const auto seen = nlohmann::json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
  EXPECT_EQ(seen["body"], body);
}

TEST_F(ControlServer, UnopenableRequestsGetThePlainAnswersAndLogLines) {
  Serve();
  std::mt19937 random(7);
  std::string noise(100, '\0');
  for (char& c : noise) c = static_cast<char>(random() % 256);
  std::replace(noise.begin(), noise.end(), '\r', 'x');  // no end marker inside

  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool half_close;
    std::string_view answer;
    const char* log_line;  // nullptr: nothing logged
  } cases[] = {
      {"nothing sent", {}, true, kPlainBadRequest, nullptr},
      {"27 bytes and the marker", {std::string(27, 'a') + std::string(kEndMarker)}, false, kPlainBadRequest, nullptr},
      {"random bytes", {noise + std::string(kEndMarker)}, false, kPlainServerError, "🚨 Failed to decrypt request: "},
      {"sealed text that is not HTTP", {Sealed("hello") + std::string(kEndMarker)}, false, kPlainBadRequest,
       "🚨 Failed to parse HTTP request: "},
      // The command line sends query values unescaped; one with a space breaks the request line.
      {"space in the target", {Sealed(Get("/profile?hash=a b")) + std::string(kEndMarker)}, false, kPlainBadRequest,
       "🚨 Failed to parse HTTP request: "},
      {"body shorter than its length",
       {Sealed("POST /profile HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc") + std::string(kEndMarker)}, false,
       kPlainBadRequest, "🚨 Failed to parse HTTP request: "},
  };
  for (const auto& c : cases) {
    const std::size_t logged_before = Log().size();
    EXPECT_EQ(Exchange(c.pieces, c.half_close), c.answer) << c.name;
    if (c.log_line) {
      EXPECT_TRUE(WaitForLog(c.log_line)) << c.name;
      EXPECT_NE(log_.find(c.log_line, logged_before), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(Log().size(), logged_before) << c.name << " logged: " << log_.substr(logged_before);
    }
  }

  // Sealed under another machine's identifier.
  const std::string own = MachineIdentifier();
  SetMachineIdentifierForTesting("another-machine");
  const std::string foreign = Sealed(Get("/ping"));
  SetMachineIdentifierForTesting(own);
  EXPECT_EQ(Exchange({foreign + std::string(kEndMarker)}), kPlainServerError);
}

TEST_F(ControlServer, RouterSeesCanonicalHeadersTheLastValueAndTheTargetAsSent) {
  Serve();
  struct Case {
    std::string request;
    std::string status_line;
  } cases[] = {
      {Get("/nowhere"), "HTTP/1.1 404 Not Found\r\n"},
      {"PUT /profile HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n"},
      {Get("/PROFILES/"), "HTTP/1.1 200 OK\r\n"},
  };
  for (const auto& c : cases) {
    const std::string answer = Opened(Exchange({Sealed(c.request) + std::string(kEndMarker)}));
    EXPECT_TRUE(answer.starts_with(c.status_line)) << c.request << "\n" << answer;
  }

  const std::string answer = Opened(Exchange(
      {Sealed(Get("/profile?hash=a&b", "x-farrow-test: first\r\nX-FARROW-TEST: second\r\nauthorization: t\r\n")) +
       std::string(kEndMarker)}));
  const auto seen = nlohmann::json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
  EXPECT_EQ(seen["target"], "/profile?hash=a&b");
  EXPECT_EQ(seen["headers"]["X-Farrow-Test"], "second");
  EXPECT_EQ(seen["headers"]["Authorization"], "t");
  EXPECT_EQ(seen["headers"].size(), 4u) << seen.dump() << ": Host, Connection and the two above";
}

TEST_F(ControlServer, OversizedOrStalledRequestsGetTheBadRequestAnswer) {
  // Small bounds stand in for 16 MiB and 30 s.
  Serve({.max_request = 64 * 1024, .read_timeout = std::chrono::milliseconds(300)});

  // Over the bound without a marker: refused once the bound is passed, whatever else comes.
  const std::string big(200 * 1024, 'a');
  EXPECT_EQ(Exchange({big}), kPlainBadRequest);
  EXPECT_TRUE(WaitForLog("🚨 Request refused: larger than 65536 bytes"));
  // Over the bound with the marker in the same piece as the end.
  EXPECT_EQ(Exchange({std::string(64 * 1024 + 1, 'a') + std::string(kEndMarker)}), kPlainBadRequest);

  // A request that never completes: answered at the deadline, not held for ever.
  EXPECT_EQ(Exchange({"partial"}), kPlainBadRequest);
  EXPECT_TRUE(WaitForLog("🚨 Request refused: not received within 300ms"));
}

TEST_F(ControlServer, AStalledConnectionHoldsUpNoOther) {
  Serve();
  const int stalled = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path_.data(), path_.size());
  ASSERT_EQ(::connect(stalled, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::send(stalled, "x", 1, 0), 1);

  const std::string answer = Opened(Exchange({Sealed(Get("/ping")) + std::string(kEndMarker)}));
  EXPECT_TRUE(answer.ends_with("pong"));
  ::close(stalled);
}

// At most 64 connections are served at once: later ones are closed at once, with one log line
// for the burst, and those in hand are served to the end.
TEST_F(ControlServer, ConnectionsBeyondSixtyFourAreClosedAtOnce) {
  Serve();
  const std::string ping = Sealed(Get("/ping"));
  std::vector<int> held;
  for (int i = 0; i < 64; ++i) {
    held.push_back(Connect(path_));
    ASSERT_TRUE(SendAll(held.back(), {ping}));  // all but the end marker: each waits for the rest
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ReadToClose(Connect(path_)), "") << "connection " << 65 + i;
  const std::string burst = "🚨 Closing new control connections at once: 64 are being served";
  EXPECT_TRUE(WaitForLog(burst));

  int answered = 0;
  for (int fd : held) {
    EXPECT_TRUE(SendAll(fd, {std::string(kEndMarker)}));
    answered += Opened(ReadToClose(fd)).ends_with("pong");
  }
  EXPECT_EQ(answered, 64);
  EXPECT_TRUE(Opened(Exchange({ping + std::string(kEndMarker)})).ends_with("pong")) << "room again";
  const std::string log = Log();
  EXPECT_EQ(log.find(burst), log.rfind(burst)) << "one line for the burst:\n" << log;
}

// Requests being read are bounded all together, not only one by one: two of 15 MiB fit in the
// 32 MiB, a third is refused as it would pass it, and the two are still served.
TEST_F(ControlServer, RequestsBeingReadAreBoundedTogether) {
  Serve();
  const std::string body(15 << 20, 'b');
  const std::string post = Sealed("POST /profile HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body);
  std::vector<int> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(Connect(path_));
    ASSERT_TRUE(SendAll(held.back(), {post}));
    ASSERT_TRUE(WaitUntilRead(held.back())) << "the server does not read request " << i;
  }
  EXPECT_EQ(Exchange({std::string(15 << 20, 'c')}), kPlainBadRequest);
  EXPECT_TRUE(WaitForLog("🚨 Request refused: the control connections would hold more than 33554432 bytes of "
                         "requests together"));

  for (int fd : held) {
    EXPECT_TRUE(SendAll(fd, {std::string(kEndMarker)}));
    const std::string answer = Opened(ReadToClose(fd));
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 100);
    EXPECT_EQ(nlohmann::json::parse(answer.substr(answer.find("\r\n\r\n") + 4))["body"].get<std::string>().size(),
              body.size());
  }
}

TEST_F(ControlServer, ASecondServiceTakesTheSocketPathOver) {
  Serve();
  Server second(pool_, [] { return TestRoutes("second"); }, {});
  ASSERT_TRUE(second.Listen(path_));
  second.Start();
  const std::string answer = Opened(Exchange({Sealed(Get("/profiles")) + std::string(kEndMarker)}));
  EXPECT_NE(answer.find("\"router\":\"second\""), std::string::npos) << answer;
  // The first service ending leaves the second's socket in place; the second ending removes
  // it, so no command finds a socket nobody serves.
  server_.reset();
  struct stat info{};
  EXPECT_EQ(::lstat(path_.c_str(), &info), 0) << "the first service removed the second's socket";
  EXPECT_NE(Opened(Exchange({Sealed(Get("/profiles")) + std::string(kEndMarker)})).find("second"), std::string::npos);
}

TEST_F(ControlServer, AServiceThatEndsRemovesItsSocketFile) {
  Serve();
  struct stat info{};
  ASSERT_EQ(::lstat(path_.c_str(), &info), 0);
  server_.reset();
  EXPECT_NE(::lstat(path_.c_str(), &info), 0) << "the socket file stayed after its service ended";
}

TEST_F(ControlServer, AdmitsRootItsOwnUserAndTheListedUsers) {
  ::setenv("SUDO_UID", "1000", 1);
  ::setenv("FARROWLINK_SERVICE_ALLOWED_UIDS", " 1001,1002 ,x,-3,", 1);
  const std::set<uid_t> admitted = AdmittedUids();
  ::unsetenv("SUDO_UID");
  ::unsetenv("FARROWLINK_SERVICE_ALLOWED_UIDS");
  const std::set<uid_t> expected = {0, ::geteuid(), ::getuid(), 1000, 1001, 1002};
  EXPECT_EQ(admitted, expected);
  EXPECT_TRUE(WaitForLog("🚨 Ignoring FARROWLINK_SERVICE_ALLOWED_UIDS entry \"x\": not a user id"));
  EXPECT_EQ(AdmittedUids(), (std::set<uid_t>{0, ::geteuid(), ::getuid()}));
}

// The command line's MakeRequest against the server, through the socket of its IpcId.
TEST_F(ControlServer, CommandLineRequestsAreAnsweredEndToEnd) {
  const std::string id = path_.substr(std::string_view("/tmp/farrowlink_").size(),
                                      path_.size() - std::string_view("/tmp/farrowlink_.sock").size());
  testing::ScopedEnv ipc("FARROWLINK_IPC_ID", id);
  Serve();

  auto pong = cli::MakeRequest("GET", "/ping");
  ASSERT_TRUE(pong) << pong.error().text();
  EXPECT_EQ(cli::DescribeResponse(pong).text, "\"pong\"");

  auto posted = cli::MakeRequest("POST", "/profile", std::string(R"({"hostname":"h","label":"<l>"})"),
                                 {{"hash", "a&b"}}, {{"Jwt", "t"}});
  ASSERT_TRUE(posted) << posted.error().text();
  EXPECT_TRUE(posted->success);
  EXPECT_EQ(posted->data["target"], "/profile?hash=a&b");
  EXPECT_EQ(posted->data["headers"]["Jwt"], "t");
  EXPECT_EQ(posted->data["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(posted->data["body"], R"({"hostname":"h","label":"<l>"})");
  EXPECT_NE(cli::DescribeResponse(posted).text.find("\\u003cl\\u003e"), std::string::npos);

  auto missing = cli::MakeRequest("DELETE", "/nowhere");
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_EQ(cli::DescribeResponse(missing).text, "Request failed: 404 Cannot DELETE /nowhere\n");

  // Several command lines at once.
  std::vector<std::thread> commands;
  std::atomic<int> answered{0};
  for (int i = 0; i < 4; ++i)
    commands.emplace_back([&answered] {
      auto answer = cli::MakeRequest("GET", "/ping");
      if (answer && answer->data == "pong") ++answered;
    });
  for (auto& command : commands) command.join();
  EXPECT_EQ(answered, 4);
}

}  // namespace
}  // namespace farrowlink::client::control
