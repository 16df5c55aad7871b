#include "receiver/auth/access.h"

#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>
#include <strings.h>

#include "lib/async/blocking.h"
#include "lib/base/net.h"
#include "lib/log/log.h"
#include "lib/util/hash.h"
#include "receiver/audit/audit.h"
#include "receiver/metrics/metrics.h"
#include "receiver/responses/responses.h"
#include "receiver/store/redis.h"

namespace farrowlink::receiver::auth {
namespace {

// The claims of a token that verifies (GetRoles's check, keeping the whole token).
Result<Token> VerifiedClaims(const Services& services, std::string_view token);

std::string RemoveAll(std::string text, std::string_view part) {
  for (std::size_t at; (at = text.find(part)) != std::string::npos;) text.erase(at, part.size());
  return text;
}

// A page in a browser may open a websocket to any host, carrying that host's cookies. Only
// pages of the receiver's own origin (and non-browser clients, which send no Origin) get in.
bool IsForeignOrigin(const http::Context& context) {
  const std::string_view origin = context.Header("Origin");
  if (origin.empty()) return false;
  auto parsed = boost::urls::parse_absolute_uri(origin);
  if (!parsed || !parsed->has_authority()) return true;
  std::string origin_host(parsed->encoded_host_and_port());
  const std::string_view host = context.Header("Host");
  return origin_host.size() != host.size() || ::strncasecmp(origin_host.data(), host.data(), host.size()) != 0;
}

enum class GateVerdict { kAdmit, kUnauthorized };

// The gate's answer: the verdict, why a refusal was made, and who was admitted.
struct GateAnswer {
  GateVerdict verdict = GateVerdict::kUnauthorized;
  metrics::Refusal refusal = metrics::Refusal::kBadToken;
  std::string subject;
  std::string username;
};

GateAnswer Refuse(metrics::Refusal why) { return {GateVerdict::kUnauthorized, why, {}, {}}; }

// A cookie whose look-up failed: no token stored for it (or not one that opens with it) is the
// client's matter; anything else is the store failing.
metrics::Refusal CookieLookupRefusal(const Error& error) {
  const std::string& text = error.text();
  if (text == "redis: nil" || text.find("does not open") != std::string::npos || text.find("malformed") != std::string::npos)
    return metrics::Refusal::kBadToken;
  metrics::Receiver().token_store_errors.Add();
  return metrics::Refusal::kCheckFailed;
}

// How long a websocket waits for its access check, queueing for the blocking pool included.
// Longer than one token store command (2 s) may take; a store that hangs or a pool backed up
// behind it then costs each caller at most this, and the caller is refused, never admitted.
constexpr std::chrono::seconds kGateCheckLimit{3};

// What the gate reads from a request, copied: a check that outlives its deadline still runs
// to its end on the blocking pool, after the request it came from may be gone.
struct GateRequest {
  std::string path;
  std::string jwt_header;
  std::string cookie;
};

GateRequest ReadGateRequest(const Services& services, const http::Context& context) {
  return {std::string(context.Path()), std::string(context.Header("Jwt")),
          context.Cookie(services.config->GetCookieName())};
}

Result<std::string> TokenFor(const Services& services, std::string_view jwt_header, const std::string& cookie) {
  if (!jwt_header.empty()) return std::string(jwt_header);
  if (cookie.empty()) return Fail("expected AuthN Cookie is empty");
  return services.token_store->Lookup(services.config->GetRedisHost(), services.config->GetRedisPassword(), cookie);
}

// Whether the roles admit this one entry: its own roles, never another entry's.
bool RolesReachTunnel(const config::TunnelEntry& entry, const Roles& roles) {
  return roles && !roles->empty() && entry.roles && config::OneMatch(*entry.roles, *roles);
}

// How far a tunnel check may reach for its answers: the token store and the full token check
// (both may block), or only what they answered lately (never blocks).
enum class Reach { kFull, kRememberedOnly };

// The gate's verdict on one entry; with kRememberedOnly, nullopt when what is remembered does
// not settle it.
std::optional<GateAnswer> CheckTunnelAccess(const Services& services, const GateRequest& request,
                                            const config::TunnelEntry& entry, Reach reach) {
  Roles roles;
  GateAnswer admitted{GateVerdict::kAdmit, {}, {}, {}};
  if (reach == Reach::kRememberedOnly) {
    std::optional<std::string> token;
    if (!request.jwt_header.empty()) token = request.jwt_header;
    else if (!request.cookie.empty())
      token = services.token_store->Remembered(services.config->GetRedisHost(), services.config->GetRedisPassword(),
                                               request.cookie);
    if (!token) return std::nullopt;
    auto claims = services.keys->Remembered(*token, std::chrono::system_clock::now());
    if (!claims) return std::nullopt;
    roles = std::move(claims->RealmAccess.Roles);
    admitted.subject = claims->Sub;
    admitted.username = claims->PreferredUsername;
  } else {
    if (request.jwt_header.empty() && request.cookie.empty()) {
      log::ProcessLogf("Error fetching JWT token from Cookie: %v", "expected AuthN Cookie is empty");
      return Refuse(metrics::Refusal::kNoToken);
    }
    auto token = TokenFor(services, request.jwt_header, request.cookie);
    if (!token) {
      log::ProcessLogf("Error fetching JWT token from Cookie: %v", token.error());
      return Refuse(CookieLookupRefusal(token.error()));
    }
    auto verified = VerifiedClaims(services, *token);
    if (!verified) {
      log::ProcessLog("JWT token has no access to this tunnel.");
      return Refuse(metrics::Refusal::kBadToken);
    }
    roles = std::move(verified->RealmAccess.Roles);
    admitted.subject = verified->Sub;
    admitted.username = verified->PreferredUsername;
  }
  if (!RolesReachTunnel(entry, roles)) {
    log::ProcessLog("JWT token has no access to this tunnel.");
    return Refuse(metrics::Refusal::kRole);
  }
  return admitted;
}

http::Outcome ServiceUnavailable(http::Context& context) {
  context.Send(503, "text/plain", "Service Unavailable");
  return http::Flow::kDone;
}

// Whether the request carries a token that verifies, whatever its roles. Blocks.
Status CheckValidToken(const Services& services, const GateRequest& request) {
  auto token = TokenFor(services, request.jwt_header, request.cookie);
  if (!token) return std::unexpected(token.error());
  auto roles = GetRoles(services, *token);
  if (!roles) return std::unexpected(roles.error());
  return {};
}

std::string ProfilesJson(const std::optional<std::vector<config::ExternalTunnelConfig>>& profiles) {
  if (!profiles) return "null";
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& entry : *profiles) list.push_back(entry);
  return list.dump();
}

// The route bodies take their services as parameters, kept in the coroutine frame: the
// handler object that started one may be gone before it ends.
asio::awaitable<http::Outcome> UpgradeGate(ServicesPtr services, http::Context& context) {
  // The dump escapes what the client sent itself and keeps its own line breaks.
  log::PrintBlock("Websocket Upgrade: " + responses::RequestDump(context.request()));
  if (!boost::beast::websocket::is_upgrade(context.request()))
    co_return std::unexpected(http::HttpError{426, "Upgrade Required"});
  if (IsForeignOrigin(context)) {
    metrics::Receiver().Refused(metrics::Refusal::kForeignOrigin);
    log::ProcessLogf("Refusing websocket from origin %s", context.Header("Origin"));
    context.Send(403, "text/plain", "Forbidden");
    co_return http::Flow::kDone;
  }
  // The tunnel is looked up once, here: the entry whose roles are checked is the entry the
  // handler connects, handed on with the verdict.
  const std::string tunnel_id = RemoveAll(std::string(context.Path()), "/ws/");
  auto entry = tunnel_id.empty() ? Result<config::TunnelEntry>(Fail("TunnelId is empty"))
                                 : services->config->GetTunnelEntry(tunnel_id);
  if (!services->config->GetAuthz()) {
    if (entry) context.Attach(Admission{std::move(*entry), {}, {}, /*anonymous=*/true});
    co_return http::Flow::kNext;
  }
  if (!entry) {
    if (tunnel_id.empty()) log::ProcessLogf("TunnelId is empty in URI %s", context.Path());
    else log::ProcessLogf("Error matching tunnel %s for hash: %v", tunnel_id, entry.error());
    metrics::Receiver().Refused(metrics::Refusal::kUnknownTunnel);
    co_return responses::UnauthorizedRequest(context);
  }
  GateRequest request = ReadGateRequest(*services, context);
  // A token verified lately (and a cookie's token read lately) is checked here, on this
  // thread, in about a microsecond; only a check that must reach the token store or verify a
  // signature pays the trip to the blocking pool.
  std::optional<GateAnswer> verdict = CheckTunnelAccess(*services, request, *entry, Reach::kRememberedOnly);
  if (!verdict) {
    auto check = [services, request = std::move(request), entry = *entry] {
      return *CheckTunnelAccess(*services, request, entry, Reach::kFull);
    };
    const Result<GateAnswer> checked = co_await async::RunBlockingWithin(kGateCheckLimit, std::move(check));
    if (!checked) log::ProcessLogf("Error checking tunnel access: %v", checked.error());
    verdict = checked ? *checked : Refuse(metrics::Refusal::kCheckFailed);
  }
  if (verdict->verdict != GateVerdict::kAdmit) {
    metrics::Receiver().Refused(verdict->refusal);
    co_return responses::UnauthorizedRequest(context);
  }
  context.Attach(Admission{std::move(*entry), std::move(verdict->subject), std::move(verdict->username),
                           /*anonymous=*/false});
  co_return http::Flow::kNext;
}

asio::awaitable<http::Outcome> Profile(ServicesPtr services, http::Context& context) {
  const config::Configuration& config = *services->config;
  if (!config.GetAuthz()) {
    context.Send(200, "application/json", ProfilesJson(config.GetAllProfiles()));
    co_return http::Flow::kDone;
  }
  const std::string token(context.Header("Jwt"));
  if (token.empty() || token.find('.') == std::string::npos) co_return responses::UnauthorizedRequest(context);
  const std::string cookie = context.Cookie(config.GetCookieName());

  // The token is verified before it is stored: the store only ever holds tokens that the
  // gate would accept, and a bearer client (no cookie) sends its token every time.
  // Both steps are bounded like the gate's: a key refresh or a token store that hangs
  // answers this caller 503 and holds up nobody else.
  auto verify = [services, token] { return GetRoles(*services, token); };
  const Result<Result<Roles>> checked = co_await async::RunBlockingWithin(kGateCheckLimit, std::move(verify));
  if (!checked) {
    log::ProcessLogf("Error checking token: %v", checked.error());
    co_return ServiceUnavailable(context);
  }
  const Result<Roles>& roles = *checked;
  if (!roles) {
    log::Printf("Error parsing roles from JWT: %v\n", roles.error());
    co_return responses::MalformedRequest(context);
  }
  if (!cookie.empty()) {
    auto store = [services, cookie, token, expiry = config.GetTokenExpirySeconds()] {
      return services->token_store->Store(services->config->GetRedisHost(), services->config->GetRedisPassword(),
                                          cookie, token, expiry);
    };
    const Result<Status> stored = co_await async::RunBlockingWithin(kGateCheckLimit, std::move(store));
    const std::optional<Error> failure =
        !stored ? std::optional(stored.error()) : !*stored ? std::optional(stored->error()) : std::nullopt;
    if (failure) {
      log::ProcessLogf("Error storing token: %v", *failure);
      co_return ServiceUnavailable(context);
    }
  }
  if (!*roles) {
    context.Send(401, "application/json", "[]");
    co_return http::Flow::kDone;
  }
  context.Send(200, "application/json", ProfilesJson(config.GetProfile(**roles)));
  co_return http::Flow::kDone;
}

}  // namespace

