// The client service's handlers: the control API's routes (profiles, logins, tunnels, status)
// and the loopback route that completes a browser login, plus the two close operations the
// logout, the cookie checker and the shutdown share.
//
// Handlers run on the servers' I/O threads; everything that blocks (the receiver fetch, the hosts
// file and alias tool) goes through async::RunBlocking. The registry lock is held only for
// lookups and record updates, never across such work.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "client/host/host.h"
#include "client/login/renewal.h"
#include "client/profiles/login_states.h"
#include "client/profiles/registry.h"
#include "client/transport/tunnel_listener.h"
#include "lib/async/context_pool.h"
#include "lib/base/error.h"

namespace farrowlink::http {
class Router;
}  // namespace farrowlink::http

namespace farrowlink::client::endpoints {

// What the handlers work on: one per client service; tests build their own.
struct Services {
  profiles::Registry& registry;
  host::HostNetwork& hosts;
  async::ContextPool& pool;  // where tunnel listeners run
  transport::TransportOptions transport{};
  // Bound on each request to a receiver's profile route.
  std::chrono::milliseconds receiver_timeout{30'000};
  // The browser logins this computer started and that have not come back yet.
  profiles::LoginStates login_states{};
  // What GET /status says of the service itself: where its control socket is (set before the
  // control server starts) and when it started.
  std::string control_socket{};
  std::chrono::system_clock::time_point started_at = std::chrono::system_clock::now();
  // Bearer logins over time (when each token lapses, renewal of client credentials); none in
  // tests that do not need them.
  login::Renewals* renewals = nullptr;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// The control API's route table (the command line's requests).
void AddControlRoutes(http::Router& router, Services& services);
// GET /connect/profile/<state>/ of the loopback server: the browser's return from a login that
// `profile get` started (the state it was given). Anything else on /connect/profile is refused.
void AddLoginRoute(http::Router& router, Services& services);

// The page a refused browser return shows.
inline constexpr std::string_view kLoginNotStartedHere = "This login was not started on this computer";

// Asks the profile's receiver for the tunnels its login allows and applies the answer to the
// profile's tunnel list. Blocks (one HTTP request).
[[nodiscard]] Status FetchProfileDetailsFromServer(Services& services, const profiles::ProfilePtr& profile);

// Stops a tunnel's listener and its latest websocket and marks it not connected. The
// registry lock must be held. Closing does not wait for the listener to end.
void CloseTunnel(const profiles::TunnelPtr& tunnel);

// Closes every connected tunnel of the profile, releases all its aliases and hosts lines, and
// logs it out (not active, tunnels [], login dropped). If the hosts file cannot be loaded the
// profile stays active with its tunnels and login. Blocks (hosts file, alias tool).
void CloseProfileAndTunnels(Services& services, const profiles::ProfilePtr& profile);

}  // namespace farrowlink::client::endpoints
