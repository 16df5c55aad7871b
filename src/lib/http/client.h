// Outgoing HTTP(S) requests over libcurl: redirects followed, peers verified against the
// system's trust store, every request bounded in time. Calls block; run them on the blocking
// pool (async::RunBlocking).
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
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

// Why Send brought no answer.
struct SendFailure {
  enum class Kind {
    kTooLarge,  // the body would pass max_body_bytes: reading stopped there (or, when the answer
                // declared its length, before the body)
    kFailed,    // anything else: a header, the connection, TLS, the time-out
  };
  Kind kind = Kind::kFailed;
  Error error;
};

// Sends the request. Refuses it, before any connection is made, when a header cannot be sent
// as it is (CheckOutgoingHeader).
[[nodiscard]] std::expected<ClientResponse, SendFailure> SendDetailed(const ClientRequest& request);

// The same, for callers that only report the failure: its error.
[[nodiscard]] Result<ClientResponse> Send(const ClientRequest& request);

// Whether a header can go on the wire as it is: a name that is an HTTP token and a value without
// CR, LF or NUL. Values reach requests from outside (a login's cookie arrives in a redirect's
// query), and a line break in one would end the header early and start one of the sender's
// choosing; a NUL would cut it short. The error names the header but never shows its value.
[[nodiscard]] Status CheckOutgoingHeader(std::string_view name, std::string_view value);

}  // namespace farrowlink::http
