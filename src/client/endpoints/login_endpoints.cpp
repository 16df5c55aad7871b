// The end of a browser login (the loopback route the receiver sends the browser to) and the
// logout of the control API.
#include <algorithm>
#include <string>
#include <string_view>

#include "client/config/config.h"
#include "client/endpoints/answers.h"
#include "client/endpoints/endpoints.h"
#include "client/endpoints/routes.h"
#include "lib/async/blocking.h"
#include "lib/base/env.h"
#include "lib/log/log.h"

namespace farrowlink::client::endpoints {

namespace {

constexpr std::size_t kMaxCookiePart = 4096;

// RFC 6265's cookie-name: an HTTP token.
bool IsCookieName(std::string_view name) {
  constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  if (name.empty() || name.size() > kMaxCookiePart) return false;
  return std::ranges::all_of(name, [&](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && kSeparators.find(c) == std::string_view::npos;
  });
}

// RFC 6265's cookie-value: cookie-octets, optionally inside one pair of double quotes.
bool IsCookieValue(std::string_view value) {
  if (value.size() > kMaxCookiePart) return false;
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return std::ranges::all_of(value, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == 0x21 || (u >= 0x23 && u <= 0x2b) || (u >= 0x2d && u <= 0x3a) || (u >= 0x3c && u <= 0x5b) ||
           (u >= 0x5d && u <= 0x7e);
  });
}

// A short page the browser shows; plain text, so that the request log can show it too.
http::Outcome RefusePage(http::Context& context, unsigned status, std::string_view sentence) {
  context.Send(status, "text/plain; charset=utf-8", std::string(sentence) + ".");
  return http::Flow::kDone;
}

// The browser's return: completes the login of the profile that asked for this state.
asio::awaitable<http::Outcome> CompleteLogin(Services& services, http::Context& context) {
  const std::string state(context.Param("state"));
  const std::string token = QueryOrEmpty(context, "token");
  const std::string id = QueryOrEmpty(context, "id");
  const std::string key = QueryOrEmpty(context, "key");

  // A page on any site can send the browser here: only the login `profile get` is waiting for
  // may complete, and nothing the request carries is stored before that is settled.
  if (!profiles::IsLoginStateText(state) || !services.login_states.IsPending(state, id)) {
    log::LogError("refused a browser login that this computer did not start", "profileHash", id);
    co_return RefusePage(context, 403, kLoginNotStartedHere);
  }
  // The name and value go into a Cookie header of every request to the receiver.
  if (!IsCookieName(key) || !IsCookieValue(token)) {
    log::LogError("refused a browser login: the cookie name or value is not valid in a Cookie header",
                  "profileHash", id);
    co_return RefusePage(context, 400, "The login's cookie cannot be used: its name or value is not valid");
  }
  auto profile = services.registry.GetProfile(id);
  if (!profile) co_return ProfileLookupFailed(context, profile.error(), id);
  if (!services.login_states.Redeem(state, id)) {  // another return took it meanwhile
    log::LogError("refused a browser login that this computer did not start", "profileHash", id);
    co_return RefusePage(context, 403, kLoginNotStartedHere);
  }

  const bool insecure = config::Get().ServiceAllowInsecureEndpoints;
  std::string hash;
  {
    auto lock = services.registry.Lock();
    (*profile)->Active = true;
    hash = (*profile)->Hash;
  }
  // The profile now logs in through the browser: no token to renew, no credentials to reuse.
  if (services.renewals) services.renewals->Forget(hash, /*forget_how=*/true);
  services.registry.AddInternalProfile(
      {.Hash = std::move(hash), .Token = token, .Cookie = key, .IsBearer = false, .ServiceAllowInsecureEndpoints = insecure});

  context.response().result(302);
  context.response().set(boost::beast::http::field::location, "/static/connect.html");
  co_return http::Flow::kDone;
}

// The return without a state is what a login started elsewhere looks like.
asio::awaitable<http::Outcome> RefuseLoginWithoutState(http::Context& context) {
  log::LogError("refused a browser login that this computer did not start", "profileHash",
                QueryOrEmpty(context, "id"));
  co_return RefusePage(context, 403, kLoginNotStartedHere);
}

asio::awaitable<http::Outcome> DisconnectProfile(Services& services, http::Context& context) {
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
}

// `profile get` asks for a login state before it opens the browser, and gives it back when it
// stops waiting.
asio::awaitable<http::Outcome> IssueLoginState(Services& services, http::Context& context) {
  const std::string hash = QueryOrEmpty(context, "hash");
  auto profile = services.registry.GetProfile(hash);
  if (!profile) co_return ProfileLookupFailed(context, profile.error(), hash);
  const auto seconds = env::ParseInt(QueryOrEmpty(context, "seconds"));
  auto state = services.login_states.Issue(hash, std::chrono::seconds(seconds.value_or(0)));
  if (!state) co_return TextAnswer(context, 500, state.error().text());
  co_return JsonAnswer(context, nlohmann::ordered_json{{"state", *state}});
}

asio::awaitable<http::Outcome> CancelLoginState(Services& services, http::Context& context) {
  services.login_states.Cancel(QueryOrEmpty(context, "hash"));
  co_return BareStatus(context, 200);
}

}  // namespace

void AddLoginRoute(http::Router& router, Services& services) {
  router.Get("/connect/profile/:state", With(services, CompleteLogin));
  router.Get("/connect/profile", RefuseLoginWithoutState);
}

void AddDisconnectProfileRoute(http::Router& router, Services& services) {
  router.Add(http::Verb::delete_, "/connect/profile", With(services, DisconnectProfile));
}

void AddLoginStateRoutes(http::Router& router, Services& services) {
  router.Add(http::Verb::post, "/profile/loginState", With(services, IssueLoginState));
  router.Add(http::Verb::delete_, "/profile/loginState", With(services, CancelLoginState));
}

void AddControlRoutes(http::Router& router, Services& services) {
  router.AnswerMethodNotAllowed();
  AddLoginStateRoutes(router, services);
  AddProfileRoutes(router, services);
  AddDisconnectProfileRoute(router, services);
  AddTunnelRoutes(router, services);
  AddStatusRoutes(router, services);
}

}  // namespace farrowlink::client::endpoints
