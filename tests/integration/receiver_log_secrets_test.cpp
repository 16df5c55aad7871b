// What the running receiver prints about the requests it gets: no credential under any header
// name, and a request dump that keeps its own lines while nothing the client sent can add one.
#include <gtest/gtest.h>

#include <string>

#include "support/http_client.h"
#include "support/receiver.h"

namespace farrowlink::testing {
namespace {

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(ReceiverLogs, DumpsShowProxyTokensOnlyAsTheirLength) {
  Receiver receiver(R"({"cookie": "s"})");
  const std::string headers = "X-Forwarded-Access-Token: tok-SECRET-1\r\nUser-Agent: ua\r\n";
  // The hand-off dumps the request, and once more when it refuses it for want of a cookie; the
  // websocket gate dumps it before it refuses a request that is no upgrade; ping prints the
  // header line.
  EXPECT_EQ(Request(receiver.port(), "GET",
                    "/_farrowlink/gettokenv2?matrix=linux-amd64-unset&catchport=5123&catchpath=/connect/profile&"
                    "catchid=h&access_token=tok-SECRET-2",
                    headers)
                .status,
            400);
  EXPECT_EQ(Request(receiver.port(), "GET", "/ws/abc", headers).status, 426);
  EXPECT_EQ(Request(receiver.port(), "GET", "/ping", headers).status, 200);

  // Each line is printed before its answer is sent: once ping's is there, all are.
  ASSERT_TRUE(receiver.process().WaitForOutput("X-Forwarded-Access-Token:[[redacted, 12 bytes]]"))
      << receiver.process().Stdout();
  const std::string output = receiver.process().Stdout() + receiver.process().Stderr();
  EXPECT_EQ(output.find("tok-SECRET"), std::string::npos) << output;
  EXPECT_EQ(Occurrences(output, "\r\nX-Forwarded-Access-Token: [redacted, 12 bytes]\r\nUser-Agent: ua\r\n"), 3u)
      << output;
  EXPECT_EQ(Occurrences(output, "&access_token=[redacted, 12 bytes] HTTP/1.1\r\n"), 2u) << output;
}

}  // namespace
}  // namespace farrowlink::testing
