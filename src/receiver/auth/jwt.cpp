#include "receiver/auth/jwt.h"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "lib/util/base64url.h"
#include "receiver/auth/jws_key.h"

namespace farrowlink::receiver::auth {
namespace {

using detail::Algorithm;
using detail::Scheme;
using detail::VerificationKey;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

using Kind = JwtError::Kind;

std::unexpected<JwtError> Refuse(Kind kind, std::string_view text) {
  return std::unexpected(JwtError{kind, Error(std::string(text))});
}

std::unexpected<JwtError> Malformed(std::string_view detail) {
  return Refuse(Kind::kMalformed, "malformed token: " + std::string(detail));
}

// Header values end up in error texts and so in logs: keep them short and printable.
std::string Printable(std::string_view text) {
  std::string out(text.substr(0, 32));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
  if (text.size() > 32) out += "...";
  return out;
}

void AppendDerLength(std::string& out, std::size_t length) {
  if (length < 0x80) {
    out += static_cast<char>(length);
  } else {
    out += '\x81';  // R and S of the offered curves never reach 256 bytes together
    out += static_cast<char>(length);
  }
}

// An unsigned big-endian number as a DER INTEGER: minimal length, a zero byte in front when the
// top bit is set so that it does not read as negative.
std::string DerInteger(std::string_view magnitude) {
  while (magnitude.size() > 1 && magnitude.front() == '\0') magnitude.remove_prefix(1);
  std::string value(magnitude);
  if (static_cast<unsigned char>(value.front()) & 0x80) value.insert(value.begin(), '\0');
  std::string out = "\x02";
  AppendDerLength(out, value.size());
  return out + value;
}

// JWS carries ECDSA signatures as R || S, each of the curve's coordinate size; OpenSSL reads
// the DER SEQUENCE { INTEGER r, INTEGER s }.
std::string EcdsaRawToDer(std::string_view raw, std::size_t coordinate_size) {
  const std::string body = DerInteger(raw.substr(0, coordinate_size)) + DerInteger(raw.substr(coordinate_size));
  std::string out = "\x30";
  AppendDerLength(out, body.size());
  return out + body;
}

bool SignatureVerifies(const Algorithm& algorithm, const VerificationKey& key, std::string_view signing_input,
                       std::string_view signature) {
  std::string der;
  if (algorithm.scheme == Scheme::kEcdsa) {
    if (signature.size() != 2 * algorithm.coordinate_size) return false;
    der = EcdsaRawToDer(signature, algorithm.coordinate_size);
    signature = der;
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pkey_ctx = nullptr;  // owned by ctx
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pkey_ctx, algorithm.digest ? algorithm.digest() : nullptr, nullptr,
                                   key.pkey.get()) != 1)
    return false;
  if (algorithm.scheme == Scheme::kRsaPkcs1 && EVP_PKEY_CTX_set_rsa_padding(pkey_ctx, RSA_PKCS1_PADDING) != 1)
    return false;
  if (algorithm.scheme == Scheme::kRsaPss &&
      (EVP_PKEY_CTX_set_rsa_padding(pkey_ctx, RSA_PKCS1_PSS_PADDING) != 1 ||
       EVP_PKEY_CTX_set_rsa_pss_saltlen(pkey_ctx, RSA_PSS_SALTLEN_DIGEST) != 1 ||
       EVP_PKEY_CTX_set_rsa_mgf1_md(pkey_ctx, algorithm.digest()) != 1))
    return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) == 1;
}

}  // namespace

