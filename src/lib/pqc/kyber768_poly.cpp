// Polynomial arithmetic, encodings and sampling for Kyber768.
//
// Coefficients are int16 and stay below q * 2^15 in absolute value between reductions, so
// Montgomery multiplication (R = 2^16) and Barrett reduction need no data-dependent steps.
// The NTT is the negacyclic one of Kyber: seven layers of Cooley-Tukey butterflies that end
// in 128 degree-one residues, which multiply pairwise (base multiplication).
#include "lib/pqc/kyber768_internal.h"

// SSE2 is part of every x86-64 processor; other targets, or a build that asks for it, use
// the portable kernels, which compute exactly the same values.
#if defined(__SSE2__) && !defined(FARROWLINK_KYBER_PORTABLE)
#define FARROWLINK_KYBER_SSE2 1
#include <emmintrin.h>
#else
#define FARROWLINK_KYBER_SSE2 0
#endif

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

constexpr std::int16_t kBarrettV = ((1 << 26) + kQ / 2) / kQ;  // round(2^26 / q)

constexpr std::int16_t Barrett(std::int16_t a) {
  const std::int32_t t = (static_cast<std::int32_t>(kBarrettV) * a + (1 << 25)) >> 26;
  return static_cast<std::int16_t>(a - t * kQ);
}

// Barrett reduction yields the one centred representative for every 16-bit input. So any
// two congruent coefficients encode to the same bytes once reduced, however they were reached.
constexpr bool BarrettIsExact() {
  for (std::int32_t a = -32768; a < 32768; ++a) {
    const std::int32_t r = Barrett(static_cast<std::int16_t>(a));
    if (r < -(kQ - 1) / 2 || r > (kQ - 1) / 2 || (a - r) % kQ != 0) return false;
  }
  return true;
}
static_assert(BarrettIsExact());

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

// a * 2^-16 mod q for |a| < q * 2^15, in (-q, q).
constexpr std::int16_t Montgomery(std::int32_t a) {
  const auto t = static_cast<std::int16_t>(static_cast<std::int16_t>(a) * kQinv);
  return static_cast<std::int16_t>((a - static_cast<std::int32_t>(t) * kQ) >> 16);
}

// 2^32 / 128 mod q: undoes the factor 128 of the inverse transform and adds the factor 2^16
// that the Montgomery products of the NTT domain took away.
constexpr std::int16_t kInvNttScale = 1441;

// a * b * 2^-16 mod q, in (-q, q). Same value as Montgomery(a * b), written with
// 16-bit high and low halves of products, as the vector kernels do: the low halves of a*b
// and t*q agree by construction, so the difference of the high halves is exact.
inline std::int16_t FqMul(std::int16_t a, std::int16_t b) {
  const std::int32_t product = static_cast<std::int32_t>(a) * b;
  const auto t = static_cast<std::int16_t>(static_cast<std::int16_t>(product) * kQinv);
  const auto high = static_cast<std::int16_t>(product >> 16);
  const auto correction = static_cast<std::int16_t>((static_cast<std::int32_t>(t) * kQ) >> 16);
  return static_cast<std::int16_t>(high - correction);
}

// ---- Portable kernels ------------------------------------------------------------------

// One layer of the forward transform: butterflies (x, y) -> (x + zeta y, x - zeta y) across
// distance Len; block b of the layer uses kZetas[128 / Len + b].
template <unsigned Len>
void NttLayer(std::int16_t* r, unsigned& k) {
  for (unsigned start = 0; start < kN; start += 2 * Len) {
    const std::int16_t zeta = kZetas[k++];
    std::int16_t* x = r + start;
    std::int16_t* y = x + Len;
    for (unsigned j = 0; j < Len; ++j) {
      const std::int16_t t = FqMul(zeta, y[j]);
      y[j] = static_cast<std::int16_t>(x[j] - t);
      x[j] = static_cast<std::int16_t>(x[j] + t);
    }
  }
}

