// The UDP relays: datagrams over one tunnel websocket, one sealed frame per datagram.
//
// The two ends differ only where a datagram comes from and goes to, and in their texts. The
// client's relay serves the tunnel's one unconnected UDP socket, which any number of local
// programs may send to, and returns every reply to the one that sent last. The receiver's relay
// owns a UDP socket connected to the tunnel's target. Payloads are never compressed, and Run
// always reports success: a UDP tunnel has no failure to report to its caller, how each pump
// ended is logged as it ends.
//
// A frame that does not open is dropped, and the relay goes on: a datagram may be lost and the
// next one does not depend on it. The first one a relay drops is a WARN line naming the tunnel
// and why; later ones are only counted, and the count is one more WARN line when the relay ends,
// so that a peer sending many cannot flood the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "lib/base/error.h"
#include "lib/flow/counters.h"
#include "lib/flow/read_deadline.h"
#include "lib/flow/relay_common.h"
#include "lib/pqc/frame.h"
#include "lib/ws/websocket.h"

namespace farrowlink::flow {

namespace asio = boost::asio;

// What both UDP relays are made of, and the steps they share. Side supplies where datagrams come
// from and go to (Receive, Deliver: whether it went), what it notes on the way (Received,
// Sealed), how it opens a frame (Open: the payload, or why it did not open) and its
// clean-up (CloseConnections). With counters (the client's), each payload is counted once it has
// been handed on, and a websocket that fails before this end closes it is the tunnel's last
// error.
template <class Side>
class UdpRelay : public std::enable_shared_from_this<Side> {
 public:
  // Runs both pumps until both have ended. Always succeeds. Call once.
  [[nodiscard]] asio::awaitable<Status> Run();

  // The two pumps and the clean-up; all run on the websocket's executor.
  [[nodiscard]] asio::awaitable<Status> SendSocketToWebsocket();
  [[nodiscard]] asio::awaitable<Status> SendWebsocketToSocket();
  // Runs once; a later caller returns at once. From the websocket's executor.
  asio::awaitable<void> Close();

 private:
  // A frame that did not open: warned of the first time, counted always.
  void Dropped(const Error& why);

 protected:
  UdpRelay(asio::ip::udp::socket udp_conn, ws::WebSocketPtr ws_conn, pqc::FrameSealer sealer,
           pqc::FrameOpener opener, std::chrono::steady_clock::duration read_timeout, TunnelCountersPtr counters);

  Side& self() { return static_cast<Side&>(*this); }

  asio::ip::udp::socket udp_conn_;
  ws::WebSocketPtr ws_conn_;
  pqc::FrameSealer sealer_;
  pqc::FrameOpener opener_;
  std::chrono::steady_clock::duration read_timeout_;
  TunnelCountersPtr counters_;  // none when the caller keeps no counts
  OpenConnections open_;        // the client's: one per local program seen during this relay
  CleanupOnce close_once_;
  ReadDeadline read_deadline_;
  std::string udp_text_;
  std::uint64_t unopened_ = 0;  // frames dropped for not opening

  std::vector<std::uint8_t> read_buffer_;
  std::vector<std::uint8_t> frame_;
  std::vector<std::uint8_t> opened_;
};

// A local program seen on the client's UDP socket.
struct UdpClient {
  asio::ip::udp::endpoint addr;
  std::chrono::steady_clock::time_point last_seen;
};

class UdpBidirectionalClientConnection : public UdpRelay<UdpBidirectionalClientConnection> {
 public:
  // Use NewUdpBidirectionalClientConnection.
  UdpBidirectionalClientConnection(asio::ip::udp::socket udp_conn, ws::WebSocketPtr ws_conn, pqc::FrameSealer sealer,
                                   pqc::FrameOpener opener, std::chrono::steady_clock::duration read_timeout,
                                   TunnelCountersPtr counters);

 private:
  friend class UdpRelay<UdpBidirectionalClientConnection>;
  static constexpr const char* kReadFailedLog = "❌ UDP -> WebSocket - Error reading from UDP: %s";

  asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> Receive();
  void Received(std::size_t n);
  void Sealed(std::size_t n, std::size_t sealed);
  Result<std::span<const std::uint8_t>> Open(std::span<const std::uint8_t> message);
  asio::awaitable<bool> Deliver(std::span<const std::uint8_t> payload);
  asio::awaitable<void> CloseConnections();

  asio::ip::udp::endpoint sender_;  // of the datagram read last
  // Keyed by "ip:port". Written by one pump and scanned by the other; both run on the relay's
  // strand, so no lock is needed. Entries live as long as the relay.
  std::unordered_map<std::string, UdpClient> client_map_;
};

class UdpBidirectionalReceiverConnection : public UdpRelay<UdpBidirectionalReceiverConnection> {
 public:
  // Use NewUdpBidirectionalReceiverConnection.
  UdpBidirectionalReceiverConnection(asio::ip::udp::socket udp_conn, ws::WebSocketPtr ws_conn, pqc::FrameSealer sealer,
                                     pqc::FrameOpener opener, std::chrono::steady_clock::duration read_timeout,
                                     TunnelCountersPtr counters);

 private:
  friend class UdpRelay<UdpBidirectionalReceiverConnection>;
  static constexpr const char* kReadFailedLog = "❌ UDP read failed: %s";

  asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> Receive();
  void Received(std::size_t n);
  void Sealed(std::size_t, std::size_t) {}
  Result<std::span<const std::uint8_t>> Open(std::span<const std::uint8_t> message);
  asio::awaitable<bool> Deliver(std::span<const std::uint8_t> payload);
  asio::awaitable<void> CloseConnections();
};

using UdpClientRelay = std::shared_ptr<UdpBidirectionalClientConnection>;
using UdpReceiverRelay = std::shared_ptr<UdpBidirectionalReceiverConnection>;

// The client's relay over the tunnel's unconnected UDP socket. With read_timeout above zero a
// socket read that waits longer ends the relay (an idle UDP tunnel closes). counters: the
// tunnel's, if it keeps any; each local program's address counts as a connection, open until
// the relay ends.
[[nodiscard]] Result<UdpClientRelay> NewUdpBidirectionalClientConnection(
    asio::ip::udp::socket udp_conn, ws::WebSocketPtr ws_conn, pqc::FrameKey shared_secret,
    std::chrono::steady_clock::duration read_timeout, TunnelCountersPtr counters = nullptr);

// The receiver's relay over a UDP socket connected to the target. counters: bytes each way, if
// the caller keeps them (sent is from the target, received is to it).
[[nodiscard]] Result<UdpReceiverRelay> NewUdpBidirectionalReceiverConnection(
    asio::ip::udp::socket udp_conn, ws::WebSocketPtr ws_conn, pqc::FrameKey shared_secret,
    std::chrono::steady_clock::duration read_timeout, TunnelCountersPtr counters = nullptr);

extern template class UdpRelay<UdpBidirectionalClientConnection>;
extern template class UdpRelay<UdpBidirectionalReceiverConnection>;

}  // namespace farrowlink::flow
