// The receiver's settings from the environment, read at start-up with the texts the receiver
// has always ended with when one is not a number.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "lib/base/error.h"
#include "lib/base/net.h"
#include "receiver/audit/audit.h"

namespace farrowlink::receiver::listener {

// The variable's value when set (even empty), else the fallback.
[[nodiscard]] std::string GetEnv(const char* name, const std::string& fallback);

// A decimal integer; the error text says why it is not one ("invalid syntax" or "value out of
// range", in the form the receiver has always printed).
[[nodiscard]] Result<std::int64_t> ParseDecimal(const std::string& text);

// GetEnv read as a decimal integer; a value that is not one ends the process with
// "parseNumber issue <reason>, for <name>".
[[nodiscard]] std::int64_t GetNumericalEnv(const char* name, const std::string& fallback);

// An address to listen on, "ip:port": an IP address (IPv6 in brackets, "[::1]:9998"; no host
// names, which could resolve to more than one address or to none) and a port from 1 to 65535.
// The error says which part is wrong.
[[nodiscard]] Result<asio::ip::tcp::endpoint> ParseListenAddress(std::string_view text);

// FARROWLINK_RECEIVER_AUDIT_LOG and FARROWLINK_RECEIVER_TRUSTED_PROXIES, read once per process.
// An audit destination that cannot be opened or a proxy list that does not parse ends the
// process: an audit trail that silently is not written is worse than a receiver that does not
// start.
struct AuditSettings {
  std::shared_ptr<audit::Log> log;  // null: no audit records (the variable is unset or empty)
  std::vector<audit::Network> trusted_proxies;
};
const AuditSettings& AuditFromEnvironment();

}  // namespace farrowlink::receiver::listener