// Inverse butterflies (x, y) -> (x + y, zeta (y - x)), the sums Barrett-reduced; block b of
// the layer uses kZetas[256 / Len - 1 - b].
template <unsigned Len>
void InvNttLayer(std::int16_t* r, unsigned& k) {
  for (unsigned start = 0; start < kN; start += 2 * Len) {
    const std::int16_t zeta = kZetas[k--];
    std::int16_t* x = r + start;
    std::int16_t* y = x + Len;
    for (unsigned j = 0; j < Len; ++j) {
      const std::int16_t t = x[j];
      x[j] = Barrett(static_cast<std::int16_t>(t + y[j]));
      y[j] = FqMul(zeta, static_cast<std::int16_t>(y[j] - t));
    }
  }
}

[[maybe_unused]] void NttPortable(std::int16_t* r) {
  unsigned k = 1;
  NttLayer<128>(r, k);
  NttLayer<64>(r, k);
  NttLayer<32>(r, k);
  NttLayer<16>(r, k);
  NttLayer<8>(r, k);
  NttLayer<4>(r, k);
  NttLayer<2>(r, k);
}

[[maybe_unused]] void InvNttPortable(std::int16_t* r) {
  unsigned k = 127;
  InvNttLayer<2>(r, k);
  InvNttLayer<4>(r, k);
  InvNttLayer<8>(r, k);
  InvNttLayer<16>(r, k);
  InvNttLayer<32>(r, k);
  InvNttLayer<64>(r, k);
  InvNttLayer<128>(r, k);
  for (int i = 0; i < kN; ++i) r[i] = FqMul(r[i], kInvNttScale);
}

[[maybe_unused]] void ReducePortable(std::int16_t* r) {
  for (int i = 0; i < kN; ++i) r[i] = Barrett(r[i]);
}

// The zeta of each degree-one residue X^2 - zeta, pair m = coefficients 2m and 2m+1.
constexpr std::array<std::int16_t, kN / 2> MakeBaseMulZetas() {
  std::array<std::int16_t, kN / 2> zetas{};
  for (int m = 0; m < kN / 2; ++m) {
    const std::int16_t zeta = kZetas[64 + m / 2];
    zetas[m] = static_cast<std::int16_t>(m % 2 == 0 ? zeta : -zeta);
  }
  return zetas;
}
constexpr std::array<std::int16_t, kN / 2> kBaseMulZetas = MakeBaseMulZetas();

// Each residue pair is (a0 + a1 X)(b0 + b1 X) mod (X^2 - zeta). The products of all K
// entries are summed in 32 bits and Montgomery-reduced once: with |a| < 2^12 and |b| <= q/2
// the sums stay below 3 * 2 * 2^12 * q/2 < q * 2^15, the reduction's input bound.
[[maybe_unused]] void BaseMulAccPortable(Poly& r, const PolyVec& a, const PolyVec& b) {
  for (int m = 0; m < kN / 2; ++m) {
    std::int32_t even = 0, odd = 0;
    for (int k = 0; k < kK; ++k) {
      const std::int32_t a0 = a.vec[k].coeffs[2 * m], a1 = a.vec[k].coeffs[2 * m + 1];
      const std::int32_t b0 = b.vec[k].coeffs[2 * m], b1 = b.vec[k].coeffs[2 * m + 1];
      even += a0 * b0 + static_cast<std::int32_t>(FqMul(static_cast<std::int16_t>(a1), static_cast<std::int16_t>(b1))) *
                            kBaseMulZetas[m];
      odd += a0 * b1 + a1 * b0;
    }
    r.coeffs[2 * m] = Barrett(Montgomery(even));
    r.coeffs[2 * m + 1] = Barrett(Montgomery(odd));
  }
}

#if FARROWLINK_KYBER_SSE2
// ---- SSE2 kernels: eight coefficients per instruction, same values as the portable ones ---

