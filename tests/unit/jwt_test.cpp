/*
 * Tests the checking of signed tokens, from loading keys to reading claims. Keys are generated
 * once per process, written out as PEM and JWK text and parsed into two key sets, one without ids
 * and one with them. Tokens are signed with the private halves and verified at a fixed time, so no
 * result depends on the clock. Refusals are mostly compared by their exact text, and the main
 * tables also check that OpenSSL's error queue stays empty. Two tests use tokens signed elsewhere,
 * so a mistake shared by the signing helpers and the verifier would show.
 */
#include "receiver/auth/jwt.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "lib/util/base64url.h"
#include "support/jwt_signing.h"
#include "support/process.h"

namespace farrowlink::receiver::auth {
namespace {

using Json = nlohmann::json;
using util::Base64UrlEncode;
using namespace farrowlink::testing::jwt;

// Private keys exist only in this process.
struct TestKeys {
  // The size is read as a size_t from a variable argument list, so a plain int literal would be
  // the wrong type here.
  Pkey rsa{EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048})};
  // Same type and size as rsa but in no key set, so a token signed with it can fail only at the
  // signature itself.
  Pkey other_rsa{EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048})};
  Pkey p256{EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")};
  // A second curve, needed to show that an ES algorithm is tied to its curve and not just to EC
  // keys in general.
  Pkey p384{EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384")};
  Pkey ed25519{EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")};
};

// The keys are made at the first call and then reused, as generating RSA keys is slow. They live
// until the process ends, so the raw pointers handed out by get() stay valid in the tables below.
const TestKeys& Keys() {
  static const TestKeys keys;
  return keys;
}

// The key is taken as raw bytes, so the text of a PEM file can serve as one. The call reports how
// much of the buffer it filled, 32 bytes for SHA-256.
std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t length = 0;
  EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, sizeof out, &length);
  return Bytes(out, length);
}

constexpr std::int64_t kNow = 1'700'000'000;
// Passed to the token checks as the current time; the expiry and not-before cases are all offsets
// from it.
const auto kNowPoint = std::chrono::system_clock::time_point(std::chrono::seconds(kNow));

Json Claims(Json extra = Json::object()) {
  Json claims = {{"sub", "u-1"}, {"iss", "https://idp/realms/main"}, {"aud", "farrowlink"},
                 {"exp", kNow + 300}, {"realm_access", {{"roles", {"ops"}}}}};
  // A top-level claim is replaced as a whole: passing realm_access with "admin" drops "ops" and
  // does not add to it. To leave a claim out, a test has to erase it from the result.
  claims.update(extra);
  return claims;
}

// On a parse error the test is marked as failed and an empty set is returned, so the checks that
// follow fail in an ordinary way. The error text is read only when the expectation fails.
KeySet MustKeys(Result<KeySet> keys) {
  EXPECT_TRUE(keys.has_value()) << keys.error().text();
  return keys.value_or(KeySet{});
}

// Id-less keys from PEM, and the same keys by id from a JWK Set.
const KeySet& PemKeys() {
  // Four PEM blocks in one text give a set of four keys, which can be told apart only by their
  // type.
  static const KeySet keys = MustKeys(ParsePemKeys(PublicPem(Keys().rsa.get()) + PublicPem(Keys().p256.get()) +
                                                   PublicPem(Keys().p384.get()) + PublicPem(Keys().ed25519.get())));
  return keys;
}

const KeySet& JwksKeys() {
  static const KeySet keys = [] {
    // The same RSA key is listed twice: once open to the whole RSA family, and once tied to RS256
    // by its "alg" member.
    Json rs_only = PublicJwk(Keys().rsa.get(), "rsa-rs256");
    rs_only["alg"] = "RS256";
    Json jwks = {{"keys",
                  {PublicJwk(Keys().rsa.get(), "rsa-1"), rs_only, PublicJwk(Keys().p256.get(), "ec-256"),
                   PublicJwk(Keys().p384.get(), "ec-384"), PublicJwk(Keys().ed25519.get(), "ed-1")}}};
    return MustKeys(ParseJwks(jwks.dump()));
  }();
  return keys;
}

