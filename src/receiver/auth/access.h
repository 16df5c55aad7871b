// Who may use which tunnel: the caller's token (from the "Jwt" header, or from the token
// store under the authentication cookie), its verified realm roles, and the two places they
// are applied: the gate before every tunnel websocket and the profile route.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/http/router.h"

namespace farrowlink::receiver::auth {

using Roles = std::optional<std::vector<std::string>>;  // nullopt: the token carries no realm roles

// The caller's token text. Blocks on the token store: call from the blocking pool.
Result<std::string> getJwtTokenHandler(const http::Context& context);

// The realm roles of a token whose signature and time window verify. Prints "Error parsing
// token:" on failure. May fetch the provider's keys again: call from the blocking pool.
Result<Roles> getRoles(std::string_view token);

// Whether the request carries a token that verifies, whatever its roles: the token store and
// a key refresh run on the blocking pool, bounded like the tunnel gate (a timeout refuses).
boost::asio::awaitable<Status> CheckValidTokenWithin(const http::Context& context);

bool canRoleAccessTunnel(std::string_view token, std::string_view tunnel_id);

// Middleware on every path that begins with "/ws".
http::Handler WebsocketUpgradeHandler();
// GET /profile.
http::Handler ProfileHandler();

}  // namespace farrowlink::receiver::auth