std::shared_ptr<store::RedisClient> TokenStore::Client(const std::string& address, const std::string& password) {
  std::lock_guard guard(lock_);
  return ClientLocked(address, password);
}

std::shared_ptr<store::RedisClient> TokenStore::ClientLocked(const std::string& address, const std::string& password) {
  const std::string effective = address.empty() ? "localhost:6379" : address;
  if (!current_ || current_->options().address != effective || current_->options().password != password) {
    current_ = std::make_shared<store::RedisClient>(
        store::RedisOptions{effective, password, std::chrono::milliseconds(2000)});
    answers_.clear();  // they came from another store
  }
  return current_;
}

Result<std::string> TokenStore::Lookup(const std::string& address, const std::string& password,
                                      std::string_view cookie, std::chrono::steady_clock::time_point now) {
  std::string key = util::Sha256Hex(cookie);
  std::shared_ptr<store::RedisClient> client;
  {
    std::lock_guard guard(lock_);
    client = ClientLocked(address, password);
    if (const auto found = answers_.find(key); found != answers_.end()) {
      if (now < found->second.until) return found->second.token;
      answers_.erase(found);
    }
  }
  // The store is asked without the lock held: a slow Redis holds up only its own callers.
  auto token = client->Get(cookie);
  if (!token) return token;
  std::lock_guard guard(lock_);
  if (client != current_) return token;  // the store changed meanwhile: keep nothing of the old one
  if (answers_.size() >= kAnswersKept)
    std::erase_if(answers_, [now](const auto& entry) { return now >= entry.second.until; });
  if (answers_.size() < kAnswersKept) answers_.insert_or_assign(std::move(key), Answer{*token, now + kAnswerLifetime});
  return token;
}

