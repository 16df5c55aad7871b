// Internal to the endpoints: each group of handlers registers its own routes.
#pragma once

#include "client/endpoints/endpoints.h"
#include "lib/http/router.h"

namespace farrowlink::client::endpoints {

void AddProfileRoutes(http::Router& router, Services& services);
void AddDisconnectProfileRoute(http::Router& router, Services& services);
void AddTunnelRoutes(http::Router& router, Services& services);

}  // namespace farrowlink::client::endpoints
