/*
 * Turns OpenSSL keys into the public forms a token verifier can load (PEM, certificate, JWK) and
 * signs compact tokens with their private halves. Compact encodes header and payload, takes the
 * algorithm from the header and passes both to Sign, which picks its hash through DigestOf. The
 * key must suit the named algorithm, since nothing here derives one from the other. Results are
 * returned as strings that own their bytes, while the caller keeps ownership of the key.
 */
#include "support/jwt_signing.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "lib/util/base64url.h"

namespace farrowlink::testing::jwt {

using util::Base64UrlEncode;


std::string PublicPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PUBKEY(bio.get(), key);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // The data pointer refers to memory owned by the BIO, so the text is copied before the BIO is
  // freed on return.
  return std::string(data, static_cast<std::size_t>(size));
}

std::string SelfSignedCertificatePem(EVP_PKEY* key) {
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  // X.509 versions count from zero: 2 means version 3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  // The certificate is valid from now for 3600 seconds.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("idp"), -1, -1, 0);
  // Issuer and subject are the same name, which makes the certificate self-issued; name still
  // belongs to the certificate and must not be freed.
  X509_set_issuer_name(cert.get(), name);
  // Signing comes after every field is set, because the signature covers them all.
  X509_sign(cert.get(), key, EVP_sha256());
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), cert.get());
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string Bytes(const unsigned char* data, std::size_t size) { return std::string(reinterpret_cast<const char*>(data), size); }

// The public half as a JWK, from OpenSSL's own export of the key.
Json PublicJwk(EVP_PKEY* key, const std::string& kid) {
  Json jwk{{"kid", kid}};
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
    // Starting as null makes OpenSSL allocate both numbers, which is why they are freed below.
    BIGNUM *n = nullptr, *e = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
    // The buffers have the minimal length, without leading zero bytes, as a JWK expects: an
    // exponent of 65537 takes three bytes, 01 00 01, and becomes "AQAB".
    std::string n_bytes(static_cast<std::size_t>(BN_num_bytes(n)), '\0'), e_bytes(static_cast<std::size_t>(BN_num_bytes(e)), '\0');
    BN_bn2bin(n, reinterpret_cast<unsigned char*>(n_bytes.data()));
    BN_bn2bin(e, reinterpret_cast<unsigned char*>(e_bytes.data()));
    BN_free(n);
    BN_free(e);
    jwk.update({{"kty", "RSA"}, {"n", Base64UrlEncode(n_bytes)}, {"e", Base64UrlEncode(e_bytes)}});
  } else if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) {
    unsigned char point[256];
    std::size_t length = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &length);
    // A P-256 point has 65 bytes, so half is (65 - 1) / 2 = 32; a P-384 point has 97, which gives
    // 48.
    const std::size_t half = (length - 1) / 2;  // 04 || x || y
    jwk.update({{"kty", "EC"},
                {"crv", half == 32 ? "P-256" : "P-384"},
                {"x", Base64UrlEncode(Bytes(point + 1, half))},
                {"y", Base64UrlEncode(Bytes(point + 1 + half, half))}});
  } else {
    unsigned char raw[64];
    // Goes in as the buffer's capacity and comes back as the key's real size, 32 bytes for
    // Ed25519.
    std::size_t length = sizeof raw;
    EVP_PKEY_get_raw_public_key(key, raw, &length);
    jwk.update({{"kty", "OKP"}, {"crv", "Ed25519"}, {"x", Base64UrlEncode(Bytes(raw, length))}});
  }
  return jwk;
}

// Only the suffix matters, so RS256, PS256 and ES256 share a hash. Null is the right answer for
// Ed25519, which hashes internally and takes no separate digest.
const EVP_MD* DigestOf(std::string_view alg) {
  if (alg.ends_with("256")) return EVP_sha256();
  if (alg.ends_with("384")) return EVP_sha384();
  if (alg.ends_with("512")) return EVP_sha512();
  return nullptr;
}

std::string Sign(EVP_PKEY* key, std::string_view alg, std::string_view input) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pkey_ctx = nullptr;
  EXPECT_EQ(EVP_DigestSignInit(ctx.get(), &pkey_ctx, DigestOf(alg), nullptr, key), 1);
  // PSS padding has to be chosen between init and signing; without it an RSA key would sign with
  // PKCS #1 v1.5. pkey_ctx belongs to ctx and is not freed separately.
  if (alg.starts_with("PS")) {
    EVP_PKEY_CTX_set_rsa_padding(pkey_ctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pkey_ctx, RSA_PSS_SALTLEN_DIGEST);
    EVP_PKEY_CTX_set_rsa_mgf1_md(pkey_ctx, DigestOf(alg));
  }
  const auto* data = reinterpret_cast<const unsigned char*>(input.data());
  std::size_t length = 0;
  // The call without a buffer only asks for the largest possible size. An ECDSA signature in DER
  // can turn out shorter, hence the resize after the real call.
  EVP_DigestSign(ctx.get(), nullptr, &length, data, input.size());
  std::string signature(length, '\0');
  EXPECT_EQ(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, data, input.size()), 1);
  signature.resize(length);
  if (!alg.starts_with("ES")) return signature;
  // DER SEQUENCE { r, s } to the fixed-size R || S that JWS carries.
  const std::size_t half = alg == "ES256" ? 32 : 48;
  const auto* der = reinterpret_cast<const unsigned char*>(signature.data());
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &der, static_cast<long>(length)),
                                                            ECDSA_SIG_free);
  std::string raw(2 * half, '\0');
  // Pads on the left with zeros, so a number that happens to be short still fills its half: ES256
  // always gives 64 bytes, ES384 96.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(half));
  BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), reinterpret_cast<unsigned char*>(raw.data() + half), static_cast<int>(half));
  return raw;
}

std::string Compact(const Json& header, const Json& payload, EVP_PKEY* key) {
  // The signature covers the encoded text, dot included, and not the JSON itself, so the same
  // string must be both signed and sent.
  const std::string input = Base64UrlEncode(header.dump()) + "." + Base64UrlEncode(payload.dump());
  return input + "." + Base64UrlEncode(Sign(key, header.value("alg", ""), input));
}

}  // namespace farrowlink::testing::jwt
