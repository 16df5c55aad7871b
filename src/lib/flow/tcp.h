// The TCP relay: one TCP connection joined to one tunnel websocket, the same on both ends.
//
// Each TCP read (at most 32768 bytes) becomes one sealed frame in one binary message; each
// binary message that opens becomes one TCP write. Whichever direction ends first runs the
// clean-up, which sends close code 1000 and closes both connections; the other direction then
// ends on its own. Both directions run on the websocket's strand.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "lib/base/error.h"
#include "lib/flow/read_deadline.h"
#include "lib/flow/relay_common.h"
#include "lib/pqc/frame.h"
#include "lib/ws/websocket.h"

namespace farrowlink::flow {

namespace asio = boost::asio;

class tcpBidirectionalConnection : public std::enable_shared_from_this<tcpBidirectionalConnection> {
 public:
  // Starts the TCP-to-websocket pump as a task of its own and runs the websocket-to-TCP pump
  // until it ends: no error after a clean end (peer close 1000, 1001 or 1005, or a local
  // close), its error otherwise. Call once.
  asio::awaitable<Status> Run();

  // The two pumps and the clean-up; all run on the websocket's executor.
  asio::awaitable<Status> sendSocketToWebsocket();
  asio::awaitable<Status> sendWebsocketToSocket();
  // Runs once; a second caller waits until the first run has finished.
  asio::awaitable<void> close();

  // Use NewTcpBidirectionalConnection.
  tcpBidirectionalConnection(asio::ip::tcp::socket tcpConn, ws::WebSocketPtr wsConn, pqc::FrameSealer sealer,
                             pqc::FrameOpener opener, std::chrono::steady_clock::duration tcpReadTimeout,
                             bool enableCompression);

 private:
  asio::ip::tcp::socket tcpConn;
  ws::WebSocketPtr wsConn;
  // The shared secret lives only in the keyed cipher contexts, one per direction.
  pqc::FrameSealer sealer;
  pqc::FrameOpener opener;
  std::chrono::steady_clock::duration tcpReadTimeout;
  bool enableCompression;
  CloseOnce closeOnce;
  ReadDeadline readDeadline;
  std::string tcpText;  // "local->remote", for error texts

  // Socket to websocket.
  std::vector<std::uint8_t> readBuffer;  // from the first data on: 4 KiB, doubling up to kReadBufferSize
  bool readFilled = false;               // the last read filled readBuffer
  std::vector<std::uint8_t> compressed;
  std::vector<std::uint8_t> frame;
  // Websocket to socket.
  std::vector<std::uint8_t> opened;
  std::vector<std::uint8_t> decompressed;
};

using TcpRelay = std::shared_ptr<tcpBidirectionalConnection>;

// Builds a relay over a connected TCP socket and a websocket whose key exchange is done.
// tcpReadTimeout of zero means TCP reads have no deadline; a read that reaches its deadline is
// logged and started again, so the relay never ends for lack of TCP data.
Result<TcpRelay> NewTcpBidirectionalConnection(asio::ip::tcp::socket tcpConn, ws::WebSocketPtr wsConn,
                                               pqc::FrameKey sharedSecret,
                                               std::chrono::steady_clock::duration tcpReadTimeout,
                                               bool enableCompression);

}  // namespace farrowlink::flow
