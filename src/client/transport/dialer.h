// The client's end of a tunnel websocket: dial the receiver that serves a profile with the
// profile's login, take the dialling side of the key exchange, and record the websocket in the
// tunnel record.
//
// The upgrade goes to "<ws|wss>://<profile host name>/ws/<tunnel hash>" with the login headers
// and "User-Agent: farrowlink"; wss:// is verified against the system's trust store. The dial
// is bounded by a 10-second handshake time-out and the key exchange by a 10-second deadline,
// which is cleared once the secret is agreed: from then on the relay sets its own. The registry
// lock is taken for the lookups and the final write only, never across the network.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "client/profiles/registry.h"
#include "lib/base/error.h"
#include "lib/pqc/kyber768.h"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace farrowlink::client::transport {

inline constexpr std::chrono::seconds kHandshakeTimeout{10};
inline constexpr std::chrono::seconds kKeyExchangeTimeout{10};

struct DialerOptions {
  // Trust for wss:// receivers; nullptr verifies against the system's trust store. Only tests
  // bring their own.
  boost::asio::ssl::context* tls = nullptr;
  // Told the profile's hash when the receiver refuses the login (401), so that a lapsed token
  // is renewed at once rather than at its schedule. Must not block.
  std::function<void(const std::string&)> on_login_refused;
};

// An open tunnel websocket whose key exchange is done, and the key it agreed.
struct TunnelWebsocket {
  std::shared_ptr<ws::WebSocket> websocket;
  pqc::kyber768::SharedSecret secret;
};

// Opens the websocket of the profile's tunnel tunnel_hash; the connection runs on executor,
// which must run one handler at a time (a context of the service's pool, or a strand). Errors: "Could not find tunnel for: <hash>", "internal profile not found with the
// given hash", "the receiver refused the tunnel: <status> <reason>[: <its plain-text
// explanation, escaped, at most 200 bytes>]" when the receiver answered the upgrade with an HTTP
// status, "websocket dial failed: ..." for any other failed dial, "key exchange failed: ..."
// (the websocket is then closed). On success the websocket is stored in the tunnel's WebsocketObj and
// "WebSocketClient added. Tunnel=<friendly name>" goes to standard output.
// The dialling side of the key exchange on an open tunnel websocket; run it on the websocket's
// strand (its deadline lives there). Bounded by deadline, which is cleared once the secret is
// agreed; on failure the websocket is closed and the error reads "key exchange failed: ...".
[[nodiscard]] boost::asio::awaitable<Result<pqc::kyber768::SharedSecret>> AgreeSecret(
    std::shared_ptr<ws::WebSocket> socket, std::chrono::steady_clock::duration deadline = kKeyExchangeTimeout);

// What a websocket is dialled for.
enum class Opening {
  // A local connection waits for it: only the half-close is offered, and the receiver connects
  // the target while the key exchange runs.
  kAtOnce,
  // A spare, dialled ahead of any connection: the deferred open is offered first (the receiver
  // connects the target only on SendOpenMark), and the websocket is not recorded in the tunnel
  // record (RecordWebsocket, once a connection takes it).
  kDeferred,
};

[[nodiscard]] boost::asio::awaitable<Result<TunnelWebsocket>> ConnectWebsocket(boost::asio::any_io_executor executor,
                                                                 profiles::Registry& registry,
                                                                 profiles::ProfilePtr profile, std::string tunnel_hash,
                                                                 DialerOptions options = {},
                                                                 Opening opening = Opening::kAtOnce);

// Stores websocket in the tunnel's WebsocketObj, if the tunnel is still listed, and prints
// "WebSocketClient added. Tunnel=<friendly name>".
void RecordWebsocket(profiles::Registry& registry, const profiles::Profile& profile, std::string_view tunnel_hash,
                     const std::shared_ptr<ws::WebSocket>& websocket);

}  // namespace farrowlink::client::transport
