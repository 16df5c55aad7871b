/*
 * Turns key material, JWK set JSON or PEM text, into a KeySet of public keys that can check token
 * signatures, and pairs algorithm names with the keys that fit them. LoadKeyFile reads a bounded
 * file and picks ParseJwks or ParsePemKeys by the first non-blank character. Both build an OpenSSL
 * key per entry and pass it through MakeKey, where ClassifyKey decides which types and sizes are
 * accepted. A malformed entry fails the whole input, while a well-formed JWK meant for other uses
 * is skipped. The finished list is const and shared, so combining sets makes a new list.
 */
#include "receiver/auth/jwks.h"

#include <array>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "lib/util/base64url.h"
#include "receiver/auth/jws_key.h"

namespace farrowlink::receiver::auth {
namespace detail {

namespace {
// The last column is the coordinate size in bytes, which Fits uses to tie ES256 and ES384 to their
// curves. EdDSA has no digest function because the scheme does its own hashing. A name not listed
// here, such as "none" or "HS256", is not found.
constexpr std::array kAlgorithms = {
    Algorithm{"RS256", Scheme::kRsaPkcs1, EVP_sha256, 0}, Algorithm{"RS384", Scheme::kRsaPkcs1, EVP_sha384, 0},
    Algorithm{"RS512", Scheme::kRsaPkcs1, EVP_sha512, 0}, Algorithm{"PS256", Scheme::kRsaPss, EVP_sha256, 0},
    Algorithm{"PS384", Scheme::kRsaPss, EVP_sha384, 0},   Algorithm{"PS512", Scheme::kRsaPss, EVP_sha512, 0},
    Algorithm{"ES256", Scheme::kEcdsa, EVP_sha256, 32},   Algorithm{"ES384", Scheme::kEcdsa, EVP_sha384, 48},
    Algorithm{"EdDSA", Scheme::kEdDsa, nullptr, 0},
};
}  // namespace

// The match is exact and case-sensitive, so "rs256" gives nullptr. The result points into the
// static table and stays valid for the life of the program.
const Algorithm* FindAlgorithm(std::string_view name) {
  for (const Algorithm& algorithm : kAlgorithms)
    if (algorithm.name == name) return &algorithm;
  return nullptr;
}

// The key limits the algorithm, not the other way round: an RSA key marked "PS256" refuses RS256
// although the type matches, while one without an alg takes all six RSA entries. An ES256 entry
// (32) with a P-384 key is false.
bool Fits(const Algorithm& algorithm, const VerificationKey& key) {
  if (key.alg && *key.alg != algorithm.name) return false;
  switch (algorithm.scheme) {
    case Scheme::kRsaPkcs1:
    case Scheme::kRsaPss: return key.type == KeyType::kRsa;
    case Scheme::kEcdsa:
      return (algorithm.coordinate_size == 32 && key.type == KeyType::kEcP256) ||
             (algorithm.coordinate_size == 48 && key.type == KeyType::kEcP384);
    case Scheme::kEdDsa: return key.type == KeyType::kEd25519 || key.type == KeyType::kEd448;
  }
  return false;
}

}  // namespace detail

namespace {

using detail::KeyType;
using detail::PkeyPtr;
using detail::VerificationKey;
using KeyList = std::vector<std::shared_ptr<const VerificationKey>>;

// Applied in ClassifyKey to JWK and PEM keys alike. The error text there spells the number out, so
// change both together.
constexpr int kMinRsaBits = 2048;

// These deleters let unique_ptr own OpenSSL objects, so each early return below frees what was
// built so far.
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct OpenSslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

const char* TypeName(KeyType type) {
  switch (type) {
    case KeyType::kRsa: return "RSA";
    case KeyType::kEcP256: return "P-256";
    case KeyType::kEcP384: return "P-384";
    case KeyType::kEd25519: return "Ed25519";
    case KeyType::kEd448: return "Ed448";
  }
  return "?";
}

// The type of a public key this verifier can use, or the reason it cannot.
Result<KeyType> ClassifyKey(EVP_PKEY* key) {
  // A key restricted to RSA-PSS has an id of its own in OpenSSL and ends in the default case;
  // PS256 and its siblings work with plain RSA keys.
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      if (EVP_PKEY_get_bits(key) < kMinRsaBits)
        return Fail("RSA key of " + std::to_string(EVP_PKEY_get_bits(key)) + " bits; at least 2048 are required");
      return KeyType::kRsa;
    case EVP_PKEY_EC: {
      char group[64] = {};
      std::size_t length = 0;
      if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length) != 1)
        return Fail("EC key without a named curve");
      const std::string_view name(group, length);
      // The same curve goes by an SECG or X9.62 name and a NIST name, so both spellings are
      // accepted.
      if (name == "prime256v1" || name == "P-256") return KeyType::kEcP256;
      if (name == "secp384r1" || name == "P-384") return KeyType::kEcP384;
      return Fail("unsupported EC curve " + std::string(name));
    }
    case EVP_PKEY_ED25519: return KeyType::kEd25519;
    case EVP_PKEY_ED448: return KeyType::kEd448;
    default: return Fail("unsupported public key type");
  }
}

