// The receiver's canned answers, and the request dump its handlers print.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/http/router.h"

namespace farrowlink::receiver::responses {

// The most of a body a dump shows: a request may carry megabytes, which would flood the log
// and let any caller write what it likes to it at length.
inline constexpr std::size_t kDumpBodyLimit = 1024;

// What a dump and a header line show of a request, so that they can be logged whoever sent it:
//  * headers: only Host, Upgrade, Connection, Sec-WebSocket-Version, Origin, User-Agent,
//    Content-Type and Content-Length (any letter case) with their values; every other header
//    as its name and "[redacted, N bytes]", for a proxy in front may add credentials under any
//    name;
//  * the query: only the hand-off's catchport, catchid and matrix with their values (as sent,
//    percent-encoded); every other parameter, catchpath included (it carries the client's
//    one-time login state), as its name and "[redacted, N bytes]"; a target that does not parse
//    as a path and query shows nothing after its first "?" but that part's length;
//  * anything the client sent that is shown has every byte outside printable ASCII written as
//    an escape ("\r", "\n", "\t", "\x1b", "\xc2") and "\" as "\\": it can neither end a
//    line nor reach a terminal as a control sequence.

// Request line, headers one per line and body (its first kDumpBodyLimit bytes, then a line
// with its full size), separated by "\r\n"; those are the only line breaks in it.
std::string RequestDump(const http::Request& request);

// The request's headers on one line, "map[Name:[value] ...]".
std::string HeaderLine(const http::Request& request);

// Text a client sent, escaped as above, for a log line; the quoted form also escapes '"'.
std::string EscapedClientText(std::string_view text);
std::string QuotedClientText(std::string_view text);

http::Outcome NotFound(http::Context& context);
http::Outcome MalformedRequest(http::Context& context);
http::Outcome UnauthorizedRequest(http::Context& context);

}  // namespace farrowlink::receiver::responses
