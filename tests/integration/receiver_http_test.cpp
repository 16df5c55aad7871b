// The receiver as users meet it: the real executable on a free port, real sockets.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/farrowlink_binary.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/receiver.h"

namespace farrowlink::testing {
namespace {

// Runs the real receiver executable and checks its answers and its log over real sockets. The
// fixture's tests share one process, started once with no tunnels, a cookie named "session" and a
// 4096-byte limit on request headers, so its output keeps growing from test to test and a search
// of it sees earlier requests too. The startup tests launch processes of their own, because they
// look at the first output or at the exit status.
class ReceiverHttp : public ::testing::Test {
 protected:
  // GoogleTest calls this once, before the first test of the suite. The process and port are
  // static because each test gets a fresh fixture object.
  static void SetUpTestSuite() {
    receiver_ = new Receiver(R"({"tunnels": [], "cookie": "session"})", {{"FARROWLINK_MAX_REQUEST_HEADER_SIZE", "4096"}});
    port_ = receiver_->port();
  }
  static void TearDownTestSuite() { delete receiver_; }

  static inline Receiver* receiver_ = nullptr;
  static inline unsigned short port_ = 0;
};

// Paths match in any letter case and with a trailing slash. A wrong method on a known path gives
// 404, not 405; the exception is HEAD on /metrics.
TEST_F(ReceiverHttp, RoutesAnswerByMethodAndPath) {
  struct Case {
    std::string method, target;
    int status;
    std::string body, content_type;
  } cases[] = {
      {"GET", "/ping", 200, "pong", "text/plain"},
      {"GET", "/PING", 200, "pong", "text/plain"},
      {"GET", "/ping/", 200, "pong", "text/plain"},
      {"HEAD", "/ping", 200, "", "text/plain"},
      {"POST", "/ping", 404, "Not Found", "text/plain"},
      {"GET", "/nothing/here", 404, "Not Found", "text/plain"},
      {"OPTIONS", "/anything", 204, "", "text/plain"},
      {"HEAD", "/metrics", 405, "", "text/plain; charset=utf-8"},
      {"POST", "/metrics", 404, "Not Found", "text/plain"},
      {"GET", "/tunnel/list", 200, R"({"tunnels":[],"redis":{"host":"","port":0}})", "application/json"},
  };
  // The checks are EXPECTs, so one failing row doesn't hide the rows after it; the trace names the
  // row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const RawResponse response = Request(port_, c.method, c.target);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.Header("content-type"), c.content_type);
  }
}

// A HEAD answer has no body but still announces the 4 bytes of "pong" that GET would send.
TEST_F(ReceiverHttp, HeadAnswersWithTheLengthOfTheGetBody) {
  const RawResponse response = Request(port_, "HEAD", "/ping");
  EXPECT_EQ(response.Header("content-length"), "4");
}

TEST_F(ReceiverHttp, OptionsCarriesExactlyTheTwoCorsHeaders) {
  const RawResponse response = Request(port_, "OPTIONS", "/ping");
  EXPECT_EQ(response.Header("access-control-allow-methods"), "GET");
  EXPECT_EQ(response.Header("access-control-allow-headers"), "Content-Type, Authorization");
  EXPECT_EQ(response.headers.count("content-length"), 0u) << "a 204 carries no length";
  std::size_t cors_headers = 0;
  // Each match adds 1. The prefix is lower case, so the count relies on header names being stored
  // in lower case.
  for (const auto& [name, value] : response.headers) cors_headers += name.starts_with("access-control-");
  EXPECT_EQ(cors_headers, 2u) << "no other CORS header";
}

TEST_F(ReceiverHttp, FaviconIsOneSixteenPixelIcon) {
  const RawResponse response = Request(port_, "GET", "/favicon.ico");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.Header("content-type"), "image/x-icon");
  // 6 bytes of directory, a 16-byte entry, a 40-byte bitmap header, 16 * 16 * 4 = 1024 bytes of
  // pixels and a 64-byte mask (16 rows of 4 bytes) make 1150.
  ASSERT_EQ(response.body.size(), 1150u);
  // ICONDIR: reserved 0, type 1 (icon), one image of 16x16 at 32 bits per pixel.
  EXPECT_EQ(response.body.substr(0, 6), std::string("\0\0\1\0\1\0", 6));
  // The image's entry starts at byte 6 with width and height; its bit depth sits 6 bytes further
  // on, at 12.
  EXPECT_EQ(response.body[6], 16);
  EXPECT_EQ(response.body[7], 16);
  EXPECT_EQ(response.body[12], 32);
}

TEST_F(ReceiverHttp, OversizedRequestHeadIsRefusedBeforeRouting) {
  // The filler value alone, 5000 bytes, exceeds the fixture's limit of 4096.
  const RawResponse response = Request(port_, "GET", "/ping", "X-Filler: " + std::string(5000, 'a') + "\r\n");
  EXPECT_EQ(response.status, 431);
  EXPECT_EQ(response.body, "Request Header Fields Too Large");
  // The ping handler logs the names of even redacted headers, so a missing name shows that it
  // didn't run.
  EXPECT_EQ(receiver_->process().Stdout().find("X-Filler"), std::string::npos) << "the ping handler must not have run";
}