JwtResult<VerifiedJws> VerifyJws(std::string_view compact, const KeySet& keys) {
  const auto first_dot = compact.find('.');
  const auto second_dot = first_dot == std::string_view::npos ? first_dot : compact.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos || compact.find('.', second_dot + 1) != std::string_view::npos)
    return Malformed("expected three dot-separated parts");
  const std::string_view header_part = compact.substr(0, first_dot);
  const std::string_view payload_part = compact.substr(first_dot + 1, second_dot - first_dot - 1);
  const std::string_view signature_part = compact.substr(second_dot + 1);

  auto header_text = util::Base64UrlDecode(header_part);
  if (!header_text) return Malformed("header is not base64url");
  const auto header = nlohmann::json::parse(*header_text, nullptr, /*allow_exceptions=*/false);
  if (!header.is_object()) return Malformed("header is not a JSON object");
  const auto alg = header.find("alg");
  if (alg == header.end() || !alg->is_string()) return Malformed("header has no \"alg\"");
  VerifiedJws result;
  result.alg = alg->get<std::string>();
  if (const auto kid = header.find("kid"); kid != header.end()) {
    if (!kid->is_string()) return Malformed("header \"kid\" is not a string");
    result.kid = kid->get<std::string>();
  }
  // No extension is understood here, so any critical one means the token cannot be processed.
  if (header.contains("crit")) return Malformed("header names critical extensions");
  const Algorithm* algorithm = detail::FindAlgorithm(result.alg);
  if (!algorithm) return Refuse(Kind::kUnsupportedAlgorithm, "unsupported algorithm: " + Printable(result.alg));

  auto payload = util::Base64UrlDecode(payload_part);
  if (!payload) return Malformed("payload is not base64url");
  auto signature = util::Base64UrlDecode(signature_part);
  if (!signature) return Malformed("signature is not base64url");

  // Keys named by the token's kid; when none has that id, the keys that carry no id at all.
  std::vector<const VerificationKey*> candidates;
  bool kid_known = false;
  if (result.kid) {
    for (const auto& key : keys.keys())
      if (key->kid == result.kid) {
        kid_known = true;
        if (detail::Fits(*algorithm, *key)) candidates.push_back(key.get());
      }
    if (kid_known && candidates.empty())
      return Refuse(Kind::kNoKey, "algorithm " + result.alg + " does not match the key named by kid");
    if (!kid_known)
      for (const auto& key : keys.keys())
        if (!key->kid && detail::Fits(*algorithm, *key)) candidates.push_back(key.get());
    if (candidates.empty()) return Refuse(Kind::kUnknownKid, jwt_error::kUnknownKid);
  } else {
    for (const auto& key : keys.keys())
      if (detail::Fits(*algorithm, *key)) candidates.push_back(key.get());
    if (candidates.empty()) return Refuse(Kind::kNoKey, "no key for algorithm " + result.alg);
  }

  detail::OpenSslErrorScope errors;
  const std::string_view signing_input = compact.substr(0, second_dot);
  for (const VerificationKey* key : candidates)
    if (SignatureVerifies(*algorithm, *key, signing_input, *signature)) {
      result.payload = std::move(*payload);
      return result;
    }
  // A kid no key has, verified by none of the id-less keys: most likely a key the provider
  // rotated in since the keys were loaded.
  if (result.kid && !kid_known) return Refuse(Kind::kUnknownKid, jwt_error::kUnknownKid);
  return Refuse(Kind::kSignature, jwt_error::kSignature);
}

JwtResult<Token> VerifyToken(std::string_view compact, const KeySet& keys, const VerifyOptions& options,
                             std::chrono::system_clock::time_point now) {
  auto jws = VerifyJws(compact, keys);
  if (!jws) return std::unexpected(jws.error());

  const auto payload = nlohmann::ordered_json::parse(jws->payload, nullptr, /*allow_exceptions=*/false);
  if (payload.is_discarded()) return Refuse(Kind::kInvalidClaims, "invalid claims: payload is not JSON");
  auto token = DecodeParsedToken(payload);
  if (!token) return Refuse(Kind::kInvalidClaims, Error::Wrap("invalid claims", token.error()).text());

  const std::int64_t leeway = options.leeway.count();
  const std::int64_t now_seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  // Valid while now < exp + leeway; the decoder has already held "exp" to a whole number.
  // A token without an end would stay good for ever once leaked: it is refused.
  if (!FindClaim(payload, "exp")) return Refuse(Kind::kNoExpiry, jwt_error::kNoExpiry);
  if (now_seconds - leeway >= token->Exp) return Refuse(Kind::kExpired, jwt_error::kExpired);
  if (const auto* nbf = FindClaim(payload, "nbf")) {
    if (!nbf->is_number()) return Refuse(Kind::kInvalidClaims, "invalid claims: \"nbf\" is not a number");
    const double now_exact = std::chrono::duration<double>(now.time_since_epoch()).count();
    if (nbf->get<double>() > now_exact + static_cast<double>(leeway)) return Refuse(Kind::kNotYetValid, jwt_error::kNotYetValid);
  }
  if (options.issuer && token->Iss != *options.issuer) return Refuse(Kind::kIssuer, jwt_error::kIssuer);
  if (options.audience && std::find(token->Aud.begin(), token->Aud.end(), *options.audience) == token->Aud.end())
    return Refuse(Kind::kAudience, jwt_error::kAudience);
  return std::move(*token);
}

}  // namespace farrowlink::receiver::auth
