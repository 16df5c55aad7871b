#include "receiver/listener/receiver.h"

#include <chrono>
#include <csignal>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/async/spawn.h"
#include "lib/build/build.h"
#include "lib/log/log.h"
#include "lib/ws/websocket.h"
#include "receiver/listener/settings.h"

namespace farrowlink::receiver::listener {
namespace {

// How long a stop waits for the relays to end after telling their clients.
constexpr auto kStopGrace = std::chrono::seconds(10);

std::size_t ThreadsFor(const ReceiverOptions& options) {
  if (options.threads > 0) return options.threads;
  return std::max(2u, std::thread::hardware_concurrency());
}

}  // namespace

ReceiverOptions OptionsFromEnvironment() {
  ReceiverOptions options;
  // A guard that a typing error silently turned off would be worse than none: refuse to start.
  auto guard = config::GetEnvBool("FARROWLINK_RECEIVER_GUARD_TUNNEL_LIST", false);
  if (!guard) log::ProcessFatalf("parseBool issue %v, for %s", guard.error(), "FARROWLINK_RECEIVER_GUARD_TUNNEL_LIST");
  options.app.guard_tunnel_list = *guard;
  const std::int64_t port = GetNumericalEnv("FARROWLINK_RECEIVER_PORT", "9997");
  options.port = port == 0 ? 9997 : port;
  const std::int64_t read_buffer_size = GetNumericalEnv("FARROWLINK_MAX_REQUEST_HEADER_SIZE", "8192");
  options.read_buffer_size = read_buffer_size == 0 ? 8192 : read_buffer_size;
  // A tunnel limit that is not a number ends the process now, not at the first tunnel.
  const std::int64_t limit = GetNumericalEnv("FARROWLINK_RECEIVER_MAX_TUNNELS", "20000");
  options.max_tunnels = static_cast<std::size_t>(limit <= 0 ? 20000 : limit);
  // Likewise the outage limit; 0 or less keeps the default, more than a day is a day.
  const std::int64_t outage = GetNumericalEnv("FARROWLINK_RECEIVER_OUTAGE_SECONDS", "120");
  if (outage > 0) options.app.tunnel_outage_limit = std::chrono::seconds(std::min<std::int64_t>(outage, 86400));
  return options;
}

Receiver::Receiver(std::shared_ptr<config::Configuration> configuration, ReceiverOptions options)
    : configuration_(std::move(configuration)),
      options_(std::move(options)),
      sampler_(std::make_shared<monitor::Sampler>()),
      pool_(ThreadsFor(options_)) {
  auto keys = std::make_shared<auth::SigningKeys>();
  // The guard verifies tokens, so it needs the signing keys even where tunnels are open to all.
  keys->Initialize(configuration_->GetAuthz() || options_.app.guard_tunnel_list);
  services_.access = std::make_shared<const auth::Services>(
      auth::Services{configuration_, std::move(keys), std::make_shared<auth::TokenStore>()});
  services_.tunnels = std::make_shared<OpenTunnels>(options_.max_tunnels);
  services_.sessions = std::make_shared<async::TaskGroup>();
  services_.monitor = sampler_;
  services_.key_pairs = std::make_shared<KeyPairPool>();
  services_.stopping = std::make_shared<std::atomic<bool>>(false);
}

Receiver::~Receiver() {
  Stop();
  configuration_->StopWatching();
  sampler_->Stop();
}

Status Receiver::Listen() {
  log::LogInfo("farrowlink Receiver:", options_.version);
  http::ServerOptions server_options;
  server_options.header_limit = static_cast<std::size_t>(std::max<std::int64_t>(options_.read_buffer_size, 1));
  server_ = std::make_unique<http::Server>(pool_, CreateApp(services_, options_.app), server_options);
  const std::string address = Sprintf("%s:%v", options_.address, options_.port);
  if (options_.port < 0 || options_.port > 65535) return Fail(Sprintf("listen tcp: address %s: invalid port", address));
  boost::system::error_code error;
  const auto ip = asio::ip::make_address(options_.address, error);
  if (error) return Fail(Sprintf("listen tcp: address %s: %s", address, error.message()));
  if (Status listening = server_->Listen({ip, static_cast<unsigned short>(options_.port)}); !listening) return listening;
  server_->Start();
  return {};
}

std::uint16_t Receiver::port() const { return server_ ? server_->LocalEndpoint().port() : 0; }

void Receiver::Run() {
  serving_ = true;
  pool_.Run();
  std::lock_guard guard(stop_lock_);
  run_returned_ = true;
  stop_done_.notify_all();
}

void Receiver::RunUntilSignal() {
  // Context 0 is where the server accepts; the stop runs there too, so that closing the
  // acceptor never races the accept loop.
  asio::co_spawn(pool_.at(0), StopOnSignal(), async::LogEscaped("receiver signal wait"));
  Run();
}

void Receiver::Start() {
  serving_ = true;
  in_background_ = true;
  pool_.Start();
}

void Receiver::Stop() {
  if (!serving_) {
    server_.reset();
    return;
  }
  BeginStop();
  std::unique_lock lock(stop_lock_);
  stop_done_.wait(lock, [this] { return graceful_done_; });
  if (in_background_) {
    lock.unlock();
    pool_.StopAndJoin();
  } else {
    stop_done_.wait(lock, [this] { return run_returned_; });
  }
}

void Receiver::BeginStop() {
  if (stop_begun_.exchange(true)) return;
  asio::co_spawn(pool_.at(0), GracefulStop(), [this](std::exception_ptr error) {
    async::LogEscaped("receiver graceful stop")(error);
    {
      std::lock_guard guard(stop_lock_);
      graceful_done_ = true;
    }
    stop_done_.notify_all();
    pool_.Stop();
  });
}

// On SIGINT or SIGTERM: the graceful stop, after which Run returns.
asio::awaitable<void> Receiver::StopOnSignal() {
  asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
  auto [ec, signal_number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  log::LogInfo("Stopping receiver: signal", signal_number, "open tunnels", services_.tunnels->Count());
  BeginStop();
}

// Stop accepting (the listening socket closes, so a balancer's connect is refused and goes to
// another receiver; /ping on a connection from before answers 503), send "going away" on every
// tunnel, give the relays a bounded time to end, then cancel what is left.
asio::awaitable<void> Receiver::GracefulStop() {
  services_.stopping->store(true, std::memory_order_relaxed);
  server_.reset();
  services_.tunnels->CloseAll(ws::kCloseGoingAway);
  // Runs on context 0, one thread: the group's wait needs a single-threaded executor.
  if (const std::size_t left = co_await services_.sessions->AsyncWait(kStopGrace); left > 0)
    log::LogInfo("Receiver stopped with tunnels still open:", left);
}

void Serve() {
  auto configuration = config::Configuration::Open(GetEnv("FARROWLINK_RECEIVER_CONFIG_FILEPATH", "config.json"));
  ReceiverOptions options = OptionsFromEnvironment();
  options.version = std::string(build::kVersion);
  Receiver receiver(std::move(configuration), std::move(options));
  if (Status listening = receiver.Listen(); !listening) log::ProcessFatal(listening.error());
  receiver.RunUntilSignal();
  // The receiver's destructor joins the configuration watcher and the monitor: the process
  // then ends by returning from main, with no thread of ours left running.
}

}  // namespace farrowlink::receiver::listener
