// The client service's HTTP server on 127.0.0.1: the browser's return at the end of a login and
// the pages and images that step shows.
#pragma once

#include <chrono>

#include "client/endpoints/endpoints.h"
#include "lib/http/router.h"

namespace farrowlink::client::service {

// Cross-origin access for any origin, GET /connect/profile and the embedded files under
// /static/, in that order.
void AddLoopbackRoutes(http::Router& router, endpoints::Services& services);

// The request log: "15:04:05 | 302 | 1.234ms | 127.0.0.1 | GET | /connect/profile | -" on
// standard output, one line per request.
void LogRequest(const http::Context& context, std::chrono::steady_clock::duration latency);

}  // namespace farrowlink::client::service