// ---- verification ----

TEST(JwtVerify, EveryOfferedAlgorithmVerifiesWithAndWithoutKeyIds) {
  struct Case {
    const char* alg;
    EVP_PKEY* key;
    const char* kid;
  } cases[] = {
      {"RS256", Keys().rsa.get(), "rsa-1"},   {"RS384", Keys().rsa.get(), "rsa-1"},
      {"RS512", Keys().rsa.get(), "rsa-1"},   {"PS256", Keys().rsa.get(), "rsa-1"},
      {"PS384", Keys().rsa.get(), "rsa-1"},   {"PS512", Keys().rsa.get(), "rsa-1"},
      {"RS256", Keys().rsa.get(), "rsa-rs256"}, {"ES256", Keys().p256.get(), "ec-256"},
      {"ES384", Keys().p384.get(), "ec-384"}, {"EdDSA", Keys().ed25519.get(), "ed-1"},
  };
  for (const auto& c : cases) {
    // With no kid, the verifier has to find a key by the algorithm alone.
    const std::string without_kid = Compact({{"alg", c.alg}, {"typ", "JWT"}}, Claims(), c.key);
    const std::string with_kid = Compact({{"alg", c.alg}, {"kid", c.kid}}, Claims(), c.key);
    // Each algorithm runs through three pairings of token and key set. A kid that meets keys
    // without ids is a case of its own and has its own test below.
    for (const auto& [token, keys] : {std::pair{without_kid, &PemKeys()}, std::pair{with_kid, &JwksKeys()},
                                      std::pair{without_kid, &JwksKeys()}}) {
      auto verified = VerifyToken(token, *keys, {}, kNowPoint);
      ASSERT_TRUE(verified.has_value()) << c.alg << " " << c.kid << ": " << verified.error().text();
      EXPECT_EQ(verified->Sub, "u-1");
      EXPECT_EQ(verified->RealmAccess.Roles, (std::optional<std::vector<std::string>>{{"ops"}}));
    }
  }
}

