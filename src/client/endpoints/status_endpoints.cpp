// The control API's status route: what the service is, and for every profile and tunnel it
// knows whether it is logged in or connected and what it has carried. Nothing secret goes out:
// of a login only whether there is one and its kind.
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "client/endpoints/answers.h"
#include "client/endpoints/endpoints.h"
#include "client/endpoints/routes.h"
#include "lib/base/goformat.h"
#include "lib/base/host_port.h"
#include "lib/base/time_text.h"
#include "lib/build/build.h"
#include "lib/flow/counters.h"
#include "lib/monitor/monitor.h"
#include "lib/monitor/prometheus.h"

namespace farrowlink::client::endpoints {
namespace {

using profiles::ProfilePtr;
using profiles::TunnelPtr;
using Json = nlohmann::ordered_json;
using SystemClock = std::chrono::system_clock;

// What the answer needs of one tunnel record, copied under the registry lock.
struct TunnelView {
  std::string hash, friendly_name, hostname, transport, alias;
  std::int64_t listen_port = 0;
  bool connected = false;
  bool listening = false;
  flow::TunnelCountersPtr counters;  // read after the lock is let go: its fields are atomic
};

struct ProfileView {
  std::string label, hostname, hash;
  bool active = false;
  std::vector<std::string> domains;
  std::vector<TunnelView> tunnels;
};

std::vector<ProfileView> CopyProfiles(const profiles::Registry& registry) {
  const std::vector<ProfilePtr> all = registry.AllProfiles();
  std::vector<ProfileView> views;
  auto lock = registry.Lock();
  for (const ProfilePtr& profile : all) {
    ProfileView view{profile->Label, profile->Hostname, profile->Hash, profile->Active, profile->Domains, {}};
    for (const TunnelPtr& tunnel : profile->GetAllTunnels()) {
      view.tunnels.push_back({.hash = tunnel->Hash,
                              .friendly_name = tunnel->FriendlyName,
                              .hostname = tunnel->Hostname,
                              .transport = tunnel->Transport,
                              .alias = tunnel->LoopbackAlias,
                              .listen_port = tunnel->ListenPort,
                              .connected = tunnel->IsConnected,
                              .listening = tunnel->TCPSocketObj != nullptr || tunnel->UDPSocketObj != nullptr,
                              .counters = tunnel->Counters});
    }
    views.push_back(std::move(view));
  }
  return views;
}

Json TextOrNull(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

Json TunnelJson(const TunnelView& tunnel) {
  const flow::TunnelCounters::Snapshot counted =
      tunnel.counters ? tunnel.counters->Read() : flow::TunnelCounters::Snapshot{};
  Json json = Json::object();
  json["hash"] = tunnel.hash;
  json["friendlyName"] = tunnel.friendly_name;
  json["hostname"] = tunnel.hostname;
  json["listenPort"] = tunnel.listen_port;
  json["transport"] = tunnel.transport;
  json["connected"] = tunnel.connected;
  json["loopbackAlias"] = tunnel.alias;
  json["listener"] = tunnel.listening ? Json(HostPort(tunnel.alias, tunnel.listen_port)) : Json(nullptr);
  json["openConnections"] = counted.open_connections;
  json["connectionsTotal"] = counted.connections_total;
  json["bytesSent"] = counted.bytes_sent;
  json["bytesReceived"] = counted.bytes_received;
  json["lastActivity"] =
      counted.last_activity ? Json(UtcText(*counted.last_activity)) : Json(nullptr);
  json["lastError"] = TextOrNull(counted.last_error);
  return json;
}

Json ProfileJson(const Services& services, const ProfileView& profile) {
  const profiles::Registry& registry = services.registry;
  // Only the kind of the login leaves this function, never the login itself.
  Json login = nullptr;
  if (profile.active) {
    if (auto stored = registry.GetInternalProfileFromHash(profile.hash))
      login = stored->IsBearer ? "client credentials" : "browser";
  }
  // What a bearer login's token allows from now: "active", "renewing" or "expired", and when
  // the token lapses. A browser login's cookie is watched by the cookie checker instead.
  Json login_state = nullptr;
  Json expires = nullptr;
  if (!login.is_null()) {
    login_state = std::string(client::login::StateName(client::login::State::kActive));
    if (const auto view = services.renewals ? services.renewals->View(profile.hash) : std::nullopt) {
      login_state = std::string(client::login::StateName(view->state));
      if (view->expires) expires = UtcText(*view->expires, TimePrecision::kSeconds);
    }
  }
  Json json = Json::object();
  json["label"] = profile.label;
  json["hostname"] = profile.hostname;
  json["hash"] = profile.hash;
  json["loggedIn"] = !login.is_null();
  json["login"] = login;
  json["loginState"] = login_state;
  json["tokenExpiresAt"] = expires;
  json["domains"] = profile.domains;
  Json tunnels = Json::array();
  for (const TunnelView& tunnel : profile.tunnels) tunnels.push_back(TunnelJson(tunnel));
  json["tunnels"] = std::move(tunnels);
  return json;
}

asio::awaitable<http::Outcome> ServiceStatus(Services& services, http::Context& context) {
  const auto uptime =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - services.started);
  Json service = Json::object();
  service["version"] = std::string(build::kVersion);
  service["socket"] = services.control_socket;
  service["pid"] = static_cast<std::int64_t>(::getpid());
  service["startedAt"] = UtcText(services.started_at, TimePrecision::kSeconds);
  service["uptimeSeconds"] = uptime.count();

  Json profiles = Json::array();
  for (const ProfileView& profile : CopyProfiles(services.registry))
    profiles.push_back(ProfileJson(services, profile));

  Json body = Json::object();
  body["service"] = std::move(service);
  body["profiles"] = std::move(profiles);
  co_return JsonAnswer(context, body);
}

// The figures that describe the registry rather than count events: set from it at each scrape.
struct StateFigures {
  monitor::prometheus::Gauge& tcp_connected;
  monitor::prometheus::Gauge& udp_connected;
  monitor::prometheus::Gauge& browser_logins;
  monitor::prometheus::Gauge& credential_logins;
  monitor::prometheus::Gauge& logged_out;
};

StateFigures& State() {
  static StateFigures figures = [] {
    auto& registry = monitor::prometheus::Default();
    registry.AddGauge("farrowlink_build_info", "The client service's version; always 1.",
                      {{"version", std::string(build::kVersion)}})
        .Set(1);
    constexpr std::string_view kConnected = "farrowlink_client_tunnels_connected";
    constexpr std::string_view kConnectedHelp = "Tunnels connected now (listening for local connections), by transport.";
    constexpr std::string_view kProfiles = "farrowlink_client_profiles";
    constexpr std::string_view kProfilesHelp = "Profiles known to the service, by the kind of login they hold.";
    return StateFigures{
        registry.AddGauge(kConnected, kConnectedHelp, {{"transport", "tcp"}}),
        registry.AddGauge(kConnected, kConnectedHelp, {{"transport", "udp"}}),
        registry.AddGauge(kProfiles, kProfilesHelp, {{"login", "browser"}}),
        registry.AddGauge(kProfiles, kProfilesHelp, {{"login", "client_credentials"}}),
        registry.AddGauge(kProfiles, kProfilesHelp, {{"login", "none"}}),
    };
  }();
  return figures;
}

// The Prometheus text exposition of the service's figures. It is a route of the control API,
// not of the loopback server, so it keeps the control socket's gate: any local user or web page
// could read a loopback port. A monitor takes it through `farrowlink status --output
// prometheus`, e.g. into node_exporter's textfile collector.
asio::awaitable<http::Outcome> ServiceMetrics(Services& services, http::Context& context) {
  (void)flow::ClientTotals();  // every figure appears from the first scrape, at zero
  StateFigures& figures = State();
  std::int64_t tcp = 0, udp = 0, browser = 0, credentials = 0, none = 0;
  for (const ProfileView& profile : CopyProfiles(services.registry)) {
    for (const TunnelView& tunnel : profile.tunnels) {
      if (!tunnel.connected) continue;
      ++(tunnel.transport == "udp" ? udp : tcp);
    }
    std::optional<bool> bearer;
    if (profile.active) {
      if (auto stored = services.registry.GetInternalProfileFromHash(profile.hash)) bearer = stored->IsBearer;
    }
    ++(!bearer ? none : *bearer ? credentials : browser);
  }
  figures.tcp_connected.Set(tcp);
  figures.udp_connected.Set(udp);
  figures.browser_logins.Set(browser);
  figures.credential_logins.Set(credentials);
  figures.logged_out.Set(none);
  context.Send(200, std::string(monitor::prometheus::kContentType),
               monitor::prometheus::Default().Render() + monitor::ProcessExposition(monitor::Latest()));
  co_return http::Flow::kDone;
}

}  // namespace

void AddStatusRoutes(http::Router& router, Services& services) {
  router.Get("/status", With(services, ServiceStatus));
  router.Get("/metrics", With(services, ServiceMetrics));
}

}  // namespace farrowlink::client::endpoints
