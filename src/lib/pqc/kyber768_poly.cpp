// Polynomial arithmetic, encodings and sampling for Kyber768.
//
// Coefficients are int16 and stay below q * 2^15 in absolute value between reductions, so
// Montgomery multiplication (R = 2^16) and Barrett reduction need no data-dependent steps.
// The NTT is the negacyclic one of Kyber: seven layers of Cooley-Tukey butterflies that end
// in 128 degree-one residues, multiplied pairwise by BaseMul.
#include "lib/pqc/kyber768_internal.h"

namespace farrowlink::pqc::kyber768::internal {
namespace {

constexpr std::int16_t kQinv = -3327;  // q^-1 mod 2^16

// 2^16 * 17^bitrev7(i) mod q, centred; 17 is a primitive 256th root of unity mod q.
constexpr std::array<std::int16_t, 128> MakeZetas() {
  std::array<std::int16_t, 128> zetas{};
  for (int i = 0; i < 128; ++i) {
    int reversed = 0;
    for (int bit = 0; bit < 7; ++bit) reversed |= ((i >> bit) & 1) << (6 - bit);
    std::int64_t power = 1;
    for (int e = 0; e < reversed; ++e) power = power * 17 % kQ;
    std::int64_t value = (power << 16) % kQ;
    if (value > kQ / 2) value -= kQ;
    zetas[i] = static_cast<std::int16_t>(value);
  }
  return zetas;
}
constexpr std::array<std::int16_t, 128> kZetas = MakeZetas();
static_assert(kZetas[0] == -1044 && kZetas[1] == -758 && kZetas[127] == 1628);

// floor(y / q) for y < 2^22 by multiplication: compressing a coefficient must not divide a
// secret value, because division time depends on its operands on many processors.
constexpr std::uint32_t DivideByQ(std::uint32_t y) {
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(y) * 20642679u) >> 36);
}

// round(x * 2^d / q) mod 2^d for x in [0, q).
template <int D>
constexpr std::uint32_t Compress(std::uint32_t x) {
  return DivideByQ((x << D) + kQ / 2) & ((1u << D) - 1);
}

template <int D>
constexpr bool CompressMatchesDivision() {
  for (std::uint32_t x = 0; x < kQ; ++x) {
    if (Compress<D>(x) != ((((x << D) + kQ / 2) / kQ) & ((1u << D) - 1))) return false;
  }
  return true;
}
static_assert(CompressMatchesDivision<1>() && CompressMatchesDivision<4>() && CompressMatchesDivision<10>());

// Maps a coefficient in (-q, q) to [0, q) with a mask instead of a branch.
constexpr std::uint32_t Canonical(std::int16_t a) {
  return static_cast<std::uint32_t>(static_cast<std::int16_t>(a + ((a >> 15) & kQ)));
}

std::int16_t FqMul(std::int16_t a, std::int16_t b) {
  return MontgomeryReduce(static_cast<std::int32_t>(a) * b);
}

void Ntt(std::array<std::int16_t, kN>& r) {
  unsigned k = 1;
  for (unsigned len = 128; len >= 2; len >>= 1) {
    for (unsigned start = 0; start < kN; start += 2 * len) {
      const std::int16_t zeta = kZetas[k++];
      for (unsigned j = start; j < start + len; ++j) {
        const std::int16_t t = FqMul(zeta, r[j + len]);
        r[j + len] = static_cast<std::int16_t>(r[j] - t);
        r[j] = static_cast<std::int16_t>(r[j] + t);
      }
    }
  }
}

void InvNtt(std::array<std::int16_t, kN>& r) {
  constexpr std::int16_t kF = 1441;  // 2^32 / 128 mod q: undoes the 2^7 scaling, adds a factor 2^16
  unsigned k = 127;
  for (unsigned len = 2; len <= 128; len <<= 1) {
    for (unsigned start = 0; start < kN; start += 2 * len) {
      const std::int16_t zeta = kZetas[k--];
      for (unsigned j = start; j < start + len; ++j) {
        const std::int16_t t = r[j];
        r[j] = BarrettReduce(static_cast<std::int16_t>(t + r[j + len]));
        r[j + len] = FqMul(zeta, static_cast<std::int16_t>(r[j + len] - t));
      }
    }
  }
  for (auto& c : r) c = FqMul(c, kF);
}

// (a0 + a1 X)(b0 + b1 X) mod (X^2 - zeta), times 2^-16.
void BaseMul(std::int16_t r[2], const std::int16_t a[2], const std::int16_t b[2], std::int16_t zeta) {
  r[0] = static_cast<std::int16_t>(FqMul(FqMul(a[1], b[1]), zeta) + FqMul(a[0], b[0]));
  r[1] = static_cast<std::int16_t>(FqMul(a[0], b[1]) + FqMul(a[1], b[0]));
}

std::uint32_t Load32LittleEndian(const std::uint8_t* x) {
  return static_cast<std::uint32_t>(x[0]) | static_cast<std::uint32_t>(x[1]) << 8 |
         static_cast<std::uint32_t>(x[2]) << 16 | static_cast<std::uint32_t>(x[3]) << 24;
}

}  // namespace