// Zetas spread over lanes for the two innermost layers, whose blocks are narrower than a
// vector: lane i of the table belongs to coefficient i of a group of (Len = 4) two blocks or
// (Len = 2) four blocks, gathered as the kernels below gather them.
constexpr std::array<std::int16_t, kN / 2> MakeLaneZetas(int first, int lanes_per_zeta, int step) {
  std::array<std::int16_t, kN / 2> lanes{};
  for (int i = 0; i < kN / 2; ++i) lanes[i] = kZetas[first + step * (i / lanes_per_zeta)];
  return lanes;
}
alignas(16) constexpr auto kNttZetasLen4 = MakeLaneZetas(32, 4, 1);
alignas(16) constexpr auto kNttZetasLen2 = MakeLaneZetas(64, 2, 1);
alignas(16) constexpr auto kInvNttZetasLen4 = MakeLaneZetas(63, 4, -1);
alignas(16) constexpr auto kInvNttZetasLen2 = MakeLaneZetas(127, 2, -1);

// Zeta of pair m in lane 2m + 1, zero in lane 2m.
constexpr std::array<std::int16_t, kN> MakeBaseMulZetaLanes() {
  std::array<std::int16_t, kN> lanes{};
  for (int m = 0; m < kN / 2; ++m) lanes[2 * m + 1] = kBaseMulZetas[m];
  return lanes;
}
alignas(16) constexpr auto kBaseMulZetaLanes = MakeBaseMulZetaLanes();

