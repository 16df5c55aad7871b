// The control API's profile handlers, and the fetch that learns a receiver's tunnels.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "client/config/config.h"
#include "client/endpoints/answers.h"
#include "client/endpoints/decode.h"
#include "client/endpoints/endpoints.h"
#include "client/endpoints/routes.h"
#include "client/control/server.h"
#include "client/login/login_headers.h"
#include "client/profiles/domains.h"
#include "client/profiles/naming.h"
#include "lib/async/blocking.h"
#include "lib/build/build.h"
#include "lib/base/env.h"
#include "lib/http/client.h"
#include "lib/http/oidc.h"
#include "lib/log/log.h"

namespace farrowlink::client::endpoints {
namespace {

using profiles::ProfilePtr;
using profiles::TunnelPtr;

// The one profile, as a list of one: the form the command line reads.
nlohmann::ordered_json ProfileList(const profiles::Registry& registry, const ProfilePtr& profile) {
  return RecordList(registry, std::vector<ProfilePtr>{profile});
}

// What the fetch needs, copied under the registry lock so that the request runs without it.
struct FetchPlan {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  log::AttrList profile_attrs;
};

// presented: a login offered in this request, tried before it is stored; else the stored one.
Result<FetchPlan> PlanFetch(const profiles::Registry& registry, const ProfilePtr& profile,
                            const profiles::InternalProfile* presented) {
  std::string hash;
  FetchPlan plan;
  {
    auto lock = registry.Lock();
    hash = profile->Hash;
    plan.profile_attrs = profile->LogAttrs();
  }
  Result<profiles::InternalProfile> login =
      presented ? Result<profiles::InternalProfile>(*presented) : registry.GetInternalProfileFromHash(hash);
  if (!login) return std::unexpected(login.error());
  {
    auto lock = registry.Lock();
    plan.url = std::string(profiles::GetHttpProtocol(login->ServiceAllowInsecureEndpoints)) + "://" +
               profile->Hostname + "/profile";
  }
  plan.headers = login->LoginHeaders();
  return plan;
}

// Applies the receiver's tunnel list onto the profile's: the record at position i takes the
// values the i-th object carries for what the receiver owns (DecodeTunnel) and keeps the rest
// (its alias and listener handles), so a listener that holds it keeps finding it. Every record
// is then marked not connected, named afresh and loses its websocket. Nothing changes when the
// answer does not decode.
Status ApplyTunnelList(profiles::Registry& registry, const ProfilePtr& profile, const std::string& body) {
  const nlohmann::json answer = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (answer.is_discarded()) return Fail("error unmarshalling response: invalid JSON");
  if (!answer.is_null() && !answer.is_array()) return Fail("error unmarshalling response: not a list of tunnels");

  auto lock = registry.Lock();
  const std::vector<TunnelPtr> current = profile->GetAllTunnels();
  std::vector<profiles::Tunnel> decoded;
  if (answer.is_array()) {
    for (std::size_t i = 0; i < answer.size(); ++i) {
      profiles::Tunnel record = i < current.size() ? *current[i] : profiles::Tunnel{};
      if (auto status = DecodeTunnel(answer[i], record); !status)
        return Fail("error unmarshalling response: " + status.error().text());
      decoded.push_back(std::move(record));
    }
  }
  if (answer.is_null()) {
    profile->Tunnels.reset();
    return {};
  }
  std::vector<TunnelPtr> tunnels;
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    TunnelPtr record = i < current.size() ? current[i] : std::make_shared<profiles::Tunnel>();
    *record = std::move(decoded[i]);
    record->IsConnected = false;
    record->Hash = profiles::TunnelHash(record->Hostname, record->ListenPort);
    record->WebsocketObj.reset();
    tunnels.push_back(std::move(record));
  }
  profile->Tunnels = std::move(tunnels);
  return {};
}

// How the receiver answered the login the fetch presented.
struct FetchOutcome {
  long status = 0;
  bool accepted() const { return status >= 200 && status < 300; }
  // What the receiver answers a token it cannot read or verify (400), does not take (401) or
  // will not serve (403).
  bool refused() const { return status == 400 || status == 401 || status == 403; }
};

Result<FetchOutcome> Fetch(Services& services, const ProfilePtr& profile,
                           const profiles::InternalProfile* presented = nullptr) {
  auto plan = PlanFetch(services.registry, profile, presented);
  if (!plan) return std::unexpected(plan.error());
  log::LogInfo("connecting profile", log::GroupText(plan->profile_attrs));

  http::ClientRequest request;
  request.url = plan->url;
  request.headers = plan->headers;
  request.timeout = services.receiver_timeout;
  // The request carries the login: a redirect is the receiver's answer, never a reason to send
  // the login on to wherever it points.
  request.follow_redirects = false;
  auto response = http::Send(request);
  if (!response) return std::unexpected(Error::Wrap("error making request", response.error()));

  const FetchOutcome outcome{.status = response->status};
  // A login offered now and refused changes nothing: the caller reports the refusal.
  if (presented && outcome.refused()) return outcome;
  if (response->status == 401) {
    // The receiver no longer takes this login: the profile offers nothing until the next one.
    auto lock = services.registry.Lock();
    profile->Tunnels = std::vector<TunnelPtr>{};
    return outcome;
  }
  if (!outcome.accepted()) return Fail(Sprintf("unexpected status code %d from %s", response->status, plan->url));
  if (!response->body.empty()) {
    if (auto applied = ApplyTunnelList(services.registry, profile, response->body); !applied)
      return std::unexpected(applied.error());
  }
  return outcome;
}

asio::awaitable<http::Outcome> Ping(http::Context& context) {
  context.Send(200, "text/plain", "pong");
  co_return http::Flow::kDone;
}

asio::awaitable<http::Outcome> Version(http::Context& context) {
  context.Send(200, "text/plain", build::GetMatrixString());
  co_return http::Flow::kDone;
}

asio::awaitable<http::Outcome> ListProfiles(Services& services, http::Context& context) {
  co_return JsonAnswer(context, services.registry.ProfilesJson());
}

asio::awaitable<http::Outcome> RemoveAllProfiles(Services& services, http::Context& context) {
  services.registry.RemoveAllProfiles();
  co_return BareStatus(context, 200);
}

asio::awaitable<http::Outcome> AddProfile(Services& services, http::Context& context) {
  auto added = DecodeProfile(context.request().body());
  if (!added) {
    context.Send(400, "application/json", R"({"error":"Cannot parse JSON"})");
    co_return http::Flow::kDone;
  }
  // Without domains the registry gives the default for the host, so every client gets the
  // same; named ones must all be domains.
  std::optional<std::vector<std::string>> domains;
  if (added->domains) {
    auto parsed = profiles::ParseDomains(*added->domains);
    if (!parsed) co_return TextAnswer(context, 400, parsed.error().text());
    domains = std::move(*parsed);
  }
  profiles::Profile& profile = added->profile;
  services.registry.AddProfile(std::move(profile.Hostname), std::move(profile.Label), std::move(profile.Hash),
                               profile.Active, std::move(profile.Tunnels), std::move(domains));
  co_return JsonAnswer(context, services.registry.ProfilesJson());
}

asio::awaitable<http::Outcome> GetDomains(Services& services, http::Context& context) {
  const std::string hash = QueryOrEmpty(context, "hash");
  auto domains = services.registry.GetDomains(hash);
  if (!domains) co_return ProfileLookupFailed(context, domains.error(), hash);
  co_return JsonAnswer(context, nlohmann::ordered_json(*domains));
}

// A JSON object of "set", "add" and/or "remove" (lists of domains), applied in that order at once.
asio::awaitable<http::Outcome> ChangeDomains(Services& services, http::Context& context) {
  const std::string hash = QueryOrEmpty(context, "hash");
  auto change = DecodeDomainChange(context.request().body());
  if (!change) co_return TextAnswer(context, 400, change.error().text());
  if (auto profile = services.registry.GetProfile(hash); !profile)
    co_return ProfileLookupFailed(context, profile.error(), hash);
  auto domains = services.registry.ChangeDomains(hash, *change);
  if (!domains) co_return TextAnswer(context, 400, domains.error().text());
  log::LogInfo("profile domains changed: profileHash=%s domains=%s", hash, nlohmann::json(*domains).dump());
  co_return JsonAnswer(context, nlohmann::ordered_json(*domains));
}

// A bearer token in the request's Authorization header: the login to try, not yet stored.
std::optional<profiles::InternalProfile> PresentedBearer(Services& services, http::Context& context,
                                                         const ProfilePtr& target) {
  std::string token(context.Header("Authorization"));
  if (token.empty()) return std::nullopt;
  if (token.starts_with("Bearer ")) token.erase(0, 7);
  auto lock = services.registry.Lock();
  return profiles::InternalProfile{.Hash = target->Hash,
                                   .Token = std::move(token),
                                   .IsBearer = true,
                                   .ServiceAllowInsecureEndpoints = config::Get().ServiceAllowInsecureEndpoints};
}

// The client credentials the command line sent beside (or instead of) a token: what the
// service renews the login with. nullopt when none came.
struct CredentialLogin {
  login::ClientCredentials credentials;
  bool service_fetches = false;  // no token came: the service gets one first
};

// The user on whose behalf the control request came; the control server sets it.
std::optional<uid_t> RequestingUser(const http::Context& context) {
  const auto uid = env::ParseInt(context.Header(client::control::kPeerUidHeader));
  if (!uid || *uid < 0 || *uid > static_cast<std::int64_t>(static_cast<uid_t>(-1) - 1)) return std::nullopt;
  return static_cast<uid_t>(*uid);
}

Result<std::optional<CredentialLogin>> PresentedCredentials(Services& services, http::Context& context,
                                                            const std::string& hash) {
  CredentialLogin login;
  if (context.Header(login::kLoginHeader) == login::kLoginAgain) {
    auto remembered = services.renewals ? services.renewals->CredentialsForLoginAgain(hash) : std::nullopt;
    if (!remembered) return Fail("no client credentials are remembered for this profile");
    login.credentials = std::move(*remembered);
    login.service_fetches = true;
  } else {
    login.credentials.client_id = context.Header(login::kClientIdHeader);
    if (login.credentials.client_id.empty()) return std::optional<CredentialLogin>();
    login.credentials.configuration_url = context.Header(login::kConfigurationUrlHeader);
    login.credentials.secret = context.Header(login::kClientSecretHeader);
    login.credentials.secret_env = context.Header(login::kClientSecretEnvHeader);
    login.credentials.secret_file = context.Header(login::kClientSecretFileHeader);
    login.service_fetches = !login.credentials.secret_file.empty();
    if (login.service_fetches) login.credentials.secret.clear();
  }
  if (!login.credentials.secret_file.empty()) {
    // A file is read with the rights of whoever asks now, never with the service's.
    const auto requester = RequestingUser(context);
    if (!requester) return Fail("the requesting user is unknown: a secret file cannot be read for it");
    login.credentials.requester = *requester;
  }
  return std::optional<CredentialLogin>(std::move(login));
}

// The status a failed token fetch is answered with.
unsigned FetchFailureStatus(const login::TokenFailure& failure) {
  switch (failure.kind) {
    case login::TokenFailure::Kind::kSecretFile: return 400;
    case login::TokenFailure::Kind::kRefused: return 401;
    case login::TokenFailure::Kind::kUnavailable: return 502;
  }
  return 502;
}

// "the receiver refused the token: 401 Unauthorized", for a status the receiver answered.
std::string RefusedTokenText(long status) {
  const auto code = static_cast<unsigned>(status);
  return Sprintf("the receiver refused the token: %d %s", code,
                 std::string(boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(code))));
}

