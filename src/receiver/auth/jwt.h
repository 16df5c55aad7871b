// Verification of JSON Web Tokens in compact form: the signature against the identity
// provider's keys first, then the claims, then their time window, issuer and audience.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "receiver/auth/jwks.h"
#include "receiver/auth/token.h"

namespace farrowlink::receiver::auth {

// Error texts a caller may act on. Malformed tokens fail with "malformed token: <detail>",
// algorithms not offered with "unsupported algorithm: <alg>", unreadable claims with
// "invalid claims: <detail>".
namespace jwt_error {
// The token names a key id that no loaded key has: the provider may have rotated its keys.
inline constexpr std::string_view kUnknownKid = "unknown kid";
inline constexpr std::string_view kSignature = "signature verification failed";
inline constexpr std::string_view kExpired = "token is expired";
inline constexpr std::string_view kNoExpiry = "token has no expiry";
inline constexpr std::string_view kNotYetValid = "token is not valid yet";
inline constexpr std::string_view kIssuer = "token issuer mismatch";
inline constexpr std::string_view kAudience = "token audience mismatch";
}  // namespace jwt_error

// Why a token was refused: what a caller branches on, and the text it logs.
struct JwtError {
  enum class Kind {
    kMalformed,             // not three base64url parts with a JSON header, or critical extensions
    kUnsupportedAlgorithm,  // an "alg" not offered
    kNoKey,                 // no key fits the algorithm, or the key named by kid does not
    kUnknownKid,            // a kid that no loaded key has: the provider may have rotated its keys
    kSignature,             // no candidate key verifies the signature
    kInvalidClaims,         // the payload does not decode as claims
    kExpired,
    kNoExpiry,  // no "exp": a token that never ends is not taken
    kNotYetValid,
    kIssuer,
    kAudience,
  };
  Kind kind = Kind::kMalformed;
  Error error;  // e.g. "token is expired"
  const std::string& text() const { return error.text(); }
};

template <class T>
using JwtResult = std::expected<T, JwtError>;

inline bool IsUnknownKid(const JwtError& error) { return error.kind == JwtError::Kind::kUnknownKid; }

struct VerifyOptions {
  std::optional<std::string> issuer;    // "iss" must equal it exactly
  std::optional<std::string> audience;  // "aud" must contain it
  std::chrono::seconds leeway{60};      // clock skew allowed for "exp" and "nbf"
};

// A compact JWS whose signature verified with one of the keys.
struct VerifiedJws {
  std::string alg;
  std::optional<std::string> kid;
  std::string payload;  // decoded bytes; not yet interpreted
};

// Accepted algorithms: RS256/384/512, PS256/384/512, ES256, ES384 and EdDSA (Ed25519, Ed448),
// each only with a key of the matching type. Keys are chosen by the header's "kid": keys with
// that id, else keys without any id; a token without "kid" may match any key that fits its
// algorithm. Header parameters that carry or point at keys ("jwk", "jku", "x5u", "x5c") are
// never used.
[[nodiscard]] JwtResult<VerifiedJws> VerifyJws(std::string_view compact, const KeySet& keys);

// VerifyJws, then the payload decoded as a Token, then: "exp" must be present and lie after
// now - leeway; "nbf", when present, no later than now + leeway; then issuer and audience.
[[nodiscard]] JwtResult<Token> VerifyToken(std::string_view compact, const KeySet& keys, const VerifyOptions& options,
                                           std::chrono::system_clock::time_point now);

}  // namespace farrowlink::receiver::auth
