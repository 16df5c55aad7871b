// The control API's tunnel handlers, and the close operations the logout, the cookie checker
// and the shutdown share.
#include <optional>
#include <string>

#include "client/endpoints/answers.h"
#include "client/endpoints/endpoints.h"
#include "client/endpoints/routes.h"
#include "lib/base/host_port.h"
#include "lib/async/blocking.h"
#include "lib/log/log.h"
#include "lib/ws/websocket.h"

namespace farrowlink::client::endpoints {
namespace {

using profiles::ProfilePtr;
using profiles::TunnelPtr;

struct Found {
  ProfilePtr profile;
  TunnelPtr tunnel;
};

Result<Found> FindTunnel(const profiles::Registry& registry, const http::Context& context) {
  auto profile = registry.GetProfile(QueryOrEmpty(context, "profileHash"));
  if (!profile) return std::unexpected(profile.error());
  auto tunnel = registry.GetTunnelFromHash(**profile, QueryOrEmpty(context, "tunnelHash"));
  if (!tunnel) return std::unexpected(tunnel.error());
  return Found{*profile, *tunnel};
}

// The tunnel list of a profile, each tunnel with whether its domains allow it.
nlohmann::ordered_json TunnelList(const profiles::Registry& registry, const ProfilePtr& profile) {
  auto lock = registry.Lock();
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const TunnelPtr& tunnel : profile->GetAllTunnels()) list.push_back(profiles::ToJson(*tunnel, *profile));
  return list;
}

// Gives the tunnel its alias and hosts line and starts its listener. On any failure the tunnel
// is left as it was found: not connected, no alias, no hosts line, no listener. A name the
// service does not map is refused (403) with the reason and how to allow it.
asio::awaitable<host::MapStatus> Connect(Services& services, const Found& found, std::string tunnelHash) {
  std::string transport;
  std::int64_t port;
  {
    auto lock = services.registry.Lock();
    // A tunnel that holds its alias is connected already (a fetch of the profile marks it not
    // connected but leaves its listener running): a second alias and listener would be left
    // behind by the next disconnect.
    if (!found.tunnel->LoopbackAlias.empty()) {
      found.tunnel->IsConnected = true;
      co_return host::MapStatus{};
    }
    if (found.tunnel->IsConnected)
      co_return std::unexpected(host::MapError(Error("the tunnel is being connected already"), /*refused=*/false));
    found.tunnel->IsConnected = true;
    transport = found.tunnel->Transport;
    port = found.tunnel->ListenPort;
  }
  auto mark_not_connected = [&] {
    auto lock = services.registry.Lock();
    found.tunnel->IsConnected = false;
  };

  const TunnelPtr tunnel = found.tunnel;
  const ProfilePtr profile = found.profile;
  auto allocate = [&services, profile, tunnel] { return services.hosts.AddHostAndAlias(profile, tunnel); };
  host::MapStatus allocated = co_await async::RunBlocking(std::move(allocate));
  if (!allocated) {
    mark_not_connected();
    if (allocated.error().refused()) co_return std::unexpected(allocated.error());
    log::LogError("Unable to add hosts and aliases");
    co_return std::unexpected(
        host::MapError(Error::Wrap("Unable to add hosts and aliases", allocated.error()), /*refused=*/false));
  }

  std::string address;
  {
    auto lock = services.registry.Lock();
    address = HostPort(found.tunnel->LoopbackAlias, port);
  }
  // Binding is quick, but a port already taken is looked up in procfs to name its holder.
  auto listen = [&services, profile, address, transport, hash = std::move(tunnelHash)]() -> Status {
    if (transport == "tcp")
      return transport::StartTcpTransport(services.pool, services.registry, profile, address, hash, services.transport);
    if (transport == "udp")
      return transport::StartUdpTransport(services.pool, services.registry, profile, address, hash, services.transport);
    return {};
  };
  Status listening = co_await async::RunBlocking(std::move(listen));
  if (!listening) {
    // The service goes on: only this tunnel fails, and it leaves nothing behind.
    log::LogError("Unable to start tunnel listener", "error", listening.error());
    auto release = [&services, tunnel] { return services.hosts.RemoveHostAndAlias(tunnel); };
    (void)co_await async::RunBlocking(std::move(release));
    mark_not_connected();
    co_return std::unexpected(host::MapError(listening.error(), /*refused=*/false));
  }
  co_return host::MapStatus{};
}

// "login expired: ..." with the command that logs the profile in again, when it has expired.
std::optional<std::string> ExpiredLoginText(Services& services, const ProfilePtr& profile) {
  if (!services.renewals) return std::nullopt;
  std::string hash, label;
  {
    auto lock = services.registry.Lock();
    hash = profile->Hash;
    label = profile->Label;
  }
  const auto view = services.renewals->View(hash);
  if (!view || view->state != login::State::kExpired) return std::nullopt;
  return "login expired: log in again with `" + login::LoginCommand(label, hash) + "`";
}

asio::awaitable<http::Outcome> DisconnectTunnel(Services& services, http::Context& context) {
  auto found = FindTunnel(services.registry, context);
  if (!found) co_return TextAnswer(context, 500, found.error().text());
  {
    auto lock = services.registry.Lock();
    CloseTunnel(found->tunnel);
  }
  const TunnelPtr tunnel = found->tunnel;
  auto release = [&services, tunnel] { return services.hosts.RemoveHostAndAlias(tunnel); };
  (void)co_await async::RunBlocking(std::move(release));  // the tunnel is closed either way; failures are logged
  log::AttrList profile_attrs, tunnel_attrs;
  {
    auto lock = services.registry.Lock();
    profile_attrs = found->profile->LogAttrs();
    tunnel_attrs = found->tunnel->LogAttrs();
  }
  log::LogDebug("closed websocket client tunnel.", log::GroupText(profile_attrs), log::GroupText(tunnel_attrs));
  co_return JsonAnswer(context, TunnelList(services.registry, found->profile));
}

asio::awaitable<http::Outcome> ConnectTunnel(Services& services, http::Context& context) {
  auto found = FindTunnel(services.registry, context);
  if (!found) co_return TextAnswer(context, 500, found.error().text());
  // A listener on an expired login would take connections only for the receiver to refuse them.
  if (const auto expired = ExpiredLoginText(services, found->profile))
    co_return TextAnswer(context, 401, *expired);
  auto connected = co_await Connect(services, *found, QueryOrEmpty(context, "tunnelHash"));
  if (!connected) co_return TextAnswer(context, connected.error().refused() ? 403 : 500, connected.error().text());
  co_return JsonAnswer(context, TunnelList(services.registry, found->profile));
}

}  // namespace

