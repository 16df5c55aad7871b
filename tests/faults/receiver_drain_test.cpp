// A rolling restart of receivers that stand behind a balancer: one is told to stop (SIGTERM)
// while a program is in the middle of a transfer through it. What the user sees: the running
// connection ends with an orderly close within a fraction of a second (the receiver sends 1001
// "going away" at once and the client service closes the program's socket), the service's log
// says why, and every connection the user opens during the receiver's 10 s drain works through
// the other receiver: the draining one stops listening at once, so the balancer's connect is
// refused and goes to the next backend without the program noticing. A health check on a
// connection kept open from before sees the draining receiver as down.
//
// The balancer is the test's own (support/tcp_balancer.h) so that every new connection of the
// drain tries the stopping receiver first: the refusal is shown for the whole 10 s, not only
// until a real balancer's health check takes the receiver out. The same stop behind HAProxy,
// with the operators' configuration, is tests/faults/haproxy_receivers_test.cpp.
//
// Times and counts are printed as "[ measured ]" lines and recorded as test properties; none is
// asserted against a bound.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>
#include <thread>

#include "support/eventually.h"
#include "support/netns.h"
#include "support/tunnel_stack.h"

namespace farrowlink::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const StackTunnel kDatabase{"db.farrowlink.test", 5432, "tcp", "Database"};
constexpr std::size_t kDraining = 0;
constexpr std::size_t kOther = 1;
constexpr char kGoingAwayLine[] = "the receiver is going away (1001)";

std::chrono::milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

void Report(const std::string& what, const std::string& value) {
  ::testing::Test::RecordProperty(what, value);
  std::cout << "[ measured ] " << what << ": " << value << std::endl;
}
void Report(const std::string& what, std::chrono::milliseconds took) {
  Report(what, std::to_string(took.count()) + " ms");
}

// A plain TCP connection to a port of 127.0.0.1, as a balancer's health checker holds one.
class HttpConnection {
 public:
  explicit HttpConnection(unsigned short port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~HttpConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool connected() const { return fd_ >= 0; }

  // GET path on this connection; the whole answer (head and body), or what came before the
  // connection ended or 10 s passed.
  std::string Get(const std::string& path) {
    if (fd_ < 0) return "not connected";
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: receiver\r\n\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      return "send failed";
    std::string answer;
    const auto deadline = Clock::now() + 10s;
    for (;;) {
      const auto head_end = answer.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const auto length_at = answer.find("Content-Length: ");
        if (length_at != std::string::npos && length_at < head_end &&
            answer.size() >= head_end + 4 + std::stoul(answer.substr(length_at + 16)))
          return answer;
      }
      if (!Readable(fd_, deadline)) return answer;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return answer;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

class ReceiverDrain : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NamespacesReady()) GTEST_SKIP() << NamespacesUnavailableReason();
  }
  void TearDown() override {
    if (HasFailure() && stack_) {
      std::cerr << "service output:\n" << stack_->ServiceOutput();
      for (std::size_t i = 0; i < receivers_; ++i) std::cerr << "receiver " << i << ":\n" << stack_->ReceiverOutput(i);
    }
    stack_.reset();
  }

  // Receivers (two stand behind the balancer) and the client service pointed at them, the user
  // logged in with a bearer token; false after a test failure.
  bool Start(std::size_t receivers, std::vector<StackTunnel> tunnels) {
    receivers_ = receivers;
    stack_ = std::make_unique<TunnelStack>(TunnelStackOptions{.tunnels = std::move(tunnels), .receivers = receivers});
    stack_->StartService();
    profile_ = stack_->AddProfileAndLogIn();
    return !profile_.empty();
  }

  std::unique_ptr<TunnelStack> stack_;
  std::size_t receivers_ = 0;
  std::string profile_;
};