inline __m128i Load8(const std::int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store8(std::int16_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

inline __m128i FqMul8(__m128i a, __m128i b) {
  const __m128i low = _mm_mullo_epi16(a, b);
  const __m128i high = _mm_mulhi_epi16(a, b);
  const __m128i t = _mm_mullo_epi16(low, _mm_set1_epi16(kQinv));
  return _mm_sub_epi16(high, _mm_mulhi_epi16(t, _mm_set1_epi16(kQ)));
}

// ((v a) >> 16 + 2^9) >> 10 is (v a + 2^25) >> 26 exactly: nested floors of divisions by
// powers of two compose.
inline __m128i Barrett8(__m128i a) {
  __m128i t = _mm_mulhi_epi16(a, _mm_set1_epi16(kBarrettV));
  t = _mm_srai_epi16(_mm_add_epi16(t, _mm_set1_epi16(1 << 9)), 10);
  return _mm_sub_epi16(a, _mm_mullo_epi16(t, _mm_set1_epi16(kQ)));
}

template <unsigned Len>
void NttLayerSse2(std::int16_t* r, unsigned& k) {
  for (unsigned start = 0; start < kN; start += 2 * Len) {
    const __m128i zeta = _mm_set1_epi16(kZetas[k++]);
    for (unsigned j = start; j < start + Len; j += 8) {
      const __m128i x = Load8(r + j);
      const __m128i t = FqMul8(zeta, Load8(r + j + Len));
      Store8(r + j + Len, _mm_sub_epi16(x, t));
      Store8(r + j, _mm_add_epi16(x, t));
    }
  }
}

template <unsigned Len>
void InvNttLayerSse2(std::int16_t* r, unsigned& k) {
  for (unsigned start = 0; start < kN; start += 2 * Len) {
    const __m128i zeta = _mm_set1_epi16(kZetas[k--]);
    for (unsigned j = start; j < start + Len; j += 8) {
      const __m128i x = Load8(r + j);
      const __m128i y = Load8(r + j + Len);
      Store8(r + j, Barrett8(_mm_add_epi16(x, y)));
      Store8(r + j + Len, FqMul8(zeta, _mm_sub_epi16(y, x)));
    }
  }
}

// Blocks of 8 (Len = 4): two blocks [x | y] [x | y] become the vectors x x and y y.
inline void SplitLen4(__m128i v0, __m128i v1, __m128i& x, __m128i& y) {
  x = _mm_unpacklo_epi64(v0, v1);
  y = _mm_unpackhi_epi64(v0, v1);
}
inline void JoinLen4(__m128i x, __m128i y, __m128i& v0, __m128i& v1) {
  v0 = _mm_unpacklo_epi64(x, y);
  v1 = _mm_unpackhi_epi64(x, y);
}

// Blocks of 4 (Len = 2): four blocks [x y] of 32-bit halves become x x x x and y y y y.
inline void SplitLen2(__m128i v0, __m128i v1, __m128i& x, __m128i& y) {
  const __m128i a = _mm_shuffle_epi32(v0, _MM_SHUFFLE(3, 1, 2, 0));
  const __m128i b = _mm_shuffle_epi32(v1, _MM_SHUFFLE(3, 1, 2, 0));
  x = _mm_unpacklo_epi64(a, b);
  y = _mm_unpackhi_epi64(a, b);
}
inline void JoinLen2(__m128i x, __m128i y, __m128i& v0, __m128i& v1) {
  v0 = _mm_shuffle_epi32(_mm_unpacklo_epi64(x, y), _MM_SHUFFLE(3, 1, 2, 0));
  v1 = _mm_shuffle_epi32(_mm_unpackhi_epi64(x, y), _MM_SHUFFLE(3, 1, 2, 0));
}

template <void (*Split)(__m128i, __m128i, __m128i&, __m128i&), void (*Join)(__m128i, __m128i, __m128i&, __m128i&)>
void NarrowNttLayerSse2(std::int16_t* r, const std::int16_t* zetas) {
  for (int i = 0; i < kN; i += 16) {
    __m128i x, y;
    Split(Load8(r + i), Load8(r + i + 8), x, y);
    const __m128i t = FqMul8(Load8(zetas + i / 2), y);
    __m128i v0, v1;
    Join(_mm_add_epi16(x, t), _mm_sub_epi16(x, t), v0, v1);
    Store8(r + i, v0);
    Store8(r + i + 8, v1);
  }
}

template <void (*Split)(__m128i, __m128i, __m128i&, __m128i&), void (*Join)(__m128i, __m128i, __m128i&, __m128i&)>
void NarrowInvNttLayerSse2(std::int16_t* r, const std::int16_t* zetas) {
  for (int i = 0; i < kN; i += 16) {
    __m128i x, y;
    Split(Load8(r + i), Load8(r + i + 8), x, y);
    __m128i v0, v1;
    Join(Barrett8(_mm_add_epi16(x, y)), FqMul8(Load8(zetas + i / 2), _mm_sub_epi16(y, x)), v0, v1);
    Store8(r + i, v0);
    Store8(r + i + 8, v1);
  }
}

void NttSse2(std::int16_t* r) {
  unsigned k = 1;
  NttLayerSse2<128>(r, k);
  NttLayerSse2<64>(r, k);
  NttLayerSse2<32>(r, k);
  NttLayerSse2<16>(r, k);
  NttLayerSse2<8>(r, k);
  NarrowNttLayerSse2<SplitLen4, JoinLen4>(r, kNttZetasLen4.data());
  NarrowNttLayerSse2<SplitLen2, JoinLen2>(r, kNttZetasLen2.data());
}

void InvNttSse2(std::int16_t* r) {
  NarrowInvNttLayerSse2<SplitLen2, JoinLen2>(r, kInvNttZetasLen2.data());
  NarrowInvNttLayerSse2<SplitLen4, JoinLen4>(r, kInvNttZetasLen4.data());
  unsigned k = 31;
  InvNttLayerSse2<8>(r, k);
  InvNttLayerSse2<16>(r, k);
  InvNttLayerSse2<32>(r, k);
  InvNttLayerSse2<64>(r, k);
  InvNttLayerSse2<128>(r, k);
  const __m128i scale = _mm_set1_epi16(kInvNttScale);
  for (int i = 0; i < kN; i += 8) Store8(r + i, FqMul8(Load8(r + i), scale));
}

void ReduceSse2(std::int16_t* r) {
  for (int i = 0; i < kN; i += 8) Store8(r + i, Barrett8(Load8(r + i)));
}

// As BaseMulAccPortable. _mm_madd_epi16 forms a0 b1 + a1 b0 for the odd coefficient and,
// with fqmul(a1, b1) and zeta swapped into the odd lanes, a0 b0 + fqmul(a1, b1) zeta for the
// even one, as 32-bit sums.
void BaseMulAccSse2(Poly& r, const PolyVec& a, const PolyVec& b) {
  const __m128i even_lanes = _mm_set1_epi32(0x0000FFFF);
  for (int i = 0; i < kN; i += 8) {
    const __m128i zetas = Load8(kBaseMulZetaLanes.data() + i);
    __m128i even = _mm_setzero_si128(), odd = _mm_setzero_si128();
    for (int k = 0; k < kK; ++k) {
      const __m128i x = Load8(a.vec[k].coeffs.data() + i);
      const __m128i y = Load8(b.vec[k].coeffs.data() + i);
      const __m128i y_swapped = _mm_shufflehi_epi16(_mm_shufflelo_epi16(y, 0xB1), 0xB1);
      odd = _mm_add_epi32(odd, _mm_madd_epi16(x, y_swapped));
      const __m128i x_even = _mm_or_si128(_mm_and_si128(x, even_lanes), _mm_andnot_si128(even_lanes, FqMul8(x, y)));
      const __m128i y_even = _mm_or_si128(_mm_and_si128(y, even_lanes), zetas);
      even = _mm_add_epi32(even, _mm_madd_epi16(x_even, y_even));
    }
    // Montgomery reduction of the 32-bit sums, back in coefficient order: the low and the
    // high 16 bits of each sum go to the lanes of their coefficient.
    const __m128i low = _mm_or_si128(_mm_and_si128(even, even_lanes), _mm_slli_epi32(odd, 16));
    const __m128i high = _mm_or_si128(_mm_srli_epi32(even, 16), _mm_andnot_si128(even_lanes, odd));
    const __m128i t = _mm_mullo_epi16(low, _mm_set1_epi16(kQinv));
    Store8(r.coeffs.data() + i, Barrett8(_mm_sub_epi16(high, _mm_mulhi_epi16(t, _mm_set1_epi16(kQ)))));
  }
}
#endif  // FARROWLINK_KYBER_SSE2

std::uint32_t Load32LittleEndian(const std::uint8_t* x) {
  return static_cast<std::uint32_t>(x[0]) | static_cast<std::uint32_t>(x[1]) << 8 |
         static_cast<std::uint32_t>(x[2]) << 16 | static_cast<std::uint32_t>(x[3]) << 24;
}

}  // namespace



void PolyReduce(Poly& r) {
#if FARROWLINK_KYBER_SSE2
  ReduceSse2(r.coeffs.data());
#else
  ReducePortable(r.coeffs.data());
#endif
}

void PolyToMont(Poly& r) {
  constexpr std::int16_t kF = static_cast<std::int16_t>((1ull << 32) % kQ);
  for (auto& c : r.coeffs) c = Montgomery(static_cast<std::int32_t>(c) * kF);
}

void PolyAdd(Poly& r, const Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) r.coeffs[i] = static_cast<std::int16_t>(a.coeffs[i] + b.coeffs[i]);
}

