// Load-test support: the real receiver carrying one TCP tunnel to an echo target that runs in a
// process of its own; a small client pool that runs thousands of client coroutines at a bounded
// concurrency; what the kernel says of the receiver (resident memory, open descriptors); and a
// probe of /ping while the load is on. Figures are printed as one block when the test ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "lib/async/context_pool.h"
#include "lib/base/error.h"
#include "lib/pqc/kyber768.h"
#include "lib/ws/websocket.h"
#include "support/frame_peer.h"
#include "support/process.h"
#include "support/receiver.h"

namespace farrowlink::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// VmRSS of the process in KiB; 0 when it cannot be read.
std::size_t ResidentKiB(int pid);
// VmHWM: the most the process has ever had resident, in KiB. A peak between two samples of
// VmRSS shows here however short it was.
std::size_t PeakResidentKiB(int pid);
// How many descriptors the process holds open.
std::size_t OpenDescriptors(int pid);

// GET /ping as a health checker sees it, in milliseconds.
struct PingFigures {
  std::size_t answered = 0;
  std::size_t failed = 0;  // no answer, or not 200 "pong"
  double median_ms = 0;
  double p95_ms = 0;
  double max_ms = 0;
};

// Asks the receiver's /ping about ten times a second, each on a new connection, from a thread
// of its own, until Stop.
class PingProbe {
 public:
  explicit PingProbe(unsigned short port);
  ~PingProbe();
  PingProbe(const PingProbe&) = delete;
  PingProbe& operator=(const PingProbe&) = delete;
  PingFigures Stop();

 private:
  unsigned short port_;
  std::atomic<bool> stop_{false};
  std::vector<double> latencies_ms_;  // written by the thread only, read after it has ended
  std::size_t failed_ = 0;
  std::thread thread_;
};

// A tunnel whose key exchange is done, as its client holds it.
struct HeldTunnel {
  ws::WebSocketPtr ws;
  pqc::kyber768::SharedSecret secret;
  FramePeer Peer() const { return {ws, secret.span()}; }
};

// The time from start to now, in seconds.
double SecondsSince(std::chrono::steady_clock::time_point start);

class ReceiverLoadTest : public ::testing::Test {
 protected:
  ReceiverLoadTest();
  ~ReceiverLoadTest() override;
  void TearDown() override;

  unsigned short port() const { return receiver_->port(); }
  int receiver_pid() const { return receiver_pid_; }
  ChildProcess& receiver_process() { return receiver_->process(); }
  std::size_t ReceiverRssKiB() const { return ResidentKiB(receiver_pid()); }
  std::size_t ReceiverPeakRssKiB() const { return PeakResidentKiB(receiver_pid()); }
  std::size_t ReceiverDescriptors() const { return OpenDescriptors(receiver_pid()); }

  // Polls the receiver's descriptor count until done(count) holds; the last count seen, and
  // whether it held before the timeout.
  std::pair<bool, std::size_t> WaitForDescriptors(const std::function<bool(std::size_t)>& done,
                                                  std::chrono::milliseconds timeout);

  // Runs task(i) for every i below count on the client pool, at most `parallel` at a time.
  // Finish waits for them until the deadline; past it the pool is stopped, so that no task
  // outlives what it uses, and the result is false.
  using Task = std::function<asio::awaitable<void>(std::size_t)>;
  std::vector<std::future<void>> Start(std::size_t count, std::size_t parallel, Task task);
  bool Finish(std::vector<std::future<void>>& workers, std::chrono::steady_clock::duration deadline);
  bool RunBounded(std::size_t count, std::size_t parallel, Task task, std::chrono::steady_clock::duration deadline) {
    auto workers = Start(count, parallel, std::move(task));
    return Finish(workers, deadline);
  }

  // An upgraded websocket to the echo tunnel; the connection gets a strand over a pool context.
  asio::awaitable<Result<ws::WebSocketPtr>> DialTunnel();
  // DialTunnel and the dialling side of the key exchange, which the client bounds as the real
  // one does. On failure the websocket is closed.
  asio::awaitable<Result<HeldTunnel>> OpenTunnel();
  // One tunnel opened, one payload echoed through it, and closed: a receiver that has served a
  // tunnel, its lazily made state included, for baselines. False on any failure.
  bool WarmUp();

  // A figure for the block printed at the end, and a property of the test.
  void Figure(const std::string& key, const std::string& label, const std::string& value);
  void Figure(const std::string& key, const std::string& label, double value, const std::string& unit,
              int decimals = 1);
  void PingFigure(const std::string& key, const std::string& label, const PingFigures& ping);

  // Counts the failures of many tasks and keeps the first few reasons.
  struct Failures {
    std::atomic<std::size_t> count{0};
    std::mutex mutex;
    std::vector<std::string> first;
    void Add(const std::string& reason);
    std::string Text();
  };

  std::string figures_title_ = "receiver under load";

 private:
  std::unique_ptr<ChildProcess> echo_;
  std::optional<Receiver> receiver_;
  int receiver_pid_ = -1;
  async::ContextPool pool_{2};
  bool pool_stopped_ = false;
  std::vector<std::pair<std::string, std::string>> figures_;  // label, value
};

}  // namespace farrowlink::testing