TEST_F(ReceiverHttp, MonitorServesJsonOnlyForExactlyApplicationJson) {
  const RawResponse json = Request(port_, "GET", "/metrics", "Accept: application/json\r\n");
  ASSERT_EQ(json.status, 200);
  const auto figures = nlohmann::json::parse(json.body);
  for (const char* key : {"cpu", "ram", "conns"}) EXPECT_TRUE(figures["pid"][key].is_number()) << key;
  for (const char* key : {"cpu", "ram", "total_ram", "load_avg", "conns"}) EXPECT_TRUE(figures["os"][key].is_number()) << key;
  EXPECT_GT(figures["pid"]["ram"].get<double>(), 0);
  EXPECT_GT(figures["os"]["total_ram"].get<double>(), figures["os"]["ram"].get<double>());

  // JSON is listed here as well, but the header isn't exactly "application/json", so the page is
  // served.
  const RawResponse html = Request(port_, "GET", "/metrics", "Accept: text/html, application/json\r\n");
  EXPECT_EQ(html.status, 200);
  EXPECT_EQ(html.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(html.body.find("<canvas"), std::string::npos);
}

TEST_F(ReceiverHttp, PingLogsHeadersWithoutSecrets) {
  Request(port_, "GET", "/ping",
          "Cookie: session=s3cr3t\r\nAuthorization: Bearer t0ken\r\nJwt: t0ken\r\nX-Trace: visible\r\n"
          "User-Agent: visible\r\n");
  // The log arrives through the child's output, separately from the response, so wait for it
  // before taking the copy searched below.
  ASSERT_TRUE(receiver_->process().WaitForOutput("User-Agent:[visible]"));
  const std::string out = receiver_->process().Stdout();
  // Only harmless headers show in full; every other one shows as its length.
  EXPECT_NE(out.find("Cookie:[[redacted, 14 bytes]]"), std::string::npos) << out;
  // X-Trace has the same value as User-Agent yet is redacted: the header's name decides, not its
  // content. The cookie's 14 bytes are "session=" (8) plus the secret (6).
  EXPECT_NE(out.find("X-Trace:[[redacted, 7 bytes]]"), std::string::npos) << out;
  EXPECT_EQ(out.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(out.find("t0ken"), std::string::npos);
}

TEST(ReceiverStartup, LogsItsVersionAndFailsOnBadNumbers) {
  TempDir dir;
  const std::string config = dir.Write("config.json", "{}");
  {
    const unsigned short port = FreePort();
    ChildProcess receiver({FARROWLINK_BINARY, "listener", "receiver"},
                          {{"FARROWLINK_RECEIVER_CONFIG_FILEPATH", config}, {"FARROWLINK_RECEIVER_PORT", std::to_string(port)}});
    ASSERT_TRUE(receiver.WaitForOutput("ℹ️ farrowlink Receiver: v0.5.9"));
  }
  // A variable set to an empty string is an error too, not a request for the default, and a size
  // takes no unit suffix.
  struct Case {
    std::string variable, value;
  } cases[] = {{"FARROWLINK_RECEIVER_PORT", "abc"}, {"FARROWLINK_RECEIVER_PORT", ""},
               {"FARROWLINK_MAX_REQUEST_HEADER_SIZE", "8k"}, {"FARROWLINK_RECEIVER_MAX_TUNNELS_PER_USER", "two"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable + "=" + c.value);
    const RunResult run = RunToEnd({FARROWLINK_BINARY, "listener", "receiver"},
                              {{"FARROWLINK_RECEIVER_CONFIG_FILEPATH", config}, {c.variable, c.value}});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("parseNumber issue"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("for " + c.variable), std::string::npos) << run.err;
  }
}

TEST(ReceiverStartup, PortTakenEndsTheProcess) {
  TempDir dir;
  const std::string config = dir.Write("config.json", "{}");
  const unsigned short port = FreePort();
  ChildProcess first({FARROWLINK_BINARY, "listener", "receiver"},
                     {{"FARROWLINK_RECEIVER_CONFIG_FILEPATH", config}, {"FARROWLINK_RECEIVER_PORT", std::to_string(port)}});
  // The first receiver must hold the port before the second starts; otherwise the second could win
  // it and keep running.
  ASSERT_TRUE(WaitForPort(port));
  const RunResult second = RunToEnd({FARROWLINK_BINARY, "listener", "receiver"},
                               {{"FARROWLINK_RECEIVER_CONFIG_FILEPATH", config}, {"FARROWLINK_RECEIVER_PORT", std::to_string(port)}});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("already in use"), std::string::npos) << second.err;
}

}  // namespace
}  // namespace farrowlink::testing