// Each case starts from something valid and spoils one thing, so the expected text shows which
// check turned it down.
TEST(JwtVerify, RefusedTokensSayWhy) {
  const TestKeys& k = Keys();
  const std::string rsa_pem = PublicPem(k.rsa.get());
  // With a single type of key in the set, a token for another algorithm finds no candidate at all,
  // which gives a different error from a failed signature.
  const KeySet rsa_only = MustKeys(ParsePemKeys(rsa_pem));
  const KeySet ec_only = MustKeys(ParsePemKeys(PublicPem(k.p256.get())));
  // This token verifies with the right key; its three parts are reused below to build broken ones.
  const std::string good = Compact({{"alg", "RS256"}}, Claims(), k.rsa.get());
  const auto parts_of = [](const std::string& token) {
    // Splits at the first and the last dot, which is enough for a token known to have exactly
    // three parts.
    const auto a = token.find('.'), b = token.rfind('.');
    return std::tuple{token.substr(0, a), token.substr(a + 1, b - a - 1), token.substr(b + 1)};
  };
  const auto [good_header, good_payload, good_signature] = parts_of(good);
  // Makes a header without signing anything, for tokens that are put together by hand.
  const auto header_b64 = [](const Json& header) { return Base64UrlEncode(header.dump()); };

  // The classic confusion: an HMAC "signature" keyed with the verifier's own public key text.
  const std::string hs_input = header_b64({{"alg", "HS256"}}) + "." + good_payload;
  // The signature is correct for an HMAC check with that key, so only the refusal of the algorithm
  // name can stop this token.
  const std::string hs256 = hs_input + "." + Base64UrlEncode(HmacSha256(rsa_pem, hs_input));
  // A valid ES256 signature, sent as DER the way OpenSSL produces it instead of R || S.
  const std::string es_input = header_b64({{"alg", "ES256"}}) + "." + good_payload;
  std::string der_signature;
  {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, k.p256.get());
    std::size_t length = 0;
    // The first call has no output buffer and only asks for the greatest possible length.
    EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(es_input.data()), es_input.size());
    der_signature.resize(length);
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der_signature.data()), &length,
                   reinterpret_cast<const unsigned char*>(es_input.data()), es_input.size());
    // A DER signature varies in length, and the second call reports the real one; without this
    // cut, unused bytes would trail the signature.
    der_signature.resize(length);
  }

  struct Case {
    const char* what;
    std::string token;
    // The set decides how far a token gets: the same good RS256 token ends at "no key for
    // algorithm RS256" when only an EC key is offered.
    const KeySet* keys;
    // The claim errors all belong to tokens with a valid signature. The swapped payload fails at
    // the signature instead, since its claims no longer match what was signed.
    std::string error;
  } cases[] = {
      {"alg none, unsigned", header_b64({{"alg", "none"}}) + "." + good_payload + ".", &PemKeys(),
       "unsupported algorithm: none"},
      {"HS256 keyed with the public key PEM", hs256, &PemKeys(), "unsupported algorithm: HS256"},
      {"unknown alg", header_b64({{"alg", "ES512"}}) + "." + good_payload + "." + good_signature, &PemKeys(),
       "unsupported algorithm: ES512"},
      {"signed by another key", Compact({{"alg", "RS256"}}, Claims(), k.other_rsa.get()), &PemKeys(),
       "signature verification failed"},
      {"payload swapped under a valid signature",
       good_header + "." + Base64UrlEncode(Claims({{"realm_access", {{"roles", {"admin"}}}}}).dump()) + "." + good_signature,
       &PemKeys(), "signature verification failed"},
      {"ES256 signature in DER form", es_input + "." + Base64UrlEncode(der_signature), &ec_only,
       "signature verification failed"},
      {"kid no key has", Compact({{"alg", "RS256"}, {"kid", "rotated"}}, Claims(), k.rsa.get()), &JwksKeys(),
       "unknown kid"},
      {"unknown kid, id-less keys do not verify it", Compact({{"alg", "RS256"}, {"kid", "x"}}, Claims(), k.other_rsa.get()),
       &PemKeys(), "unknown kid"},
      {"ES256 header on an RSA key by kid", Compact({{"alg", "ES256"}, {"kid", "rsa-1"}}, Claims(), k.p256.get()),
       &JwksKeys(), "algorithm ES256 does not match the key named by kid"},
      {"PS256 on a key restricted to RS256", Compact({{"alg", "PS256"}, {"kid", "rsa-rs256"}}, Claims(), k.rsa.get()),
       &JwksKeys(), "algorithm PS256 does not match the key named by kid"},
      {"ES256 header, only RSA keys", Compact({{"alg", "ES256"}}, Claims(), k.p256.get()), &rsa_only,
       "no key for algorithm ES256"},
      {"RS256 header, only EC keys", good, &ec_only, "no key for algorithm RS256"},
      {"ES384 header on a P-256 key", Compact({{"alg", "ES384"}}, Claims(), k.p384.get()), &ec_only,
       "no key for algorithm ES384"},
      {"two parts", good_header + "." + good_payload, &PemKeys(), "malformed token: expected three dot-separated parts"},
      {"four parts", good + ".", &PemKeys(), "malformed token: expected three dot-separated parts"},
      {"padded header", good_header + "=." + good_payload + "." + good_signature, &PemKeys(),
       "malformed token: header is not base64url"},
      {"standard base64 alphabet in the signature", good_header + "." + good_payload + ".ab+/", &PemKeys(),
       "malformed token: signature is not base64url"},
      {"payload not base64url", good_header + ".e30*." + good_signature, &PemKeys(),
       "malformed token: payload is not base64url"},
      {"header not JSON", Base64UrlEncode("{alg:RS256}") + "." + good_payload + "." + good_signature, &PemKeys(),
       "malformed token: header is not a JSON object"},
      {"header without alg", header_b64({{"typ", "JWT"}}) + "." + good_payload + "." + good_signature, &PemKeys(),
       "malformed token: header has no \"alg\""},
      {"kid not a string", header_b64({{"alg", "RS256"}, {"kid", 7}}) + "." + good_payload + "." + good_signature,
       &PemKeys(), "malformed token: header \"kid\" is not a string"},
      {"critical extension", Compact({{"alg", "RS256"}, {"crit", {"exp"}}, {"exp", 1}}, Claims(), k.rsa.get()),
       &PemKeys(), "malformed token: header names critical extensions"},
      {"aud a number", Compact({{"alg", "EdDSA"}}, Claims({{"aud", 5}}), k.ed25519.get()), &PemKeys(),
       "invalid claims: could not parse data as a string or a string slice: 5"},
      {"aud null", Compact({{"alg", "EdDSA"}}, Claims({{"aud", nullptr}}), k.ed25519.get()), &PemKeys(),
       "invalid claims: could not parse data as a string or a string slice: <nil>"},
      {"exp with a fraction", Compact({{"alg", "EdDSA"}}, Claims({{"exp", kNow + 0.5}}), k.ed25519.get()), &PemKeys(),
       "invalid claims: json: cannot unmarshal number 1700000000.5 into field Token.exp of type int64"},
      {"payload not JSON", header_b64({{"alg", "EdDSA"}}) + "." + Base64UrlEncode("roles=ops") + "." +
                               Base64UrlEncode(Sign(k.ed25519.get(), "EdDSA",
                                                    header_b64({{"alg", "EdDSA"}}) + "." + Base64UrlEncode("roles=ops"))),
       &PemKeys(), "invalid claims: payload is not JSON"},
  };
  for (const auto& c : cases) {
    // Signing the tokens or an earlier step may have left entries in the queue, and those would be
    // blamed on the check below.
    ERR_clear_error();
    auto verified = VerifyToken(c.token, *c.keys, {}, kNowPoint);
    ASSERT_FALSE(verified.has_value()) << c.what;
    EXPECT_EQ(verified.error().text(), c.error) << c.what;
    // Holds for the two unknown-kid cases and must not hold for any other refusal.
    EXPECT_EQ(IsUnknownKid(verified.error()), c.error == "unknown kid") << c.what;
    // A failed check leaves nothing in OpenSSL's error queue for a later TLS call to trip on.
    EXPECT_EQ(ERR_peek_error(), 0u) << c.what;
  }
}

