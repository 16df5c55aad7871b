// Test support for the relays: keys, sealed frames, and the far end of a relay's websocket
// played by the test with the frame functions.
#pragma once

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/pqc/frame.h"
#include "lib/ws/websocket.h"
#include "support/async_net.h"

namespace farrowlink::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes Text(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline std::array<std::uint8_t, pqc::kKeySize> RandomKey() {
  std::array<std::uint8_t, pqc::kKeySize> key{};
  RAND_bytes(key.data(), static_cast<int>(key.size()));
  return key;
}

// payload sealed under key, as the wire carries it: nonce, then ciphertext and tag.
inline Bytes FrameOf(pqc::FrameKey key, const Bytes& payload) {
  auto sealed = pqc::Encrypt(key, payload);
  EXPECT_TRUE(sealed.has_value());
  if (!sealed) return {};
  Bytes frame(sealed->nonce.begin(), sealed->nonce.end());
  frame.insert(frame.end(), sealed->ciphertext.begin(), sealed->ciphertext.end());
  return frame;
}

struct FramePeer {
  ws::WebSocketPtr ws;
  pqc::FrameKey key;

  boost::asio::awaitable<Status> Send(const Bytes& payload) {
    co_return co_await ws->WriteBinary(FrameOf(key, payload));
  }

  // The next binary message as it came; nullopt on anything else.
  boost::asio::awaitable<std::optional<Bytes>> ReceiveFrame() {
    auto message = co_await ws->Read();
    if (!message || message->type != ws::MessageType::kBinary) co_return std::nullopt;
    co_return Bytes(message->payload.begin(), message->payload.end());
  }

  // The next message, opened; nullopt when it is not a binary frame that opens.
  boost::asio::awaitable<std::optional<Bytes>> Receive() {
    auto frame = co_await ReceiveFrame();
    if (!frame) co_return std::nullopt;
    auto payload = pqc::Decrypt(key, *frame);
    if (!payload) co_return std::nullopt;
    co_return *payload;
  }

  // Ends the tunnel from this side and lets the relay's answer in.
  boost::asio::awaitable<void> Close() {
    Spawned<std::expected<ws::Message, ws::ReadFailure>> read(ws->executor(), ws->Read());
    (void)co_await ws->SendClose(1000);
    (void)co_await read.Get();
    (void)ws->CloseConnection();
  }
};

}  // namespace farrowlink::testing
