// The receiver's canned answers, and the request dump its handlers print.
#pragma once

#include <cstddef>
#include <string>

#include "lib/http/router.h"

namespace farrowlink::receiver::responses {

// The most of a body a dump shows: a request may carry megabytes, which would flood the log
// and let any caller write what it likes to it at length.
inline constexpr std::size_t kDumpBodyLimit = 1024;

// Request line, headers one per line and body (its first kDumpBodyLimit bytes, then a line
// with its full size); Cookie, Authorization and Jwt keep their names but lose their values,
// so the dump can be logged.
std::string RequestDump(const http::Request& request);

// The request's headers on one line, "map[Name:[value] ...]", secrets left out.
std::string HeaderLine(const http::Request& request);

http::Outcome NotFound(http::Context& context);
http::Outcome MalformedRequest(http::Context& context);
http::Outcome UnauthorizedRequest(http::Context& context);

}  // namespace farrowlink::receiver::responses