TEST(JwtVerify, UnknownKidFallsBackToKeysWithoutIds) {
  // A PEM key has no id, so a provider's kid must not lock it out.
  const std::string token = Compact({{"alg", "ES256"}, {"kid", "provider-key-7"}}, Claims(), Keys().p256.get());
  // The id-less P-256 key is tried although the token names a kid, and the signature then decides.
  auto verified = VerifyToken(token, PemKeys(), {}, kNowPoint);
  EXPECT_TRUE(verified.has_value()) << verified.error().text();
  // Keys named by the kid are the only ones tried: the id-less keys are not a second chance.
  const KeySet mixed = JwksKeys().Merged(PemKeys());
  // Signed with P-256 but naming the P-384 key. The id-less P-256 key in the set would verify this
  // signature, so acceptance would mean that the kid had been passed over.
  const std::string misnamed = Compact({{"alg", "ES256"}, {"kid", "ec-384"}}, Claims(), Keys().p256.get());
  EXPECT_FALSE(VerifyToken(misnamed, mixed, {}, kNowPoint).has_value());
}

TEST(JwtVerify, TimeWindowIssuerAndAudience) {
  // There is no kid in the header, so PemKeys finds its P-256 key by the algorithm.
  const auto sign = [](Json claims) { return Compact({{"alg", "ES256"}}, claims, Keys().p256.get()); };
  VerifyOptions strict{.issuer = "https://idp/realms/main", .audience = "farrowlink", .leeway = std::chrono::seconds(60)};
  // Without leeway the edge is exact: a token whose exp equals the current second is expired, and
  // one second more is accepted.
  VerifyOptions no_leeway{.leeway = std::chrono::seconds(0)};
  Json no_exp = Claims();
  no_exp.erase("exp");
  // With the default options the leeway works out at 60 seconds, and the two ends differ. An exp
  // of now - 60 is already expired and now - 59 passes, while an nbf of now + 60 still passes and
  // now + 61 does not.
  struct Case {
    const char* what;
    std::string token;
    VerifyOptions options;
    std::string error;  // empty: accepted
  } cases[] = {
      {"expired beyond the leeway", sign(Claims({{"exp", kNow - 61}})), {}, "token is expired"},
      {"expired exactly at the leeway", sign(Claims({{"exp", kNow - 60}})), {}, "token is expired"},
      {"expired within the leeway", sign(Claims({{"exp", kNow - 59}})), {}, ""},
      {"exp now without leeway", sign(Claims({{"exp", kNow}})), no_leeway, "token is expired"},
      {"exp in a second without leeway", sign(Claims({{"exp", kNow + 1}})), no_leeway, ""},
      {"exp only under another letter case", sign([&] {
         // Claim names are matched in their exact case, so this token counts as having no expiry,
         // however far ahead EXP lies.
         Json claims = no_exp;
         claims["EXP"] = kNow + 3600;
         return claims;
       }()),
       {}, "token has no expiry"},
      {"no exp", sign(no_exp), {}, "token has no expiry"},
      {"upper-case ISS is not the issuer", sign([&] {
         // The right value under the wrong name has to end like a missing issuer.
         Json claims = Claims();
         claims.erase("iss");
         claims["ISS"] = "https://idp/realms/main";
         return claims;
       }()),
       strict, "token issuer mismatch"},
      {"upper-case AUD is not the audience", sign([&] {
         // The same rule for the audience: the value would match, but the name does not.
         Json claims = Claims();
         claims.erase("aud");
         claims["AUD"] = "farrowlink";
         return claims;
       }()),
       strict, "token audience mismatch"},
      {"nbf beyond the leeway", sign(Claims({{"nbf", kNow + 61}})), {}, "token is not valid yet"},
      {"nbf within the leeway", sign(Claims({{"nbf", kNow + 60}})), {}, ""},
      {"nbf with a fraction, past", sign(Claims({{"nbf", kNow - 0.5}})), no_leeway, ""},
      {"nbf with a fraction, future", sign(Claims({{"nbf", kNow + 0.5}})), no_leeway, "token is not valid yet"},
      {"nbf not a number", sign(Claims({{"nbf", "soon"}})), {}, "invalid claims: \"nbf\" is not a number"},
      {"issuer and audience string match", sign(Claims()), strict, ""},
      {"audience in an array", sign(Claims({{"aud", {"account", "farrowlink"}}})), strict, ""},
      {"issuer differs", sign(Claims({{"iss", "https://idp/realms/other"}})), strict, "token issuer mismatch"},
      {"issuer differs in case only", sign(Claims({{"iss", "https://IDP/realms/main"}})), strict, "token issuer mismatch"},
      {"audience absent from the array", sign(Claims({{"aud", {"account"}}})), strict, "token audience mismatch"},
      {"audience missing", [&] {
         // Once an audience is demanded, a token without one is refused with the same text as one
         // that names somebody else.
         Json claims = Claims();
         claims.erase("aud");
         return sign(claims);
       }(),
       strict, "token audience mismatch"},
  };
  for (const auto& c : cases) {
    auto verified = VerifyToken(c.token, PemKeys(), c.options, kNowPoint);
    if (c.error.empty()) {
      // The error is read only if the expectation fails; an accepted token has none.
      EXPECT_TRUE(verified.has_value()) << c.what << ": " << verified.error().text();
    } else {
      ASSERT_FALSE(verified.has_value()) << c.what;
      EXPECT_EQ(verified.error().text(), c.error) << c.what;
    }
  }
}

