#include <gtest/gtest.h>

#include "lib/http/client.h"
#include "support/receiver.h"

namespace farrowlink::http {
namespace {

TEST(HttpClient, FollowsRedirectsAndBoundsWhatItReads) {
  farrowlink::testing::Receiver receiver(R"({"cookie": "s", "upgraderDisabled": true})");
  const std::string base = "http://127.0.0.1:" + std::to_string(receiver.port());

  auto pong = Send({.url = base + "/ping"});
  ASSERT_TRUE(pong) << pong.error().text();
  EXPECT_EQ(pong->status, 200);
  EXPECT_EQ(pong->body, "pong");
  EXPECT_EQ(pong->Header("CONTENT-TYPE"), "text/plain");

  // The hand-off redirects to the loopback port it is given: here the receiver's own /ping.
  auto redirected = Send({.url = base + "/_farrowlink/gettokenv2?catchport=" + std::to_string(receiver.port()) +
                                 "&catchpath=/ping&catchid=h",
                          .headers = {{"Cookie", "s=c"}}});
  ASSERT_TRUE(redirected) << redirected.error().text();
  EXPECT_EQ(redirected->body, "pong");

  auto limited = Send({.url = base + "/metrics", .max_body_bytes = 100});
  ASSERT_FALSE(limited);
  EXPECT_NE(limited.error().text().find("larger than 100 bytes"), std::string::npos);

  auto refused = Send({.url = "http://127.0.0.1:" + std::to_string(farrowlink::testing::FreePort()) + "/"});
  EXPECT_FALSE(refused);
  auto bad_scheme = Send({.url = "file:///etc/passwd"});
  EXPECT_FALSE(bad_scheme);
}

}  // namespace
}  // namespace farrowlink::http
