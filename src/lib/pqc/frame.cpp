/*
 * Builds AES-256-GCM frames and opens them again. Encrypt and FrameSealer::Seal both go through
 * SealInto, Decrypt and FrameOpener::Open through OpenInto, so the one-shot and reusable forms
 * share layout, errors and debug lines. The one-shot forms key a cipher on every call, while
 * FrameSealer keeps its cipher and a pool of random nonces in State, and FrameOpener keeps a
 * cipher alone. The two helpers do not check the size of their output spans, so their callers size
 * or check them first.
 */
#include "lib/pqc/frame.h"

#include <cstring>
#include <utility>

#include "lib/log/log.h"

namespace farrowlink::pqc {
namespace {

using log::LogDebug;

using TagView = std::span<const std::uint8_t, kTagSize>;
using TagSpan = std::span<std::uint8_t, kTagSize>;

// Seals payload under nonce into sealed (payload.size() + 16 bytes: ciphertext, then tag).
Status SealInto(crypto::Aes256Gcm& cipher, crypto::NonceView nonce, std::span<const std::uint8_t> payload,
                std::span<std::uint8_t> sealed) {
  // For a 100-byte payload the ciphertext fills bytes 0 to 99 of sealed and the tag bytes 100 to
  // 115.
  const std::size_t n = payload.size();
  if (Status status = cipher.Seal(nonce, payload, sealed.first(n), TagSpan(sealed.data() + n, kTagSize)); !status)
    return status;
  LogDebug("🛡️ Encrypting - Message Size: %d, Nonce: %d, Ciphertext: %d", n, kNonceSize, n + kTagSize);
  return {};
}

// Opens frame into payload (frame.size() - 28 bytes). Writes the relay's debug lines.
Status OpenInto(crypto::Aes256Gcm& cipher, std::span<const std::uint8_t> frame, std::span<std::uint8_t> payload) {
  // Has to come before the subtraction below, which is unsigned and would wrap for a frame under
  // 12 bytes.
  if (frame.size() < kNonceSize) {
    LogDebug("❌ Decryption failed: Encrypted message is smaller than nonce size");
    return Fail("cipher: encrypted message is smaller than the nonce");
  }
  LogDebug("🔓 Decrypting - Encrypted Message: %d bytes, Nonce: %d bytes, Ciphertext: %d bytes", frame.size(),
           kNonceSize, frame.size() - kNonceSize);
  auto fail = [](Error error) {
    LogDebug("❌ Decryption error: ", error);
    return std::unexpected(std::move(error));
  };
  // Too short for its tag: the same failure as an altered frame, telling them apart would only
  // help an attacker.
  if (frame.size() < kFrameOverhead) return fail(Error(std::string(crypto::kAuthenticationFailed)));
  // A 128-byte frame gives n = 100: nonce in bytes 0 to 11, ciphertext in 12 to 111, tag in 112 to
  // 127. A 28-byte frame gives n = 0 and still goes to the cipher, which has its tag to check.
  const std::size_t n = frame.size() - kFrameOverhead;
  const crypto::NonceView nonce(frame.data(), kNonceSize);
  // The cipher wipes what it wrote when the frame does not authenticate.
  if (Status opened = cipher.Open(nonce, frame.subspan(kNonceSize, n), TagView(frame.data() + kNonceSize + n, kTagSize),
                                  payload.first(n));
      !opened)
    return fail(std::move(opened.error()));
  LogDebug("✅ Decryption Success - Output Size: %d bytes", n);
  return {};
}

}  // namespace

Result<Sealed> Encrypt(FrameKey key, std::span<const std::uint8_t> payload) {
  auto cipher = crypto::Aes256Gcm::Create(key);
  if (!cipher) return std::unexpected(cipher.error());
  // The nonce is kept apart from the ciphertext, so the caller has to put it in front to get a
  // frame that Decrypt accepts.
  Sealed sealed{std::vector<std::uint8_t>(payload.size() + kTagSize), {}};
  if (Status random = crypto::RandomBytes(sealed.nonce); !random) return std::unexpected(random.error());
  if (Status status = SealInto(*cipher, sealed.nonce, payload, sealed.ciphertext); !status)
    return std::unexpected(status.error());
  return sealed;
}

Result<std::vector<std::uint8_t>> Decrypt(FrameKey key, std::span<const std::uint8_t> frame) {
  auto cipher = crypto::Aes256Gcm::Create(key);
  if (!cipher) return std::unexpected(cipher.error());
  // The comparison keeps the unsigned subtraction from wrapping into a huge allocation; OpenInto
  // then refuses a frame that is too short.
  std::vector<std::uint8_t> payload(frame.size() > kFrameOverhead ? frame.size() - kFrameOverhead : 0);
  if (Status opened = OpenInto(*cipher, frame, payload); !opened) return std::unexpected(opened.error());
  return payload;
}

struct FrameSealer::State {
  static constexpr std::size_t kPooledNonces = 64;

