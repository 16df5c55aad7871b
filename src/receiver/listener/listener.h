// The receiver's HTTP application: its route table and handlers.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "lib/async/task_group.h"
#include "lib/http/router.h"
#include "lib/monitor/monitor.h"
#include "receiver/auth/access.h"
#include "receiver/config/config.h"
#include "receiver/listener/key_pairs.h"
#include "receiver/listener/open_tunnels.h"

namespace farrowlink::receiver::listener {

// Choices about the route table that the environment makes at start-up.
struct AppOptions {
  // FARROWLINK_RECEIVER_GUARD_TUNNEL_LIST: /tunnel/list answers only callers with a valid token
  // (any roles), since the list names every internal target. Off by default.
  bool guard_tunnel_list = false;
  // FARROWLINK_RECEIVER_OUTAGE_SECONDS: how long a tunnel outlives a client it cannot reach
  // (nothing heard, nothing acknowledged by its kernel); see ws::WebSocket::SetOutageLimit.
  std::chrono::seconds tunnel_outage_limit{120};
};

// What the routes work on: one receiver's configuration, keys and token store, its open
// tunnels and its monitor. Handlers hold shares of them, so a request still running when the
// receiver goes away finds them intact.
struct AppServices {
  auth::ServicesPtr access;
  std::shared_ptr<OpenTunnels> tunnels;
  // Where each tunnel runs after its upgrade; a stop waits for the group, bounded, then cancels it.
  std::shared_ptr<async::TaskGroup> sessions;
  std::shared_ptr<const monitor::Sampler> monitor;
  // Key pairs for the tunnels' key exchanges, made ahead; null: each exchange makes its own.
  std::shared_ptr<KeyPairPool> key_pairs;
  // Set once a graceful stop has begun: /ping then says the receiver is down. Null: never.
  std::shared_ptr<std::atomic<bool>> stopping;
};

// The receiver's route table, in the order routes are tried.
std::shared_ptr<http::Router> CreateApp(const AppServices& services, AppOptions options = {});

// 200 "pong"; 503 "stopping" once stopping is set, so that a balancer's health check takes a
// draining receiver out of rotation (stopping may be null).
http::Outcome PingHandler(const std::atomic<bool>* stopping, http::Context& context);
http::Outcome OptionsHandler(http::Context& context);
http::Outcome FaviconHandler(http::Context& context);
http::Outcome GetTokenHandler(const config::Configuration& config, http::Context& context);
http::Outcome TunnelListHandler(const config::Configuration& config, http::Context& context);
// TunnelListHandler behind a token check: 401 without a token whose signature and time
// window verify.
http::Handler GuardedTunnelListHandler(auth::ServicesPtr services);

// GET /ws/:tunnelId: the websocket upgrade, then the tunnel as a task of sessions; the tunnel
// holds a place among the open tunnels from before the upgrade to its end.
http::Handler TunnelWebsocketRoute(std::shared_ptr<const config::Configuration> config,
                                   std::shared_ptr<OpenTunnels> tunnels, std::shared_ptr<async::TaskGroup> sessions,
                                   std::shared_ptr<KeyPairPool> key_pairs = nullptr,
                                   std::chrono::seconds outage_limit = std::chrono::seconds(120));

}  // namespace farrowlink::receiver::listener
