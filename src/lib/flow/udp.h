// The UDP relays: datagrams over one tunnel websocket, one sealed frame per datagram.
//
// The two ends differ. The client's relay serves the tunnel's one unconnected UDP socket, which
// any number of local programs may send to, and returns every reply to the one that sent last.
// The receiver's relay owns a UDP socket connected to the tunnel's target. Payloads are never
// compressed, and Run always reports success: how a pump ended is only logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "lib/base/error.h"
#include "lib/flow/read_deadline.h"
#include "lib/flow/relay_common.h"
#include "lib/pqc/frame.h"
#include "lib/ws/websocket.h"

namespace farrowlink::flow {

namespace asio = boost::asio;

// A local program seen on the client's UDP socket.
struct udpClient {
  asio::ip::udp::endpoint addr;
  std::chrono::steady_clock::time_point lastSeen;
};

class udpBidirectionalClientConnection : public std::enable_shared_from_this<udpBidirectionalClientConnection> {
 public:
  // Starts the UDP-to-websocket pump as a task of its own and runs the websocket-to-UDP pump
  // until it ends. Always succeeds. Call once.
  asio::awaitable<Status> Run();

  asio::awaitable<Status> sendSocketToWebsocket();
  asio::awaitable<Status> sendWebsocketToSocket();
  // Runs once; a second caller waits until the first run has finished.
  asio::awaitable<void> close();

  // Use NewUdpBidirectionalClientConnection.
  udpBidirectionalClientConnection(asio::ip::udp::socket udpConn, ws::WebSocketPtr wsConn, pqc::FrameSealer sealer,
                                   pqc::FrameOpener opener, std::chrono::steady_clock::duration readTimeout);

 private:
  asio::ip::udp::socket udpConn;
  ws::WebSocketPtr wsConn;
  pqc::FrameSealer sealer;
  pqc::FrameOpener opener;
  std::chrono::steady_clock::duration readTimeout;
  // Keyed by "ip:port". Written by one pump and scanned by the other; both run on the relay's
  // strand, so no lock is needed. Entries live as long as the relay.
  std::unordered_map<std::string, udpClient> clientMap;
  CloseOnce closeOnce;
  ReadDeadline readDeadline;
  std::string udpText;

  std::vector<std::uint8_t> readBuffer;
  std::vector<std::uint8_t> frame;
  std::vector<std::uint8_t> opened;
};

class udpBidirectionalReceiverConnection
    : public std::enable_shared_from_this<udpBidirectionalReceiverConnection> {
 public:
  asio::awaitable<Status> Run();
  asio::awaitable<Status> sendSocketToWebsocket();
  asio::awaitable<Status> sendWebsocketToSocket();
  // Not guarded: each pump runs it as it ends. Every step is harmless when repeated, and
  // failures are ignored.
  asio::awaitable<void> close();

  // Use NewUdpBidirectionalReceiverConnection.
  udpBidirectionalReceiverConnection(asio::ip::udp::socket udpConn, ws::WebSocketPtr wsConn, pqc::FrameSealer sealer,
                                     pqc::FrameOpener opener, std::chrono::steady_clock::duration readTimeout);

 private:
  asio::ip::udp::socket udpConn;
  ws::WebSocketPtr wsConn;
  pqc::FrameSealer sealer;
  pqc::FrameOpener opener;
  std::chrono::steady_clock::duration readTimeout;
  ReadDeadline readDeadline;
  std::string udpText;

  std::vector<std::uint8_t> readBuffer;
  std::vector<std::uint8_t> frame;
  std::vector<std::uint8_t> opened;
};

using UdpClientRelay = std::shared_ptr<udpBidirectionalClientConnection>;
using UdpReceiverRelay = std::shared_ptr<udpBidirectionalReceiverConnection>;

// The client's relay over the tunnel's unconnected UDP socket. With readTimeout above zero a
// socket read that waits longer ends the relay (an idle UDP tunnel closes).
Result<UdpClientRelay> NewUdpBidirectionalClientConnection(asio::ip::udp::socket udpConn, ws::WebSocketPtr wsConn,
                                                           pqc::FrameKey sharedSecret,
                                                           std::chrono::steady_clock::duration readTimeout);

// The receiver's relay over a UDP socket connected to the target.
Result<UdpReceiverRelay> NewUdpBidirectionalReceiverConnection(asio::ip::udp::socket udpConn,
                                                               ws::WebSocketPtr wsConn, pqc::FrameKey sharedSecret,
                                                               std::chrono::steady_clock::duration readTimeout);

}  // namespace farrowlink::flow
