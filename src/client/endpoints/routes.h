// Internal to the endpoints: each group of handlers registers its own routes.
#pragma once

#include "client/endpoints/endpoints.h"
#include "lib/http/router.h"

namespace farrowlink::client::endpoints {

// A handler that needs the service's state: a named coroutine of (Services&, Context&).
using ServiceHandler = asio::awaitable<http::Outcome> (*)(Services&, http::Context&);

// The router's handler for one: the services are bound by reference (they outlive the router).
inline http::Handler With(Services& services, ServiceHandler handler) {
  return [&services, handler](http::Context& context) { return handler(services, context); };
}

void AddProfileRoutes(http::Router& router, Services& services);
void AddDisconnectProfileRoute(http::Router& router, Services& services);
void AddTunnelRoutes(http::Router& router, Services& services);
void AddStatusRoutes(http::Router& router, Services& services);

}  // namespace farrowlink::client::endpoints
