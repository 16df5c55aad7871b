/*
 * Produces a reproducible byte stream from a 48-byte seed by encrypting a counter with AES-256.
 * The constructor mixes the seed into an all-zero key and counter through Update. Fill then copies
 * out encrypted counter blocks and ends with another Update, so key_ and v_ carry over from one
 * call to the next.
 */
#include "support/nist_drbg.h"

#include <openssl/evp.h>

#include <algorithm>

namespace farrowlink::testing {

NistDrbg::NistDrbg(std::span<const std::uint8_t, 48> entropy) : ctx_(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free) {
  std::array<std::uint8_t, 48> seed_material;
  std::ranges::copy(entropy, seed_material.begin());
  init_ = ctx_ ? Update(&seed_material) : Fail("drbg: no cipher context");
}

NistDrbg::~NistDrbg() = default;

// Increments V as a 128-bit big-endian counter and encrypts it under the current key.
Status NistDrbg::EncryptCounter(std::uint8_t block[16]) {
  // The carry moves left only while bytes wrap: a counter ending in 01 ff becomes 02 00.
  for (int j = 15; j >= 0; --j) {
    if (++v_[j] != 0) break;
  }
  int length = 0;
  if (EVP_EncryptInit_ex(ctx_.get(), EVP_aes_256_ecb(), nullptr, key_.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx_.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx_.get(), block, &length, v_.data(), 16) != 1 || length != 16) {
    return Fail("drbg: AES-256-ECB failed");
  }
  return {};
}

Status NistDrbg::Update(const std::array<std::uint8_t, 48>* provided) {
  std::array<std::uint8_t, 48> temp;
  for (int i = 0; i < 3; ++i) {
    if (auto status = EncryptCounter(temp.data() + 16 * i); !status) return status;
  }
  if (provided != nullptr) {
    for (std::size_t i = 0; i < temp.size(); ++i) temp[i] ^= (*provided)[i];
  }
  // key_ changes only here, after all three blocks were made under the old key.
  std::copy_n(temp.begin(), 32, key_.begin());
  std::copy_n(temp.begin() + 32, 16, v_.begin());
  return {};
}

Status NistDrbg::Fill(std::span<std::uint8_t> out) {
  if (!init_) return init_;
  while (!out.empty()) {
    std::uint8_t block[16];
    if (auto status = EncryptCounter(block); !status) return status;
    // A 20-byte request takes 16 bytes of one block and 4 of the next; the other 12 are dropped,
    // not kept.
    const std::size_t n = std::min<std::size_t>(16, out.size());
    std::copy_n(block, n, out.begin());
    out = out.subspan(n);
  }
  return Update(nullptr);
}

}  // namespace farrowlink::testing
