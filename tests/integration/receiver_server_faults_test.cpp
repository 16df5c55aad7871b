// The receiver's HTTP server under hostile load: a route that throws, a process out of file
// descriptors. Neither may end serving, and neither may pass without a trace in the logs.
#include "lib/http/server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/async/context_pool.h"
#include "support/capture.h"
#include "support/http_client.h"
#include "support/log_capture.h"

// GCC 12 mistakes Asio's coroutine frame allocator for a mismatched new/delete pair when a
// coroutine lambda is inlined into std::function.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace farrowlink::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// A server on 127.0.0.1 with /ping and a route that throws.
class ServerUnderTest {
 public:
  ServerUnderTest() {
    auto router = std::make_shared<http::Router>();
    router->Get("/ping", [](http::Context& context) -> asio::awaitable<http::Outcome> {
      context.Send(200, "text/plain", "pong");
      co_return http::Flow::kDone;
    });
    router->Get("/boom", [](http::Context&) -> asio::awaitable<http::Outcome> {
      throw std::runtime_error("handler blew up");
      co_return http::Flow::kDone;
    });
    pool_.Start();
    server_ = std::make_unique<http::Server>(pool_, router, http::ServerOptions{});
    if (auto listening = server_->Listen({asio::ip::make_address("127.0.0.1"), 0}); !listening)
      throw std::runtime_error(listening.error().text());
    server_->Start();
  }
  unsigned short port() const { return server_->LocalEndpoint().port(); }

 private:
  async::ContextPool pool_{2};
  std::unique_ptr<http::Server> server_;
};

// Waits until the captured text contains all of the parts on one line; the text seen so far.
bool WaitForLineWith(CaptureFd& capture, std::string& seen, const std::vector<std::string>& parts,
                     std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    seen += capture.Take();
    std::size_t start = 0;
    while (start < seen.size()) {
      std::size_t end = seen.find('\n', start);
      if (end == std::string::npos) end = seen.size();
      const std::string_view line(seen.data() + start, end - start);
      bool all = true;
      for (const auto& part : parts) all = all && line.find(part) != std::string_view::npos;
      if (all) return true;
      start = end + 1;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);  // polling a file for a line, with the deadline above
  }
}

TEST(ReceiverServerFaults, ThrowingRouteIsReportedWithItsConnectionAndServingGoesOn) {
  ServerUnderTest server;
  CaptureFd stderr_capture(STDERR_FILENO);
  const RawResponse thrown = Request(server.port(), "GET", "/boom");
  EXPECT_EQ(thrown.status, 0) << "the connection of a failed handler closes without an answer";

  std::string seen;
  EXPECT_TRUE(WaitForLineWith(stderr_capture, seen,
                              {"task ended by an exception", "http connection 127.0.0.1:", "handler blew up"}))
      << seen;

  // The accept loop and the other connections are untouched, several times over.
  for (int i = 0; i < 3; ++i) {
    const RawResponse pong = Request(server.port(), "GET", "/ping");
    EXPECT_EQ(pong.status, 200);
    EXPECT_EQ(pong.body, "pong");
  }
}

// The descriptors open in this process (the listing's own descriptor left out).
std::vector<int> OpenDescriptors() {
  std::vector<int> open;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return open;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != ::dirfd(dir)) open.push_back(fd);
  }
  ::closedir(dir);
  return open;
}

// How many of them are sockets.
std::size_t OpenSockets() {
  std::size_t sockets = 0;
  for (int fd : OpenDescriptors()) {
    char target[64] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    if (::readlink(link.c_str(), target, sizeof target - 1) > 0 && std::string_view(target).starts_with("socket:"))
      ++sockets;
  }
  return sockets;
}

// The highest descriptor number open in this process.
int HighestOpenDescriptor() {
  const std::vector<int> open = OpenDescriptors();
  return open.empty() ? 1024 : std::max(2, *std::max_element(open.begin(), open.end()));
}

// Lowers the soft descriptor limit and fills every free slot below it; both undone on
// destruction, failed assertions included.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(HighestOpenDescriptor() + 32);
    if (lowered.rlim_cur < saved_.rlim_cur) ::setrlimit(RLIMIT_NOFILE, &lowered);
    const int source = ::open("/dev/null", O_RDONLY);
    if (source < 0) return;
    fillers_.push_back(source);
    for (;;) {
      const int fd = ::dup(source);
      if (fd < 0) {
        exhausted_ = errno == EMFILE;
        break;
      }
      fillers_.push_back(fd);
    }
  }
  ~DescriptorsExhausted() { Release(); }
  void Release() {
    for (int fd : fillers_) ::close(fd);
    fillers_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool exhausted() const { return exhausted_; }

 private:
  rlimit saved_{};
  bool exhausted_ = false;
  std::vector<int> fillers_;
};

TEST(ReceiverServerFaults, OutOfDescriptorsPausesLogsOnceAndServesTheWaitingConnection) {
  ServerUnderTest server;
  LogCapture capture;
  const std::size_t idle_sockets = OpenSockets();
  ASSERT_EQ(Request(server.port(), "GET", "/ping").status, 200);
  // The server closes its side of that connection a moment after the answer. Were it still
  // open while the table fills, its release would let the next connection in unnoticed.
  const auto settle_deadline = std::chrono::steady_clock::now() + 5s;
  while (OpenSockets() > idle_sockets && std::chrono::steady_clock::now() < settle_deadline)
    std::this_thread::sleep_for(5ms);  // polling the descriptor table; nothing to block on
  ASSERT_EQ(OpenSockets(), idle_sockets);

  // The client's socket exists before the table is full; connecting takes no descriptor.
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  const timeval receive_deadline{10, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &receive_deadline, sizeof receive_deadline);

  DescriptorsExhausted exhausted;
  ASSERT_TRUE(exhausted.exhausted());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const std::string request = "GET /ping HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(client, request.data(), request.size()), static_cast<ssize_t>(request.size()));

  // The accept fails for want of a descriptor: said once, however many retries follow.
  EXPECT_TRUE(capture.WaitForLines("out of file descriptors"));
  EXPECT_TRUE(capture.WaitForLines("accept paused", 3));
  exhausted.Release();

  std::string answer;
  char buffer[1024];
  for (;;) {
    const ssize_t n = ::read(client, buffer, sizeof buffer);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(client);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_NE(answer.find("pong"), std::string::npos) << answer;
  EXPECT_TRUE(capture.WaitForLines("accepting connections again"));
  EXPECT_EQ(capture.CountLines("out of file descriptors"), 1u) << capture.Text();
}

}  // namespace
}  // namespace farrowlink::testing
