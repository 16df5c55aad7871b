// Test support: a tunnel connection played by the test for what ws::Dial does not send: every
// header as a line of its own, in the order given (a name given twice goes out twice, as it
// leaves a proxy that appends its own line; ws::Dial sends one line per name), from a local
// address of the test's choosing.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace farrowlink::testing {

// One tunnel connection to ws://<server><target>: the upgrade with these header lines, the key
// exchange, payload sent and its echo read, then the client's close. Returns what was echoed;
// anything that fails on the way is a test failure.
std::string EchoWithHeaderLines(const boost::asio::ip::tcp::endpoint& server, const std::string& target,
                                const std::string& payload,
                                const std::vector<std::pair<std::string, std::string>>& header_lines,
                                const std::optional<boost::asio::ip::address>& local = std::nullopt);

}  // namespace farrowlink::testing
