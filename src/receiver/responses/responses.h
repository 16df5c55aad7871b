// The receiver's canned answers, and the request dump its handlers print.
#pragma once

#include <string>

#include "lib/http/router.h"

namespace farrowlink::receiver::responses {

// Request line, headers one per line and body; Cookie, Authorization and Jwt keep their
// names but lose their values, so the dump can be logged.
std::string RequestDump(const http::Request& request);

// The request's headers on one line, "map[Name:[value] ...]", secrets left out.
std::string HeaderLine(const http::Request& request);

http::Outcome NotFound(http::Context& context);
http::Outcome MalformedRequest(http::Context& context);
http::Outcome UnauthorizedRequest(http::Context& context);

}  // namespace farrowlink::receiver::responses
