// The receiver's HTTP application: its route table, handlers and start-up.
#pragma once

#include <memory>

#include "lib/http/router.h"
#include "receiver/listener/settings.h"

namespace farrowlink::receiver::listener {

// Choices about the route table that the environment makes at start-up.
struct AppOptions {
  // FARROWLINK_RECEIVER_GUARD_TUNNEL_LIST: /tunnel/list answers only callers with a valid token
  // (any roles), since the list names every internal target. Off by default.
  bool GuardTunnelList = false;
};

// Loads the configuration, reads the settings and serves until the process ends.
void Serve();

// Builds the application, applies the settings, logs and listens; a listen failure ends the
// process through the process log's fatal form.
void start(const Configurator& configurator, AppOptions options = {});

// The receiver's route table, in the order routes are tried.
std::shared_ptr<http::Router> CreateApp(AppOptions options = {});

http::Outcome PingHandler(http::Context& context);
http::Outcome OptionsHandler(http::Context& context);
http::Outcome FaviconHandler(http::Context& context);
http::Outcome GetTokenHandler(http::Context& context);
http::Outcome TunnelListHandler(http::Context& context);
// TunnelListHandler behind a token check: 401 without a token whose signature and time
// window verify.
http::Handler GuardedTunnelListHandler();

// GET /ws/:tunnelId: the websocket upgrade, then WebsocketConnectionHandler.
http::Handler TunnelWebsocketRoute();

}  // namespace farrowlink::receiver::listener
