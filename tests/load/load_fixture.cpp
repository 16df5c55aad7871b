/*
 * Puts a receiver process under load and measures it from outside. The constructor starts this
 * same executable as an echo service, reads its port, writes that port into the receiver's
 * configuration and then starts the client pool. Tests hand tasks to Start, which spreads them
 * over coroutines on the pool, and Finish collects them against one deadline; tasks usually reach
 * the receiver through OpenTunnel. Memory and descriptor counts come from /proc, ping times from a
 * separate thread, and the recorded figures wait in figures_ until TearDown prints them. The pool
 * has to stop before anything its tasks use is destroyed.
 */
#include "load_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "client/transport/dialer.h"
#include "receiver/config/config.h"
#include "support/http_client.h"

// GCC 12 mistakes Asio's coroutine frame allocator for a mismatched new/delete pair when a
// coroutine lambda is inlined into std::function.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace farrowlink::testing {
namespace {

// The host and port go both into the receiver's configuration and into the tunnel id that
// DialTunnel computes; the two uses must agree or every dial names an unknown tunnel.
const std::string kTunnelHost = "echo.internal";
constexpr int kTunnelListenPort = 7;

// The client bounds its key exchange as the real client does (10 s), with room for a loaded
// machine: a test that gives up first would blame the receiver for its own slowness.
constexpr auto kClientExchangeDeadline = 30s;

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Linux keeps a link to the running binary here. If it cannot be read, the result is an empty
// string, not an exception.
std::string SelfExecutable() {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/exe", error).string();
}

// Finds a line such as "VmRSS:   12345 kB" and returns 12345: stoul skips the blanks after the
// colon and stops before the unit. A process that is gone, or a field that is absent, gives 0.
std::size_t StatusKiB(int pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::stoul(line.substr(field.size() + 1));
  }
  return 0;
}

}  // namespace

std::size_t ResidentKiB(int pid) { return StatusKiB(pid, "VmRSS"); }
std::size_t PeakResidentKiB(int pid) { return StatusKiB(pid, "VmHWM"); }

// Counts the entries of /proc/<pid>/fd. The error_code overloads matter because the process may
// end during the walk; the count so far is then returned, or 0 if the directory never opened.
std::size_t OpenDescriptors(int pid) {
  std::error_code error;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && it != end; it.increment(error))
    ++count;
  return count;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

PingProbe::PingProbe(unsigned short port) : port_(port) {
  thread_ = std::thread([this] {
    while (!stop_) {
      const auto started = std::chrono::steady_clock::now();
      const RawResponse pong = Request(port_, "GET", "/ping");
      const double ms = SecondsSince(started) * 1000;
      // Failed requests are counted but not timed, so a quick refusal cannot improve the
      // percentiles.
      if (pong.status == 200 && pong.body == "pong") latencies_ms_.push_back(ms);
      else ++failed_;
      // The pace of the probe, not a wait for anything.
      if (!stop_) std::this_thread::sleep_for(100ms);
    }
  });
}

// Covers a test that leaves early without calling Stop, since a thread still joinable at
// destruction would terminate the program. A second Stop is harmless: the join is skipped.
PingProbe::~PingProbe() { (void)Stop(); }

// The latencies and the failure count are plain data written by the thread, so they may be read
// only after the join. With no answered ping the three times stay 0.
PingFigures PingProbe::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  PingFigures figures;
  figures.answered = latencies_ms_.size();
  figures.failed = failed_;
  if (latencies_ms_.empty()) return figures;
  std::vector<double> sorted = latencies_ms_;
  std::sort(sorted.begin(), sorted.end());
  auto at = [&sorted](double quantile) {
    // Takes the sample at floor(quantile * n), held to the last index. With 30 samples the median
    // is index 15 and p95 is index 28 (28.5 cut down); a single sample serves for both.
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(quantile * static_cast<double>(sorted.size())))];
  };
  figures.median_ms = at(0.5);
  figures.p95_ms = at(0.95);
  figures.max_ms = sorted.back();
  return figures;
}

void ReceiverLoadTest::Failures::Add(const std::string& reason) {
  // The counter is atomic and counts every failure; the mutex guards only the list, which stops
  // growing at five reasons.
  ++count;
  std::lock_guard lock(mutex);
  if (first.size() < 5) first.push_back(reason);
}

std::string ReceiverLoadTest::Failures::Text() {
  std::lock_guard lock(mutex);
  std::string text = std::to_string(count.load()) + " failed";
  for (const auto& reason : first) text += "; " + reason;
  return text;
}

ReceiverLoadTest::ReceiverLoadTest() {
  echo_ = std::make_unique<ChildProcess>(std::vector<std::string>{SelfExecutable(), "--echo-service"},
                                         std::map<std::string, std::optional<std::string>>{}, std::string{},
                                         /*pipe_stdin=*/true);
  // The echo service's first output line is its port, which the receiver's configuration needs, so
  // the receiver cannot be started before it arrives.
  const auto echo_port = echo_->ReadLine(10s);
  if (!echo_port) throw std::runtime_error("the echo service did not start: " + echo_->Stderr());
  receiver_.emplace(R"({"tunnels": [{"hostname": ")" + kTunnelHost + R"(", "listenPort": )" +
                    std::to_string(kTunnelListenPort) +
                    R"(, "transport": "tcp", "targetHost": "127.0.0.1", "targetPort": )" + *echo_port + "}]}");
  receiver_pid_ = receiver_->process().pid();
  pool_.Start();
}

ReceiverLoadTest::~ReceiverLoadTest() {
  // No client task may run once what it uses goes; the sockets the tasks still own close while
  // their contexts exist (the pool drops its pending work before its contexts go).
  pool_.StopAndJoin();
  if (echo_) echo_->CloseStdin();
}

