// The CPA-secure public-key encryption at the core of Kyber768. The KEM layer wraps it with
// the Fujisaki-Okamoto transform.
#include <algorithm>
#include <vector>

#include "lib/pqc/kyber768_internal.h"

namespace farrowlink::pqc::kyber768::internal {
namespace {

constexpr std::size_t kShake128Rate = 168;
// Three blocks hold 336 candidates; 256 of them fall below q in all but about 1% of cases.
constexpr std::size_t kMatrixFirstBlocks = 3;

using Seed = std::span<const std::uint8_t, kSymBytes>;

// A (or its transpose) from the public seed: entry (i, j) samples SHAKE-128(seed || j || i),
// the transpose SHAKE-128(seed || i || j).
void GenerateMatrix(Keccak& keccak, PolyMatrix& a, Seed seed, bool transposed) {
  std::array<std::uint8_t, kMatrixFirstBlocks * kShake128Rate> buf;
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kK; ++j) {
      const std::uint8_t indices[2] = {static_cast<std::uint8_t>(transposed ? i : j),
                                       static_cast<std::uint8_t>(transposed ? j : i)};
      std::int16_t* coeffs = a[i].vec[j].coeffs.data();
      keccak.Shake128(buf, seed, indices);
      unsigned ctr = RejectionSample(coeffs, 0, kN, buf);
      // This OpenSSL squeezes a SHAKE context only once, so a longer stream is hashed anew
      // and sampling goes on where the shorter one ended. The data is public: branching is fine.
      std::size_t blocks = kMatrixFirstBlocks;
      while (ctr < kN && keccak.ok()) {
        std::vector<std::uint8_t> longer((2 * blocks) * kShake128Rate);
        keccak.Shake128(longer, seed, indices);
        ctr = RejectionSample(coeffs, ctr, kN, std::span(longer).subspan(blocks * kShake128Rate));
        blocks *= 2;
      }
    }
  }
}

// Noise polynomial number `nonce` from a secret seed: CBD_2(SHAKE-256(seed || nonce)).
void SampleNoise(Keccak& keccak, Poly& r, Seed seed, std::uint8_t nonce) {
  Wiped<std::array<std::uint8_t, kNoiseBytes>> buf;
  keccak.Shake256(buf.value, seed, std::span(&nonce, 1));
  PolyCbdEta2(r, buf.value);
}

}  // namespace

void CpaKeyPair(Keccak& keccak, std::span<std::uint8_t, kCpaPublicKeyBytes> pk,
                std::span<std::uint8_t, kCpaSecretKeyBytes> sk, Seed seed) {
  Wiped<std::array<std::uint8_t, 2 * kSymBytes>> seeds;
  keccak.Sha3_512(seeds.value, seed);
  const Seed public_seed = std::span(seeds.value).first<kSymBytes>();
  const Seed noise_seed = std::span(seeds.value).last<kSymBytes>();

  PolyMatrix a;
  GenerateMatrix(keccak, a, public_seed, false);

  Wiped<PolyVec> s, e;
  std::uint8_t nonce = 0;
  for (Poly& p : s.value.vec) SampleNoise(keccak, p, noise_seed, nonce++);
  for (Poly& p : e.value.vec) SampleNoise(keccak, p, noise_seed, nonce++);
  PolyVecNtt(s.value);
  PolyVecNtt(e.value);

  // t = A s + e, all in the NTT domain.
  PolyVec t;
  for (int i = 0; i < kK; ++i) {
    PolyVecBaseMulAccMontgomery(t.vec[i], a[i], s.value);
    PolyToMont(t.vec[i]);
  }
  PolyVecAdd(t, t, e.value);
  PolyVecReduce(t);

  PolyVecToBytes(sk, s.value);
  PolyVecToBytes(pk.first<kPolyVecBytes>(), t);
  std::ranges::copy(public_seed, pk.begin() + kPolyVecBytes);
}

void CpaEncrypt(Keccak& keccak, std::span<std::uint8_t, kCpaCiphertextBytes> ct, Seed msg,
                std::span<const std::uint8_t, kCpaPublicKeyBytes> pk, Seed coins) {
  PolyVec t;
  PolyVecFromBytes(t, pk.first<kPolyVecBytes>());
  const Seed public_seed = pk.last<kSymBytes>();
  Wiped<Poly> m;
  PolyFromMsg(m.value, msg);

  PolyMatrix at;
  GenerateMatrix(keccak, at, public_seed, true);

  Wiped<PolyVec> r, e1;
  Wiped<Poly> e2;
  std::uint8_t nonce = 0;
  for (Poly& p : r.value.vec) SampleNoise(keccak, p, coins, nonce++);
  for (Poly& p : e1.value.vec) SampleNoise(keccak, p, coins, nonce++);
  SampleNoise(keccak, e2.value, coins, nonce++);
  PolyVecNtt(r.value);

  // u = A^T r + e1, v = t^T r + e2 + m. Before compression both still carry the message and
  // the noise exactly, so they are wiped like any secret.
  Wiped<PolyVec> u;
  Wiped<Poly> v;
  for (int i = 0; i < kK; ++i) PolyVecBaseMulAccMontgomery(u.value.vec[i], at[i], r.value);
  PolyVecBaseMulAccMontgomery(v.value, t, r.value);
  PolyVecInvNttToMont(u.value);
  PolyInvNttToMont(v.value);
  PolyVecAdd(u.value, u.value, e1.value);
  PolyAdd(v.value, v.value, e2.value);
  PolyAdd(v.value, v.value, m.value);
  PolyVecReduce(u.value);
  PolyReduce(v.value);

  PolyVecCompress(ct.first<kPolyVecCompressedBytes>(), u.value);
  PolyCompress(ct.last<kPolyCompressedBytes>(), v.value);
}

void CpaDecrypt(std::span<std::uint8_t, kSymBytes> msg, std::span<const std::uint8_t, kCpaCiphertextBytes> ct,
                std::span<const std::uint8_t, kCpaSecretKeyBytes> sk) {
  PolyVec u;
  Poly v;
  PolyVecDecompress(u, ct.first<kPolyVecCompressedBytes>());
  PolyDecompress(v, ct.last<kPolyCompressedBytes>());
  Wiped<PolyVec> s;
  PolyVecFromBytes(s.value, sk);

  // m = v - s^T u
  PolyVecNtt(u);
  Wiped<Poly> w;
  PolyVecBaseMulAccMontgomery(w.value, s.value, u);
  PolyInvNttToMont(w.value);
  PolySub(w.value, v, w.value);
  PolyReduce(w.value);
  PolyToMsg(msg, w.value);
}

}  // namespace farrowlink::pqc::kyber768::internal