std::optional<std::string> TokenStore::Remembered(const std::string& address, const std::string& password,
                                                  std::string_view cookie, std::chrono::steady_clock::time_point now) {
  const std::string key = util::Sha256Hex(cookie);
  const std::string effective = address.empty() ? "localhost:6379" : address;
  std::lock_guard guard(lock_);
  if (!current_ || current_->options().address != effective || current_->options().password != password)
    return std::nullopt;
  const auto found = answers_.find(key);
  if (found == answers_.end() || now >= found->second.until) return std::nullopt;
  return found->second.token;
}

Status TokenStore::Store(const std::string& address, const std::string& password, std::string_view cookie,
                         std::string_view token, std::chrono::nanoseconds lifetime) {
  std::shared_ptr<store::RedisClient> client;
  {
    std::lock_guard guard(lock_);
    client = ClientLocked(address, password);
    answers_.erase(util::Sha256Hex(cookie));
  }
  return client->Set(cookie, token, lifetime);
}

Result<std::string> GetJwtTokenHandler(const Services& services, const http::Context& context) {
  return TokenFor(services, context.Header("Jwt"), context.Cookie(services.config->GetCookieName()));
}

namespace {

// A refusal that keys fetched from the provider again might lift: a key id no held key has
// (the provider rotated its keys), or no key for the token at all (none could be fetched yet).
bool WantsFreshKeys(const JwtError& error) {
  return IsUnknownKid(error) || error.kind == JwtError::Kind::kNoKey;
}

}  // namespace