void CloseTunnel(const TunnelPtr& tunnel) {
  if (tunnel->IsConnected) log::Printf("Closing tunnel. Tunnel=%s\n", tunnel->FriendlyName);
  // A fresh fetch of the profile marks its tunnels not connected but stops no listener; what a
  // record still holds is stopped all the same, or it would outlive its alias.
  if (auto websocket = tunnel->WebsocketObj.lock()) websocket->CloseConnectionSoon();
  if (tunnel->TCPSocketObj) tunnel->TCPSocketObj->Close();
  else if (tunnel->UDPSocketObj) tunnel->UDPSocketObj->Close();
  tunnel->WebsocketObj.reset();
  tunnel->TCPSocketObj.reset();
  tunnel->UDPSocketObj.reset();
  tunnel->IsConnected = false;
}

void CloseProfileAndTunnels(Services& services, const ProfilePtr& profile) {
  std::vector<TunnelPtr> tunnels;
  std::string hash;
  {
    auto lock = services.registry.Lock();
    tunnels = profile->GetAllTunnels();
    for (const TunnelPtr& tunnel : tunnels) CloseTunnel(tunnel);
    hash = profile->Hash;
  }

  if (!services.hosts.RemoveHostsAndAliases(tunnels)) {
    log::PrintLine("Unable to remove hosts and aliases");
    return;
  }
  {
    auto lock = services.registry.Lock();
    profile->Active = false;
    profile->Tunnels = std::vector<TunnelPtr>{};
  }
  // Before the login is dropped: a renewal ending now must not store it again.
  if (services.renewals) services.renewals->Forget(hash);
  services.registry.RemoveInternalProfile(hash);
}

void AddTunnelRoutes(http::Router& router, Services& services) {
  router.Add(http::Verb::delete_, "/connect/tunnel", With(services, DisconnectTunnel));
  router.Add(http::Verb::post, "/connect/tunnel", With(services, ConnectTunnel));
}

}  // namespace farrowlink::client::endpoints
