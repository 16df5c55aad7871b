#include "client/transport/dialer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

#include "client/profiles/naming.h"
#include "lib/log/log.h"
#include "lib/net/name_cache.h"
#include "lib/pqc/exchange.h"
#include "lib/ws/websocket.h"

// GCC 12 mistakes Asio's coroutine frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace farrowlink::client::transport {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// What the dial needs from the records, copied under the registry lock.
struct DialTarget {
  std::string hostname;     // the receiver's host name, verbatim as the URL's host part
  std::string profile_hash;
};

// How much of a refusal's body the text shows: enough for a sentence of explanation, not a page.
constexpr std::size_t kShownBodyBytes = 200;

std::string_view TrimSpace(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") + 1 - first);
}

// text cut to at most bytes, never inside a UTF-8 sequence, and marked as cut.
std::string Shortened(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return std::string(text);
  std::size_t end = bytes;
  // Back to the start of the sequence the cut would split (at most three continuation bytes).
  for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80; ++back) --end;
  return std::string(text.substr(0, end)) + "...";
}

// What the user reads when the receiver answered the upgrade with a status instead of the
// websocket: "the receiver refused the tunnel: 403 Forbidden", then the receiver's own words
// when it sent a short plain-text explanation beyond the reason phrase. Both come from the
// peer, so they are escaped and the body is cut short.
std::string RefusalText(const ws::DialFailure& refusal) {
  const std::string_view body = TrimSpace(refusal.body);
  // A receiver answers 503 when it holds as many tunnels as it may (or is stopping): the
  // status alone reads as a fault of the receiver, while waiting or another receiver helps.
  // A 503 that brings its own explanation is shown as any other refusal.
  const bool plain_503 = refusal.status == 503 && (refusal.reason.empty() || refusal.reason == "Service Unavailable");
  if (plain_503 && (body.empty() || boost::beast::iequals(body, TrimSpace(refusal.reason))))
    return "the receiver refused the tunnel: receiver at capacity (503)";
  std::string reason = refusal.reason;
  if (reason.empty()) {
    const auto known = http::int_to_status(static_cast<unsigned>(refusal.status));
    if (known != http::status::unknown) reason = std::string(http::obsolete_reason(known));
  }
  std::string text = Sprintf("the receiver refused the tunnel: %d", refusal.status);
  if (!reason.empty()) text += " " + log::EscapeControl(reason);
  if (!body.empty() && !boost::beast::iequals(body, TrimSpace(reason)))
    text += ": " + log::EscapeControl(Shortened(body, kShownBodyBytes));
  return text;
}

Error DialError(const ws::DialFailure& failure) {
  if (failure.kind == ws::DialFailure::Kind::kDeclined) return Error(RefusalText(failure));
  return Error::Wrap("websocket dial failed", failure.error);
}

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
                                                          DialerOptions options, Opening opening) {
  DialTarget target;
  {
    auto lock = registry.Lock();
    auto tunnel = profile->GetTunnelFromHash(tunnel_hash);
    if (!tunnel) co_return Fail(Sprintf("Could not find tunnel for: %s", tunnel_hash));
    target = {profile->Hostname, profile->Hash};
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
  if (opening == Opening::kDeferred) dial.subprotocols.emplace_back(ws::kDeferredOpenSubprotocol);
  dial.subprotocols.emplace_back(ws::kHalfCloseSubprotocol);
  // A program opening many connections would otherwise wait for a lookup of the receiver's name
  // before each one.
  dial.names = &net::ProcessNameCache();
  const std::string url = Sprintf("%s://%s/ws/%s", profiles::GetWebsocketProtocol(login->ServiceAllowInsecureEndpoints),
                                  target.hostname, tunnel_hash);
  auto socket = co_await ws::DialDetailed(executor, url, std::move(dial));
  if (!socket) {
    if (socket.error().kind == ws::DialFailure::Kind::kDeclined && socket.error().status == 401 &&
        options.on_login_refused)
      options.on_login_refused(target.profile_hash);
    co_return std::unexpected(DialError(socket.error()));
  }

  // The websocket runs on executor itself, which this task normally runs on too: the ciphertext
  // is then written without a hop to another task, and the relay starts right after it.
  const asio::any_io_executor current = co_await asio::this_coro::executor;
  Result<pqc::kyber768::SharedSecret> secret;
  if (current == (*socket)->executor()) secret = co_await AgreeSecret(*socket);
  else secret = co_await asio::co_spawn((*socket)->executor(), AgreeSecret(*socket), asio::use_awaitable);
  if (!secret) co_return std::unexpected(secret.error());

  if (opening == Opening::kAtOnce) RecordWebsocket(registry, *profile, tunnel_hash, *socket);
  co_return TunnelWebsocket{std::move(*socket), std::move(*secret)};
}

void RecordWebsocket(profiles::Registry& registry, const profiles::Profile& profile, std::string_view tunnel_hash,
                     const ws::WebSocketPtr& websocket) {
  std::string friendly_name;
  {
    auto lock = registry.Lock();
    // The list may have been replaced while dialling; then there is no record to write to.
    if (auto tunnel = profile.GetTunnelFromHash(tunnel_hash)) {
      (*tunnel)->WebsocketObj = websocket;
      friendly_name = (*tunnel)->FriendlyName;
    }
  }
  log::Printf("WebSocketClient added. Tunnel=%s\n", friendly_name);
}

}  // namespace farrowlink::client::transport
