// Sealed tunnel frames: AES-256-GCM under the key agreed by the tunnel key exchange.
//
// A frame is   nonce (12) | ciphertext (n) | tag (16)   — n + 28 bytes for an n-byte payload,
// with a fresh random nonce per frame and no additional authenticated data. Frames carry no
// sequence number or flags: each one stands alone.
//
// Encrypt/Decrypt are the self-contained forms. FrameSealer/FrameOpener produce and accept the
// very same frames but keep one initialised cipher context, so a relay direction that seals or
// opens thousands of frames a second pays the key schedule once and allocates nothing per frame.
// All of them write the relay's debug lines ("🛡️ Encrypting ...", "🔓 Decrypting ...").
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lib/base/error.h"

namespace farrowlink::pqc {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kFrameOverhead = kNonceSize + kTagSize;

using FrameKey = std::span<const std::uint8_t, kKeySize>;
using Nonce = std::array<std::uint8_t, kNonceSize>;

struct Sealed {
  std::vector<std::uint8_t> ciphertext;  // ciphertext followed by the tag: payload size + 16
  Nonce nonce;
};

// Seals payload under key with a fresh random nonce. The frame to send is nonce || ciphertext.
Result<Sealed> Encrypt(FrameKey key, std::span<const std::uint8_t> payload);

// Opens a whole frame (nonce || ciphertext || tag). Fails for a frame shorter than the nonce,
// a frame too short for its tag, a wrong key or any altered byte; a failure releases nothing.
Result<std::vector<std::uint8_t>> Decrypt(FrameKey key, std::span<const std::uint8_t> frame);

// Seals frames for one direction of one connection. Not thread-safe: one sealer per writer.
// Nonces come from the system's random source a few dozen at a time, which spares a call into
// it (and its fork check) per frame; every nonce is still fresh random bytes used once.
class FrameSealer {
 public:
  static Result<FrameSealer> Create(FrameKey key);
  FrameSealer(FrameSealer&& other) noexcept;
  FrameSealer& operator=(FrameSealer&& other) noexcept;
  ~FrameSealer();

  // Writes the whole frame for payload into frame, which must hold payload.size() + 28 bytes
  // and must not overlap payload. Returns the frame's length.
  Result<std::size_t> Seal(std::span<const std::uint8_t> payload, std::span<std::uint8_t> frame);

 private:
  struct State;
  explicit FrameSealer(State* state) : state_(state) {}
  State* state_ = nullptr;  // a keyed cipher context (only the nonce changes per frame), nonces
};

// Opens frames for one direction of one connection. Not thread-safe: one opener per reader.
class FrameOpener {
 public:
  static Result<FrameOpener> Create(FrameKey key);
  FrameOpener(FrameOpener&& other) noexcept;
  FrameOpener& operator=(FrameOpener&& other) noexcept;
  ~FrameOpener();

  // Opens frame into payload, which must hold frame.size() - 28 bytes and must not overlap
  // frame. Returns the payload's length. On failure the bytes written to payload are wiped.
  Result<std::size_t> Open(std::span<const std::uint8_t> frame, std::span<std::uint8_t> payload);

 private:
  explicit FrameOpener(void* context) : context_(context) {}
  void* context_ = nullptr;
};

}  // namespace farrowlink::pqc
