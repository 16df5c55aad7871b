#include "client/transport/dialer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/profiles/naming.h"
#include "lib/log/log.h"
#include "lib/pqc/exchange.h"
#include "lib/ws/websocket.h"

namespace farrowlink::client::transport {
namespace {

namespace asio = boost::asio;

// What the dial needs from the records, copied under the registry lock.
struct DialTarget {
  std::string hostname;     // the receiver's host name, verbatim as the URL's host part
  std::string profile_hash;
  std::string friendly_name;
};

}  // namespace

asio::awaitable<Result<pqc::kyber768::SharedSecret>> AgreeSecret(ws::WebSocketPtr socket,
                                                                  std::chrono::steady_clock::duration deadline) {
  socket->SetDeadline(deadline);
  auto secret = co_await pqc::ReceiveSharedSecret(socket);
  if (!secret) {
    (void)socket->CloseConnection();
    co_return std::unexpected(Error::Wrap("key exchange failed", secret.error()));
  }
  socket->ClearDeadline();
  co_return std::move(*secret);
}

asio::awaitable<Result<TunnelWebsocket>> ConnectWebsocket(asio::any_io_executor executor,
                                                          profiles::Registry& registry,
                                                          profiles::ProfilePtr profile, std::string tunnel_hash,
                                                          DialerOptions options) {
  DialTarget target;
  {
    auto lock = registry.Lock();
    auto tunnel = profile->GetTunnelFromHash(tunnel_hash);
    if (!tunnel) co_return Fail(Sprintf("Could not find tunnel for: %s", tunnel_hash));
    target = {profile->Hostname, profile->Hash, (*tunnel)->FriendlyName};
  }
  // Takes the registry lock itself.
  auto login = registry.GetInternalProfileFromHash(target.profile_hash);
  if (!login) co_return std::unexpected(login.error());

  ws::DialOptions dial;
  dial.headers = login->LoginHeaders();
  dial.headers.emplace_back("User-Agent", "farrowlink");
  dial.handshake_timeout = kHandshakeTimeout;
  dial.tls = options.tls;
  dial.serial_executor = true;  // a context of the service's pool, each run by one thread
  const std::string url = Sprintf("%s://%s/ws/%s", profiles::GetWebsocketProtocol(login->ServiceAllowInsecureEndpoints),
                                  target.hostname, tunnel_hash);
  auto socket = co_await ws::Dial(executor, url, std::move(dial));
  if (!socket) co_return std::unexpected(Error::Wrap("websocket dial failed", socket.error()));

  auto secret = co_await asio::co_spawn((*socket)->executor(), AgreeSecret(*socket), asio::use_awaitable);
  if (!secret) co_return std::unexpected(secret.error());

  std::string friendly_name = target.friendly_name;
  {
    auto lock = registry.Lock();
    // The list may have been replaced while dialling; then there is no record to write to.
    if (auto tunnel = profile->GetTunnelFromHash(tunnel_hash)) {
      (*tunnel)->WebsocketObj = *socket;
      friendly_name = (*tunnel)->FriendlyName;
    }
  }
  log::Printf("WebSocketClient added. Tunnel=%s\n", friendly_name);
  co_return TunnelWebsocket{std::move(*socket), std::move(*secret)};
}

}  // namespace farrowlink::client::transport
