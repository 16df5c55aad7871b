// The pure pieces of the profile commands and of the client-credentials login.
#include "cli/commands.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/http/oidc.h"

namespace farrowlink::cli {
namespace {

TEST(CliCommands, AddBodyKeepsItsMemberOrderAndHashesOnlyTheHostName) {
  // SHA-256("abc") from FIPS 180-2.
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(AddProfileBody("abc", "Work"), R"({"hostname":"abc","label":"Work","hash":")" + abc + R"("})");
  EXPECT_EQ(AddProfileBody("abc", "Other \"label\""),
            R"({"hostname":"abc","label":"Other \"label\"","hash":")" + abc + R"("})");
  // A host name that is not UTF-8 is sent with a replacement character, not refused with a crash.
  EXPECT_NE(AddProfileBody("bad\xff", "l").find("bad\xEF\xBF\xBD"), std::string::npos);
}

TEST(CliCommands, HandOffUrlIsAlwaysHttpsWithItsValuesAsGiven) {
  EXPECT_EQ(HandOffUrl("receiver.example:8443", 9991, "0123456789abcdef0123456789abcdef", "abc123", "darwin-amd64-v0.5.9"),
            "https://receiver.example:8443/_farrowlink/gettokenv2?catchport=9991&catchpath=/connect/profile/0123456789abcdef0123456789abcdef"
            "&catchid=abc123&matrix=darwin-amd64-v0.5.9");
}

TEST(CliCommands, FindProfileMatchesTheExactHashOfAWellFormedList) {
  const auto list = nlohmann::json::parse(R"([
      {"hostname":"one","label":"a","hash":"aa11","active":true,"tunnels":[{"hostname":"t"}]},
      null,
      {"hostname":"two","label":"b","hash":"bb22"},
      {"hostname":"three","label":"c","hash":"bb22"}])");
  struct Case {
    nlohmann::json profiles;
    std::string hash;
    std::string hostname;  // empty: no profile
  } cases[] = {
      {list, "bb22", "two"},  // the first of two with that hash
      {list, "aa11", "one"},  // members the command line does not know are ignored
      {list, "AA11", ""},     // case matters
      {list, "", ""},         // the null element is an empty profile, but no hash is no match
      {list, "absent", ""},
      {nullptr, "aa11", ""},
      {nlohmann::json::object({{"hash", "aa11"}}), "aa11", ""},
      // One malformed element spoils the whole list, as a strict decoder would.
      {nlohmann::json::parse(R"([{"hostname":"one","hash":"aa11"},{"hash":7}])"), "aa11", ""},
      {nlohmann::json::parse(R"([{"hostname":"one","hash":"aa11"},"text"])"), "aa11", ""},
  };
  for (const auto& c : cases) {
    const Profile found = FindProfile(c.profiles, c.hash);
    EXPECT_EQ(found.hostname, c.hostname) << c.profiles.dump() << " / " << c.hash;
    EXPECT_EQ(found.hash.empty(), c.hostname.empty());
  }
}

TEST(CliOidc, TokenRequestBodyIsAFormInFieldOrder) {
  using http::oidc::TokenRequestBody;
  EXPECT_EQ(TokenRequestBody("cli", "secret"),
            "client_id=cli&client_secret=secret&grant_type=client_credentials&scope=openid+profile+email");
  // Every byte outside the unreserved set is escaped, so a secret cannot add or split fields.
  EXPECT_EQ(TokenRequestBody("a b", "x&scope=admin+%/~._-\xC3\xA9"),
            "client_id=a+b&client_secret=x%26scope%3Dadmin%2B%25%2F~._-%C3%A9&grant_type=client_credentials"
            "&scope=openid+profile+email");
}

TEST(CliOidc, DocumentsAreReadLeniently) {
  using http::oidc::ReadTokenAnswer;
  using http::oidc::ReadTokenEndpoint;
  struct Case {
    std::string body;
    bool ok;
    std::string value;  // token_endpoint, or access_token
  } discovery[] = {
      {R"({"issuer":"i","token_endpoint":"https://idp/token"})", true, "https://idp/token"},
      {R"({"issuer":"i"})", true, ""},
      {"null", true, ""},
      {R"({"token_endpoint":null})", true, ""},
      {R"({"token_endpoint":5})", false, ""},
      {"[]", false, ""},
      {"", false, ""},
      {"<html>", false, ""},
  };
  for (const auto& c : discovery) {
    const auto read = ReadTokenEndpoint(c.body);
    EXPECT_EQ(read.has_value(), c.ok) << c.body;
    if (read) {
      EXPECT_EQ(*read, c.value) << c.body;
    }
  }

  const auto issued = ReadTokenAnswer(R"({"access_token":"t","expires_in":300})");
  ASSERT_TRUE(issued);
  EXPECT_EQ(issued->access_token, "t");
  const auto refused = ReadTokenAnswer(R"({"error":"invalid_client","error_description":"nope"})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->access_token, "");
  EXPECT_EQ(refused->error, "invalid_client");
  EXPECT_EQ(refused->error_description, "nope");
  // The error members are only shown; one of another type does not fail the answer.
  EXPECT_TRUE(ReadTokenAnswer(R"({"error":{"code":1}})"));
  EXPECT_FALSE(ReadTokenAnswer(R"({"access_token":["t"]})"));
}

}  // namespace
}  // namespace farrowlink::cli