std::int16_t MontgomeryReduce(std::int32_t a) {
  const auto t = static_cast<std::int16_t>(static_cast<std::int16_t>(a) * kQinv);
  return static_cast<std::int16_t>((a - static_cast<std::int32_t>(t) * kQ) >> 16);
}

std::int16_t BarrettReduce(std::int16_t a) {
  constexpr std::int32_t kV = ((1 << 26) + kQ / 2) / kQ;
  const std::int32_t t = (kV * a + (1 << 25)) >> 26;
  return static_cast<std::int16_t>(a - t * kQ);
}

void PolyReduce(Poly& r) {
  for (auto& c : r.coeffs) c = BarrettReduce(c);
}

void PolyToMont(Poly& r) {
  constexpr std::int16_t kF = static_cast<std::int16_t>((1ull << 32) % kQ);
  for (auto& c : r.coeffs) c = MontgomeryReduce(static_cast<std::int32_t>(c) * kF);
}

void PolyAdd(Poly& r, const Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) r.coeffs[i] = static_cast<std::int16_t>(a.coeffs[i] + b.coeffs[i]);
}

void PolySub(Poly& r, const Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) r.coeffs[i] = static_cast<std::int16_t>(a.coeffs[i] - b.coeffs[i]);
}

void PolyNtt(Poly& r) {
  Ntt(r.coeffs);
  PolyReduce(r);
}

void PolyInvNttToMont(Poly& r) { InvNtt(r.coeffs); }

void PolyBaseMulMontgomery(Poly& r, const Poly& a, const Poly& b) {
  for (int i = 0; i < kN / 4; ++i) {
    const std::int16_t zeta = kZetas[64 + i];
    BaseMul(&r.coeffs[4 * i], &a.coeffs[4 * i], &b.coeffs[4 * i], zeta);
    BaseMul(&r.coeffs[4 * i + 2], &a.coeffs[4 * i + 2], &b.coeffs[4 * i + 2], static_cast<std::int16_t>(-zeta));
  }
}

void PolyVecNtt(PolyVec& r) {
  for (auto& p : r.vec) PolyNtt(p);
}

void PolyVecInvNttToMont(PolyVec& r) {
  for (auto& p : r.vec) PolyInvNttToMont(p);
}

void PolyVecAdd(PolyVec& r, const PolyVec& a, const PolyVec& b) {
  for (int i = 0; i < kK; ++i) PolyAdd(r.vec[i], a.vec[i], b.vec[i]);
}

void PolyVecReduce(PolyVec& r) {
  for (auto& p : r.vec) PolyReduce(p);
}

void PolyVecBaseMulAccMontgomery(Poly& r, const PolyVec& a, const PolyVec& b) {
  PolyBaseMulMontgomery(r, a.vec[0], b.vec[0]);
  for (int i = 1; i < kK; ++i) {
    Poly t;
    PolyBaseMulMontgomery(t, a.vec[i], b.vec[i]);
    PolyAdd(r, r, t);
  }
  PolyReduce(r);
}

void PolyToBytes(std::span<std::uint8_t, kPolyBytes> r, const Poly& a) {
  for (int i = 0; i < kN / 2; ++i) {
    const std::uint32_t t0 = Canonical(a.coeffs[2 * i]);
    const std::uint32_t t1 = Canonical(a.coeffs[2 * i + 1]);
    r[3 * i + 0] = static_cast<std::uint8_t>(t0);
    r[3 * i + 1] = static_cast<std::uint8_t>((t0 >> 8) | (t1 << 4));
    r[3 * i + 2] = static_cast<std::uint8_t>(t1 >> 4);
  }
}

void PolyFromBytes(Poly& r, std::span<const std::uint8_t, kPolyBytes> a) {
  for (int i = 0; i < kN / 2; ++i) {
    r.coeffs[2 * i] = static_cast<std::int16_t>((a[3 * i] | (a[3 * i + 1] << 8)) & 0xFFF);
    r.coeffs[2 * i + 1] = static_cast<std::int16_t>(((a[3 * i + 1] >> 4) | (a[3 * i + 2] << 4)) & 0xFFF);
  }
}

void PolyVecToBytes(std::span<std::uint8_t, kPolyVecBytes> r, const PolyVec& a) {
  for (int i = 0; i < kK; ++i) PolyToBytes(r.subspan(i * kPolyBytes).first<kPolyBytes>(), a.vec[i]);
}

void PolyVecFromBytes(PolyVec& r, std::span<const std::uint8_t, kPolyVecBytes> a) {
  for (int i = 0; i < kK; ++i) PolyFromBytes(r.vec[i], a.subspan(i * kPolyBytes).first<kPolyBytes>());
}

