// Outgoing HTTP(S) requests over libcurl: redirects followed, peers verified against the
// system's trust store, every request bounded in time. Calls block; run them on the blocking
// pool (async::RunBlocking).
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace farrowlink::http {

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{10000};          // the whole exchange
  std::chrono::milliseconds connect_timeout{5000};
  bool allow_insecure = false;                       // skip certificate checks (never by default)
  bool follow_redirects = true;                      // false: a redirect is itself the answer
  long max_body_bytes = 16 * 1024 * 1024;
};

struct ClientResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names as received
  std::string body;
  std::string Header(std::string_view name) const;           // case-insensitive, first match
};

Result<ClientResponse> Send(const ClientRequest& request);

}  // namespace farrowlink::http