namespace {
Result<Token> VerifiedClaims(const Services& services, std::string_view token) {
  auto verify = [&] { return services.keys->Verify(token, std::chrono::system_clock::now()); };
  auto verified = verify();
  if (!verified && WantsFreshKeys(verified.error()) && services.keys->Refresh()) verified = verify();
  if (!verified) {
    std::string reason = verified.error().text();
    // Say so when the provider is out of reach: the token may be fine, the receiver cannot tell.
    if (WantsFreshKeys(verified.error()))
      if (auto failure = services.keys->FetchFailure())
        reason += " (the identity provider's keys could not be fetched: " + *failure + ")";
    log::PrintLine("Error parsing token:", reason);
    return Fail(reason);
  }
  return std::move(*verified);
}
}  // namespace

Result<Roles> GetRoles(const Services& services, std::string_view token) {
  auto verified = VerifiedClaims(services, token);
  if (!verified) return std::unexpected(verified.error());
  return std::move(verified->RealmAccess.Roles);
}

asio::awaitable<Status> CheckValidTokenWithin(ServicesPtr services, const http::Context& context) {
  auto check = [services, request = ReadGateRequest(*services, context)] { return CheckValidToken(*services, request); };
  const Result<Status> checked = co_await async::RunBlockingWithin(kGateCheckLimit, std::move(check));
  if (!checked) co_return std::unexpected(checked.error());
  co_return *checked;
}

http::Handler WebsocketUpgradeHandler(ServicesPtr services) {
  return [services = std::move(services)](http::Context& context) { return UpgradeGate(services, context); };
}

http::Handler ProfileHandler(ServicesPtr services) {
  return [services = std::move(services)](http::Context& context) { return Profile(services, context); };
}

}  // namespace farrowlink::receiver::auth
