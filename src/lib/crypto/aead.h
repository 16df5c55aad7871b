// AES-256-GCM over a keyed context, the one cipher primitive behind every sealed layout (the
// control channel's nonce | tag | ciphertext among them). Layouts stay with their users: this
// seals into and opens from separate ciphertext and tag buffers, wherever the layout puts them.
//
// Also the two primitives sealing needs around the cipher: the system's random source and
// HKDF-SHA256 for deriving a key from a shared input.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "lib/base/error.h"

namespace farrowlink::crypto {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

using Key = std::array<std::uint8_t, kKeySize>;
using KeyView = std::span<const std::uint8_t, kKeySize>;
using NonceView = std::span<const std::uint8_t, kNonceSize>;

// The failure of every open that does not authenticate, whatever the reason (altered bytes,
// wrong key): telling them apart would only help an attacker.
inline constexpr std::string_view kAuthenticationFailed = "cipher: message authentication failed";

// One key's cipher context: the key schedule is set up once, each call brings its own nonce.
// No additional authenticated data. Not thread-safe: one object per thread or direction.
// Nothing here leaves an entry in OpenSSL's per-thread error queue for a later, unrelated call
// to find.
class Aes256Gcm {
 public:
  [[nodiscard]] static Result<Aes256Gcm> Create(KeyView key);
  Aes256Gcm(Aes256Gcm&& other) noexcept;
  Aes256Gcm& operator=(Aes256Gcm&& other) noexcept;
  ~Aes256Gcm();  // frees the context, which wipes the key schedule

  // Seals plaintext under nonce: ciphertext receives plaintext.size() bytes (it may not
  // overlap plaintext), tag the 16-byte authentication tag.
  [[nodiscard]] Status Seal(NonceView nonce, std::span<const std::uint8_t> plaintext,
                            std::span<std::uint8_t> ciphertext, std::span<std::uint8_t, kTagSize> tag);

  // Opens ciphertext and its tag under nonce into plaintext (ciphertext.size() bytes). GCM
  // decrypts before it authenticates, so on any failure the bytes written are wiped.
  [[nodiscard]] Status Open(NonceView nonce, std::span<const std::uint8_t> ciphertext,
                            std::span<const std::uint8_t, kTagSize> tag, std::span<std::uint8_t> plaintext);

 private:
  explicit Aes256Gcm(void* context) : context_(context) {}
  void* context_ = nullptr;  // EVP_CIPHER_CTX
};

// Fills out from the system's cryptographically secure random source; safe from any thread.
[[nodiscard]] Status RandomBytes(std::span<std::uint8_t> out);

// HKDF with SHA-256 (RFC 5869): the first 32 bytes of output for the input keying material,
// salt and info.
[[nodiscard]] Result<Key> HkdfSha256(std::span<const std::uint8_t> input, std::span<const std::uint8_t> salt,
                                     std::span<const std::uint8_t> info);

// Overwrites bytes in a way the compiler does not drop.
void Wipe(std::span<std::uint8_t> bytes);

inline std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace farrowlink::crypto
