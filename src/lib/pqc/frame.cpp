#include "lib/pqc/frame.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>
#include <utility>

#include "lib/log/log.h"

namespace farrowlink::pqc {
namespace {

using log::LogDebug;

// The error a frame that does not authenticate gets, whatever the reason (short, altered,
// wrong key): telling them apart would only help an attacker.
constexpr std::string_view kAuthenticationFailed = "cipher: message authentication failed";

EVP_CIPHER_CTX* Ctx(void* context) { return static_cast<EVP_CIPHER_CTX*>(context); }

// Fetched once: an implicit fetch per context would search the provider tables every time.
const EVP_CIPHER* Aes256Gcm() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

// A cipher context keyed for one direction. Freeing it wipes the key schedule (the provider
// clears its state on free).
Result<EVP_CIPHER_CTX*> NewKeyedContext(FrameKey key, bool encrypt) {
  const EVP_CIPHER* cipher = Aes256Gcm();
  if (cipher == nullptr) return Fail("cipher: AES-256-GCM is not available");
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return Fail("cipher: cannot allocate a cipher context");
  const int ok = encrypt ? EVP_EncryptInit_ex2(ctx, cipher, key.data(), nullptr, nullptr)
                         : EVP_DecryptInit_ex2(ctx, cipher, key.data(), nullptr, nullptr);
  if (ok != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return Fail("cipher: cannot set up AES-256-GCM");
  }
  return ctx;
}

// Seals payload under nonce into sealed (payload.size() + 16 bytes: ciphertext, then tag),
// re-keying only the nonce of the keyed context.
Status SealInto(EVP_CIPHER_CTX* ctx, const std::uint8_t* nonce, std::span<const std::uint8_t> payload,
                std::uint8_t* sealed) {
  if (payload.size() > static_cast<std::size_t>(INT_MAX)) return Fail("cipher: message too large");
  if (EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr) != 1) return Fail("cipher: cannot set the nonce");
  int written = 0;
  if (!payload.empty() &&
      EVP_EncryptUpdate(ctx, sealed, &written, payload.data(), static_cast<int>(payload.size())) != 1)
    return Fail("cipher: encryption failed");
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx, sealed + written, &tail) != 1) return Fail("cipher: encryption failed");
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), sealed + payload.size()) != 1)
    return Fail("cipher: cannot read the tag");
  LogDebug("🛡️ Encrypting - Message Size: %d, Nonce: %d, Ciphertext: %d", payload.size(), kNonceSize,
           payload.size() + kTagSize);
  return {};
}

// Opens frame into payload (frame.size() - 28 bytes). Writes the relay's debug lines.
Status OpenInto(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> frame, std::uint8_t* payload) {
  if (frame.size() < kNonceSize) {
    LogDebug("❌ Decryption failed: Encrypted message is smaller than nonce size");
    return Fail("cipher: encrypted message is smaller than the nonce");
  }
  LogDebug("🔓 Decrypting - Encrypted Message: %d bytes, Nonce: %d bytes, Ciphertext: %d bytes", frame.size(),
           kNonceSize, frame.size() - kNonceSize);
  auto fail = [](std::string_view text) {
    const Error error{std::string(text)};
    LogDebug("❌ Decryption error: ", error);
    return std::unexpected(error);
  };
  if (frame.size() < kFrameOverhead) return fail(kAuthenticationFailed);
  if (frame.size() - kFrameOverhead > static_cast<std::size_t>(INT_MAX)) return fail("cipher: message too large");

  const std::size_t n = frame.size() - kFrameOverhead;
  const std::uint8_t* nonce = frame.data();
  const std::uint8_t* ciphertext = nonce + kNonceSize;
  std::uint8_t tag[kTagSize];
  std::memcpy(tag, ciphertext + n, kTagSize);

  if (EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr) != 1) return fail("cipher: cannot set the nonce");
  int written = 0;
  if (n > 0 && EVP_DecryptUpdate(ctx, payload, &written, ciphertext, static_cast<int>(n)) != 1) {
    OPENSSL_cleanse(payload, n);
    return fail(kAuthenticationFailed);
  }
  int tail = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1 ||
      EVP_DecryptFinal_ex(ctx, payload + written, &tail) != 1) {
    // GCM decrypts before it authenticates: nothing of an unauthenticated payload may remain.
    if (n > 0) OPENSSL_cleanse(payload, n);
    return fail(kAuthenticationFailed);
  }
  LogDebug("✅ Decryption Success - Output Size: %d bytes", n);
  return {};
}

}  // namespace

