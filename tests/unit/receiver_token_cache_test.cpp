// Verified tokens are remembered under the keys that verified them, until their "exp".
#include "receiver/auth/keys.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>

#include <openssl/evp.h>

#include "support/jwt_signing.h"

namespace farrowlink::receiver::auth {
namespace {

namespace jwt = farrowlink::testing::jwt;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Token expiries and the times passed to Verify are all counted from this fixed moment, so no test
// waits or depends on the real clock.
const Clock::time_point kT0 = Clock::from_time_t(1'800'000'000);

jwt::Pkey NewKey() { return jwt::Pkey{EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")}; }

KeySet KeysOf(std::initializer_list<std::pair<EVP_PKEY*, std::string>> keys) {
  jwt::Json set{{"keys", jwt::Json::array()}};
  for (const auto& [key, kid] : keys) set["keys"].push_back(jwt::PublicJwk(key, kid));
  auto parsed = ParseJwks(set.dump());
  // A fatal assertion cannot be used in a function that returns a value, so a failed parse is
  // recorded here and the test goes on with an empty key set.
  EXPECT_TRUE(parsed) << parsed.error().text();
  return parsed.value_or(KeySet());
}

// The key and the kid are given separately, so a token can name one key and be signed by another.
std::string SignedToken(EVP_PKEY* key, const std::string& kid, Clock::time_point exp) {
  return jwt::Compact({{"alg", "ES256"}, {"typ", "JWT"}, {"kid", kid}},
                      {{"sub", "u"}, {"exp", Clock::to_time_t(exp)}, {"realm_access", {{"roles", {"ops"}}}}}, key);
}

TEST(VerifiedTokenCache, AGoodTokenIsCheckedOnceUntilItsExpiry) {
  const jwt::Pkey key = NewKey();
  SigningKeys keys;
  keys.Set(KeysOf({{key.get(), "a"}}), {});
  const std::string token = SignedToken(key.get(), "a", kT0 + 300s);

  auto first = keys.Verify(token, kT0);
  ASSERT_TRUE(first) << first.error().text();
  auto again = keys.Verify(token, kT0 + 299s);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->RealmAccess, first->RealmAccess);
  EXPECT_EQ(again->Sub, "u");
  EXPECT_EQ(keys.FullChecks(), 1u) << "the second use is answered from what the first verified";

  // From its "exp" on, the token is checked in full again: still good within the clock-skew
  // leeway, refused after it.
  EXPECT_TRUE(keys.Verify(token, kT0 + 330s));
  EXPECT_EQ(keys.FullChecks(), 2u);
  auto late = keys.Verify(token, kT0 + 400s);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, JwtError::Kind::kExpired);
  EXPECT_EQ(keys.FullChecks(), 3u);
}

TEST(VerifiedTokenCache, NewKeysForgetWhatTheOldKeysVerified) {
  const jwt::Pkey kept = NewKey(), removed = NewKey();
  SigningKeys keys;
  keys.Set(KeysOf({{kept.get(), "kept"}, {removed.get(), "removed"}}), {});
  const std::string token = SignedToken(removed.get(), "removed", kT0 + 3600s);
  ASSERT_TRUE(keys.Verify(token, kT0));
  ASSERT_TRUE(keys.Verify(token, kT0 + 1s));
  // One full check for two uses proves that the token was remembered. Without that, the refusal
  // after the key change would say nothing about forgetting.
  ASSERT_EQ(keys.FullChecks(), 1u);

  // Set replaces the whole key set, so the key left out here no longer verifies anything.
  keys.Set(KeysOf({{kept.get(), "kept"}}), {});
  auto after = keys.Verify(token, kT0 + 2s);
  ASSERT_FALSE(after) << "a token of a key that is gone is refused at once";
  EXPECT_EQ(after.error().kind, JwtError::Kind::kUnknownKid);
  EXPECT_TRUE(keys.Verify(SignedToken(kept.get(), "kept", kT0 + 3600s), kT0 + 2s));
}

TEST(VerifiedTokenCache, RefusedTokensAreNeverRemembered) {
  const jwt::Pkey key = NewKey(), stranger = NewKey();
  SigningKeys keys;
  keys.Set(KeysOf({{key.get(), "a"}}), {});
  const std::string good = SignedToken(key.get(), "a", kT0 + 3600s);
  // The good token is verified first so that its claims are already remembered when the forged
  // ones arrive.
  ASSERT_TRUE(keys.Verify(good, kT0));

  // The good token's claims with another signature: remembered claims must never stand in for
  // a signature that was not checked.
  const std::string stranger_signed = SignedToken(stranger.get(), "a", kT0 + 3600s);
  std::string altered = good;
  // The tenth character from the end lies inside the signature, and the choice between A and B
  // makes sure it changes. The very last character would be a poor choice, since some of its bits
  // carry no signature data.
  altered[altered.size() - 10] = altered[altered.size() - 10] == 'A' ? 'B' : 'A';
  const struct {
    const char* what;
    std::string token;
    JwtError::Kind kind;
  } cases[] = {
      {"signed by a stranger under a known kid", stranger_signed, JwtError::Kind::kSignature},
      {"signature altered", altered, JwtError::Kind::kSignature},
      {"expired", SignedToken(key.get(), "a", kT0 - 3600s), JwtError::Kind::kExpired},
  };
  for (const auto& c : cases) {
    // The count is read anew for each case, so two attempts must add exactly 2; a remembered
    // refusal would add only 1.
    const std::uint64_t checks = keys.FullChecks();
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto verified = keys.Verify(c.token, kT0);
      ASSERT_FALSE(verified) << c.what;
      EXPECT_EQ(verified.error().kind, c.kind) << c.what;
    }
    EXPECT_EQ(keys.FullChecks(), checks + 2) << c.what << ": checked in full every time";
  }
}

}  // namespace
}  // namespace farrowlink::receiver::auth
