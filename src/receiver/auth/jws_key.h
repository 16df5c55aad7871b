// Internal to receiver/auth: the loaded form of a signature key and the signature algorithms
// this verifier offers, shared by the key loaders and the verifier.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/err.h>
#include <openssl/evp.h>

namespace farrowlink::receiver::auth::detail {

// Leaves OpenSSL's per-thread error queue as it was: a failed check must not surface later in
// an unrelated TLS call on the same thread.
class OpenSslErrorScope {
 public:
  OpenSslErrorScope() { ERR_set_mark(); }
  ~OpenSslErrorScope() { ERR_pop_to_mark(); }
  OpenSslErrorScope(const OpenSslErrorScope&) = delete;
  OpenSslErrorScope& operator=(const OpenSslErrorScope&) = delete;
};

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

enum class KeyType { kRsa, kEcP256, kEcP384, kEd25519, kEd448 };

struct VerificationKey {
  KeyType type;
  PkeyPtr pkey;
  std::optional<std::string> kid;
  std::optional<std::string> alg;
};

enum class Scheme { kRsaPkcs1, kRsaPss, kEcdsa, kEdDsa };

struct Algorithm {
  std::string_view name;
  Scheme scheme;
  const EVP_MD* (*digest)();  // nullptr for EdDSA, which hashes internally
  std::size_t coordinate_size;  // ECDSA: bytes of R and of S in the signature
};

// nullptr for every name not offered: "none", the HMAC family and anything unknown.
const Algorithm* FindAlgorithm(std::string_view name);

// Whether the key may check a signature of this algorithm: its type matches, and a key that
// names its own algorithm names exactly this one.
bool Fits(const Algorithm& algorithm, const VerificationKey& key);

}  // namespace farrowlink::receiver::auth::detail
