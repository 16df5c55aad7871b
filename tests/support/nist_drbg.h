// The AES-256 CTR deterministic random bit generator with which NIST's post-quantum
// known-answer files were produced (randombytes_init / randombytes of the submission
// packages' rng.c), so that the tests can reproduce those files from their seeds.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "lib/base/error.h"

struct evp_cipher_ctx_st;

namespace farrowlink::testing {

class NistDrbg {
 public:
  // randombytes_init(entropy, NULL, 256)
  explicit NistDrbg(std::span<const std::uint8_t, 48> entropy);
  ~NistDrbg();
  NistDrbg(const NistDrbg&) = delete;
  NistDrbg& operator=(const NistDrbg&) = delete;

  // randombytes(out, out.size()). Each call ends with a state update, so two calls of 32
  // bytes give other bytes than one call of 64.
  Status Fill(std::span<std::uint8_t> out);

 private:
  Status Update(const std::array<std::uint8_t, 48>* provided);
  Status EncryptCounter(std::uint8_t block[16]);

  std::unique_ptr<evp_cipher_ctx_st, void (*)(evp_cipher_ctx_st*)> ctx_;
  std::array<std::uint8_t, 32> key_{};
  std::array<std::uint8_t, 16> v_{};
  Status init_;
};

}  // namespace farrowlink::testing
