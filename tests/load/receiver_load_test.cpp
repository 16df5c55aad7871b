// The real receiver holding thousands of idle tunnels, and the receiver against clients that
// misbehave on purpose. Figures (memory, descriptors, /ping latency) are printed as one block
// per test and recorded as test properties; only behaviour and the bounds the receiver promises
// are asserted, never speed.
#include "load_fixture.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "lib/http/server.h"
#include "support/eventually.h"
#include "support/http_client.h"

// GCC 12 mistakes Asio's coroutine frame allocator for a mismatched new/delete pair when a
// coroutine lambda is inlined into std::function.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace farrowlink::testing {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The descriptor budget sets the size of the load: this machine and CI allow at most 20,000 open
// files per process (the hard limit, root included), and a tunnel costs the receiver two, its
// websocket and its connection to the target. 9,000 tunnels are 18,000, which leaves the
// receiver room for its own. The test process holds the 9,000 client ends and the echo
// process the 9,000 target ends, each well inside the same limit.
constexpr std::size_t kIdleTunnels = 9000;
// Handshakes in flight at once: enough to keep both cores busy, few enough that the receiver's
// listen queue never overflows.
constexpr std::size_t kOpenParallel = 64;
// The held tunnels read nothing, so they leave the receiver's keep-alive pings unanswered, and
// the receiver ends a tunnel that has answered nothing for 60 s. Opening (about 3 s here) must
// finish well before that, or the first tunnels would be gone before they are counted.
constexpr auto kOpenDeadline = 40s;
constexpr std::size_t kCloseParallel = 256;
// Every 90th tunnel carries a payload end to end: 100 tunnels spread over the whole set.
constexpr std::size_t kEchoSampleEvery = 90;
// The memory a receiver may spend on one idle tunnel.
constexpr double kTargetKiBPerIdleTunnel = 64;

// The receiver's own limits that the hostile clients run into.
constexpr auto kReceiverExchangeDeadline = 10s;  // the accepting side of the key exchange
const auto kReceiverRequestDeadline = http::ServerOptions{}.read_timeout;  // the receiver keeps the default
// What a loaded two-core machine may add to a deadline before the close is seen.
constexpr auto kDeadlineSlack = 10s;

double MiB(std::size_t kib) { return static_cast<double>(kib) / 1024.0; }
double GrowthMiB(std::size_t before_kib, std::size_t after_kib) {
  return (static_cast<double>(after_kib) - static_cast<double>(before_kib)) / 1024.0;
}

// Sends payload through the tunnel and reads it back, on the websocket's strand where its
// deadline lives; the deadline keeps a tunnel that never answers from holding the test.
asio::awaitable<bool> EchoesThrough(FramePeer peer, Bytes payload) {
  peer.ws->SetDeadline(30s);
  if (!co_await peer.Send(payload)) co_return false;
  const bool echoed = co_await peer.Receive() == std::optional<Bytes>(payload);
  peer.ws->ClearDeadline();
  co_return echoed;
}

