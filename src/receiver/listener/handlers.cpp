#include <nlohmann/json.hpp>

#include "lib/base/net.h"
#include "lib/embed/embedded.h"
#include "receiver/config/config.h"
#include "lib/log/log.h"
#include "receiver/auth/access.h"
#include "receiver/listener/listener.h"
#include "receiver/responses/responses.h"

namespace farrowlink::receiver::listener {

http::Outcome PingHandler(const std::atomic<bool>* stopping, http::Context& context) {
  log::PrintLine(responses::HeaderLine(context.request()));
  // The listening socket is closed already, but a health checker may hold a connection from
  // before the stop: on it the receiver must not look alive while its tunnels drain.
  if (stopping && stopping->load(std::memory_order_relaxed)) {
    context.Send(503, "text/plain", "stopping");
    return http::Flow::kDone;
  }
  context.Send(200, "text/plain", "pong");
  return http::Flow::kDone;
}

http::Outcome OptionsHandler(http::Context& context) {
  context.Send(204, "text/plain", "");
  context.response().set("Access-Control-Allow-Methods", "GET");
  context.response().set("Access-Control-Allow-Headers", "Content-Type, Authorization");
  return http::Flow::kDone;
}

http::Outcome FaviconHandler(http::Context& context) {
  context.Send(200, "image/x-icon", std::string(embedded::Find("receiver/favicon.ico").value_or("")));
  return http::Flow::kDone;
}

http::Outcome TunnelListHandler(const config::Configuration& config, http::Context& context) {
  // Unguarded unless GuardedTunnelListHandler stands before it: it tells where tunnels lead,
  // not who may use them.
  const nlohmann::ordered_json body = config.GetTunnelConfig();
  context.Send(200, "application/json", body.dump());
  return http::Flow::kDone;
}

namespace {

asio::awaitable<http::Outcome> GuardedTunnelList(auth::ServicesPtr services, http::Context& context) {
  const Status admitted = co_await auth::CheckValidTokenWithin(services, context);
  if (!admitted) {
    log::ProcessLogf("Tunnel list refused: %v", admitted.error());
    co_return responses::UnauthorizedRequest(context);
  }
  co_return TunnelListHandler(*services->config, context);
}

}  // namespace

http::Handler GuardedTunnelListHandler(auth::ServicesPtr services) {
  return [services = std::move(services)](http::Context& context) { return GuardedTunnelList(services, context); };
}

}  // namespace farrowlink::receiver::listener