TEST(JwtVerify, PayloadUsingTheUrlSafeAlphabetDecodes) {
  // ">>>" and "???" encode to "Pj4-" and "Pz8_": the characters where base64url differs.
  const std::string token =
      Compact({{"alg", "RS256"}}, Claims({{"name", ">>>???"}, {"given_name", "x>>>???"}}), Keys().rsa.get());
  // Only the payload part is searched, because the signature may hold these characters by chance.
  const std::string payload_part = token.substr(token.find('.') + 1, token.rfind('.') - token.find('.') - 1);
  // Both characters must turn up wherever the claims land in the payload. In any run of three
  // bytes one is the third of its group, and the low six bits of '>' and '?' are 62 and 63, which
  // base64url writes as '-' and '_'.
  ASSERT_NE(payload_part.find('-'), std::string::npos);
  ASSERT_NE(payload_part.find('_'), std::string::npos);
  auto verified = VerifyToken(token, PemKeys(), {}, kNowPoint);
  ASSERT_TRUE(verified.has_value()) << verified.error().text();
  EXPECT_EQ(verified->Name, ">>>???");
}

// ---- outside truth: tokens signed by other implementations ----

TEST(JwtVerify, Rfc8037Ed25519Example) {
  // The document is a single bare key without a "keys" array, so ParseJwks has to accept that form
  // too.
  const KeySet keys = MustKeys(ParseJwks(R"({"kty":"OKP","crv":"Ed25519","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"})"));
  const std::string jws =
      "eyJhbGciOiJFZERTQSJ9.RXhhbXBsZSBvZiBFZDI1NTE5IHNpZ25pbmc."
      "hgyY0il_MGCjP0JzlnLWG1PPOt7-09PGcvMg3AIbQR6dWbhijcNR4ki4iylGjg5BhVsPt9g7sVvpAr_MuM0KAg";
  // The payload here is plain text and not JSON claims, so only the signature layer is called.
  auto verified = VerifyJws(jws, keys);
  ASSERT_TRUE(verified.has_value()) << verified.error().text();
  EXPECT_EQ(verified->payload, "Example of Ed25519 signing");
  std::string tampered = jws;
  // The tenth character from the end lies inside the signature. The very last one is avoided,
  // since some of its bits are unused and a change there could make the text invalid base64url
  // instead of a wrong signature.
  char& byte = tampered[tampered.size() - 10];
  // Picks a letter that is certain to differ from the one present and still belongs to the
  // alphabet.
  byte = byte == 'A' ? 'B' : 'A';
  auto refused = VerifyJws(tampered, keys);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "signature verification failed");
}