TEST_F(ReceiverLoadTest, HoldsNineThousandIdleTunnelsWithinTheMemoryTarget) {
  figures_title_ = "receiver holding 9,000 idle tunnels";
  rlimit descriptors{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &descriptors), 0);
  ASSERT_GE(descriptors.rlim_cur, 2 * kIdleTunnels + 100) << "the receiver inherits this process's descriptor limit";
  ASSERT_TRUE(WarmUp());
  const std::size_t base_fds = ReceiverDescriptors();
  const std::size_t base_rss = ReceiverRssKiB();
  const std::size_t client_base_rss = ResidentKiB(::getpid());
  Figure("receiver_baseline_rss_mib", "receiver RSS at baseline (after a warm-up tunnel)", MiB(base_rss), "MiB");
  Figure("receiver_baseline_fds", "receiver descriptors at baseline", std::to_string(base_fds));

  std::vector<std::optional<HeldTunnel>> tunnels(kIdleTunnels);
  Failures open_failures;
  auto open = [this, &tunnels, &open_failures](std::size_t i) -> asio::awaitable<void> {
    auto tunnel = co_await OpenTunnel();
    if (!tunnel) {
      open_failures.Add(tunnel.error().text());
      co_return;
    }
    tunnels[i] = std::move(*tunnel);
  };
  PingProbe opening_probe(port());
  const auto open_started = Clock::now();
  const bool opened = RunBounded(kIdleTunnels, kOpenParallel, std::move(open), kOpenDeadline);
  const double open_seconds = SecondsSince(open_started);
  PingFigure("ping_while_opening", "/ping while the tunnels open", opening_probe.Stop());
  ASSERT_TRUE(opened) << "the tunnels did not all open in time: " << open_failures.Text();
  ASSERT_EQ(open_failures.count, 0u) << open_failures.Text();
  Figure("tunnels_open_seconds", "9,000 tunnels opened, " + std::to_string(kOpenParallel) + " at a time, in",
         open_seconds, "s");
  Figure("tunnels_opened_per_second", "tunnels opened per second", static_cast<double>(kIdleTunnels) / open_seconds,
         "", 0);

  // The receiver connects to the target after the exchange, in its own time: a tunnel is
  // complete once both its descriptors are open there.
  const auto [dialled, held_fds] =
      WaitForDescriptors([&](std::size_t count) { return count >= base_fds + 2 * kIdleTunnels; }, 60s);
  ASSERT_TRUE(dialled) << "the receiver holds " << held_fds << " descriptors, expected at least "
                       << base_fds + 2 * kIdleTunnels;
  Figure("receiver_fds_held", "receiver descriptors with every tunnel open", std::to_string(held_fds));

  Failures echo_failures;
  auto echo = [&tunnels, &echo_failures](std::size_t sample) -> asio::awaitable<void> {
    const std::size_t index = sample * kEchoSampleEvery;
    const Bytes payload = Text("tunnel " + std::to_string(index));
    const bool echoed = co_await asio::co_spawn(tunnels[index]->ws->executor(),
                                                EchoesThrough(tunnels[index]->Peer(), payload), asio::use_awaitable);
    if (!echoed) echo_failures.Add("tunnel " + std::to_string(index) + " did not echo");
  };
  ASSERT_TRUE(RunBounded(kIdleTunnels / kEchoSampleEvery, 16, std::move(echo), 60s));
  EXPECT_EQ(echo_failures.count, 0u) << echo_failures.Text();

  // The idle figures: a few seconds of /ping with every tunnel held, then the memory.
  PingProbe idle_probe(port());
  std::this_thread::sleep_for(3s);  // the length of the measurement, not a wait for anything
  PingFigure("ping_with_tunnels_idle", "/ping with 9,000 tunnels idle", idle_probe.Stop());
  const std::size_t idle_rss = ReceiverRssKiB();
  // A tunnel dropped meanwhile would flatter the figure.
  ASSERT_GE(ReceiverDescriptors(), base_fds + 2 * kIdleTunnels) << "tunnels ended while idle";
  const double kib_per_tunnel =
      (static_cast<double>(idle_rss) - static_cast<double>(base_rss)) / static_cast<double>(kIdleTunnels);
  Figure("receiver_idle_rss_mib", "receiver RSS with 9,000 tunnels idle", MiB(idle_rss), "MiB");
  Figure("receiver_peak_rss_mib", "receiver peak RSS so far (VmHWM)", MiB(ReceiverPeakRssKiB()), "MiB");
  Figure("receiver_kib_per_idle_tunnel", "receiver RSS per idle tunnel", kib_per_tunnel,
         "KiB (target <= " + std::to_string(static_cast<int>(kTargetKiBPerIdleTunnel)) + ")");
  Figure("client_kib_per_idle_tunnel", "client RSS per idle tunnel (this process, same websocket code)",
         (static_cast<double>(ResidentKiB(::getpid())) - static_cast<double>(client_base_rss)) /
             static_cast<double>(kIdleTunnels),
         "KiB");
  EXPECT_LE(kib_per_tunnel, kTargetKiBPerIdleTunnel);

  auto close = [&tunnels](std::size_t i) -> asio::awaitable<void> {
    FramePeer peer = tunnels[i]->Peer();
    co_await peer.Close();
  };
  const auto close_started = Clock::now();
  ASSERT_TRUE(RunBounded(kIdleTunnels, kCloseParallel, std::move(close), 120s));
  tunnels.clear();
  const auto [released, left_fds] =
      WaitForDescriptors([&](std::size_t count) { return count <= base_fds; }, 20s);
  Figure("descriptors_released_seconds", "all descriptors released, from the first client close",
         SecondsSince(close_started), "s");
  EXPECT_TRUE(released) << "the receiver still holds " << left_fds << " descriptors, " << base_fds
                        << " at baseline";
  Figure("receiver_rss_after_close_mib", "receiver RSS after every tunnel closed", MiB(ReceiverRssKiB()), "MiB");
  // A receiver that had died would have released its descriptors too.
  EXPECT_EQ(Request(port(), "GET", "/ping").status, 200);
}

