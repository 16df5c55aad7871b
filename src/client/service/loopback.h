// The client service's HTTP server on 127.0.0.1: the browser's return at the end of a login and
// the pages and images that step shows.
#pragma once

#include <chrono>
#include <cstdint>

#include "client/endpoints/endpoints.h"
#include "lib/http/router.h"

namespace farrowlink::client::service {

// Requests that name the server by its own address ("127.0.0.1:<port>" or "localhost:<port>")
// only, then GET /connect/profile/<state>/ and the embedded files under /static/.
void AddLoopbackRoutes(http::Router& router, endpoints::Services& services, std::int64_t port);

// The request log: "15:04:05 | 302 | 1.234ms | 127.0.0.1 | GET | /connect/profile | -" on
// standard output, one line per request.
void LogRequest(const http::Context& context, std::chrono::steady_clock::duration latency);

}  // namespace farrowlink::client::service