Result<Sealed> Encrypt(FrameKey key, std::span<const std::uint8_t> payload) {
  auto ctx = NewKeyedContext(key, true);
  if (!ctx) return std::unexpected(ctx.error());
  Sealed sealed{std::vector<std::uint8_t>(payload.size() + kTagSize), {}};
  Status status;
  if (RAND_bytes(sealed.nonce.data(), static_cast<int>(kNonceSize)) != 1)
    status = Fail("crypto/rand: random source failed");
  else
    status = SealInto(*ctx, sealed.nonce.data(), payload, sealed.ciphertext.data());
  EVP_CIPHER_CTX_free(*ctx);
  if (!status) return std::unexpected(status.error());
  return sealed;
}

Result<std::vector<std::uint8_t>> Decrypt(FrameKey key, std::span<const std::uint8_t> frame) {
  auto ctx = NewKeyedContext(key, false);
  if (!ctx) return std::unexpected(ctx.error());
  std::vector<std::uint8_t> payload(frame.size() > kFrameOverhead ? frame.size() - kFrameOverhead : 0);
  const Status status = OpenInto(*ctx, frame, payload.data());
  EVP_CIPHER_CTX_free(*ctx);
  if (!status) return std::unexpected(status.error());
  return payload;
}

struct FrameSealer::State {
  static constexpr std::size_t kPooledNonces = 64;

  explicit State(EVP_CIPHER_CTX* keyed) : ctx(keyed) {}
  ~State() {
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(pool, sizeof pool);
  }

  // The next unused nonce, drawing a new batch from the random source when none is left.
  Status NextNonce(std::uint8_t* nonce) {
    if (next == kPooledNonces) {
      if (RAND_bytes(pool, static_cast<int>(sizeof pool)) != 1) return Fail("crypto/rand: random source failed");
      next = 0;
    }
    std::memcpy(nonce, pool + next * kNonceSize, kNonceSize);
    ++next;
    return {};
  }

  EVP_CIPHER_CTX* ctx;
  std::uint8_t pool[kPooledNonces * kNonceSize];
  std::size_t next = kPooledNonces;
};

Result<FrameSealer> FrameSealer::Create(FrameKey key) {
  auto ctx = NewKeyedContext(key, true);
  if (!ctx) return std::unexpected(ctx.error());
  return FrameSealer(new State(*ctx));
}

FrameSealer::FrameSealer(FrameSealer&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}

FrameSealer& FrameSealer::operator=(FrameSealer&& other) noexcept {
  if (this != &other) {
    delete state_;
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

FrameSealer::~FrameSealer() { delete state_; }

Result<std::size_t> FrameSealer::Seal(std::span<const std::uint8_t> payload, std::span<std::uint8_t> frame) {
  if (state_ == nullptr) return Fail("cipher: sealer has no key");
  if (frame.size() < payload.size() + kFrameOverhead) return Fail("cipher: frame buffer too small");
  if (Status nonce = state_->NextNonce(frame.data()); !nonce) return std::unexpected(nonce.error());
  const Status status = SealInto(state_->ctx, frame.data(), payload, frame.data() + kNonceSize);
  if (!status) return std::unexpected(status.error());
  return payload.size() + kFrameOverhead;
}

Result<FrameOpener> FrameOpener::Create(FrameKey key) {
  auto ctx = NewKeyedContext(key, false);
  if (!ctx) return std::unexpected(ctx.error());
  return FrameOpener(*ctx);
}

FrameOpener::FrameOpener(FrameOpener&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}

FrameOpener& FrameOpener::operator=(FrameOpener&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(Ctx(context_));
    context_ = std::exchange(other.context_, nullptr);
  }
  return *this;
}

FrameOpener::~FrameOpener() { EVP_CIPHER_CTX_free(Ctx(context_)); }

Result<std::size_t> FrameOpener::Open(std::span<const std::uint8_t> frame, std::span<std::uint8_t> payload) {
  if (context_ == nullptr) return Fail("cipher: opener has no key");
  const std::size_t n = frame.size() > kFrameOverhead ? frame.size() - kFrameOverhead : 0;
  if (payload.size() < n) return Fail("cipher: payload buffer too small");
  const Status status = OpenInto(Ctx(context_), frame, payload.data());
  if (!status) return std::unexpected(status.error());
  return n;
}

}  // namespace farrowlink::pqc