// The receiver's figures of one hostile case: memory before, at its highest since, and after.
std::string MemoryText(std::size_t before, std::size_t peak, std::size_t after) {
  char text[160];
  std::snprintf(text, sizeof text, "%.1f / %.1f / %.1f MiB (growth %+.1f, peak %+.1f)", MiB(before), MiB(peak),
                MiB(after), GrowthMiB(before, after), GrowthMiB(before, peak));
  return text;
}

std::string SpreadText(std::vector<double> seconds) {
  if (seconds.empty()) return "none";
  std::sort(seconds.begin(), seconds.end());
  char text[128];
  std::snprintf(text, sizeof text, "min %.2f / median %.2f / max %.2f s", seconds.front(), seconds[seconds.size() / 2],
                seconds.back());
  return text;
}

// Writes one message far above the tunnel's message limit, then reads until the connection
// ends. On the websocket's strand, where its deadline lives; the deadline only keeps a receiver
// that took the message from holding the test.
struct Cut {
  bool ended = false;
  double seconds = 0;  // from the start of the write to the end of the connection
};
asio::awaitable<Cut> SendUntilCut(ws::WebSocketPtr socket, std::span<const std::uint8_t> payload) {
  socket->SetDeadline(45s);
  const auto started = Clock::now();
  (void)co_await socket->WriteBinary(payload);  // fails part-way when the receiver cuts the connection
  const auto next = co_await socket->Read();
  Cut cut{!next.has_value(), SecondsSince(started)};
  (void)socket->CloseConnection();
  co_return cut;
}

// Takes the receiver's public key and never answers, then reads until the connection ends.
struct Silence {
  bool got_key = false;
  bool ended = false;
  double seconds = 0;  // from the public key to the end of the connection
};
asio::awaitable<Silence> TakeKeyAndFallSilent(ws::WebSocketPtr socket) {
  // Our own bound, far past the receiver's: reaching it is a failure the timing check shows.
  socket->SetDeadline(kReceiverExchangeDeadline + 30s);
  Silence silence;
  const auto key = co_await socket->Read();
  silence.got_key = key && key->payload.size() == pqc::kyber768::kPublicKeyBytes;
  if (silence.got_key) {
    const auto started = Clock::now();
    const auto next = co_await socket->Read();
    silence.ended = !next.has_value();
    silence.seconds = SecondsSince(started);
  }
  (void)socket->CloseConnection();
  co_return silence;
}

