// Kyber768 KEM: the Fujisaki-Okamoto transform of round-3 CRYSTALS-Kyber around the
// CPA-secure core.
//
// Secret key layout: CPA secret key (1152) || public key (1184) || SHA3-256(public key) (32)
// || z (32), where z keys the implicit-rejection output.
#include "lib/pqc/kyber768.h"

#include <algorithm>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "lib/pqc/kyber768_internal.h"

namespace farrowlink::pqc::kyber768 {

namespace detail {
void Wipe(void* data, std::size_t size) { OPENSSL_cleanse(data, size); }
}  // namespace detail

namespace {

using internal::kSymBytes;
using internal::Wiped;

static_assert(kPublicKeyBytes == internal::kCpaPublicKeyBytes);
static_assert(kCiphertextBytes == internal::kCpaCiphertextBytes);
static_assert(kSecretKeyBytes == internal::kCpaSecretKeyBytes + kPublicKeyBytes + 2 * kSymBytes);

constexpr std::size_t kSkPublicKeyOffset = internal::kCpaSecretKeyBytes;
constexpr std::size_t kSkPublicKeyHashOffset = kSkPublicKeyOffset + kPublicKeyBytes;
constexpr std::size_t kSkRejectionKeyOffset = kSkPublicKeyHashOffset + kSymBytes;

Error HashFailure() { return Error("kyber768: SHA-3 hashing failed"); }

Error PublicKeyLengthError(std::size_t size) {
  return Error(fmt::format("kyber768: public key must be {} bytes, got {}", kPublicKeyBytes, size));
}

// Hides a value from the optimiser so that arithmetic on it is not turned into a branch.
template <class T>
T ValueBarrier(T value) {
  __asm__("" : "+r"(value));
  return value;
}

// 1 if a and b differ in any byte, else 0, in time independent of their contents.
std::uint8_t Differs(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  std::uint8_t r = 0;
  for (std::size_t i = 0; i < a.size(); ++i) r |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  return static_cast<std::uint8_t>((-static_cast<std::uint64_t>(r)) >> 63);
}

// Copies x over r when condition is 1 and leaves r as it is when it is 0, without a branch.
void ConditionalMove(std::span<std::uint8_t> r, std::span<const std::uint8_t> x, std::uint8_t condition) {
  const auto mask = ValueBarrier(static_cast<std::uint8_t>(-condition));
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<std::uint8_t>(r[i] ^ (mask & (r[i] ^ x[i])));
}

}  // namespace

Result<KeyPair> GenerateKeyPair(std::span<const std::uint8_t, kKeyPairSeedBytes> seed) {
  internal::Keccak keccak;
  KeyPair pair;
  const auto sk = pair.secret_key.span();
  internal::CpaKeyPair(keccak, pair.public_key, sk.first<internal::kCpaSecretKeyBytes>(), seed.first<kSymBytes>());
  std::ranges::copy(pair.public_key, sk.begin() + kSkPublicKeyOffset);
  keccak.Sha3_256(sk.subspan<kSkPublicKeyHashOffset, kSymBytes>(), pair.public_key);
  std::ranges::copy(seed.last<kSymBytes>(), sk.begin() + kSkRejectionKeyOffset);
  if (!keccak.ok()) return Fail(HashFailure());
  return pair;
}

Result<Encapsulation> Encapsulate(std::span<const std::uint8_t> public_key,
                                  std::span<const std::uint8_t, kEncapsulationSeedBytes> seed) {
  if (public_key.size() != kPublicKeyBytes) return Fail(PublicKeyLengthError(public_key.size()));
  const auto pk = public_key.first<kPublicKeyBytes>();
  internal::Keccak keccak;

  // The seed is hashed so that raw output of the random source never reaches the wire, and
  // the public key's hash binds the key to this one recipient.
  Wiped<std::array<std::uint8_t, 2 * kSymBytes>> m_and_hpk, kr;
  const auto m = std::span(m_and_hpk.value).first<kSymBytes>();
  keccak.Sha3_256(m, seed);
  keccak.Sha3_256(std::span(m_and_hpk.value).last<kSymBytes>(), pk);
  keccak.Sha3_512(kr.value, m_and_hpk.value);

  Encapsulation out;
  internal::CpaEncrypt(keccak, out.ciphertext, m, pk, std::span(kr.value).last<kSymBytes>());
  // K = SHAKE-256(pre-key || SHA3-256(c))
  keccak.Sha3_256(std::span(kr.value).last<kSymBytes>(), out.ciphertext);
  keccak.Shake256(out.shared_secret.span(), kr.value);
  if (!keccak.ok()) return Fail(HashFailure());
  return out;
}

Result<SharedSecret> Decapsulate(std::span<const std::uint8_t> ciphertext, const SecretKey& secret_key) {
  if (ciphertext.size() != kCiphertextBytes) {
    return Fail(fmt::format("kyber768: ciphertext must be {} bytes, got {}", kCiphertextBytes, ciphertext.size()));
  }
  const auto ct = ciphertext.first<kCiphertextBytes>();
  const auto sk = secret_key.span();
  const auto pk = sk.subspan<kSkPublicKeyOffset, kPublicKeyBytes>();
  const auto z = sk.subspan<kSkRejectionKeyOffset, kSymBytes>();
  internal::Keccak keccak;

  Wiped<std::array<std::uint8_t, 2 * kSymBytes>> m_and_hpk, kr;
  Wiped<Ciphertext> reencrypted;
  const auto m = std::span(m_and_hpk.value).first<kSymBytes>();
  internal::CpaDecrypt(m, ct, sk.first<internal::kCpaSecretKeyBytes>());
  std::ranges::copy(sk.subspan<kSkPublicKeyHashOffset, kSymBytes>(), m_and_hpk.value.begin() + kSymBytes);
  keccak.Sha3_512(kr.value, m_and_hpk.value);

  // Re-encrypt and compare: a ciphertext that is not exactly what its message encrypts to
  // gets SHAKE-256(z || SHA3-256(c)) instead, chosen without revealing which path was taken.
  internal::CpaEncrypt(keccak, reencrypted.value, m, pk, std::span(kr.value).last<kSymBytes>());
  const std::uint8_t rejected = Differs(ct, reencrypted.value);
  keccak.Sha3_256(std::span(kr.value).last<kSymBytes>(), ct);
  ConditionalMove(std::span(kr.value).first<kSymBytes>(), z, rejected);

  SharedSecret shared_secret;
  keccak.Shake256(shared_secret.span(), kr.value);
  if (!keccak.ok()) return Fail(HashFailure());
  return shared_secret;
}

Result<KeyPair> GenerateKeyPair() {
  Wiped<std::array<std::uint8_t, kKeyPairSeedBytes>> seed;
  if (RAND_bytes(seed.value.data(), static_cast<int>(seed.value.size())) != 1) {
    return Fail("kyber768: random source failed");
  }
  return GenerateKeyPair(seed.value);
}

Result<Encapsulation> Encapsulate(std::span<const std::uint8_t> public_key) {
  if (public_key.size() != kPublicKeyBytes) return Fail(PublicKeyLengthError(public_key.size()));
  Wiped<std::array<std::uint8_t, kEncapsulationSeedBytes>> seed;
  if (RAND_bytes(seed.value.data(), static_cast<int>(seed.value.size())) != 1) {
    return Fail("kyber768: random source failed");
  }
  return Encapsulate(public_key, seed.value);
}

}  // namespace farrowlink::pqc::kyber768
