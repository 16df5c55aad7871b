// Three receivers behind HAProxy, configured with deploy/haproxy/haproxy.cfg as operators get it
// (leastconn, health checks on /ping, retries with redispatch), and a rolling restart of all
// three during traffic. What is shown: tunnels spread over the three; a receiver told to stop
// (SIGTERM) ends the tunnels it carries with 1001, HAProxy's check marks it DOWN, and a program
// that keeps opening connections meanwhile sees none fail but those it had running when the
// signal came; the receiver started again is marked UP and takes new tunnels. And an idle
// tunnel is not cut by HAProxy's timeouts. And the audit record names the client HAProxy heard
// from, whatever X-Forwarded-For the client wrote itself.
//
// Counts and times are printed as "[ measured ]" lines and recorded as test properties; none is
// asserted against a bound. Skipped without /usr/sbin/haproxy (Debian package haproxy).
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "receiver/config/config.h"
#include "support/eventually.h"
#include "support/haproxy.h"
#include "support/http_client.h"
#include "support/netns.h"
#include "support/tunnel_client.h"
#include "support/tunnel_stack.h"

namespace farrowlink::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const StackTunnel kDatabase{"db.farrowlink.test", 5432, "tcp", "Database"};
constexpr std::size_t kReceivers = 3;
constexpr char kGoingAwayLine[] = "the receiver is going away (1001)";

void Report(const std::string& what, const std::string& value) {
  ::testing::Test::RecordProperty(what, value);
  std::cout << "[ measured ] " << what << ": " << value << std::endl;
}

std::size_t Occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

// A sample of the receiver's Prometheus exposition (GET /metrics), -1 when it cannot be read.
long Sample(unsigned short port, const std::string& series) {
  const RawResponse answer = Request(port, "GET", "/metrics", "Accept: text/plain\r\n");
  if (answer.status != 200) return -1;
  std::istringstream lines(answer.body);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with(series + " ")) return std::stol(line.substr(series.size() + 1));
  return -1;
}
constexpr char kTunnelsTaken[] = "farrowlink_receiver_tunnel_connections_total{transport=\"tcp\"}";
constexpr char kTunnelsOpen[] = "farrowlink_receiver_tunnels_open{transport=\"tcp\"}";

// A program that opens one connection after another through the tunnel, each sending a line and
// reading its echo, until stopped. Every connection is one websocket through HAProxy.
class Traffic {
 public:
  struct Attempt {
    Clock::time_point started;
    Clock::time_point ended;
    std::string failure;  // empty when the echo came back whole
  };

  Traffic(std::string address, unsigned short port) {
    thread_ = std::thread([this, address = std::move(address), port] {
      for (int n = 0; !stop_; ++n) {
        Attempt attempt{Clock::now(), {}, {}};
        const std::string line = "SELECT " + std::to_string(n) + ";";
        LocalConnection connection(address, port);
        const std::string answer = connection.Exchange(line);
        if (answer != line) attempt.failure = "\"" + answer + "\" for \"" + line + "\"";
        attempt.ended = Clock::now();
        std::lock_guard lock(mutex_);
        attempts_.push_back(std::move(attempt));
      }
    });
  }
  ~Traffic() { Stop(); }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<Attempt> Attempts() const {
    std::lock_guard lock(mutex_);
    return attempts_;
  }
  std::size_t Started() const {
    std::lock_guard lock(mutex_);
    return attempts_.size();
  }

 private:
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Attempt> attempts_;  // guarded by mutex_
  std::thread thread_;
};

class HaproxyReceivers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NamespacesReady()) GTEST_SKIP() << NamespacesUnavailableReason();
    if (!Haproxy::Installed()) GTEST_SKIP() << Haproxy::kBinary << " is missing: install the Debian package haproxy";
  }
  void TearDown() override {
    if (HasFailure() && stack_) {
      std::cerr << "service output:\n" << stack_->ServiceOutput();
      for (std::size_t i = 0; i < kReceivers; ++i) std::cerr << "receiver " << i << ":\n" << stack_->ReceiverOutput(i);
      if (stack_->haproxy())
        std::cerr << "haproxy:\n"
                  << stack_->haproxy()->process().Stdout() << stack_->haproxy()->process().Stderr()
                  << stack_->haproxy()->Command("show stat");
    }
    stack_.reset();
  }

  // Three receivers behind HAProxy and the client service pointed at it, the user logged in
  // with a bearer token and the tunnel connected; false after a test failure.
  bool Start() {
    stack_ = std::make_unique<TunnelStack>(TunnelStackOptions{
        .tunnels = {kDatabase}, .receivers = kReceivers, .balancer = TunnelStackOptions::Balancer::kHaproxy});
    stack_->StartService();
    const std::string profile = stack_->AddProfileAndLogIn();
    if (profile.empty()) return false;
    db_ = stack_->Connect(profile, kDatabase);
    return !db_.empty();
  }

  long Taken(std::size_t which) { return Sample(stack_->receiver(which).port(), kTunnelsTaken); }
  long Open(std::size_t which) { return Sample(stack_->receiver(which).port(), kTunnelsOpen); }

  // Opens n connections through the tunnel and keeps them; each echoes once before the next.
  void Hold(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      held_.push_back(std::make_unique<LocalConnection>(db_, kDatabase.listen_port));
      const std::string line = "SELECT 'held " + std::to_string(held_.size()) + "';";
      ASSERT_EQ(held_.back()->Exchange(line), line);
    }
  }

  std::unique_ptr<TunnelStack> stack_;
  std::string db_;
  std::vector<std::unique_ptr<LocalConnection>> held_;
};