TEST(JwtVerify, TokensSignedByNodeCryptoVerify) {
  // The path starts at the source directory, so the test does not depend on where it is run from.
  std::ifstream file(std::string(FARROWLINK_SOURCE_DIR) + "/tests/data/jws_vectors.json");
  ASSERT_TRUE(file) << "tests/data/jws_vectors.json";
  const Json vectors = Json::parse(file);
  const KeySet keys = MustKeys(ParseJwks(vectors["jwks"].dump()));
  const VerifyOptions options{.issuer = "https://idp.example/realms/main", .audience = "farrowlink"};
  for (const Json& vector : vectors["tokens"]) {
    // The tokens in the data file are checked against kNow as well, so changing that constant can
    // make them expire or not be valid yet.
    auto verified = VerifyToken(vector["token"].get<std::string>(), keys, options, kNowPoint);
    ASSERT_TRUE(verified.has_value()) << vector["alg"] << ": " << verified.error().text();
    EXPECT_EQ(verified->Sub, "node-signed") << vector["alg"];
  }
}

// ---- key loading ----

TEST(JwtKeys, JwkSetsKeepOnlyKeysThatCanCheckSignatures) {
  const Json rsa = PublicJwk(Keys().rsa.get(), "a");
  // Each copy is altered in one member only, so that member alone is the reason for leaving the
  // key out.
  Json encryption = rsa, oaep = rsa, wrap_only = rsa, es512_named = PublicJwk(Keys().p256.get(), "e");
  encryption["use"] = "enc";
  oaep["alg"] = "RSA-OAEP";
  wrap_only["key_ops"] = {"wrapKey"};
  // A sound P-256 key whose "alg" names an algorithm the verifier does not offer.
  es512_named["alg"] = "ES512";
  const Json oct = {{"kty", "oct"}, {"k", "c2VjcmV0"}, {"kid", "hmac"}};
  // The value has the 32 bytes such a key needs, so it is the curve and not the length that rules
  // it out.
  const Json x25519 = {{"kty", "OKP"}, {"crv", "X25519"}, {"x", Base64UrlEncode(std::string(32, 'x'))}};
  const Json ed = PublicJwk(Keys().ed25519.get(), "ed");
  // The usable keys come last, which shows that a skipped key does not end the parsing.
  auto keys = ParseJwks(Json{{"keys", {encryption, oaep, wrap_only, es512_named, oct, x25519, ed, rsa}}}.dump());
  ASSERT_TRUE(keys.has_value()) << keys.error().text();
  const auto described = keys->Describe();
  // Of the eight keys six are dropped without an error, and the two left keep their order from the
  // document.
  ASSERT_EQ(described.size(), 2u);
  EXPECT_EQ(described[0].type, "Ed25519");
  EXPECT_EQ(described[0].kid, "ed");
  EXPECT_EQ(described[1].type, "RSA-2048");
  // Merging does not remove duplicates: two keys merged with themselves make four.
  EXPECT_EQ(keys->Merged(*keys).size(), 4u);
}

