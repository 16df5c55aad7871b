#include <thread>

#include <boost/asio/io_context.hpp>

#include "lib/build/build.h"
#include "lib/http/server.h"
#include "lib/log/log.h"
#include "lib/monitor/monitor.h"
#include "receiver/auth/access.h"
#include "receiver/auth/keys.h"
#include "receiver/config/config.h"
#include "receiver/listener/listener.h"
#include "receiver/responses/responses.h"

namespace farrowlink::receiver::listener {

namespace asio = boost::asio;
namespace {

// Adapts a plain handler to the router's coroutine shape.
template <http::Outcome (*Plain)(http::Context&)>
http::Handler Wrap() {
  return [](http::Context& context) -> asio::awaitable<http::Outcome> { co_return Plain(context); };
}

}  // namespace

std::shared_ptr<http::Router> CreateApp() {
  auto app = std::make_shared<http::Router>();
  app->Use("/ws", auth::WebsocketUpgradeHandler());
  app->Get("/favicon.ico", Wrap<FaviconHandler>());
  app->Add(http::Verb::options, "*", Wrap<OptionsHandler>());
  app->Get("/ping", Wrap<PingHandler>());
  app->Get("/_farrowlink/gettokenv2*", Wrap<GetTokenHandler>());
  app->Get("/tunnel/list", Wrap<TunnelListHandler>());
  app->Get("/profile", auth::ProfileHandler());
  app->Get("/metrics", monitor::MonitorHandler());
  app->Get("/ws/:tunnelId", TunnelWebsocketRoute());
  app->Add(std::nullopt, "*", Wrap<responses::NotFound>());
  return app;
}

void start(const Configurator& configurator) {
  auto app = CreateApp();
  const Settings settings = configurator.GetSettings();
  http::ServerOptions options;
  options.header_limit = static_cast<std::size_t>(std::max<std::int64_t>(settings.ReadBufferSize, 1));

  log::LogInfo("farrowlink Receiver:", settings.Version);

  async::ContextPool pool(std::max(2u, std::thread::hardware_concurrency()));
  http::Server server(pool, app, options);
  const std::string address = Sprintf("0.0.0.0:%v", settings.Port);
  if (settings.Port < 0 || settings.Port > 65535)
    log::ProcessFatal(Sprintf("listen tcp: address %s: invalid port", address));
  if (auto listening = server.Listen({asio::ip::make_address_v4("0.0.0.0"), static_cast<unsigned short>(settings.Port)});
      !listening)
    log::ProcessFatal(listening.error());
  server.Start();
  pool.Run();
}

void Serve() {
  config::LoadConfiguration(getEnv("FARROWLINK_RECEIVER_CONFIG_FILEPATH", "config.json"));
  auth::InitializeSigningKeys(config::GetAuthz());
  const std::int64_t port = getNumericalEnv("FARROWLINK_RECEIVER_PORT", "9997");
  const std::int64_t read_buffer_size = getNumericalEnv("FARROWLINK_MAX_REQUEST_HEADER_SIZE", "8192");
  auto configurator = NewConfigurator(port, read_buffer_size, std::string(build::kVersion));
  start(*configurator);
}

}  // namespace farrowlink::receiver::listener
