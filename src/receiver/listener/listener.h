// The receiver's HTTP application: its route table, handlers and start-up.
#pragma once

#include <memory>

#include "lib/http/router.h"
#include "receiver/listener/settings.h"

namespace farrowlink::receiver::listener {

// Loads the configuration, reads the settings and serves until the process ends.
void Serve();

// Builds the application, applies the settings, logs and listens; a listen failure ends the
// process through the process log's fatal form.
void start(const Configurator& configurator);

// The receiver's route table, in the order routes are tried.
std::shared_ptr<http::Router> CreateApp();

http::Outcome PingHandler(http::Context& context);
http::Outcome OptionsHandler(http::Context& context);
http::Outcome FaviconHandler(http::Context& context);
http::Outcome GetTokenHandler(http::Context& context);
http::Outcome TunnelListHandler(http::Context& context);

// GET /ws/:tunnelId: the websocket upgrade, then WebsocketConnectionHandler.
http::Handler TunnelWebsocketRoute();

}  // namespace farrowlink::receiver::listener
