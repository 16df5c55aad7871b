// The browser hand-off as a browser meets it.
#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/http_client.h"
#include "support/receiver.h"

namespace farrowlink::testing {
namespace {

const std::string kQuery = "catchport=5123&catchpath=/connect/profile&catchid=h";

TEST(Handoff, VersionCheckThenRedirectWithTheCookie) {
  Receiver receiver(R"({"cookie": "farrowlink_session"})");
  struct Case {
    std::string query;
    std::string cookie;  // empty: none sent
    int status;
    std::string location_or_body;
  } cases[] = {
      {"matrix=darwin-amd64-v0.5.9&" + kQuery, "c", 302,
       "http://127.0.0.1:5123/connect/profile/?token=c&id=h&key=farrowlink_session"},
      {"matrix=darwin-amd64-v0.5.10&" + kQuery, "c", 302,
       "http://127.0.0.1:5123/connect/profile/?token=c&id=h&key=farrowlink_session"},
      {"matrix=linux-arm64-unset&" + kQuery, "c", 302,
       "http://127.0.0.1:5123/connect/profile/?token=c&id=h&key=farrowlink_session"},
      {"matrix=darwin-amd64-v0.5.9&" + kQuery, "a+b%c&d=e", 302,
       "http://127.0.0.1:5123/connect/profile/?token=a%2Bb%25c%26d%3De&id=h&key=farrowlink_session"},
      {"matrix=darwin-amd64-v0.4.2&" + kQuery, "c", 200, "from version v0.4.2 to v0.5.9"},
      {"matrix=darwin-amd64-dev&" + kQuery, "c", 200, "from version dev to v0.5.9"},
      {"matrix=darwin-amd64-v0.6.0-rc.1&" + kQuery, "c", 400, "Bad Request"},
      {kQuery, "c", 400, "Bad Request"},
      {"matrix=darwin-amd64&" + kQuery, "c", 400, "Bad Request"},
      {"matrix=darwin-amd64-v0.5.9&" + kQuery, "", 400, "Malformed Request"},
      // The cookie must never be sent anywhere but the loopback server.
      {"matrix=darwin-amd64-v0.5.9&catchport=1@attacker.example&catchpath=/x&catchid=h", "c", 400, "Malformed Request"},
      {"matrix=darwin-amd64-v0.5.9&catchport=5123&catchpath=x.example/&catchid=h", "c", 400, "Malformed Request"},
      {"matrix=darwin-amd64-v0.5.9&catchport=5123&catchpath=/a%3Fb=1&catchid=h", "c", 400, "Malformed Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " cookie=" + c.cookie);
    const std::string cookie = c.cookie.empty() ? "" : "Cookie: farrowlink_session=" + c.cookie + "\r\n";
    // The cookie's value travels raw in the header, as browsers send it.
    const RawResponse response = Request(receiver.port(), "GET", "/_farrowlink/gettokenv2?" + c.query, cookie);
    EXPECT_EQ(response.status, c.status);
    if (c.status == 302) EXPECT_EQ(response.Header("location"), c.location_or_body);
    else EXPECT_NE(response.body.find(c.location_or_body), std::string::npos) << response.body;
  }
  EXPECT_EQ(receiver.process().Stdout().find("farrowlink_session=c"), std::string::npos) << "the dump hides cookies";

  // Each request is dumped, and each refusal says why, once per refused request. The lines
  // reach this process a moment after the answers: wait for the last request's dump.
  std::string output;
  const auto count = [&output](std::string_view text) {
    std::size_t n = 0;
    for (std::size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) ++n;
    return n;
  };
  // Whether the wait ends in time, the counts below say what is missing.
  (void)Eventually([&] {
    output = receiver.process().Stdout() + receiver.process().Stderr();
    return count("Get Token Handler:") >= std::size(cases);
  });
  EXPECT_EQ(count("Get Token Handler:"), std::size(cases)) << output;
  EXPECT_EQ(count("Matrix is empty"), 1u) << output;
  EXPECT_EQ(count("Invalid matrix format"), 2u) << output;
  EXPECT_EQ(count("Cookie token is empty."), 1u) << output;
  EXPECT_EQ(count("Refusing hand-off to catchport \"1@attacker.example\""), 1u) << output;
  EXPECT_EQ(count("Refusing hand-off to catchport"), 3u) << output;
}

// The redirect carries the user's cookie: it goes to the client service's login route on a
// loopback port and nowhere else, whatever the query says.
TEST(Handoff, RedirectsOnlyToTheLoginRouteOnALoopbackPort) {
  Receiver receiver(R"({"cookie": "s"})");
  const std::string state32(32, 'a');
  const std::string state128 = std::string(64, '0') + std::string(64, 'f');
  struct Case {
    std::string port;
    std::string path;  // sent percent-encoded where it has to be
    std::string location;  // empty: refused with 400
  } cases[] = {
      {"5123", "/connect/profile", "http://127.0.0.1:5123/connect/profile/?token=c&id=h&key=s"},
      {"1", "/connect/profile/" + state32, "http://127.0.0.1:1/connect/profile/" + state32 + "/?token=c&id=h&key=s"},
      {"65535", "/connect/profile/" + state128,
       "http://127.0.0.1:65535/connect/profile/" + state128 + "/?token=c&id=h&key=s"},
      // Ports: decimal, in range, one way of writing each.
      {"0", "/connect/profile", ""},
      {"65536", "/connect/profile", ""},
      {"99999", "/connect/profile", ""},
      {"123456", "/connect/profile", ""},
      {"05123", "/connect/profile", ""},
      {"%2B5123", "/connect/profile", ""},
      {"-1", "/connect/profile", ""},
      {"0x10", "/connect/profile", ""},
      {"5123%20", "/connect/profile", ""},
      {"", "/connect/profile", ""},
      {"1@attacker.example", "/connect/profile", ""},
      // Paths: the login route, with or without a lower-case hexadecimal state of 32 to 128.
      {"5123", "", ""},
      {"5123", "/connect/profile/", ""},
      {"5123", "/connect/profile/" + std::string(31, 'a'), ""},
      {"5123", "/connect/profile/" + std::string(129, 'a'), ""},
      {"5123", "/connect/profile/" + std::string(32, 'A'), ""},
      {"5123", "/connect/profile/" + std::string(31, 'a') + "g", ""},
      {"5123", "/connect/profile/" + state32 + "/x", ""},
      {"5123", "/connect/profileX", ""},
      {"5123", "/CONNECT/PROFILE", ""},
      {"5123", "/static/connect.html", ""},
      {"5123", "/ping", ""},
      {"5123", "//attacker.example/connect/profile", ""},
      {"5123", "/connect/profile%3Fx=1", ""},
      {"5123", "/connect/profile%23x", ""},
      {"5123", "/connect/profile/../../x", ""},
      {"5123", "/connect/profile%0D%0AX-Injected:%20yes", ""},
  };
  std::size_t refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("catchport=" + c.port + " catchpath=" + c.path);
    const RawResponse response =
        Request(receiver.port(), "GET",
                "/_farrowlink/gettokenv2?matrix=linux-amd64-unset&catchport=" + c.port + "&catchpath=" + c.path +
                    "&catchid=h",
                "Cookie: s=c\r\n");
    if (c.location.empty()) {
      ++refused;
      EXPECT_EQ(response.status, 400);
      EXPECT_EQ(response.Header("location"), "");
      EXPECT_NE(response.body.find("Malformed Request"), std::string::npos) << response.body;
    } else {
      EXPECT_EQ(response.status, 302);
      EXPECT_EQ(response.Header("location"), c.location);
    }
  }

  // Which check comes first: the version (an outdated client is told to update, whatever else
  // it sent), then the destination (refused alike with or without a cookie), then the cookie.
  const RawResponse outdated = Request(
      receiver.port(), "GET", "/_farrowlink/gettokenv2?matrix=linux-amd64-v0.4.2&catchport=0&catchpath=/x", "Cookie: s=c\r\n");
  EXPECT_EQ(outdated.status, 200);
  EXPECT_NE(outdated.body.find("from version v0.4.2"), std::string::npos) << outdated.body;
  const RawResponse no_cookie =
      Request(receiver.port(), "GET", "/_farrowlink/gettokenv2?matrix=linux-amd64-unset&catchport=5123&catchpath=/x");
  EXPECT_EQ(no_cookie.status, 400);
  ++refused;
  EXPECT_TRUE(receiver.process().WaitForOutput("Refusing hand-off to catchport \"5123\" catchpath \"/x\""))
      << receiver.process().Stdout();
  EXPECT_EQ(receiver.process().Stdout().find("Cookie token is empty."), std::string::npos);
  std::string output = receiver.process().Stdout();
  std::size_t logged = 0;
  for (auto at = output.find("Refusing hand-off"); at != std::string::npos; at = output.find("Refusing hand-off", at + 1))
    ++logged;
  EXPECT_EQ(logged, refused) << output;
}

TEST(Handoff, DebugTokenAndDisabledUpgraderSkipTheChecks) {
  Receiver receiver(R"({"cookie": "s", "upgraderDisabled": true})", {{"DEBUG", "true"}});
  const RawResponse response = Request(receiver.port(), "GET", "/_farrowlink/gettokenv2/anything?" + kQuery);
  EXPECT_EQ(response.status, 302);
  EXPECT_EQ(response.Header("location"), "http://127.0.0.1:5123/connect/profile/?token=debug&id=h&key=s");
}

}  // namespace
}  // namespace farrowlink::testing