// A key that is of a usable kind but broken refuses the whole document, unlike the keys that are
// merely skipped in the test above.
TEST(JwtKeys, MalformedKeyMaterialIsRefused) {
  Json p256 = PublicJwk(Keys().p256.get(), "e");
  Json off_curve = p256;
  std::string y = *util::Base64UrlDecode(p256["y"].get<std::string>());
  // Flipping the lowest bit keeps the length right, so only the check that the point lies on the
  // curve can notice it.
  y.back() ^= 1;
  off_curve["y"] = Base64UrlEncode(y);
  Json short_x = p256;
  // P-256 coordinates take 32 bytes; this one is a byte short.
  short_x["x"] = Base64UrlEncode(std::string(31, '\1'));
  Json padded = p256;
  padded["x"] = p256["x"].get<std::string>() + "=";
  Json no_n = PublicJwk(Keys().rsa.get(), "r");
  no_n.erase("n");
  Pkey weak(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{1024}));
  struct Case {
    const char* what;
    std::string document;
    // Keys are counted from 0, so the short coordinate behind a good key is reported as key 1.
    std::string error;
  } cases[] = {
      {"point off the curve", Json{{"keys", {off_curve}}}.dump(), "JWK set key 0: invalid key parameters"},
      {"short coordinate", Json{{"keys", {p256, short_x}}}.dump(), "JWK set key 1: \"x\" has the wrong length"},
      {"padded coordinate", Json{{"keys", {padded}}}.dump(), "JWK set key 0: \"x\": invalid base64url: unexpected character"},
      {"RSA without n", Json{{"keys", {no_n}}}.dump(), "JWK set key 0: missing \"n\""},
      {"RSA under 2048 bits", Json{{"keys", {PublicJwk(weak.get(), "w")}}}.dump(),
       "JWK set key 0: RSA key of 1024 bits; at least 2048 are required"},
      {"no usable key", R"({"keys": [{"kty": "oct", "k": "c2VjcmV0"}]})", "JWK set holds no key usable for signature checks"},
      {"keys not an array", R"({"keys": {}})", "JWK set \"keys\" is not an array"},
      {"not JSON", "{keys", "JWK set is not a JSON object"},
  };
  for (const auto& c : cases) {
    ERR_clear_error();
    auto keys = ParseJwks(c.document);
    ASSERT_FALSE(keys.has_value()) << c.what;
    EXPECT_EQ(keys.error().text(), c.error) << c.what;
    // Building a key from bad parameters can fail inside OpenSSL, and those entries must be gone
    // when the error is returned.
    EXPECT_EQ(ERR_peek_error(), 0u) << c.what;
  }
}