TEST_F(ReceiverDrain, ATransferOnAStoppingReceiverIsClosedAndNewConnectionsGoToTheOtherOne) {
  // A long download on one tunnel; the user's new connections on another.
  const unsigned short source_port = FreePort();
  TcpStreamOnPort source(source_port);
  const StackTunnel exporter{"export.farrowlink.test", 5433, "tcp", "Export", "ops", source_port};
  ASSERT_TRUE(Start(2, {kDatabase, exporter}));
  const std::string db = stack_->Connect(profile_, kDatabase);
  const std::string exports = stack_->Connect(profile_, exporter);
  ASSERT_FALSE(db.empty() || exports.empty());
  RoundRobinBalancer& balancer = *stack_->balancer();

  // The transfer's websocket goes to the receiver that will be stopped.
  balancer.SendNextTo(kDraining);
  LocalConnection transfer(exports, exporter.listen_port);
  const std::string request = "COPY big_table TO STDOUT;";
  ASSERT_GE(transfer.Exchange(request).size(), request.size());
  auto routes = balancer.Routes();
  ASSERT_FALSE(routes.empty());
  ASSERT_TRUE(routes.back().first_line.starts_with("GET /ws/")) << routes.back();
  ASSERT_EQ(routes.back().backend, kDraining) << routes.back();
  const std::size_t routed_before = routes.size();
  ASSERT_FALSE(transfer.WaitForEnd(100ms));
  ASSERT_GT(transfer.dropped(), 0u) << "the download is not running";

  stack_->receiver(kDraining).Signal(SIGTERM);
  const auto stopping = Clock::now();
  // The program reads on until its connection ends, on a thread of its own: the moment it sees
  // the end is not held up by the new connections below.
  std::optional<std::string> transfer_end;
  std::chrono::milliseconds transfer_ended{0};
  std::thread program([&] {
    transfer_end = transfer.WaitForEnd(15s);
    transfer_ended = Since(stopping);
  });
  const unsigned short draining_port = stack_->receiver(kDraining).port();
  const bool refused = Eventually([&] { return !HttpConnection(draining_port).connected(); }, 5s);
  Report("receiver stopping behind a balancer: its port refused connections (polled)", Since(stopping));

  // The user's new connections, spread over the drain, each at the moment the rotation comes
  // to the stopping receiver; each exchange must come back whole.
  const std::vector<std::chrono::milliseconds> opened_at = {0ms, 500ms, 1500ms, 3000ms, 5500ms, 9000ms};
  std::size_t failed = 0;
  for (std::size_t i = 0; refused && i < opened_at.size(); ++i) {
    std::this_thread::sleep_until(stopping + opened_at[i]);  // the user's pace, not a wait for anything
    const std::string query = "SELECT " + std::to_string(i) + ";";
    balancer.SendNextTo(kDraining);
    LocalConnection next(db, kDatabase.listen_port);
    const std::string answer = next.Exchange(query);
    if (answer != query) {
      ++failed;
      ADD_FAILURE() << "connection opened " << Since(stopping).count() << " ms into the drain got \"" << answer
                    << "\"";
    }
  }
  program.join();
  ASSERT_TRUE(refused) << "the stopping receiver still accepted connections after 5 s";
  ASSERT_TRUE(transfer_end) << "the transfer outlived the receiver's 10 s drain";
  Report("receiver stopping behind a balancer: the transfer ended", transfer_ended);
  Report("receiver stopping behind a balancer: how the transfer ended", *transfer_end);
  Report("receiver stopping behind a balancer: bytes the program received",
         std::to_string(transfer.dropped() + request.size()));
  Report("receiver stopping behind a balancer: new connections failed",
         std::to_string(failed) + " of " + std::to_string(opened_at.size()));
  EXPECT_EQ(*transfer_end, "closed");
  EXPECT_TRUE(stack_->service().process().WaitForOutput(kGoingAwayLine)) << stack_->ServiceOutput();
  EXPECT_EQ(failed, 0u);

  // Every new websocket went to the other receiver, the balancer's connect to the stopping one
  // refused on the way.
  routes = balancer.Routes();
  ASSERT_EQ(routes.size(), routed_before + opened_at.size()) << ::testing::PrintToString(routes);
  for (std::size_t i = routed_before; i < routes.size(); ++i) {
    EXPECT_EQ(routes[i].backend, kOther) << routes[i];
    EXPECT_EQ(routes[i].skipped, std::vector<std::size_t>{kDraining}) << routes[i];
    EXPECT_TRUE(routes[i].first_line.starts_with("GET /ws/")) << routes[i];
  }
  EXPECT_EQ(stack_->receiver(kDraining).process().WaitForExit(15s), 0);
  EXPECT_TRUE(stack_->service().process().Running());
  LocalConnection after(db, kDatabase.listen_port);
  EXPECT_EQ(after.Exchange("SELECT 'after';"), "SELECT 'after';");
}

// What a balancer's health checker sees of a receiver that drains: no new connection (refused,
// not left hanging), and on a connection it kept open from before, /ping answering 503. The
// drain is held open by a tunnel whose client service is stopped and cannot answer the close.
TEST_F(ReceiverDrain, ADrainingReceiverRefusesConnectionsAndItsHealthCheckSaysItIsStopping) {
  ASSERT_TRUE(Start(1, {kDatabase}));
  const std::string db = stack_->Connect(profile_, kDatabase);
  ASSERT_FALSE(db.empty());
  LocalConnection program(db, kDatabase.listen_port);
  ASSERT_EQ(program.Exchange("SELECT 1;"), "SELECT 1;");
  const unsigned short port = stack_->receiver().port();
  HttpConnection checker(port);
  ASSERT_TRUE(checker.connected());
  const std::string before = checker.Get("/ping");
  ASSERT_EQ(StatusLine(before), "HTTP/1.1 200 OK") << before;

  stack_->service().Signal(SIGSTOP);
  stack_->receiver().Signal(SIGTERM);
  EXPECT_TRUE(stack_->receiver().process().WaitForOutput("Stopping receiver")) << stack_->ReceiverOutput();
  EXPECT_TRUE(Eventually([&] { return !HttpConnection(port).connected(); }, 5s))
      << "the stopping receiver still accepts connections";
  const std::string during = checker.Get("/ping");
  const bool still_draining = stack_->receiver().process().Running();
  stack_->service().Signal(SIGCONT);
  ASSERT_TRUE(still_draining) << "the receiver ended before the check: the drain was not held open";
  EXPECT_EQ(StatusLine(during), "HTTP/1.1 503 Service Unavailable") << during;
  EXPECT_TRUE(during.ends_with("stopping")) << during;
  EXPECT_EQ(stack_->receiver().process().WaitForExit(15s), 0) << stack_->ReceiverOutput();
}

}  // namespace
}  // namespace farrowlink::testing