  explicit State(crypto::Aes256Gcm keyed) : cipher(std::move(keyed)) {}
  ~State() { crypto::Wipe(pool); }

  // The next unused nonce, drawing a new batch from the random source when none is left.
  Status NextNonce(std::uint8_t* nonce) {
    if (next == kPooledNonces) {
      // On failure next stays at 64, so the following call draws again instead of handing out
      // bytes from the pool.
      if (Status random = crypto::RandomBytes(pool); !random) return random;
      next = 0;
    }
    std::memcpy(nonce, pool + next * kNonceSize, kNonceSize);
    // Moves on whether or not the seal that follows succeeds, so no slot is handed out twice from
    // one batch.
    ++next;
    return {};
  }

  crypto::Aes256Gcm cipher;
  std::uint8_t pool[kPooledNonces * kNonceSize];
  // Starts at the end, as if used up, so the first NextNonce fills the pool before reading it.
  std::size_t next = kPooledNonces;
};

FrameSealer::FrameSealer(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete State to
// delete it.
FrameSealer::FrameSealer(FrameSealer&& other) noexcept = default;
FrameSealer& FrameSealer::operator=(FrameSealer&& other) noexcept = default;
FrameSealer::~FrameSealer() = default;

Result<FrameSealer> FrameSealer::Create(FrameKey key) {
  auto cipher = crypto::Aes256Gcm::Create(key);
  if (!cipher) return std::unexpected(cipher.error());
  return FrameSealer(std::make_unique<State>(std::move(*cipher)));
}

Result<std::size_t> FrameSealer::Seal(std::span<const std::uint8_t> payload, std::span<std::uint8_t> frame) {
  // A sealer that has been moved from holds no state and ends up here.
  if (state_ == nullptr) return Fail("cipher: sealer has no key");
  // Checked before a nonce is drawn, so a buffer that is too small uses none up.
  if (frame.size() < payload.size() + kFrameOverhead) return Fail("cipher: frame buffer too small");
  // The nonce is written straight into the frame's first 12 bytes, and the cipher then reads it
  // from there.
  if (Status nonce = state_->NextNonce(frame.data()); !nonce) return std::unexpected(nonce.error());
  const crypto::NonceView nonce(frame.data(), kNonceSize);
  if (Status status = SealInto(state_->cipher, nonce, payload, frame.subspan(kNonceSize, payload.size() + kTagSize));
      !status)
    return std::unexpected(status.error());
  return payload.size() + kFrameOverhead;
}

Result<FrameOpener> FrameOpener::Create(FrameKey key) {
  auto cipher = crypto::Aes256Gcm::Create(key);
  if (!cipher) return std::unexpected(cipher.error());
  return FrameOpener(std::move(*cipher));
}

Result<std::size_t> FrameOpener::Open(std::span<const std::uint8_t> frame, std::span<std::uint8_t> payload) {
  const std::size_t n = frame.size() > kFrameOverhead ? frame.size() - kFrameOverhead : 0;
  // A frame shorter than 28 bytes passes with n = 0, leaving OpenInto to report what is wrong with
  // it.
  if (payload.size() < n) return Fail("cipher: payload buffer too small");
  if (Status opened = OpenInto(cipher_, frame, payload); !opened) return std::unexpected(opened.error());
  return n;
}

}  // namespace farrowlink::pqc