TEST_F(HaproxyReceivers, TunnelsSpreadOverThreeAndARollingRestartFailsNoNewConnection) {
  ASSERT_TRUE(Start());
  Haproxy& haproxy = *stack_->haproxy();

  // Spread: nine connections kept open, each on a websocket of its own.
  Hold(9);
  std::string spread;
  long held_total = 0;
  for (std::size_t i = 0; i < kReceivers; ++i) {
    const long open = Open(i);
    held_total += open;
    spread += (i ? ", " : "") + Haproxy::ServerNames()[i] + " " + std::to_string(open);
    EXPECT_GT(open, 0) << Haproxy::ServerNames()[i] << " took no tunnel";
  }
  Report("tunnels open per receiver after 9 connections", spread);
  EXPECT_EQ(held_total, 9);

  // A rolling restart: each receiver in turn stopped during traffic, then started again.
  std::size_t failed_new_total = 0;
  for (std::size_t which = 0; which < kReceivers; ++which) {
    const std::string name = Haproxy::ServerNames()[which];
    SCOPED_TRACE("stopping " + name);
    const long on_it = Open(which);
    ASSERT_GT(on_it, 0) << name << " carries no tunnel to end";
    const std::size_t going_away_before = Occurrences(stack_->ServiceOutput(), kGoingAwayLine);
    std::vector<long> others_before(kReceivers, 0);
    for (std::size_t i = 0; i < kReceivers; ++i)
      if (i != which) others_before[i] = Taken(i);

    Traffic traffic(db_, kDatabase.listen_port);
    ASSERT_TRUE(Eventually([&] { return traffic.Started() >= 5; }, 30s, "the program's first connections"));
    // The signal's moment lies between these two: a connection open at either may have been on
    // the stopped receiver.
    const auto signalling = Clock::now();
    stack_->receiver(which).Signal(SIGTERM);
    const auto stopping = Clock::now();

    // Its held tunnels end, closed in order, and no other.
    std::size_t ended = 0;
    std::vector<std::string> ends;
    EXPECT_TRUE(Eventually(
        [&] {
          ended = 0;
          ends.clear();
          for (auto& connection : held_)
            if (auto end = connection->WaitForEnd(0ms)) {
              ++ended;
              ends.push_back(*end);
            }
          return ended == static_cast<std::size_t>(on_it);
        },
        15s, "the stopped receiver's tunnels to end"))
        << ended << " of " << on_it << " ended";
    for (const std::string& end : ends) EXPECT_EQ(end, "closed");
    EXPECT_TRUE(Eventually(
        [&] { return Occurrences(stack_->ServiceOutput(), kGoingAwayLine) >= going_away_before + on_it; }, 10s,
        "the service's log of each 1001"))
        << stack_->ServiceOutput();

    EXPECT_TRUE(Eventually([&] { return haproxy.Status(which).starts_with("DOWN"); }, 15s, name + " DOWN in HAProxy"))
        << haproxy.Command("show stat");
    const auto down_after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopping);
    EXPECT_EQ(stack_->receiver(which).process().WaitForExit(15s), 0) << stack_->ReceiverOutput(which);
    // The traffic goes on while the receiver is out, then stops.
    const std::size_t at_down = traffic.Started();
    EXPECT_TRUE(Eventually([&] { return traffic.Started() >= at_down + 20; }, 30s, "20 more connections"));
    traffic.Stop();

    // Connections opened after the signal must all have worked, as must those ended before it;
    // one running at the signal may have been on the stopped receiver and ended with it.
    std::size_t opened_after = 0, failed_after = 0, running_at_stop = 0, failed_running = 0, before = 0;
    for (const Traffic::Attempt& attempt : traffic.Attempts()) {
      if (attempt.started >= stopping) {
        ++opened_after;
        if (!attempt.failure.empty()) {
          ++failed_after;
          ADD_FAILURE() << "a connection opened "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(attempt.started - stopping).count()
                        << " ms after the signal failed: " << attempt.failure;
        }
      } else if (attempt.ended >= signalling) {
        ++running_at_stop;
        if (!attempt.failure.empty()) ++failed_running;
      } else {
        ++before;
        EXPECT_EQ(attempt.failure, "") << "before the signal";
      }
    }
    failed_new_total += failed_after;
    long others_took = 0;
    for (std::size_t i = 0; i < kReceivers; ++i)
      if (i != which) others_took += Taken(i) - others_before[i];
    Report("stop " + name + ": its tunnels ended with 1001", std::to_string(ended) + " of " + std::to_string(on_it));
    Report("stop " + name + ": HAProxy marked it DOWN after", std::to_string(down_after.count()) + " ms");
    Report("stop " + name + ": connections opened after the signal that failed",
           std::to_string(failed_after) + " of " + std::to_string(opened_after));
    Report("stop " + name + ": connections running at the signal that failed",
           std::to_string(failed_running) + " of " + std::to_string(running_at_stop));
    Report("stop " + name + ": HAProxy connect errors / redispatches to it",
           std::to_string(haproxy.Figure(which, "econ")) + " / " + std::to_string(haproxy.Figure(which, "wredis")));
    // Every connection from the signal on was carried by the other two.
    EXPECT_GE(others_took, static_cast<long>(opened_after));

    // The connections it carried are gone; the others still echo.
    std::erase_if(held_, [](const auto& connection) { return connection->WaitForEnd(0ms).has_value(); });
    for (auto& connection : held_) EXPECT_EQ(connection->Exchange("SELECT 'still';"), "SELECT 'still';");

    // Started again: HAProxy's check puts it back, and it takes new tunnels (leastconn sends them
    // to the receiver with the fewest).
    stack_->RestartReceiver(which);
    const auto restarted = Clock::now();
    EXPECT_TRUE(Eventually([&] { return haproxy.Status(which) == "UP"; }, 15s, name + " UP in HAProxy"))
        << haproxy.Command("show stat");
    Report("restart " + name + ": HAProxy marked it UP after",
           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - restarted).count()) +
               " ms");
    Hold(static_cast<std::size_t>(on_it));
    const long taken = Taken(which);
    Report("restart " + name + ": new tunnels it took", std::to_string(taken) + " of " + std::to_string(on_it));
    EXPECT_GT(taken, 0);
  }
  Report("rolling restart: new connections failed", std::to_string(failed_new_total));
  EXPECT_TRUE(stack_->service().process().Running());
}

