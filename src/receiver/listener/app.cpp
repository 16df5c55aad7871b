#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/async/spawn.h"
#include "lib/build/build.h"
#include "lib/http/server.h"
#include "lib/log/log.h"
#include "lib/monitor/monitor.h"
#include "lib/ws/websocket.h"
#include "receiver/auth/access.h"
#include "receiver/auth/keys.h"
#include "receiver/config/config.h"
#include "receiver/listener/listener.h"
#include "receiver/listener/open_tunnels.h"
#include "receiver/responses/responses.h"

namespace farrowlink::receiver::listener {

namespace asio = boost::asio;
namespace {

// Adapts a plain handler to the router's coroutine shape.
template <http::Outcome (*Plain)(http::Context&)>
http::Handler Wrap() {
  return [](http::Context& context) -> asio::awaitable<http::Outcome> { co_return Plain(context); };
}

// How long a stop waits for the relays to end after telling their clients.
constexpr auto kStopGrace = std::chrono::seconds(10);
constexpr auto kStopPoll = std::chrono::milliseconds(20);

// On SIGINT or SIGTERM: stop accepting, send "going away" on every tunnel, give the relays a
// bounded time to end, then stop the pool so that start returns.
asio::awaitable<void> StopOnSignal(async::ContextPool& pool, std::unique_ptr<http::Server>& server) {
  asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
  auto [ec, signal_number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  OpenTunnels& tunnels = ReceiverTunnels();
  log::LogInfo("Stopping receiver: signal", signal_number, "open tunnels", tunnels.Count());
  server.reset();
  tunnels.CloseAll(ws::kCloseGoingAway);
  asio::steady_timer poll(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  while (tunnels.Count() > 0 && std::chrono::steady_clock::now() < deadline) {
    // Relays end on other contexts and report nothing back; the count is what is watched.
    poll.expires_after(kStopPoll);
    (void)co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (const std::size_t left = tunnels.Count(); left > 0) log::LogInfo("Receiver stopped with tunnels still open:", left);
  pool.Stop();
}

}  // namespace

std::shared_ptr<http::Router> CreateApp(AppOptions options) {
  auto app = std::make_shared<http::Router>();
  app->Use("/ws", auth::WebsocketUpgradeHandler());
  app->Get("/favicon.ico", Wrap<FaviconHandler>());
  app->Add(http::Verb::options, "*", Wrap<OptionsHandler>());
  app->Get("/ping", Wrap<PingHandler>());
  app->Get("/_farrowlink/gettokenv2*", Wrap<GetTokenHandler>());
  app->Get("/tunnel/list", options.GuardTunnelList ? GuardedTunnelListHandler() : Wrap<TunnelListHandler>());
  app->Get("/profile", auth::ProfileHandler());
  app->Get("/metrics", monitor::MonitorHandler());
  app->Get("/ws/:tunnelId", TunnelWebsocketRoute());
  app->Add(std::nullopt, "*", Wrap<responses::NotFound>());
  return app;
}

void start(const Configurator& configurator, AppOptions app_options) {
  auto app = CreateApp(app_options);
  const Settings settings = configurator.GetSettings();
  http::ServerOptions options;
  options.header_limit = static_cast<std::size_t>(std::max<std::int64_t>(settings.ReadBufferSize, 1));

  log::LogInfo("farrowlink Receiver:", settings.Version);

  async::ContextPool pool(std::max(2u, std::thread::hardware_concurrency()));
  // Owned here, and destroyed on the acceptor's own context when a stop begins.
  auto server = std::make_unique<http::Server>(pool, app, options);
  const std::string address = Sprintf("0.0.0.0:%v", settings.Port);
  if (settings.Port < 0 || settings.Port > 65535)
    log::ProcessFatal(Sprintf("listen tcp: address %s: invalid port", address));
  if (auto listening =
          server->Listen({asio::ip::make_address_v4("0.0.0.0"), static_cast<unsigned short>(settings.Port)});
      !listening)
    log::ProcessFatal(listening.error());
  server->Start();
  // Context 0 is where the server accepts; the stop runs there too, so that closing the
  // acceptor never races the accept loop.
  asio::co_spawn(pool.at(0), StopOnSignal(pool, server), async::LogEscaped("receiver graceful stop"));
  pool.Run();
}

void Serve() {
  config::LoadConfiguration(getEnv("FARROWLINK_RECEIVER_CONFIG_FILEPATH", "config.json"));
  AppOptions app_options;
  // A guard that a typing error silently turned off would be worse than none: refuse to start.
  auto guard = config::getEnvBool("FARROWLINK_RECEIVER_GUARD_TUNNEL_LIST", false);
  if (!guard) log::ProcessFatalf("parseBool issue %v, for %s", guard.error(), "FARROWLINK_RECEIVER_GUARD_TUNNEL_LIST");
  app_options.GuardTunnelList = *guard;
  // The guard verifies tokens, so it needs the signing keys even where tunnels are open to all.
  auth::InitializeSigningKeys(config::GetAuthz() || app_options.GuardTunnelList);
  const std::int64_t port = getNumericalEnv("FARROWLINK_RECEIVER_PORT", "9997");
  const std::int64_t read_buffer_size = getNumericalEnv("FARROWLINK_MAX_REQUEST_HEADER_SIZE", "8192");
  (void)ReceiverTunnels();  // a tunnel limit that is not a number ends the process now, not at the first tunnel
  auto configurator = NewConfigurator(port, read_buffer_size, std::string(build::kVersion));
  start(*configurator, app_options);
  // A graceful stop has ended serving. The configuration watcher and the monitor run on
  // threads of their own for the life of the process, so the process ends here, without
  // destroying the statics they use under them.
  std::_Exit(0);
}

}  // namespace farrowlink::receiver::listener
