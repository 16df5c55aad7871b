// The control API's profile handlers, and the fetch that learns a receiver's tunnels.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "client/config/config.h"
#include "client/endpoints/answers.h"
#include "client/endpoints/decode.h"
#include "client/endpoints/endpoints.h"
#include "client/endpoints/routes.h"
#include "client/profiles/domains.h"
#include "client/profiles/naming.h"
#include "lib/async/blocking.h"
#include "lib/base/env.h"
#include "lib/build/build.h"
#include "lib/http/client.h"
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

// What one receiver's /profile answer may make this service hold. The list stays in memory as
// long as the profile, and every `profile list` carries it whole over the control socket: how
// large either grows is not the receiver's to decide.
constexpr std::int64_t kDefaultMaxProfileBytes = 1024 * 1024;
// Past this a `profile list` could not be sent over the control socket at all.
constexpr std::int64_t kMaxProfileBytesSetting = 16 * 1024 * 1024;
constexpr std::size_t kMaxTunnels = 1000;

// FARROWLINK_SERVICE_MAX_PROFILE_BYTES: 1 to 16 MiB, 1 MiB by default; a value outside that, or
// one that does not parse, keeps the default and says so.
std::int64_t MaxProfileBytes() {
  const auto text = env::Lookup("FARROWLINK_SERVICE_MAX_PROFILE_BYTES");
  if (!text) return kDefaultMaxProfileBytes;
  const auto bytes = env::ParseInt(*text);
  if (bytes && *bytes >= 1 && *bytes <= kMaxProfileBytesSetting) return *bytes;
  log::LogError("FARROWLINK_SERVICE_MAX_PROFILE_BYTES must be a number of bytes from 1 to 16777216; using the default",
                "value", *text);
  return kDefaultMaxProfileBytes;
}

// "1 MiB", "512 KiB", "1500 bytes": the limit as the user would have written it.
std::string SizeText(std::int64_t bytes) {
  constexpr std::int64_t kKiB = 1024;
  if (bytes % (kKiB * kKiB) == 0) return Sprintf("%d MiB", bytes / (kKiB * kKiB));
  if (bytes % kKiB == 0) return Sprintf("%d KiB", bytes / kKiB);
  return Sprintf("%d bytes", bytes);
}

// Why a fetch brought no tunnel list. An answer beyond the bounds above is told to the user as
// it is; anything else is answered as a login that does not work (the command line then starts
// a browser login).
struct FetchFailure {
  enum class Kind {
    kBeyondBounds,  // the answer is larger, or lists more tunnels, than this service keeps
    kFailed,
  };
  Kind kind = Kind::kFailed;
  Error error;
};
std::unexpected<FetchFailure> FetchFailed(Error error, FetchFailure::Kind kind = FetchFailure::Kind::kFailed) {
  return std::unexpected(FetchFailure{.kind = kind, .error = std::move(error)});
}

// Counts the elements of a top-level JSON list without building it: 300,000 empty objects fit
// in 1 MiB, and their tree would take tens of MiB before a count could refuse them. Stops
// reading at the element past `most`. (The overrides are named by the library's interface.)
class ListCounter : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit ListCounter(std::size_t most) : most_(most) {}
  bool TooMany() const { return count_ > most_; }

  bool null() override { return Value(); }
  bool boolean(bool) override { return Value(); }
  bool number_integer(number_integer_t) override { return Value(); }
  bool number_unsigned(number_unsigned_t) override { return Value(); }
  bool number_float(number_float_t, const string_t&) override { return Value(); }
  bool string(string_t&) override { return Value(); }
  bool binary(binary_t&) override { return Value(); }
  bool start_object(std::size_t) override { return Open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // A value directly inside the top-level container is one element.
  bool Value() {
    if (depth_ == 1) ++count_;
    return !TooMany();
  }
  bool Open() {
    const bool more = Value();
    ++depth_;
    return more;
  }
  bool Close() {
    --depth_;
    return true;
  }

  const std::size_t most_;
  std::size_t depth_ = 0;
  std::size_t count_ = 0;
};