TEST(JwtKeys, KeyFilesAreReadAsJwksOrPem) {
  testing::TempDir dir;
  const std::string certificate = SelfSignedCertificatePem(Keys().p256.get());
  // The line break and spaces in front must not keep the text from being recognised as JSON.
  const std::string jwks_path =
      dir.Write("keys.json", "\n  " + Json{{"keys", {PublicJwk(Keys().rsa.get(), "rsa-1")}}}.dump());
  // Text outside the PEM blocks is passed over, and a certificate may stand between plain public
  // keys.
  const std::string pem_path = dir.Write(
      "keys.pem", "# provider keys\n" + PublicPem(Keys().ed25519.get()) + "\n" + certificate + PublicPem(Keys().p384.get()));

  auto from_jwks = LoadKeyFile(jwks_path);
  ASSERT_TRUE(from_jwks.has_value()) << from_jwks.error().text();
  EXPECT_EQ(from_jwks->Describe().at(0).kid, "rsa-1");
  auto from_pem = LoadKeyFile(pem_path);
  ASSERT_TRUE(from_pem.has_value()) << from_pem.error().text();
  std::vector<std::string> types;
  for (const auto& info : from_pem->Describe()) types.push_back(info.type);
  // The order follows the blocks in the file; "P-256" can come only from the certificate, as that
  // key has no block of its own.
  EXPECT_EQ(types, (std::vector<std::string>{"Ed25519", "P-256", "P-384"}));
  // The certificate's key verifies tokens like any other.
  EXPECT_TRUE(VerifyToken(Compact({{"alg", "ES256"}}, Claims(), Keys().p256.get()), *from_pem, {}, kNowPoint));

  std::string private_pem;
  {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    // No cipher is given, so the block is written unencrypted and no password is needed.
    PEM_write_bio_PrivateKey(bio.get(), Keys().p256.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the bytes are copied before the BIO is freed
    // at the end of the block.
    const long size = BIO_get_mem_data(bio.get(), &data);
    private_pem.assign(data, static_cast<std::size_t>(size));
  }
  // Blocks are counted from 0. The private key follows a good public key and is reported as block
  // 1, so one private key is enough to refuse the entire file.
  struct Case {
    std::string path, error;
  } failures[] = {
      {dir.Write("private.pem", PublicPem(Keys().rsa.get()) + private_pem),
       "PEM block 1: holds a private key; give only public keys or certificates"},
      {dir.Write("empty.pem", "no keys here\n"), "no PEM public key or certificate found"},
      {dir.Write("broken.pem", "-----BEGIN PUBLIC KEY-----\n!!!!\n-----END PUBLIC KEY-----\n"), "PEM block 0 is malformed"},
      {dir.Write("params.pem", "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n"),
       "PEM block 0: unsupported PEM block \"EC PARAMETERS\""},
      {dir.path() + "/missing.pem", "cannot be opened"},
  };
  for (const auto& c : failures) {
    auto keys = LoadKeyFile(c.path);
    ASSERT_FALSE(keys.has_value()) << c.path;
    // An rfind from position 0 succeeds only at the start of the text, so each error has to begin
    // with the path of its file.
    EXPECT_EQ(keys.error().text().rfind("key file " + c.path + ": ", 0), 0u) << keys.error().text();
    EXPECT_TRUE(keys.error().text().ends_with(c.error)) << keys.error().text();
  }
}

TEST(Base64Url, RoundTripsAndRefusesNonCanonicalText) {
  // The lengths from 0 to 6 cover all three remainders of a division by three, which decide how
  // many characters the last group gets.
  for (std::string bytes : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xfb\xff\xbf"}) {
    // The fallback text equals none of the inputs, so a failed decode cannot pass as a match.
    EXPECT_EQ(util::Base64UrlDecode(Base64UrlEncode(bytes)).value_or("<error>"), bytes);
  }
  // The bytes fb ff bf split into the six-bit values 62, 63, 62 and 63, which are written as '-'
  // and '_'.
  EXPECT_EQ(Base64UrlEncode("\xfb\xff\xbf"), "-_-_");
  // Refused are padding, a single leftover character, a space and the standard alphabet's '+' and
  // '/'. "Zh" would give the same byte as "Zg", but its unused low bits are not zero, so accepting
  // it would allow two spellings of one value.
  for (const char* text : {"Zg==", "Zm9v=", "Z", "Zm9v Zg", "Zh", "Zm+v", "Zm/v"}) {
    EXPECT_FALSE(util::Base64UrlDecode(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace farrowlink::receiver::auth