// Tests that recorded no figure print nothing. The block is built whole and written with one call,
// so that it stays together in the output.
void ReceiverLoadTest::TearDown() {
  if (figures_.empty()) return;
  std::string block = "\n==== " + figures_title_ + " ====\n";
  for (const auto& [label, value] : figures_) {
    char line[256];
    std::snprintf(line, sizeof line, "  %-60s %s\n", label.c_str(), value.c_str());
    block += line;
  }
  block += "====\n";
  std::fputs(block.c_str(), stdout);
  std::fflush(stdout);
}

std::pair<bool, std::size_t> ReceiverLoadTest::WaitForDescriptors(const std::function<bool(std::size_t)>& done,
                                                                  std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::size_t count = ReceiverDescriptors();
    // The condition is tested before the deadline, so there is at least one reading even with a
    // zero timeout, and a count that fits at the last moment still succeeds.
    if (done(count)) return {true, count};
    if (std::chrono::steady_clock::now() >= deadline) return {false, count};
    std::this_thread::sleep_for(50ms);  // polling the count, not timing anything
  }
}

// With count 1000 and parallel 50, fifty workers share one counter, and each takes the next index
// when its task ends. If count is smaller than parallel, there are only count workers; for 0 there
// are none. The counter is held by shared_ptr because the workers go on after Start returns.
std::vector<std::future<void>> ReceiverLoadTest::Start(std::size_t count, std::size_t parallel, Task task) {
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  std::vector<std::future<void>> workers;
  for (std::size_t w = 0; w < std::min(parallel, count); ++w) {
    auto worker = [next, count, task]() -> asio::awaitable<void> {
      for (std::size_t i = (*next)++; i < count; i = (*next)++) co_await task(i);
    };
    // The lambda itself is handed over, not the result of calling it: its captures live in the
    // lambda object, which co_spawn keeps alive while the coroutine runs.
    workers.push_back(asio::co_spawn(pool_.Next(), std::move(worker), asio::use_future));
  }
  return workers;
}

// All workers share one absolute deadline, so the total wait does not grow with their number. A
// timeout or an exception in any worker makes the result false, but the remaining ones are still
// collected.
bool ReceiverLoadTest::Finish(std::vector<std::future<void>>& workers, std::chrono::steady_clock::duration deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  bool finished = true;
  for (auto& worker : workers) {
    if (worker.wait_until(until) != std::future_status::ready) {
      finished = false;
      continue;
    }
    try {
      worker.get();
    } catch (const std::exception& error) {
      ADD_FAILURE() << "a client task threw: " << error.what();
      finished = false;
    }
  }
  // Tasks may hold references to the caller's locals, as WarmUp's does to echoed, so none may
  // still be running when this returns.
  if (!finished) pool_.StopAndJoin();
  return finished;
}

asio::awaitable<Result<ws::WebSocketPtr>> ReceiverLoadTest::DialTunnel() {
  const std::string url = "ws://127.0.0.1:" + std::to_string(port()) + "/ws/" +
                          receiver::config::GetTunnelId(kTunnelHost, kTunnelListenPort);
  co_return co_await ws::Dial(pool_.Next().get_executor(), url);
}

asio::awaitable<Result<HeldTunnel>> ReceiverLoadTest::OpenTunnel() {
  auto socket = co_await DialTunnel();
  if (!socket) co_return std::unexpected(socket.error());
  // On the websocket's strand, where its deadlines live.
  auto secret = co_await asio::co_spawn((*socket)->executor(), client::transport::AgreeSecret(*socket, kClientExchangeDeadline), asio::use_awaitable);
  if (!secret) co_return std::unexpected(secret.error());
  co_return HeldTunnel{std::move(*socket), std::move(*secret)};
}

// Capturing echoed by reference relies on Finish, which returns only when the task has ended or
// the pool has been stopped and joined.
bool ReceiverLoadTest::WarmUp() {
  std::atomic<bool> echoed = false;
  auto warm_up = [this, &echoed](std::size_t) -> asio::awaitable<void> {
    auto tunnel = co_await OpenTunnel();
    if (!tunnel) co_return;
    FramePeer peer = tunnel->Peer();
    (void)co_await peer.Send(Text("warm-up"));
    // An empty optional, meaning no frame came, compares unequal and so counts as a failure; a
    // failed Send shows up here too.
    echoed = co_await peer.Receive() == std::optional<Bytes>(Text("warm-up"));
    co_await peer.Close();
  };
  if (!RunBounded(1, 1, std::move(warm_up), 30s) || !echoed) return false;
  // The receiver's side of the tunnel is gone once it says so.
  return receiver_process().WaitForOutput("- Client disconnected", 10s);
}

void ReceiverLoadTest::Figure(const std::string& key, const std::string& label, const std::string& value) {
  figures_.emplace_back(label, value);
  RecordProperty(key, value);
}

void ReceiverLoadTest::Figure(const std::string& key, const std::string& label, double value,
                              const std::string& unit, int decimals) {
  // An empty unit also drops the space: 12.34 with "MiB" and one decimal gives "12.3 MiB", and
  // without a unit "12.3".
  Figure(key, label, Fixed(value, decimals) + (unit.empty() ? "" : " " + unit));
}

void ReceiverLoadTest::PingFigure(const std::string& key, const std::string& label, const PingFigures& ping) {
  Figure(key, label,
         "median " + Fixed(ping.median_ms, 1) + " / p95 " + Fixed(ping.p95_ms, 1) + " / max " + Fixed(ping.max_ms, 1) +
             " ms (" + std::to_string(ping.answered) + " answered, " + std::to_string(ping.failed) + " failed)");
}

}  // namespace farrowlink::testing
