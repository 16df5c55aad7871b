// Building blocks of Kyber768 shared by the KEM layer and its CPA-secure core: polynomial
// arithmetic over Z_q[X]/(X^256 + 1), sampling, packing, and the Keccak-based hashes.
// Nothing here is part of the public interface.
//
// Every routine that may see secret data runs in constant time: no branch, table index or
// division depends on a secret value. Only the public matrix expansion branches on its data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include <openssl/crypto.h>

// Opaque OpenSSL types, so that this header does not pull in <openssl/evp.h>.
struct evp_md_ctx_st;

namespace farrowlink::pqc::kyber768::internal {

inline constexpr int kN = 256;
inline constexpr int kQ = 3329;
inline constexpr int kK = 3;
inline constexpr std::size_t kSymBytes = 32;  // seeds, hashes, messages

inline constexpr std::size_t kPolyBytes = 384;                       // 256 coefficients of 12 bits
inline constexpr std::size_t kPolyVecBytes = kK * kPolyBytes;          // 1152
inline constexpr std::size_t kPolyCompressedBytes = 128;              // d_v = 4
inline constexpr std::size_t kPolyVecCompressedBytes = kK * 320;      // d_u = 10
inline constexpr std::size_t kCpaPublicKeyBytes = kPolyVecBytes + kSymBytes;                   // 1184
inline constexpr std::size_t kCpaSecretKeyBytes = kPolyVecBytes;                               // 1152
inline constexpr std::size_t kCpaCiphertextBytes = kPolyVecCompressedBytes + kPolyCompressedBytes;  // 1088
inline constexpr std::size_t kNoiseBytes = 2 * kN / 4;  // eta = 2 for both noise distributions

struct alignas(32) Poly {
  std::array<std::int16_t, kN> coeffs;
};

struct PolyVec {
  std::array<Poly, kK> vec;
};

using PolyMatrix = std::array<PolyVec, kK>;

// Keeps a value of a trivially copyable type and wipes it when the scope ends.
template <class T>
struct Wiped {
  T value{};
  Wiped() = default;
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { OPENSSL_cleanse(&value, sizeof value); }
};

// ---- Arithmetic -------------------------------------------------------------------------

// Each coefficient to its centred representative in [-(q-1)/2, (q-1)/2].
void PolyReduce(Poly& r);
// Multiplies by 2^16 (into the Montgomery domain).
void PolyToMont(Poly& r);
void PolyAdd(Poly& r, const Poly& a, const Poly& b);
void PolySub(Poly& r, const Poly& a, const Poly& b);
// Forward NTT with the coefficients reduced afterwards; inverse NTT multiplied by 2^16.
void PolyNtt(Poly& r);
void PolyInvNttToMont(Poly& r);

void PolyVecNtt(PolyVec& r);
void PolyVecInvNttToMont(PolyVec& r);
void PolyVecAdd(PolyVec& r, const PolyVec& a, const PolyVec& b);
void PolyVecReduce(PolyVec& r);
// r = sum a[i] * b[i] in the NTT domain, times 2^-16, reduced.
void PolyVecBaseMulAccMontgomery(Poly& r, const PolyVec& a, const PolyVec& b);

// ---- Encodings --------------------------------------------------------------------------

void PolyToBytes(std::span<std::uint8_t, kPolyBytes> r, const Poly& a);
void PolyFromBytes(Poly& r, std::span<const std::uint8_t, kPolyBytes> a);
void PolyVecToBytes(std::span<std::uint8_t, kPolyVecBytes> r, const PolyVec& a);
void PolyVecFromBytes(PolyVec& r, std::span<const std::uint8_t, kPolyVecBytes> a);

void PolyCompress(std::span<std::uint8_t, kPolyCompressedBytes> r, const Poly& a);
void PolyDecompress(Poly& r, std::span<const std::uint8_t, kPolyCompressedBytes> a);
void PolyVecCompress(std::span<std::uint8_t, kPolyVecCompressedBytes> r, const PolyVec& a);
void PolyVecDecompress(PolyVec& r, std::span<const std::uint8_t, kPolyVecCompressedBytes> a);

void PolyFromMsg(Poly& r, std::span<const std::uint8_t, kSymBytes> msg);
void PolyToMsg(std::span<std::uint8_t, kSymBytes> msg, const Poly& a);

// ---- Sampling ---------------------------------------------------------------------------

// Centred binomial distribution with eta = 2 from kNoiseBytes of pseudo-random input.
void PolyCbdEta2(Poly& r, std::span<const std::uint8_t, kNoiseBytes> buf);
// Uniform rejection sampling of 12-bit candidates below q into r[ctr..len); returns the new
// count. Runs on public data only.
unsigned RejectionSample(std::int16_t* r, unsigned ctr, unsigned len, std::span<const std::uint8_t> buf);

// ---- Hashes -----------------------------------------------------------------------------

// SHA3-256, SHA3-512, SHAKE-128 and SHAKE-256 over one reusable digest context. A failing
// call makes the object fail for good; callers check ok() once at the end of an operation
// and discard everything it produced if a hash failed.
class Keccak {
 public:
  Keccak();
  ~Keccak();
  Keccak(const Keccak&) = delete;
  Keccak& operator=(const Keccak&) = delete;

  bool ok() const { return ok_; }

  void Sha3_256(std::span<std::uint8_t, 32> out, std::span<const std::uint8_t> in);
  void Sha3_512(std::span<std::uint8_t, 64> out, std::span<const std::uint8_t> in);
  // SHAKE-256(a || b) squeezed to out.
  void Shake256(std::span<std::uint8_t> out, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {});
  // SHAKE-128(a || b) squeezed to out.
  void Shake128(std::span<std::uint8_t> out, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {});

 private:
  enum class Algorithm { kSha3_256, kSha3_512, kShake128, kShake256 };
  void Run(Algorithm algorithm, std::span<std::uint8_t> out, std::span<const std::uint8_t> a,
           std::span<const std::uint8_t> b);

  std::array<evp_md_ctx_st*, 4> contexts_{};
  bool ok_ = false;
};

// ---- CPA-secure public-key encryption ----------------------------------------------------

void CpaKeyPair(Keccak& keccak, std::span<std::uint8_t, kCpaPublicKeyBytes> pk,
                std::span<std::uint8_t, kCpaSecretKeyBytes> sk, std::span<const std::uint8_t, kSymBytes> seed);
void CpaEncrypt(Keccak& keccak, std::span<std::uint8_t, kCpaCiphertextBytes> ct,
                std::span<const std::uint8_t, kSymBytes> msg, std::span<const std::uint8_t, kCpaPublicKeyBytes> pk,
                std::span<const std::uint8_t, kSymBytes> coins);
void CpaDecrypt(std::span<std::uint8_t, kSymBytes> msg, std::span<const std::uint8_t, kCpaCiphertextBytes> ct,
                std::span<const std::uint8_t, kCpaSecretKeyBytes> sk);

}  // namespace farrowlink::pqc::kyber768::internal
