#include <boost/asio/awaitable.hpp>

#include "lib/base/net.h"
#include "lib/monitor/monitor.h"
#include "receiver/auth/access.h"
#include "receiver/listener/listener.h"
#include "receiver/responses/responses.h"

namespace farrowlink::receiver::listener {
namespace {

// Runs a plain handler as the router's coroutine shape. The handler is a parameter, so the
// coroutine frame holds its copy (and whatever that shares) while it runs.
template <class Plain>
asio::awaitable<http::Outcome> RunPlain(Plain plain, http::Context& context) {
  co_return plain(context);
}

template <class Plain>
http::Handler Wrap(Plain plain) {
  return [plain = std::move(plain)](http::Context& context) { return RunPlain(plain, context); };
}

// A handler that reads the configuration, holding a share of it.
template <http::Outcome (*Plain)(const config::Configuration&, http::Context&)>
http::Handler WithConfiguration(std::shared_ptr<const config::Configuration> config) {
  return Wrap([config = std::move(config)](http::Context& context) { return Plain(*config, context); });
}

}  // namespace

std::shared_ptr<http::Router> CreateApp(const AppServices& services, AppOptions options) {
  const std::shared_ptr<const config::Configuration>& config = services.access->config;
  auto app = std::make_shared<http::Router>();
  app->Use("/ws", auth::WebsocketUpgradeHandler(services.access));
  app->Get("/favicon.ico", Wrap(FaviconHandler));
  app->Add(http::Verb::options, "*", Wrap(OptionsHandler));
  app->Get("/ping", Wrap([stopping = services.stopping](http::Context& context) {
    return PingHandler(stopping.get(), context);
  }));
  app->Get("/_farrowlink/gettokenv2*", WithConfiguration<GetTokenHandler>(config));
  app->Get("/tunnel/list", options.guard_tunnel_list ? GuardedTunnelListHandler(services.access)
                                                     : WithConfiguration<TunnelListHandler>(config));
  app->Get("/profile", auth::ProfileHandler(services.access));
  app->Get("/metrics", monitor::MonitorHandler(services.monitor));
  app->Get("/ws/:tunnelId", TunnelWebsocketRoute(config, services.tunnels, services.sessions, services.key_pairs,
                                                     options.tunnel_outage_limit));
  app->Add(std::nullopt, "*", Wrap(responses::NotFound));
  return app;
}

}  // namespace farrowlink::receiver::listener
