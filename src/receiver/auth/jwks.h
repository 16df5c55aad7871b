// The identity provider's signature keys: loaded from a JSON Web Key Set or from PEM public
// keys / certificates, and held immutable so a set can be shared by every request and replaced
// whole when the provider's keys are fetched again.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace farrowlink::receiver::auth {

namespace detail {
struct VerificationKey;
}

// What a loaded key is, for logs and diagnostics.
struct KeyInfo {
  std::string type;                // "RSA-2048", "P-256", "P-384", "Ed25519", "Ed448"
  std::optional<std::string> kid;  // key id, when the source names one
  std::optional<std::string> alg;  // the one algorithm the key is restricted to, when named
};

// Immutable and cheap to copy: copies share the same keys.
class KeySet {
 public:
  KeySet();
  explicit KeySet(std::vector<std::shared_ptr<const detail::VerificationKey>> keys);

  std::size_t size() const { return keys_->size(); }
  bool empty() const { return keys_->empty(); }
  std::vector<KeyInfo> Describe() const;

  // This set's keys followed by other's (a key file next to keys fetched from the provider).
  KeySet Merged(const KeySet& other) const;

  const std::vector<std::shared_ptr<const detail::VerificationKey>>& keys() const { return *keys_; }

 private:
  std::shared_ptr<const std::vector<std::shared_ptr<const detail::VerificationKey>>> keys_;
};

// A JWK Set ({"keys": [...]}) or a single JWK. Supported: "RSA" (n, e; at least 2048 bits),
// "EC" on P-256 and P-384 (x, y) and "OKP" Ed25519 / Ed448 (x). Keys that can never check a
// signature here ("use" other than "sig", "key_ops" without "verify", other key types or
// curves, an "alg" this verifier does not offer for the key) are left out; a malformed member
// of a supported key fails the whole set, and so does a set left with no key.
[[nodiscard]] Result<KeySet> ParseJwks(std::string_view json);

// One or more PEM blocks: "PUBLIC KEY" (SubjectPublicKeyInfo), "RSA PUBLIC KEY" and
// "CERTIFICATE" (only its public key is used; the certificate itself is not checked). Private
// keys are refused. PEM keys carry no key id.
[[nodiscard]] Result<KeySet> ParsePemKeys(std::string_view pem);

// Reads a key file and parses it as a JWK Set when its first non-blank character is "{",
// else as PEM.
[[nodiscard]] Result<KeySet> LoadKeyFile(const std::string& path);

}  // namespace farrowlink::receiver::auth
