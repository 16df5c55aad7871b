#include <nlohmann/json.hpp>

#include "lib/embed/embedded.h"
#include "receiver/config/config.h"
#include "lib/log/log.h"
#include "receiver/auth/access.h"
#include "receiver/listener/listener.h"
#include "receiver/responses/responses.h"

namespace farrowlink::receiver::listener {

http::Outcome PingHandler(http::Context& context) {
  log::PrintLine(responses::HeaderLine(context.request()));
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

http::Outcome TunnelListHandler(http::Context& context) {
  // Unguarded unless GuardedTunnelListHandler stands before it: it tells where tunnels lead,
  // not who may use them.
  const nlohmann::ordered_json body = config::GetTunnelConfig();
  context.Send(200, "application/json", body.dump());
  return http::Flow::kDone;
}

http::Handler GuardedTunnelListHandler() {
  return [](http::Context& context) -> boost::asio::awaitable<http::Outcome> {
    const Status admitted = co_await auth::CheckValidTokenWithin(context);
    if (!admitted) {
      log::ProcessLogf("Tunnel list refused: %v", admitted.error());
      co_return responses::UnauthorizedRequest(context);
    }
    co_return TunnelListHandler(context);
  };
}

}  // namespace farrowlink::receiver::listener