Result<std::shared_ptr<const VerificationKey>> MakeKey(PkeyPtr pkey, std::optional<std::string> kid,
                                                       std::optional<std::string> alg) {
  // The type is read before pkey is moved into the key. On refusal pkey is still owned here and is
  // freed on return.
  auto type = ClassifyKey(pkey.get());
  if (!type) return Fail(type.error());
  auto key = std::make_shared<VerificationKey>(VerificationKey{*type, std::move(pkey), std::move(kid), std::move(alg)});
  return std::shared_ptr<const VerificationKey>(std::move(key));
}

// ---- JWK ----

Result<std::string> Member(const nlohmann::json& jwk, const char* name, std::optional<std::size_t> exact_size = {}) {
  const auto it = jwk.find(name);
  if (it == jwk.end() || !it->is_string()) return Fail(std::string("missing \"") + name + "\"");
  auto bytes = util::Base64UrlDecode(it->get_ref<const std::string&>());
  if (!bytes) return Fail(std::string("\"") + name + "\": " + bytes.error().text());
  // An empty value is refused even when no size is asked for. With a size the match is exact: a
  // P-256 coordinate sent as 31 bytes, its leading zero dropped, fails instead of shifting the
  // point built from it.
  if (bytes->empty() || (exact_size && bytes->size() != *exact_size))
    return Fail(std::string("\"") + name + "\" has the wrong length");
  return bytes;
}

// Builds a public key from OpenSSL parameters, then checks it the way a peer's key is checked
// (an EC point must lie on its curve).
Result<PkeyPtr> FromParams(const char* type, OSSL_PARAM_BLD* builder) {
  // The builder keeps pointers to the pushed numbers and bytes until this call copies them, so
  // callers must keep those alive until here.
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(builder));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return Fail("invalid key parameters");
  PkeyPtr key(raw);
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return Fail("invalid public key");
  return key;
}

Result<PkeyPtr> RsaFromJwk(const nlohmann::json& jwk) {
  auto n = Member(jwk, "n");
  if (!n) return Fail(n.error());
  auto e = Member(jwk, "e");
  if (!e) return Fail(e.error());
  // Both values are unsigned big-endian bytes: the common exponent "AQAB" decodes to 01 00 01,
  // which is 65537. The modulus size is not judged here but in ClassifyKey.
  std::unique_ptr<BIGNUM, BnFree> n_bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()), static_cast<int>(n->size()), nullptr));
  std::unique_ptr<BIGNUM, BnFree> e_bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()), static_cast<int>(e->size()), nullptr));
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> builder(OSSL_PARAM_BLD_new());
  if (!n_bn || !e_bn || !builder || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n_bn.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e_bn.get()) != 1)
    return Fail("out of memory");
  return FromParams("RSA", builder.get());
}

Result<PkeyPtr> EcFromJwk(const nlohmann::json& jwk, const char* group, std::size_t coordinate_size) {
  auto x = Member(jwk, "x", coordinate_size);
  if (!x) return Fail(x.error());
  auto y = Member(jwk, "y", coordinate_size);
  if (!y) return Fail(y.error());
  // Makes 1 + 32 + 32 = 65 bytes for P-256 and 97 for P-384. The fixed coordinate size is what
  // lets the halves be told apart.
  const std::string point = '\x04' + *x + *y;  // uncompressed point encoding
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> builder(OSSL_PARAM_BLD_new());
  if (!builder || OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1)
    return Fail("out of memory");
  return FromParams("EC", builder.get());
}

// These keys are plain byte strings with no parameters to assemble, so they skip FromParams.
Result<PkeyPtr> OkpFromJwk(const nlohmann::json& jwk, int type, std::size_t size) {
  auto x = Member(jwk, "x", size);
  if (!x) return Fail(x.error());
  PkeyPtr key(EVP_PKEY_new_raw_public_key(type, nullptr, reinterpret_cast<const unsigned char*>(x->data()), x->size()));
  if (!key) return Fail("invalid public key");
  return key;
}