// Fetches the profile's tunnels from its receiver. A bearer token offered now is tried first
// and stored only once the receiver takes it.
asio::awaitable<http::Outcome> GetProfile(Services& services, http::Context& context) {
  const std::string hash = QueryOrEmpty(context, "hash");
  auto profile = services.registry.GetProfile(hash);
  if (!profile) co_return ProfileLookupFailed(context, profile.error(), hash);
  const ProfilePtr target = *profile;
  auto credentials = PresentedCredentials(services, context, hash);
  if (!credentials) co_return TextAnswer(context, 400, credentials.error().text());
  std::optional<std::chrono::seconds> expires_in;
  if (*credentials && (*credentials)->service_fetches) {
    auto obtain = [with = (*credentials)->credentials] { return login::ObtainToken(with, http::oidc::kRequestTimeout); };
    auto issued = co_await async::RunBlocking(std::move(obtain));
    if (!issued) {
      log::LogError("error logging in with client credentials", "error", issued.error().error, "profileHash", hash);
      co_return TextAnswer(context, FetchFailureStatus(issued.error()), issued.error().error.text());
    }
    context.request().set(boost::beast::http::field::authorization, "Bearer " + issued->access_token);
    expires_in = issued->expires_in;
  }
  std::optional<profiles::InternalProfile> bearer = PresentedBearer(services, context, target);

  auto fetch = [&services, target, bearer] { return Fetch(services, target, bearer ? &*bearer : nullptr); };
  auto outcome = co_await async::RunBlocking(std::move(fetch));
  if (!outcome) {
    log::LogError("error fetching profile details from server", "error", outcome.error(), "profileHash", hash);
    co_return TextAnswer(context, 404, "404");
  }
  if (bearer && outcome->refused()) {
    // Said at once: a refused token never turns into a browser login or a wait.
    const std::string text = RefusedTokenText(outcome->status);
    log::LogError("error fetching profile details from server", "error", text, "profileHash", hash);
    co_return TextAnswer(context, static_cast<unsigned>(outcome->status), text);
  }
  if (bearer) {
    // A bearer login is complete once the receiver accepts it: there is no browser return to
    // mark it, and the command line waits for the profile to turn active.
    const std::string token = bearer->Token;
    services.registry.AddInternalProfile(std::move(*bearer));
    {
      auto lock = services.registry.Lock();
      target->Active = true;
    }
    if (services.renewals) {
      std::optional<login::ClientCredentials> renew_with;
      if (*credentials) renew_with = std::move((*credentials)->credentials);
      services.renewals->Track(hash, token, expires_in, std::move(renew_with));
    }
  }
  co_return JsonAnswer(context, ProfileList(services.registry, target));
}