// A tunnel nobody uses for a while stays open through HAProxy. An idle tunnel's only traffic
// is the keep-alive ping after 30 s of silence, so a balancer that cuts connections silent for
// 30 s or less ends it: HAProxy does with no "timeout tunnel" and a "timeout client" of 20 s.
TEST_F(HaproxyReceivers, AnIdleTunnelStaysOpenPastTheKeepAlivePing) {
  ASSERT_TRUE(Start());
  Hold(1);
  const auto idle = 40s;
  // The user's idle time, not a wait for anything: nothing may happen within it.
  const std::optional<std::string> end = held_.back()->WaitForEnd(idle);
  EXPECT_FALSE(end) << "the idle tunnel ended: " << *end;
  EXPECT_EQ(held_.back()->Exchange("SELECT 'after a while';"), "SELECT 'after a while';");
}

// A client that writes its own X-Forwarded-For, through HAProxy to receivers that keep an audit
// log and trust HAProxy's address. HAProxy's "option forwardfor" adds a line of its own after
// the client's; the record names the address HAProxy heard the client from (the client binds
// 127.0.0.2; HAProxy reaches the receivers from 127.0.0.1), never the one it claimed.
TEST_F(HaproxyReceivers, AClientsOwnForwardedForDoesNotNameItInTheAuditRecord) {
  TempDir audit_dir;
  const std::string audit_path = audit_dir.path() + "/audit.log";
  stack_ = std::make_unique<TunnelStack>(
      TunnelStackOptions{.tunnels = {kDatabase},
                         .receiver_env = {{"FARROWLINK_RECEIVER_AUDIT_LOG", audit_path},
                                          {"FARROWLINK_RECEIVER_TRUSTED_PROXIES", "127.0.0.1"}},
                         .receivers = kReceivers,
                         .balancer = TunnelStackOptions::Balancer::kHaproxy});
  const boost::asio::ip::tcp::endpoint haproxy(boost::asio::ip::make_address("127.0.0.1"), stack_->haproxy()->port());
  const std::string target = "/ws/" + receiver::config::GetTunnelId(kDatabase.hostname, kDatabase.listen_port);
  const std::string line = "SELECT 'forged';";
  EXPECT_EQ(EchoWithHeaderLines(haproxy, target, line, {{"Jwt", stack_->Token()}, {"X-Forwarded-For", "6.6.6.6"}},
                                boost::asio::ip::make_address("127.0.0.2")),
            line);

  std::vector<nlohmann::json> records;
  ASSERT_TRUE(Eventually(
      [&] {
        records.clear();
        std::ifstream in(audit_path);
        for (std::string text; std::getline(in, text);) records.push_back(nlohmann::json::parse(text, nullptr, false));
        return !records.empty();
      },
      10s, "the audit record"));
  ASSERT_EQ(records.size(), 1u);
  const nlohmann::json& record = records[0];
  EXPECT_TRUE(record.value("peer", "").starts_with("127.0.0.1:")) << "HAProxy's address: " << record;
  EXPECT_EQ(record.value("client", ""), "127.0.0.2") << record;
  EXPECT_EQ(record.value("bytes_to_target", 0), static_cast<int>(line.size())) << record;
}

}  // namespace
}  // namespace farrowlink::testing