std::optional<std::string> OptionalText(const nlohmann::json& jwk, const char* name) {
  const auto it = jwk.find(name);
  // A member of another JSON type counts as absent: a numeric "kid" is dropped, and a numeric
  // "kty" is reported as missing.
  if (it == jwk.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A key, nothing when the key cannot check signatures here, or the error of a malformed key.
Result<std::shared_ptr<const VerificationKey>> KeyFromJwk(const nlohmann::json& jwk) {
  if (!jwk.is_object()) return Fail("key is not a JSON object");
  const auto kty = OptionalText(jwk, "kty");
  if (!kty) return Fail("key without \"kty\"");
  // This and the next test come before the key material is decoded, so a broken encryption key is
  // skipped and cannot fail the set. A key that gives no "use" passes.
  if (const auto use = OptionalText(jwk, "use"); use && *use != "sig") return nullptr;
  // An empty array skips the key too, since it does not list "verify"; a value that is not an
  // array is ignored.
  if (const auto ops = jwk.find("key_ops"); ops != jwk.end() && ops->is_array() &&
                                            std::find(ops->begin(), ops->end(), "verify") == ops->end())
    return nullptr;
  const auto crv = OptionalText(jwk, "crv").value_or("");
  // The null is only a starting value: each branch below assigns a result or returns, so a success
  // past the chain holds a real key.
  Result<PkeyPtr> pkey = nullptr;
  if (*kty == "RSA") pkey = RsaFromJwk(jwk);
  else if (*kty == "EC" && crv == "P-256") pkey = EcFromJwk(jwk, "P-256", 32);
  else if (*kty == "EC" && crv == "P-384") pkey = EcFromJwk(jwk, "P-384", 48);
  else if (*kty == "OKP" && crv == "Ed25519") pkey = OkpFromJwk(jwk, EVP_PKEY_ED25519, 32);
  else if (*kty == "OKP" && crv == "Ed448") pkey = OkpFromJwk(jwk, EVP_PKEY_ED448, 57);
  else return nullptr;  // symmetric keys, other curves, encryption-only key types
  if (!pkey) return Fail(pkey.error());

  auto alg = OptionalText(jwk, "alg");
  auto key = MakeKey(std::move(*pkey), OptionalText(jwk, "kid"), alg);
  // An RSA key below the minimum size is an error and fails the whole set, unlike the alg mismatch
  // below, which only drops the key.
  if (!key) return key;
  if (alg) {
    const detail::Algorithm* algorithm = detail::FindAlgorithm(*alg);
    // Fits compares the key's alg with itself here, so what counts is the type: an RSA key marked
    // "ES256" is dropped.
    if (!algorithm || !detail::Fits(*algorithm, **key)) return nullptr;  // e.g. RSA-OAEP, or ES512
  }
  return key;
}

// ---- PEM ----

Result<PkeyPtr> KeyFromPemBlock(std::string_view name, const unsigned char* data, long length) {
  const unsigned char* cursor = data;
  PkeyPtr key;
  if (name == "PUBLIC KEY") {
    key.reset(d2i_PUBKEY(nullptr, &cursor, length));
  } else if (name == "RSA PUBLIC KEY") {
    // This block is a bare RSA structure without an algorithm identifier, so the type must be
    // given; "PUBLIC KEY" names its own.
    key.reset(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &cursor, length));
  } else if (name == "CERTIFICATE") {
    std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &cursor, length));
    // X509_get_pubkey returns a reference of its own, so the key outlives the certificate, which
    // is freed at the end of this branch.
    if (cert) key.reset(X509_get_pubkey(cert.get()));
  } else if (name.find("PRIVATE KEY") != std::string_view::npos) {
    // The substring test also catches "RSA PRIVATE KEY", "EC PRIVATE KEY" and "ENCRYPTED PRIVATE
    // KEY". One such block fails the whole text, even beside good public keys.
    return Fail("holds a private key; give only public keys or certificates");
  } else {
    return Fail("unsupported PEM block \"" + std::string(name) + "\"");
  }
  // The decoders move cursor past what they consumed, so anything short of the end means extra
  // bytes after the structure.
  if (!key || cursor != data + length) return Fail("malformed PEM block \"" + std::string(name) + "\"");
  return key;
}

}  // namespace

// An empty set still has a list, so Describe and Merged can dereference keys_ without a null
// check.
KeySet::KeySet() : keys_(std::make_shared<const KeyList>()) {}

KeySet::KeySet(KeyList keys) : keys_(std::make_shared<const KeyList>(std::move(keys))) {}

std::vector<KeyInfo> KeySet::Describe() const {
  std::vector<KeyInfo> out;
  for (const auto& key : *keys_) {
    std::string type = TypeName(key->type);
    // Only RSA varies in size within a type, giving "RSA-2048" next to a plain "P-256".
    if (key->type == KeyType::kRsa) type += "-" + std::to_string(EVP_PKEY_get_bits(key->pkey.get()));
    out.push_back(KeyInfo{std::move(type), key->kid, key->alg});
  }
  return out;
}