// How the profile last logged in with client credentials (never the secret), for `profile get`
// with no flags; 404 when it did not.
asio::awaitable<http::Outcome> RememberedLogin(Services& services, http::Context& context) {
  const std::string hash = QueryOrEmpty(context, "hash");
  auto profile = services.registry.GetProfile(hash);
  if (!profile) co_return ProfileLookupFailed(context, profile.error(), hash);
  auto remembered = services.renewals ? services.renewals->Remembered(hash) : std::nullopt;
  if (!remembered) co_return TextAnswer(context, 404, "no client credentials are remembered for this profile");
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["clientId"] = remembered->client_id;
  body["openidConfigurationUrl"] = remembered->configuration_url;
  body["clientSecretEnv"] = remembered->secret_env;
  body["clientSecretFile"] = remembered->secret_file;
  body["secretHeld"] = remembered->secret_held;
  co_return JsonAnswer(context, body);
}

asio::awaitable<http::Outcome> RemoveProfile(Services& services, http::Context& context) {
  const std::string removed_hash = QueryOrEmpty(context, "profileHash");
  auto index = services.registry.FindProfileByHash(removed_hash);
  if (!index) co_return TextAnswer(context, 500, index.error().text());
  if (services.renewals) services.renewals->Forget(removed_hash, /*forget_how=*/true);
  if (auto removed = services.registry.RemoveProfile(*index); !removed)
    co_return TextAnswer(context, 500, removed.error().text());
  co_return JsonAnswer(context, services.registry.ProfilesJson());
}