void PolySub(Poly& r, const Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) r.coeffs[i] = static_cast<std::int16_t>(a.coeffs[i] - b.coeffs[i]);
}

void PolyNtt(Poly& r) {
#if FARROWLINK_KYBER_SSE2
  NttSse2(r.coeffs.data());
#else
  NttPortable(r.coeffs.data());
#endif
  PolyReduce(r);
}

void PolyInvNttToMont(Poly& r) {
#if FARROWLINK_KYBER_SSE2
  InvNttSse2(r.coeffs.data());
#else
  InvNttPortable(r.coeffs.data());
#endif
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
#if FARROWLINK_KYBER_SSE2
  BaseMulAccSse2(r, a, b);
#else
  BaseMulAccPortable(r, a, b);
#endif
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
  // While two free slots remain, every candidate is stored and kept only by advancing the
  // count: about one in five is rejected, too often for a branch to predict well.
  while (ctr + 2 <= len && pos + 3 <= buf.size()) {
    const unsigned v0 = (buf[pos] | (static_cast<unsigned>(buf[pos + 1]) << 8)) & 0xFFF;
    const unsigned v1 = ((buf[pos + 1] >> 4) | (static_cast<unsigned>(buf[pos + 2]) << 4)) & 0xFFF;
    pos += 3;
    r[ctr] = static_cast<std::int16_t>(v0);
    ctr += v0 < kQ;
    r[ctr] = static_cast<std::int16_t>(v1);
    ctr += v1 < kQ;
  }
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
