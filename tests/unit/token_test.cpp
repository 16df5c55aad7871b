/*
 * Pins how DecodeToken turns the JSON text of a claims payload into token fields, and which
 * payloads it refuses. The input is bare JSON, so no signature takes part, and times are only
 * decoded here, not compared with a clock. Most tests run a table of literal payloads and compare
 * the decoded fields or the error text. FindClaim looks up one claim in JSON that is already
 * parsed and has to match names as DecodeToken does, or the two would disagree about the same
 * payload.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "receiver/auth/token.h"

namespace farrowlink::receiver::auth {
namespace {

using Roles = std::optional<std::vector<std::string>>;

// Nearly every claim has a value of its own, so two swapped fields would fail here. The key
// unknown_claim has no field and must not cause an error.
TEST(TokenClaims, EveryClaimDecodesUnderItsKey) {
  auto token = DecodeToken(R"({
    "exp": 1700000300, "iat": 1700000000, "auth_time": 1699999990, "jti": "j-1", "iss": "https://idp/realms/r",
    "aud": ["farrowlink", "account"], "sub": "u-42", "typ": "Bearer", "azp": "cli", "nonce": "n",
    "session_state": "s-1", "realm_access": {"roles": ["ops", "dev"]},
    "resource_access": {"account": {"roles": ["view-profile"]}, "broker": null},
    "scope": "openid email", "sid": "sid-1", "name": "Ada L", "preferred_username": "ada",
    "given_name": "Ada", "family_name": "L", "unknown_claim": {"anything": [1, 2]}})");
  ASSERT_TRUE(token.has_value()) << token.error().text();
  EXPECT_EQ(token->Exp, 1700000300);
  EXPECT_EQ(token->Iat, 1700000000);
  EXPECT_EQ(token->AuthTime, 1699999990);
  EXPECT_EQ(token->Jti, "j-1");
  EXPECT_EQ(token->Iss, "https://idp/realms/r");
  EXPECT_EQ(token->Aud, (util::StrSlice{"farrowlink", "account"}));
  EXPECT_EQ(token->Sub, "u-42");
  EXPECT_EQ(token->Typ, "Bearer");
  EXPECT_EQ(token->Azp, "cli");
  EXPECT_EQ(token->Nonce, "n");
  EXPECT_EQ(token->SessionState, "s-1");
  EXPECT_EQ(token->RealmAccess.Roles, (Roles{{"ops", "dev"}}));
  // Size comes first because indexing a standard map adds a missing key: a dropped "broker" would
  // otherwise appear on lookup with no roles and pass the check below. A null client still counts
  // as an entry.
  ASSERT_EQ(token->ResourceAccess.size(), 2u);
  EXPECT_EQ(token->ResourceAccess["account"].Roles, (Roles{{"view-profile"}}));
  EXPECT_EQ(token->ResourceAccess["broker"].Roles, std::nullopt);
  EXPECT_EQ(token->Scope, "openid email");
  EXPECT_EQ(token->Sid, "sid-1");
  EXPECT_EQ(token->Name, "Ada L");
  EXPECT_EQ(token->PreferredUsername, "ada");
  EXPECT_EQ(token->GivenName, "Ada");
  EXPECT_EQ(token->FamilyName, "L");
}

// Roles is an optional list: absent or null at either level gives nullopt, while [] gives a list
// that is present but empty. Comparing whole optionals keeps the two apart.
TEST(TokenClaims, RealmRolesTellNoneFromEmpty) {
  struct Case {
    const char* payload;
    Roles want;
  } cases[] = {
      {R"({})", std::nullopt},
      {R"({"realm_access": null})", std::nullopt},
      {R"({"realm_access": {}})", std::nullopt},
      {R"({"realm_access": {"roles": null}})", std::nullopt},
      {R"({"realm_access": {"roles": []}})", Roles{std::vector<std::string>{}}},
      {R"({"realm_access": {"roles": ["a"]}})", Roles{{"a"}}},
      {R"({"Realm_Access": {"ROLES": ["a"]}})", std::nullopt},  // names are exact
      {R"({"realm_access": {"roles": ["a"]}, "realm_access": {"roles": null}})", std::nullopt},  // last one wins
  };
  for (const auto& c : cases) {
    auto token = DecodeToken(c.payload);
    ASSERT_TRUE(token.has_value()) << c.payload << ": " << token.error().text();
    EXPECT_EQ(token->RealmAccess.Roles, c.want) << c.payload;
  }
}

// Claims are read by their exact names: a token is a signed JSON object, and a second key that
// differs only in case ("REALM_ACCESS" beside "realm_access") must neither add nor replace.
TEST(TokenClaims, AudienceDecodesAndClaimsAreReadByTheirExactNames) {
  // A lone aud string becomes a list of one. An absent claim leaves an empty list or 0, so "EXP":
  // 17 on its own yields 0, and "exp": 16 beside "Exp": 17 yields 16 in either order. Negative
  // values and INT64_MAX pass through unchanged.
  struct Case {
    const char* payload;
    util::StrSlice aud;
    std::int64_t exp;
  } cases[] = {
      {R"({"aud": "api"})", {"api"}, 0},
      {R"({"aud": ["api", "web"]})", {"api", "web"}, 0},
      {R"({"aud": []})", {}, 0},
      {R"({"sub": "x"})", {}, 0},
      {R"({"EXP": 17, "AUD": "api"})", {}, 0},
      {R"({"exp": 16, "Exp": 17})", {}, 16},
      {R"({"Exp": 17, "exp": 16})", {}, 16},
      {R"({"exp": null})", {}, 0},  // null leaves the field as it was
      {R"({"exp": -5})", {}, -5},
      {R"({"exp": 9223372036854775807})", {}, INT64_MAX},
  };
  for (const auto& c : cases) {
    auto token = DecodeToken(c.payload);
    ASSERT_TRUE(token.has_value()) << c.payload << ": " << token.error().text();
    EXPECT_EQ(token->Aud, c.aud) << c.payload;
    EXPECT_EQ(token->Exp, c.exp) << c.payload;
  }
}

// One mistyped claim fails the whole payload instead of leaving its field at the default. The
// error gives the path of the field but no array index or client name: a bad value under client
// "c" reads Token.resource_access.roles. Integers must be written as integers, so 1e3 is refused
// although it is whole, and 9223372036854775808 is one past INT64_MAX. Null is an error for aud,
// unlike for exp.
TEST(TokenClaims, AClaimOfTheWrongTypeMakesThePayloadUnreadable) {
  struct Case {
    const char *payload, *error;
  } cases[] = {
      {R"({"aud": 5})", "could not parse data as a string or a string slice: 5"},
      {R"({"aud": null})", "could not parse data as a string or a string slice: <nil>"},
      {R"({"aud": ["a", 1]})", "could not parse data as a string or a string slice: [a 1]"},
      {R"({"exp": 1.5})", "json: cannot unmarshal number 1.5 into field Token.exp of type int64"},
      {R"({"iat": 1e3})", "json: cannot unmarshal number 1000.0 into field Token.iat of type int64"},
      {R"({"exp": 9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field Token.exp of type int64"},
      {R"({"exp": "1700000000"})", "json: cannot unmarshal string into field Token.exp of type int64"},
      {R"({"sub": {}})", "json: cannot unmarshal object into field Token.sub of type string"},
      {R"({"sub": true})", "json: cannot unmarshal bool into field Token.sub of type string"},
      {R"({"realm_access": ["a"]})", "json: cannot unmarshal array into field Token.realm_access of type RealmAccess"},
      {R"({"realm_access": {"roles": "a"}})",
       "json: cannot unmarshal string into field Token.realm_access.roles of type []string"},
      {R"({"realm_access": {"roles": ["a", 2]}})",
       "json: cannot unmarshal number 2 into field Token.realm_access.roles of type string"},
      {R"({"resource_access": {"c": {"roles": 1}}})",
       "json: cannot unmarshal number 1 into field Token.resource_access.roles of type []string"},
      {R"([])", "json: cannot unmarshal array into field Token of type Token"},
      {R"({"exp": 1)", nullptr},  // not JSON: the parser's message
  };
  for (const auto& c : cases) {
    auto token = DecodeToken(c.payload);
    ASSERT_FALSE(token.has_value()) << c.payload;
    // With no expected text, only the failure is checked, so the test does not depend on the
    // parser's wording.
    if (c.error) {
      EXPECT_EQ(token.error().text(), c.error) << c.payload;
    }
  }
}

TEST(TokenClaims, FindClaimUsesTheDecodersMatchingRule) {
  // The three spellings carry different values, so getting 1 proves that the exact key was the one
  // found.
  const auto payload = nlohmann::ordered_json::parse(R"({"nbf": 1, "NBF": 2, "nbF": null, "other": 3, "EXP": 4})");
  const auto* nbf = FindClaim(payload, "nbf");
  ASSERT_NE(nbf, nullptr);
  EXPECT_EQ(*nbf, 1);
  EXPECT_EQ(FindClaim(payload, "exp"), nullptr);
}

// The other spelling comes after the exact one and before it, at the outer level and inside the
// object. Merging roles, or letting the first or last spelling win, would bring "admin" into at
// least one result.
TEST(TokenClaims, RolesUnderAnotherCaseAreIgnored) {
  struct Case {
    const char* payload;
    std::optional<std::vector<std::string>> roles;
  } cases[] = {
      {R"({"realm_access": {"roles": ["dev"]}, "REALM_ACCESS": {"roles": ["admin"]}})", {{"dev"}}},
      {R"({"REALM_ACCESS": {"roles": ["admin"]}, "realm_access": {"roles": ["dev"]}})", {{"dev"}}},
      {R"({"realm_access": {"roles": ["dev"], "ROLES": ["admin"]}})", {{"dev"}}},
  };
  for (const auto& c : cases) {
    auto token = DecodeToken(c.payload);
    ASSERT_TRUE(token.has_value()) << c.payload << ": " << token.error().text();
    EXPECT_EQ(token->RealmAccess.Roles, c.roles) << c.payload;
  }
}

}  // namespace
}  // namespace farrowlink::receiver::auth