asio::awaitable<http::Outcome> IsProfileActive(Services& services, http::Context& context) {
  const std::string hash = QueryOrEmpty(context, "hash");
  auto profile = services.registry.GetProfile(hash);
  if (!profile) co_return ProfileLookupFailed(context, profile.error(), hash);
  bool active;
  {
    auto lock = services.registry.Lock();
    active = (*profile)->Active;
  }
  if (!active) co_return TextAnswer(context, 404, "Profile is not active");
  co_return JsonAnswer(context, ProfileList(services.registry, *profile));
}

}  // namespace

Status FetchProfileDetailsFromServer(Services& services, const ProfilePtr& profile) {
  auto outcome = Fetch(services, profile);
  if (!outcome) return std::unexpected(outcome.error());
  return {};
}

void AddProfileRoutes(http::Router& router, Services& services) {
  router.Get("/ping", Ping);
  router.Get("/version", Version);
  router.Get("/profiles", With(services, ListProfiles));
  router.Add(http::Verb::delete_, "/profiles", With(services, RemoveAllProfiles));
  router.Add(http::Verb::post, "/profile", With(services, AddProfile));
  router.Get("/profile/domains", With(services, GetDomains));
  router.Add(http::Verb::put, "/profile/domains", With(services, ChangeDomains));
  router.Get("/profile", With(services, GetProfile));
  router.Add(http::Verb::delete_, "/profile", With(services, RemoveProfile));
  router.Get("/profile/isActive", With(services, IsProfileActive));
  router.Get("/profile/login", With(services, RememberedLogin));
}

}  // namespace farrowlink::client::endpoints
