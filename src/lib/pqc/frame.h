// Sealed tunnel frames: AES-256-GCM under the key agreed by the tunnel key exchange.
//
// A frame is   nonce (12) | ciphertext (n) | tag (16)   — n + 28 bytes for an n-byte payload,
// with a fresh random nonce per frame and no additional authenticated data. Frames carry no
// sequence number or flags: each one stands alone. The cipher is lib/crypto's; this file owns
// only the layout.
//
// Encrypt/Decrypt are the self-contained forms. FrameSealer/FrameOpener produce and accept the
// very same frames but keep one initialised cipher context, so a relay direction that seals or
// opens thousands of frames a second pays the key schedule once and allocates nothing per frame.
// All of them write the relay's debug lines ("🛡️ Encrypting ...", "🔓 Decrypting ...").
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "lib/base/error.h"
#include "lib/crypto/aead.h"

namespace farrowlink::pqc {

inline constexpr std::size_t kKeySize = crypto::kKeySize;
inline constexpr std::size_t kNonceSize = crypto::kNonceSize;
inline constexpr std::size_t kTagSize = crypto::kTagSize;
inline constexpr std::size_t kFrameOverhead = kNonceSize + kTagSize;

using FrameKey = crypto::KeyView;
using Nonce = std::array<std::uint8_t, kNonceSize>;

struct Sealed {
  std::vector<std::uint8_t> ciphertext;  // ciphertext followed by the tag: payload size + 16
  Nonce nonce;
};

// Seals payload under key with a fresh random nonce. The frame to send is nonce || ciphertext.
[[nodiscard]] Result<Sealed> Encrypt(FrameKey key, std::span<const std::uint8_t> payload);

// Opens a whole frame (nonce || ciphertext || tag). Fails for a frame shorter than the nonce,
// a frame too short for its tag, a wrong key or any altered byte; a failure releases nothing.
[[nodiscard]] Result<std::vector<std::uint8_t>> Decrypt(FrameKey key, std::span<const std::uint8_t> frame);

// Seals frames for one direction of one connection. Not thread-safe: one sealer per writer.
// Nonces come from the system's random source a few dozen at a time, which spares a call into
// it (and its fork check) per frame; every nonce is still fresh random bytes used once.
class FrameSealer {
 public:
  [[nodiscard]] static Result<FrameSealer> Create(FrameKey key);
  FrameSealer(FrameSealer&& other) noexcept;
  FrameSealer& operator=(FrameSealer&& other) noexcept;
  ~FrameSealer();

  // Writes the whole frame for payload into frame, which must hold payload.size() + 28 bytes
  // and must not overlap payload. Returns the frame's length.
  [[nodiscard]] Result<std::size_t> Seal(std::span<const std::uint8_t> payload, std::span<std::uint8_t> frame);

 private:
  struct State;
  explicit FrameSealer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;  // the keyed cipher (only the nonce changes per frame), nonces
};

// Opens frames for one direction of one connection. Not thread-safe: one opener per reader.
class FrameOpener {
 public:
  [[nodiscard]] static Result<FrameOpener> Create(FrameKey key);

  // Opens frame into payload, which must hold frame.size() - 28 bytes and must not overlap
  // frame. Returns the payload's length. On failure the bytes written to payload are wiped.
  [[nodiscard]] Result<std::size_t> Open(std::span<const std::uint8_t> frame, std::span<std::uint8_t> payload);

 private:
  explicit FrameOpener(crypto::Aes256Gcm cipher) : cipher_(std::move(cipher)) {}
  crypto::Aes256Gcm cipher_;
};

}  // namespace farrowlink::pqc