void PolyCompress(std::span<std::uint8_t, kPolyCompressedBytes> r, const Poly& a) {
  for (int i = 0; i < kN / 2; ++i) {
    const std::uint32_t t0 = Compress<4>(Canonical(a.coeffs[2 * i]));
    const std::uint32_t t1 = Compress<4>(Canonical(a.coeffs[2 * i + 1]));
    r[i] = static_cast<std::uint8_t>(t0 | (t1 << 4));
  }
}

void PolyDecompress(Poly& r, std::span<const std::uint8_t, kPolyCompressedBytes> a) {
  for (int i = 0; i < kN / 2; ++i) {
    r.coeffs[2 * i] = static_cast<std::int16_t>(((a[i] & 15) * kQ + 8) >> 4);
    r.coeffs[2 * i + 1] = static_cast<std::int16_t>(((a[i] >> 4) * kQ + 8) >> 4);
  }
}

void PolyVecCompress(std::span<std::uint8_t, kPolyVecCompressedBytes> r, const PolyVec& a) {
  std::size_t pos = 0;
  for (const Poly& p : a.vec) {
    for (int j = 0; j < kN / 4; ++j) {
      std::uint32_t t[4];
      for (int k = 0; k < 4; ++k) t[k] = Compress<10>(Canonical(p.coeffs[4 * j + k]));
      r[pos + 0] = static_cast<std::uint8_t>(t[0]);
      r[pos + 1] = static_cast<std::uint8_t>((t[0] >> 8) | (t[1] << 2));
      r[pos + 2] = static_cast<std::uint8_t>((t[1] >> 6) | (t[2] << 4));
      r[pos + 3] = static_cast<std::uint8_t>((t[2] >> 4) | (t[3] << 6));
      r[pos + 4] = static_cast<std::uint8_t>(t[3] >> 2);
      pos += 5;
    }
  }
}

void PolyVecDecompress(PolyVec& r, std::span<const std::uint8_t, kPolyVecCompressedBytes> a) {
  std::size_t pos = 0;
  for (Poly& p : r.vec) {
    for (int j = 0; j < kN / 4; ++j) {
      const std::uint32_t t[4] = {
          (a[pos + 0] | (static_cast<std::uint32_t>(a[pos + 1]) << 8)) & 0x3FF,
          ((a[pos + 1] >> 2) | (static_cast<std::uint32_t>(a[pos + 2]) << 6)) & 0x3FF,
          ((a[pos + 2] >> 4) | (static_cast<std::uint32_t>(a[pos + 3]) << 4)) & 0x3FF,
          ((a[pos + 3] >> 6) | (static_cast<std::uint32_t>(a[pos + 4]) << 2)) & 0x3FF,
      };
      for (int k = 0; k < 4; ++k) p.coeffs[4 * j + k] = static_cast<std::int16_t>((t[k] * kQ + 512) >> 10);
      pos += 5;
    }
  }
}

void PolyFromMsg(Poly& r, std::span<const std::uint8_t, kSymBytes> msg) {
  for (std::size_t i = 0; i < kSymBytes; ++i) {
    for (int j = 0; j < 8; ++j) {
      const auto mask = static_cast<std::int16_t>(-static_cast<std::int16_t>((msg[i] >> j) & 1));
      r.coeffs[8 * i + j] = static_cast<std::int16_t>(mask & ((kQ + 1) / 2));
    }
  }
}

void PolyToMsg(std::span<std::uint8_t, kSymBytes> msg, const Poly& a) {
  for (std::size_t i = 0; i < kSymBytes; ++i) {
    std::uint8_t byte = 0;
    for (int j = 0; j < 8; ++j) byte |= static_cast<std::uint8_t>(Compress<1>(Canonical(a.coeffs[8 * i + j])) << j);
    msg[i] = byte;
  }
}

void PolyCbdEta2(Poly& r, std::span<const std::uint8_t, kNoiseBytes> buf) {
  for (int i = 0; i < kN / 8; ++i) {
    const std::uint32_t t = Load32LittleEndian(&buf[4 * i]);
    const std::uint32_t d = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
    for (int j = 0; j < 8; ++j) {
      const auto a = static_cast<std::int16_t>((d >> (4 * j)) & 3);
      const auto b = static_cast<std::int16_t>((d >> (4 * j + 2)) & 3);
      r.coeffs[8 * i + j] = static_cast<std::int16_t>(a - b);
    }
  }
}

unsigned RejectionSample(std::int16_t* r, unsigned ctr, unsigned len, std::span<const std::uint8_t> buf) {
  std::size_t pos = 0;
  while (ctr < len && pos + 3 <= buf.size()) {
    const unsigned v0 = (buf[pos] | (static_cast<unsigned>(buf[pos + 1]) << 8)) & 0xFFF;
    const unsigned v1 = ((buf[pos + 1] >> 4) | (static_cast<unsigned>(buf[pos + 2]) << 4)) & 0xFFF;
    pos += 3;
    if (v0 < kQ) r[ctr++] = static_cast<std::int16_t>(v0);
    if (ctr < len && v1 < kQ) r[ctr++] = static_cast<std::int16_t>(v1);
  }
  return ctr;
}

}  // namespace farrowlink::pqc::kyber768::internal
