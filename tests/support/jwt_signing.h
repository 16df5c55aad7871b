// Test support: keys made at test time and tokens signed with them, the way an identity
// provider signs them. No private key is ever written to disk.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

namespace farrowlink::testing::jwt {

using Json = nlohmann::json;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::string PublicPem(EVP_PKEY* key);
std::string SelfSignedCertificatePem(EVP_PKEY* key);
std::string Bytes(const unsigned char* data, std::size_t size);
// The public half as a JWK with the key id.
Json PublicJwk(EVP_PKEY* key, const std::string& kid);
const EVP_MD* DigestOf(std::string_view alg);
// The JWS signature of input (ES* as the fixed-size R || S).
std::string Sign(EVP_PKEY* key, std::string_view alg, std::string_view input);
// header.payload.signature
std::string Compact(const Json& header, const Json& payload, EVP_PKEY* key);

}  // namespace farrowlink::testing::jwt
