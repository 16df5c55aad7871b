#include "client/service/service.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/use_future.hpp>

#include "client/config/config.h"
#include "client/control/server.h"
#include "client/endpoints/endpoints.h"
#include "client/host/alias.h"
#include "client/host/host.h"
#include "client/login/renewal.h"
#include "client/profiles/registry.h"
#include "client/service/cookie_checker.h"
#include "client/service/loopback.h"
#include "client/transport/open_tunnels.h"
#include "client/transport/spare_websockets.h"
#include "lib/async/context_pool.h"
#include "lib/base/env.h"
#include "lib/base/net.h"
#include "lib/http/router.h"
#include "lib/http/server.h"
#include "lib/log/log.h"
#include "lib/ws/websocket.h"

namespace farrowlink::client::service {
namespace {

std::string HostsFilePath() {
  auto path = env::Lookup("FARROWLINK_SERVICE_HOSTS_FILE");
  return path && !path->empty() ? *path : "/etc/hosts";
}

// How often logins are checked: FARROWLINK_SERVICE_COOKIE_CHECK_SECONDS, 60 by default.
CookieCheckOptions CookieCheckSettings() {
  CookieCheckOptions options;
  if (auto text = env::Lookup("FARROWLINK_SERVICE_COOKIE_CHECK_SECONDS")) {
    if (auto seconds = env::ParseInt(*text); seconds && *seconds > 0 && *seconds <= 86400)
      options.interval = std::chrono::seconds(*seconds);
  }
  return options;
}

// Spare websockets per busy TCP tunnel: FARROWLINK_SERVICE_SPARE_WEBSOCKETS, 0 (none) to 8, 2
// by default.
transport::SpareOptions SpareSettings() {
  transport::SpareOptions options;
  options.count = transport::kDefaultSpareWebsockets;
  if (auto text = env::Lookup("FARROWLINK_SERVICE_SPARE_WEBSOCKETS")) {
    auto count = env::ParseInt(*text);
    if (count && *count >= 0 && static_cast<std::size_t>(*count) <= transport::kMaxSpareWebsockets)
      options.count = static_cast<std::size_t>(*count);
    else
      log::LogError("FARROWLINK_SERVICE_SPARE_WEBSOCKETS must be a number from 0 to 8; using the default",
                    "value", *text);
  }
  return options;
}

// SIGINT and SIGTERM wait for the main thread's sigwait instead of ending the process. Blocked
// before any thread starts, so every thread inherits the mask and none of them takes the signal.
sigset_t BlockShutdownSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

// How long a stop waits for the tunnels' relays to end after telling the receivers.
constexpr auto kStopGrace = std::chrono::seconds(10);

// Stops accepting on every tunnel listener and tells the receiver on every open tunnel websocket
// that this end is going away; the relays end as the receivers answer. What has not ended after
// kStopGrace is cancelled.
void DrainTunnels(async::ContextPool& pool, transport::OpenTunnels& tunnels) {
  tunnels.Stop(ws::kCloseGoingAway);
  // Awaited on one context: the wait is woken on the executor it runs on.
  auto waited = asio::co_spawn(pool.at(0), tunnels.AsyncWait(kStopGrace), asio::use_future);
  if (const std::size_t left = waited.get(); left > 0)
    log::LogInfo("Tunnel listeners still open at the end of the stop:", left);
}

// Releases what the tunnels hold on this computer: listeners, aliases and hosts lines.
void CloseActiveProfiles(endpoints::Services& services) {
  std::vector<profiles::ProfilePtr> active;
  for (const profiles::ProfilePtr& profile : services.registry.AllProfiles()) {
    auto lock = services.registry.Lock();
    if (profile->Active) active.push_back(profile);
  }
  for (const profiles::ProfilePtr& profile : active) endpoints::CloseProfileAndTunnels(services, profile);
}

}  // namespace

int RunClientListener() {
  // A log write to a closed pipe must fail, not end the service and strand its tunnels.
  ::signal(SIGPIPE, SIG_IGN);
  const sigset_t shutdown_signals = BlockShutdownSignals();

  async::ContextPool pool(std::max(2u, std::thread::hardware_concurrency()));
  profiles::Registry registry;
  host::HostNetwork hosts(registry, HostsFilePath());
  const auto tunnels = transport::OpenTunnels::Create();
  endpoints::Services services{.registry = registry, .hosts = hosts, .pool = pool};
  services.transport.tunnels = tunnels;
  services.transport.spares = SpareSettings();
  login::Renewals renewals(registry, pool);
  services.renewals = &renewals;
  services.transport.dialer.on_login_refused = renewals.RefusalHook();
  pool.Start();

  // The control API first: the command line can reach the service as soon as it starts.
  services.control_socket = control::ServiceSocketPath(config::Get().IpcId);
  auto control_server = control::RunClientService(pool, services.control_socket, [&services] {
    auto router = std::make_unique<http::Router>();
    endpoints::AddControlRoutes(*router, services);
    return router;
  });

  const config::Config settings = config::Get();
  auto aliaser = host::New();
  if (!aliaser) std::_Exit(1);  // New has said why: no tool to manage loop-back aliases
  hosts.Startup(std::move(aliaser));

  CookieChecker cookie_checker(services, CookieCheckSettings());

  auto router = std::make_shared<http::Router>();
  AddLoopbackRoutes(*router, services, settings.ServiceListenPort);
  log::Structured(log::StructuredLevel::kInfo, "config loaded.", settings.LogAttrs());

  http::ServerOptions options;
  options.on_answer = LogRequest;
  http::Server loopback(pool, router, options);
  const asio::ip::tcp::endpoint address(asio::ip::address_v4::loopback(),
                                        static_cast<unsigned short>(settings.ServiceListenPort));
  if (settings.ServiceListenPort < 1 || settings.ServiceListenPort > 65535) {
    log::Structured(log::StructuredLevel::kError, "Error starting HTTP server",
                    {{"error", Sprintf("listen tcp 127.0.0.1:%d: invalid port", settings.ServiceListenPort)}});
    std::_Exit(1);
  }
  if (Status listening = loopback.Listen(address); !listening) {
    log::Structured(log::StructuredLevel::kError, "Error starting HTTP server", {{"error", listening.error()}});
    std::_Exit(1);
  }
  loopback.Start();

  int signal_number = 0;
  sigwait(&shutdown_signals, &signal_number);
  // Further signals stay blocked and pending: a second Ctrl-C does not cut the shutdown short.
  log::PrintLine("Shutting down server...");
  DrainTunnels(pool, *tunnels);
  CloseActiveProfiles(services);
  // Nothing runs on the pool from here on, so the servers, the registry and the host state can
  // be taken down in any order.
  pool.StopAndJoin();
  return 0;
}

}  // namespace farrowlink::client::service
