// Kyber768 key encapsulation, CRYSTALS-Kyber round 3 (not FIPS 203 ML-KEM): the
// encapsulation seed is hashed with SHA3-256 before use and the shared key is
// SHAKE-256(pre-key || SHA3-256(ciphertext)), with implicit rejection on decapsulation.
// Byte-compatible with the round-3 reference implementation and its known-answer tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/base/error.h"

namespace farrowlink::pqc::kyber768 {

inline constexpr std::size_t kPublicKeyBytes = 1184;
inline constexpr std::size_t kSecretKeyBytes = 2400;
inline constexpr std::size_t kCiphertextBytes = 1088;
inline constexpr std::size_t kSharedSecretBytes = 32;
inline constexpr std::size_t kKeyPairSeedBytes = 64;  // d || z, as the reference draws them
inline constexpr std::size_t kEncapsulationSeedBytes = 32;

using PublicKey = std::array<std::uint8_t, kPublicKeyBytes>;
using Ciphertext = std::array<std::uint8_t, kCiphertextBytes>;

namespace detail {
// Overwrites memory in a way the optimiser may not drop.
void Wipe(void* data, std::size_t size);
}  // namespace detail

// Secret material wipes itself when it goes out of scope.
template <std::size_t N>
class SecretBytes {
 public:
  SecretBytes() = default;
  SecretBytes(const SecretBytes& other) = default;
  SecretBytes& operator=(const SecretBytes& other) = default;
  ~SecretBytes() { detail::Wipe(bytes_.data(), N); }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }
  std::span<std::uint8_t, N> span() { return bytes_; }
  std::span<const std::uint8_t, N> span() const { return bytes_; }

 private:
  std::array<std::uint8_t, N> bytes_{};
};

using SecretKey = SecretBytes<kSecretKeyBytes>;
using SharedSecret = SecretBytes<kSharedSecretBytes>;

struct KeyPair {
  PublicKey public_key;
  SecretKey secret_key;
};

struct Encapsulation {
  Ciphertext ciphertext;
  SharedSecret shared_secret;
};

// Deterministic forms, for known-answer tests and interop checks. They fail only if the
// hash primitives cannot be had from the crypto library.
[[nodiscard]] Result<KeyPair> GenerateKeyPair(std::span<const std::uint8_t, kKeyPairSeedBytes> seed);
// Fails for a public key of any length other than kPublicKeyBytes.
[[nodiscard]] Result<Encapsulation> Encapsulate(std::span<const std::uint8_t> public_key,
                                                std::span<const std::uint8_t, kEncapsulationSeedBytes> seed);

// Forms that draw their seeds from the system's cryptographic random source.
[[nodiscard]] Result<KeyPair> GenerateKeyPair();
[[nodiscard]] Result<Encapsulation> Encapsulate(std::span<const std::uint8_t> public_key);

// Fails for a ciphertext of any length other than kCiphertextBytes. A ciphertext of the right
// length always yields a key: an altered one yields an unrelated key (implicit rejection).
[[nodiscard]] Result<SharedSecret> Decapsulate(std::span<const std::uint8_t> ciphertext, const SecretKey& secret_key);

}  // namespace farrowlink::pqc::kyber768