// Applies the receiver's tunnel list onto the profile's: the record at position i takes the
// values the i-th object carries for what the receiver owns (DecodeTunnel) and keeps the rest
// (its alias and listener handles), so a listener that holds it keeps finding it; DecodeTunnel
// names it afresh. Every record is then marked not connected and loses its websocket. Nothing
// changes when the answer does not decode or lists more than kMaxTunnels.
std::expected<void, FetchFailure> ApplyTunnelList(profiles::Registry& registry, const ProfilePtr& profile,
                                                  const std::string& body) {
  ListCounter counter(kMaxTunnels);
  // A list that does not parse is refused below, with the parser's verdict.
  (void)nlohmann::json::sax_parse(body, &counter);
  if (counter.TooMany())
    return FetchFailed(Error(Sprintf("the receiver lists more than %d tunnels", kMaxTunnels)),
                       FetchFailure::Kind::kBeyondBounds);
  const nlohmann::json answer = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (answer.is_discarded()) return FetchFailed(Error("error unmarshalling response: invalid JSON"));
  if (!answer.is_null() && !answer.is_array())
    return FetchFailed(Error("error unmarshalling response: not a list of tunnels"));

  auto lock = registry.Lock();
  const std::vector<TunnelPtr> current = profile->GetAllTunnels();
  std::vector<profiles::Tunnel> decoded;
  if (answer.is_array()) {
    for (std::size_t i = 0; i < answer.size(); ++i) {
      profiles::Tunnel record = i < current.size() ? *current[i] : profiles::Tunnel{};
      if (auto status = DecodeTunnel(answer[i], record); !status)
        return FetchFailed(Error("error unmarshalling response: " + status.error().text()));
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

std::expected<FetchOutcome, FetchFailure> Fetch(Services& services, const ProfilePtr& profile,
                                                const profiles::InternalProfile* presented = nullptr) {
  auto plan = PlanFetch(services.registry, profile, presented);
  if (!plan) return FetchFailed(plan.error());
  log::LogInfo("connecting profile", log::GroupText(plan->profile_attrs));

  http::ClientRequest request;
  request.url = plan->url;
  request.headers = plan->headers;
  request.timeout = services.receiver_timeout;
  // The request carries the login: a redirect is the receiver's answer, never a reason to send
  // the login on to wherever it points.
  request.follow_redirects = false;
  // Reading stops at the limit: a larger answer never reaches this service's memory.
  request.max_body_bytes = MaxProfileBytes();
  auto response = http::SendDetailed(request);
  if (!response && response.error().kind == http::SendFailure::Kind::kTooLarge)
    return FetchFailed(Error("the receiver's tunnel list is larger than " + SizeText(request.max_body_bytes)),
                       FetchFailure::Kind::kBeyondBounds);
  if (!response) return FetchFailed(Error::Wrap("error making request", response.error().error));

  const FetchOutcome outcome{.status = response->status};
  // A login offered now and refused changes nothing: the caller reports the refusal.
  if (presented && outcome.refused()) return outcome;
  if (response->status == 401) {
    // The receiver no longer takes this login: the profile offers nothing until the next one.
    auto lock = services.registry.Lock();
    profile->Tunnels = std::vector<TunnelPtr>{};
    return outcome;
  }
  if (!outcome.accepted())
    return FetchFailed(Error(Sprintf("unexpected status code %d from %s", response->status, plan->url)));
  if (!response->body.empty()) {
    if (auto applied = ApplyTunnelList(services.registry, profile, response->body); !applied)
      return std::unexpected(std::move(applied.error()));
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
  std::optional<profiles::InternalProfile> bearer = PresentedBearer(services, context, target);

  auto fetch = [&services, target, bearer] { return Fetch(services, target, bearer ? &*bearer : nullptr); };
  auto outcome = co_await async::RunBlocking(std::move(fetch));
  if (!outcome) {
    log::LogError("error fetching profile details from server", "error", outcome.error().error, "profileHash", hash);
    // The receiver answered, but more than this service keeps: no login would change that.
    if (outcome.error().kind == FetchFailure::Kind::kBeyondBounds)
      co_return TextAnswer(context, 502, outcome.error().error.text());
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
    services.registry.AddInternalProfile(std::move(*bearer));
    auto lock = services.registry.Lock();
    target->Active = true;
  }
  co_return JsonAnswer(context, ProfileList(services.registry, target));
}

asio::awaitable<http::Outcome> RemoveProfile(Services& services, http::Context& context) {
  auto index = services.registry.FindProfileByHash(QueryOrEmpty(context, "profileHash"));
  if (!index) co_return TextAnswer(context, 500, index.error().text());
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
  if (!outcome) return Fail(std::move(outcome.error().error));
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
}

}  // namespace farrowlink::client::endpoints