asio::awaitable<void> ReadUntilClosed(tcp::socket& socket) {
  char data[256];
  for (;;) {
    auto [error, n] = co_await socket.async_read_some(asio::buffer(data), kTuple);
    if (error) co_return;
  }
}

// One byte a second of a request header that never ends.
asio::awaitable<void> Trickle(tcp::socket& socket, std::string header) {
  asio::steady_timer pace(co_await asio::this_coro::executor);
  for (const char byte : header) {
    auto [error, n] = co_await asio::async_write(socket, asio::buffer(&byte, 1), kTuple);
    if (error) co_return;
    pace.expires_after(1s);
    (void)co_await pace.async_wait(kTuple);
  }
  pace.expires_after(24h);  // the header outlasts any deadline of the receiver's
  (void)co_await pace.async_wait(kTuple);
}

asio::awaitable<void> Expire(Clock::duration after) {
  asio::steady_timer timer(co_await asio::this_coro::executor, after);
  (void)co_await timer.async_wait(kTuple);
}

TEST_F(ReceiverLoadTest, CutsOffHostileClientsAtItsOwnLimits) {
  using namespace asio::experimental::awaitable_operators;
  figures_title_ = "receiver against hostile clients";
  ASSERT_TRUE(WarmUp());
  const std::size_t base_fds = ReceiverDescriptors();
  const std::size_t base_rss = ReceiverRssKiB();
  Figure("receiver_baseline_rss_mib", "receiver RSS at baseline (after a warm-up tunnel)", MiB(base_rss), "MiB");
  auto output_count = [this](const std::string& text) {
    const std::string err = receiver_process().Stderr();
    std::size_t count = 0;
    for (auto at = err.find(text); at != std::string::npos; at = err.find(text, at + text.size())) ++count;
    return count;
  };

  // (c) Slow-header clients start first and run through (a) and (b): the receiver gives a
  // request a minute to arrive, longer than the rest of this test, and waiting that out alone
  // would double the test's time. They hold a steady level meanwhile, over which (a) and (b)
  // measure their own growth.
  constexpr std::size_t kSlowClients = 300;
  const std::string header = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(200, 'a');
  // Shared with the tasks: a failed assertion below leaves them running until the pool stops.
  struct SlowClients {
    std::vector<double> closed_after = std::vector<double>(kSlowClients, -1);
    std::atomic<std::size_t> connected = 0;
    Failures failures;
  };
  auto slow_clients = std::make_shared<SlowClients>();
  auto slow = [this, header, slow_clients](std::size_t i) -> asio::awaitable<void> {
    tcp::socket socket(co_await asio::this_coro::executor);
    // Loopback: the connect is answered or refused at once, so it needs no deadline of its own.
    auto [error] = co_await socket.async_connect({asio::ip::address_v4::loopback(), port()}, kTuple);
    if (error) {
      slow_clients->failures.Add("connect: " + error.message());
      co_return;
    }
    ++slow_clients->connected;
    const auto connected = Clock::now();
    const auto outcome =
        co_await (ReadUntilClosed(socket) || Trickle(socket, header) || Expire(kReceiverRequestDeadline + 30s));
    if (outcome.index() == 2)
      slow_clients->failures.Add("still open " + std::to_string(SecondsSince(connected)) + " s after connecting");
    else
      slow_clients->closed_after[i] = SecondsSince(connected);
  };
  const std::size_t slow_before_rss = ReceiverRssKiB();
  auto slow_workers = Start(kSlowClients, kSlowClients, std::move(slow));
  {
    const auto [accepted, fds] =
        WaitForDescriptors([&](std::size_t count) { return count >= base_fds + kSlowClients; }, 30s);
    ASSERT_TRUE(accepted) << slow_clients->connected << " slow clients connected, the receiver holds " << fds
                          << " descriptors; " << slow_clients->failures.Text();
    PingProbe probe(port());
    std::this_thread::sleep_for(3s);  // the length of the measurement, not a wait for anything
    PingFigure("slow_header_ping", "(c) /ping with 300 slow-header clients", probe.Stop());
  }
  const std::size_t slow_held_rss = ReceiverRssKiB();

  // (a) 40 tunnels each send one 15 MiB message: far above the tunnel's message limit, so the
  // receiver must cut each one at once rather than buffer it.
  constexpr std::size_t kOversized = 40;
  const Bytes huge(15u << 20, 0x5a);
  std::vector<Cut> cuts(kOversized);
  Failures oversized_failures;
  auto oversized = [this, &huge, &cuts, &oversized_failures](std::size_t i) -> asio::awaitable<void> {
    auto tunnel = co_await OpenTunnel();
    if (!tunnel) {
      oversized_failures.Add(tunnel.error().text());
      co_return;
    }
    cuts[i] = co_await asio::co_spawn(tunnel->ws->executor(), SendUntilCut(tunnel->ws, huge), asio::use_awaitable);
  };
  {
    const std::size_t fds_before = ReceiverDescriptors();
    const std::size_t rss_before = ReceiverRssKiB();
    PingProbe probe(port());
    ASSERT_TRUE(RunBounded(kOversized, kOversized, std::move(oversized), 120s));
    PingFigure("oversized_ping", "(a) /ping during 40 x 15 MiB messages", probe.Stop());
    ASSERT_EQ(oversized_failures.count, 0u) << oversized_failures.Text();
    const auto [released, fds] = WaitForDescriptors([&](std::size_t count) { return count <= fds_before; }, 20s);
    EXPECT_TRUE(released) << fds << " descriptors, " << fds_before << " before";
    const std::size_t rss_after = ReceiverRssKiB();
    const std::size_t rss_peak = ReceiverPeakRssKiB();
    Figure("oversized_rss", "(a) receiver RSS before / peak / after", MemoryText(rss_before, rss_peak, rss_after));
    std::vector<double> seconds;
    Failures late;
    for (std::size_t i = 0; i < kOversized; ++i) {
      // Well inside the receiver's 60-second write and idle timeouts: the limit cut it, not a timer.
      if (!cuts[i].ended || cuts[i].seconds >= 20)
        late.Add("tunnel " + std::to_string(i) + " still open after " + std::to_string(cuts[i].seconds) + " s");
      seconds.push_back(cuts[i].seconds);
    }
    EXPECT_EQ(late.count, 0u) << late.Text();
    Figure("oversized_cut_seconds", "(a) connection cut, from the start of the write", SpreadText(seconds));
    // 40 buffered messages would be 600 MiB.
    EXPECT_LT(GrowthMiB(rss_before, rss_peak), 64);
    EXPECT_LT(GrowthMiB(rss_before, rss_after), 64);
  }

  // (b) 300 clients take the public key and never answer: the receiver's exchange deadline
  // must end every one of them.
  constexpr std::size_t kSilent = 300;
  std::vector<Silence> silences(kSilent);
  Failures silent_failures;
  auto silent = [this, &silences, &silent_failures](std::size_t i) -> asio::awaitable<void> {
    auto socket = co_await DialTunnel();
    if (!socket) {
      silent_failures.Add(socket.error().text());
      co_return;
    }
    silences[i] = co_await asio::co_spawn((*socket)->executor(), TakeKeyAndFallSilent(*socket), asio::use_awaitable);
  };
  {
    const std::string gave_up = "Error sending shared secret:";
    const std::size_t gave_up_before = output_count(gave_up);
    const std::size_t fds_before = ReceiverDescriptors();
    const std::size_t rss_before = ReceiverRssKiB();
    PingProbe probe(port());
    ASSERT_TRUE(RunBounded(kSilent, kSilent, std::move(silent), kReceiverExchangeDeadline + 60s));
    PingFigure("silent_ping", "(b) /ping during 300 silent key exchanges", probe.Stop());
    ASSERT_EQ(silent_failures.count, 0u) << silent_failures.Text();
    const auto [released, fds] = WaitForDescriptors([&](std::size_t count) { return count <= fds_before; }, 20s);
    EXPECT_TRUE(released) << fds << " descriptors, " << fds_before << " before";
    const std::size_t rss_after = ReceiverRssKiB();
    const std::size_t rss_peak = ReceiverPeakRssKiB();
    Figure("silent_rss", "(b) receiver RSS before / peak / after", MemoryText(rss_before, rss_peak, rss_after));
    const double limit = std::chrono::duration<double>(kReceiverExchangeDeadline + kDeadlineSlack).count();
    std::vector<double> seconds;
    Failures late;
    for (std::size_t i = 0; i < kSilent; ++i) {
      if (!silences[i].got_key) late.Add("client " + std::to_string(i) + " got no public key");
      else if (!silences[i].ended || silences[i].seconds > limit)
        late.Add("client " + std::to_string(i) + " still open " + std::to_string(silences[i].seconds) + " s after it");
      if (silences[i].got_key) seconds.push_back(silences[i].seconds);
    }
    EXPECT_EQ(late.count, 0u) << late.Text();
    Figure("silent_closed_seconds", "(b) closed by the receiver, after the public key", SpreadText(seconds));
    // The receiver itself gave up on each, and said so.
    // Whether the wait ends in time, the count below says how many are missing.
    (void)Eventually([&] { return output_count(gave_up) >= gave_up_before + kSilent; }, 10s);
    EXPECT_EQ(output_count(gave_up), gave_up_before + kSilent);
  }

  // (c) to its end: every slow client is closed by the request deadline, not before it.
  ASSERT_TRUE(Finish(slow_workers, kReceiverRequestDeadline + 60s));
  EXPECT_EQ(slow_clients->failures.count, 0u) << slow_clients->failures.Text();
  const double deadline_seconds = std::chrono::duration<double>(kReceiverRequestDeadline).count();
  const double slack_seconds = std::chrono::duration<double>(kDeadlineSlack).count();
  std::vector<double> slow_seconds;
  Failures off_deadline;
  for (std::size_t i = 0; i < kSlowClients; ++i) {
    const double closed_after = slow_clients->closed_after[i];
    if (closed_after < 0) continue;  // counted among the failures
    // Not before the deadline either: something else closing them would not be the deadline at work.
    if (closed_after < deadline_seconds - 5 || closed_after > deadline_seconds + slack_seconds)
      off_deadline.Add("slow client " + std::to_string(i) + " closed after " + std::to_string(closed_after) + " s");
    slow_seconds.push_back(closed_after);
  }
  EXPECT_EQ(off_deadline.count, 0u) << off_deadline.Text();
  Figure("slow_header_deadline_seconds", "(c) the receiver's request deadline", deadline_seconds, "s", 0);
  Figure("slow_header_closed_seconds", "(c) slow clients closed, after connecting", SpreadText(slow_seconds));
  const auto [released, fds] = WaitForDescriptors([&](std::size_t count) { return count <= base_fds; }, 20s);
  EXPECT_TRUE(released) << fds << " descriptors, " << base_fds << " at baseline";
  // Its peak is (a)'s or (b)'s; the level it held before they began says more.
  const std::size_t slow_after_rss = ReceiverRssKiB();
  char held[160];
  std::snprintf(held, sizeof held, "%.1f / %.1f / %.1f MiB (held %+.1f)", MiB(slow_before_rss), MiB(slow_held_rss),
                MiB(slow_after_rss), GrowthMiB(slow_before_rss, slow_held_rss));
  Figure("slow_header_rss", "(c) receiver RSS before / held / after", held);
  EXPECT_EQ(Request(port(), "GET", "/ping").status, 200) << "the receiver serves on";
}

}  // namespace
}  // namespace farrowlink::testing
