// The end of a browser login (the loopback route the receiver sends the browser to) and the
// logout of the control API.
#include <string>

#include "client/config/config.h"
#include "client/endpoints/answers.h"
#include "client/endpoints/endpoints.h"
#include "client/endpoints/routes.h"
#include "lib/async/blocking.h"
#include "lib/log/log.h"

namespace farrowlink::client::endpoints {

void AddLoginRoute(http::Router& router, Services& services) {
  router.Get("/connect/profile", [&services](http::Context& context) -> asio::awaitable<http::Outcome> {
    const std::string token = QueryOrEmpty(context, "token");
    const std::string id = QueryOrEmpty(context, "id");
    const std::string key = QueryOrEmpty(context, "key");

    auto profile = services.registry.GetProfile(id);
    if (!profile) co_return ProfileLookupFailed(context, profile.error(), id);
    const bool insecure = config::Get().ServiceAllowInsecureEndpoints;
    std::string hash;
    {
      auto lock = services.registry.Lock();
      (*profile)->Active = true;
      hash = (*profile)->Hash;
    }
    services.registry.AddInternalProfile(
        {.Hash = std::move(hash), .Token = token, .Cookie = key, .IsBearer = false, .ServiceAllowInsecureEndpoints = insecure});

    context.response().result(302);
    context.response().set(boost::beast::http::field::location, "/static/connect.html");
    co_return http::Flow::kDone;
  });
}

void AddDisconnectProfileRoute(http::Router& router, Services& services) {
  router.Add(http::Verb::delete_, "/connect/profile",
             [&services](http::Context& context) -> asio::awaitable<http::Outcome> {
               const std::string hash = QueryOrEmpty(context, "hash");
               auto profile = services.registry.GetProfile(hash);
               if (!profile) {
                 auto answer = ProfileLookupFailed(context, profile.error(), hash);
                 log::PrintLine("Error calling FindProfileByHash: " + profile.error().text());
                 co_return answer;
               }
               const profiles::ProfilePtr target = *profile;
               auto close = [&services, target] { CloseProfileAndTunnels(services, target); };
               co_await async::RunBlocking(std::move(close));
               co_return BareStatus(context, 200);
             });
}

void AddControlRoutes(http::Router& router, Services& services) {
  router.AnswerMethodNotAllowed();
  AddProfileRoutes(router, services);
  AddDisconnectProfileRoute(router, services);
  AddTunnelRoutes(router, services);
}

}  // namespace farrowlink::client::endpoints
