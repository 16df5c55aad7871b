// The Keccak-based hashes of Kyber768, on OpenSSL's SHA-3 and SHAKE.
#include <openssl/evp.h>

#include "lib/pqc/kyber768_internal.h"

namespace farrowlink::pqc::kyber768::internal {
namespace {

// Fetched once per process: an implicit fetch on every digest initialisation costs more
// than hashing a Kyber seed. The algorithms live as long as the process.
const EVP_MD* FetchOnce(const char* name) { return EVP_MD_fetch(nullptr, name, nullptr); }

const EVP_MD* Sha3_256Md() {
  static const EVP_MD* const md = FetchOnce("SHA3-256");
  return md;
}
const EVP_MD* Sha3_512Md() {
  static const EVP_MD* const md = FetchOnce("SHA3-512");
  return md;
}
const EVP_MD* Shake128Md() {
  static const EVP_MD* const md = FetchOnce("SHAKE-128");
  return md;
}
const EVP_MD* Shake256Md() {
  static const EVP_MD* const md = FetchOnce("SHAKE-256");
  return md;
}

}  // namespace

Keccak::Keccak() : ok_(true) {}

Keccak::~Keccak() {
  // Freeing a digest context wipes the Keccak state it held.
  for (evp_md_ctx_st* ctx : contexts_) EVP_MD_CTX_free(ctx);
}

void Keccak::Sha3_256(std::span<std::uint8_t, 32> out, std::span<const std::uint8_t> in) {
  Run(Algorithm::kSha3_256, out, in, {});
}

void Keccak::Sha3_512(std::span<std::uint8_t, 64> out, std::span<const std::uint8_t> in) {
  Run(Algorithm::kSha3_512, out, in, {});
}

void Keccak::Shake256(std::span<std::uint8_t> out, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  Run(Algorithm::kShake256, out, a, b);
}

void Keccak::Shake128(std::span<std::uint8_t> out, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  Run(Algorithm::kShake128, out, a, b);
}

void Keccak::Run(Algorithm algorithm, std::span<std::uint8_t> out, std::span<const std::uint8_t> a,
                 std::span<const std::uint8_t> b) {
  if (!ok_) return;
  const EVP_MD* md = nullptr;
  bool xof = false;
  switch (algorithm) {
    case Algorithm::kSha3_256: md = Sha3_256Md(); break;
    case Algorithm::kSha3_512: md = Sha3_512Md(); break;
    case Algorithm::kShake128: md = Shake128Md(); xof = true; break;
    case Algorithm::kShake256: md = Shake256Md(); xof = true; break;
  }
  // One context per algorithm: re-initialising a context for a different digest frees and
  // allocates its state, while re-initialising it for the same digest only resets it.
  evp_md_ctx_st*& ctx = contexts_[static_cast<std::size_t>(algorithm)];
  if (ctx == nullptr) ctx = EVP_MD_CTX_new();
  ok_ = md != nullptr && ctx != nullptr && EVP_DigestInit_ex2(ctx, md, nullptr) == 1 &&
        EVP_DigestUpdate(ctx, a.data(), a.size()) == 1 && (b.empty() || EVP_DigestUpdate(ctx, b.data(), b.size()) == 1) &&
        (xof ? EVP_DigestFinalXOF(ctx, out.data(), out.size()) : EVP_DigestFinal_ex(ctx, out.data(), nullptr)) == 1;
}

}  // namespace farrowlink::pqc::kyber768::internal