// Copies the pointers, not the keys. This set's keys come first, duplicates stay, and both source
// sets are unchanged.
KeySet KeySet::Merged(const KeySet& other) const {
  KeyList keys = *keys_;
  keys.insert(keys.end(), other.keys_->begin(), other.keys_->end());
  return KeySet(std::move(keys));
}

Result<KeySet> ParseJwks(std::string_view json) {
  detail::OpenSslErrorScope errors;
  const nlohmann::json document = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a syntax error yields a discarded value, which is not an object, so
  // broken JSON is reported here too.
  if (!document.is_object()) return Fail("JWK set is not a JSON object");
  KeyList keys;
  // The index is the position in the document, which runs ahead of keys.size() once a key has been
  // skipped.
  const auto add = [&](const nlohmann::json& jwk, std::size_t index) -> Status {
    auto key = KeyFromJwk(jwk);
    if (!key) return Fail("JWK set key " + std::to_string(index) + ": " + key.error().text());
    if (*key) keys.push_back(std::move(*key));
    return {};
  };
  // "keys" is looked for first, so a document that also has "kty" is read as a set. A lone JWK is
  // taken as key 0.
  if (const auto list = document.find("keys"); list != document.end()) {
    if (!list->is_array()) return Fail("JWK set \"keys\" is not an array");
    for (std::size_t i = 0; i < list->size(); ++i)
      if (auto status = add((*list)[i], i); !status) return Fail(status.error());
  } else if (document.contains("kty")) {
    if (auto status = add(document, 0); !status) return Fail(status.error());
  } else {
    return Fail("JSON document is neither a JWK set nor a JWK");
  }
  // Reached with an empty array or when every key was skipped; a set that could verify nothing is
  // an error.
  if (keys.empty()) return Fail("JWK set holds no key usable for signature checks");
  return KeySet(std::move(keys));
}

Result<KeySet> ParsePemKeys(std::string_view pem) {
  detail::OpenSslErrorScope errors;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Fail("out of memory");
  KeyList keys;
  for (;;) {
    char* raw_name = nullptr;
    char* raw_header = nullptr;
    unsigned char* raw_data = nullptr;
    long length = 0;
    const int read = PEM_read_bio(bio.get(), &raw_name, &raw_header, &raw_data, &length);
    // Ownership is taken before the result is checked, so each way out of the loop body frees the
    // buffers.
    std::unique_ptr<char, OpenSslFree> name(raw_name), header(raw_header);
    std::unique_ptr<unsigned char, OpenSslFree> data(raw_data);
    if (read != 1) {
      // Running out of blocks and a broken block both fail; the reason tells them apart.
      if (ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE) break;
      // Each block read adds one key or ends the parse, so keys.size() is the zero-based number of
      // the current block.
      return Fail("PEM block " + std::to_string(keys.size()) + " is malformed");
    }
    auto pkey = KeyFromPemBlock(name.get(), data.get(), length);
    if (!pkey) return Fail("PEM block " + std::to_string(keys.size()) + ": " + pkey.error().text());
    // PEM carries no key id or algorithm, so Fits judges these keys by type alone.
    auto key = MakeKey(std::move(*pkey), std::nullopt, std::nullopt);
    if (!key) return Fail("PEM block " + std::to_string(keys.size()) + ": " + key.error().text());
    keys.push_back(std::move(*key));
  }
  if (keys.empty()) return Fail("no PEM public key or certificate found");
  return KeySet(std::move(keys));
}

Result<KeySet> LoadKeyFile(const std::string& path) {
  constexpr std::size_t kMaxSize = 1 << 20;  // far above any real key set
  std::ifstream file(path, std::ios::binary);
  if (!file) return Fail("key file " + path + ": cannot be opened");
  std::string text;
  // One byte more than allowed is asked for, so a file of exactly 1048576 bytes passes and one of
  // 1048577 is seen to be too large.
  text.resize(kMaxSize + 1);
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets the end and fail flags but not bad, so only bad means a
  // read error; gcount then gives the true length.
  if (file.bad()) return Fail("key file " + path + ": read failed");
  text.resize(static_cast<std::size_t>(file.gcount()));
  if (text.size() > kMaxSize) return Fail("key file " + path + ": larger than 1 MiB");

  const auto first = text.find_first_not_of(" \t\r\n");
  // An empty or blank file goes to the PEM parser, which reports that no key was found. So does a
  // JSON array, since only "{" selects the JWK parser.
  auto keys = first != std::string::npos && text[first] == '{' ? ParseJwks(text) : ParsePemKeys(text);
  if (!keys) return Fail(Error::Wrap("key file " + path, keys.error()));
  return keys;
}

}  // namespace farrowlink::receiver::auth
