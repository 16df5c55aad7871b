// The request dump the receiver prints for refused requests: bounded, whatever the caller sends,
// and never carrying the caller's credentials.
#include "receiver/responses/responses.h"

#include <gtest/gtest.h>

#include <string>

namespace farrowlink::receiver::responses {
namespace {

http::Request Post(std::string body) {
  http::Request request{http::Verb::post, "/profile", 11};
  request.set("Host", "receiver.example");
  request.set("Cookie", "session=secret-cookie");
  request.set("Authorization", "Bearer secret-token");
  request.set("Jwt", "secret-jwt");
  request.body() = std::move(body);
  return request;
}

TEST(RequestDump, ShowsAtMostTheFirstKibibyteOfTheBody) {
  struct Case {
    std::size_t size;
    bool cut;
  };
  for (const Case& c : {Case{0, false}, Case{kDumpBodyLimit, false}, Case{kDumpBodyLimit + 1, true},
                        Case{4 * 1024 * 1024, true}}) {
    SCOPED_TRACE(c.size);
    // Each position's byte is distinct enough that a cut in the wrong place shows.
    std::string body(c.size, 'a');
    if (c.size > kDumpBodyLimit) body[kDumpBodyLimit] = 'Z';
    const std::string dump = RequestDump(Post(body));

    const std::size_t start = dump.find("\r\n\r\n");
    ASSERT_NE(start, std::string::npos);
    const std::string shown = dump.substr(start + 4);
    if (!c.cut) {
      EXPECT_EQ(shown, body);
      continue;
    }
    EXPECT_EQ(shown.substr(0, kDumpBodyLimit), body.substr(0, kDumpBodyLimit));
    EXPECT_EQ(shown.find('Z'), std::string::npos) << "a byte past the limit was printed";
    EXPECT_NE(shown.find("of " + std::to_string(c.size) + " bytes"), std::string::npos) << shown.substr(kDumpBodyLimit);
    EXPECT_LT(dump.size(), 2 * kDumpBodyLimit);
  }
}

TEST(RequestDump, KeepsCredentialHeaderNamesButNotTheirValues) {
  const std::string dump = RequestDump(Post("x"));
  EXPECT_EQ(dump.rfind("POST /profile HTTP/1.1\r\n", 0), 0u) << dump;
  for (const char* name : {"Cookie:", "Authorization:", "Jwt:", "Host: receiver.example"})
    EXPECT_NE(dump.find(name), std::string::npos) << name;
  EXPECT_EQ(dump.find("secret"), std::string::npos) << dump;
}

// A dump's only line breaks are its own "\r\n"; everything else is printable ASCII, so nothing a
// client sent can end a line, forge the next one or reach the terminal as an escape sequence.
bool OnlyOwnLineBreaks(std::string dump) {
  for (std::size_t at = dump.find("\r\n"); at != std::string::npos; at = dump.find("\r\n", at))
    dump.erase(at, 2);
  for (unsigned char c : dump)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

TEST(RequestDump, PrintsOnlyHarmlessHeadersInFullAndOthersAsTheirLength) {
  const std::string long_token(812, 't');
  struct Case {
    std::string name;
    std::string value;
    std::string line;  // as the dump shows it
  } cases[] = {
      {"Host", "receiver.example", "Host: receiver.example"},
      {"upgrade", "websocket", "upgrade: websocket"},
      {"Connection", "Upgrade", "Connection: Upgrade"},
      {"Sec-WebSocket-Version", "13", "Sec-WebSocket-Version: 13"},
      {"Origin", "https://login.example", "Origin: https://login.example"},
      {"USER-AGENT", "farrowlink/v0.5.9", "USER-AGENT: farrowlink/v0.5.9"},
      {"Content-Type", "text/plain", "Content-Type: text/plain"},
      {"Content-Length", "1", "Content-Length: 1"},
      // Whatever a proxy in front adds, under whatever name, is somebody's credential.
      {"X-Forwarded-Access-Token", long_token, "X-Forwarded-Access-Token: [redacted, 812 bytes]"},
      {"X-Auth-Request-Access-Token", "secret-token", "X-Auth-Request-Access-Token: [redacted, 12 bytes]"},
      {"Cookie", "session=secret", "Cookie: [redacted, 14 bytes]"},
      {"authorization", "Bearer secret", "authorization: [redacted, 13 bytes]"},
      {"Jwt", "secret-jwt", "Jwt: [redacted, 10 bytes]"},
      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Key: [redacted, 24 bytes]"},
      {"X-Host", "secret", "X-Host: [redacted, 6 bytes]"},
      {"Hosts", "secret", "Hosts: [redacted, 6 bytes]"},
      {"X-Empty", "", "X-Empty: [redacted, 0 bytes]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request request{http::Verb::get, "/ws/abc", 11};
    request.set(c.name, c.value);
    const std::string dump = RequestDump(request);
    EXPECT_EQ(dump, "GET /ws/abc HTTP/1.1\r\n" + c.line + "\r\n\r\n");
  }
}

TEST(RequestDump, EscapesWhatTheClientSent) {
  struct Case {
    std::string target;
    std::string header_name;
    std::string header_value;
    std::string body;
    std::string dump;
  } cases[] = {
      {"/ws/x\r\nForged: line", "Host", "r.example", "",
       "GET /ws/x\\r\\nForged: line HTTP/1.1\r\nHost: r.example\r\n\r\n"},
      {"/ws/x", "User-Agent", "a\x1b]0;title\x07" "b\tc", "",
       "GET /ws/x HTTP/1.1\r\nUser-Agent: a\\x1b]0;title\\x07b\\tc\r\n\r\n"},
      // C1 controls in UTF-8 (a CSI here) and a literal backslash, which must not read as an escape.
      {"/ws/x", "Origin", "https://o.example\xc2\x9b" "31m\\r\\n", "",
       "GET /ws/x HTTP/1.1\r\nOrigin: https://o.example\\xc2\\x9b31m\\\\r\\\\n\r\n\r\n"},
      {"/ws/x", "X-Evil\r\nHost", "v", "", "GET /ws/x HTTP/1.1\r\nX-Evil\\r\\nHost: [redacted, 1 bytes]\r\n\r\n"},
      {"/ws/x", "Host", "r.example", std::string("a\r\nFORGED\0\x7f", 11),
       "GET /ws/x HTTP/1.1\r\nHost: r.example\r\n\r\na\\r\\nFORGED\\x00\\x7f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dump);
    http::Request request{http::Verb::get, c.target, 11};
    request.set(c.header_name, c.header_value);
    request.body() = c.body;
    const std::string dump = RequestDump(request);
    EXPECT_EQ(dump, c.dump);
    EXPECT_TRUE(OnlyOwnLineBreaks(dump)) << dump;
    EXPECT_TRUE(OnlyOwnLineBreaks(HeaderLine(request))) << HeaderLine(request);
  }
}

// The hand-off's own parameters say where a login goes and are worth seeing; its path carries the
// client's one-time login state, and any other parameter may carry a token.
TEST(RequestDump, ShowsOnlyTheHandoffsPlainQueryParameters) {
  struct Case {
    std::string target;
    std::string shown;
  } cases[] = {
      {"/_farrowlink/gettokenv2?catchport=5123&catchpath=/connect/profile&catchid=h&matrix=linux-amd64-v0.5.9",
       "/_farrowlink/gettokenv2?catchport=5123&catchpath=[redacted, 16 bytes]&catchid=h&matrix=linux-amd64-v0.5.9"},
      {"/ws/abc?access_token=secret&x", "/ws/abc?access_token=[redacted, 6 bytes]&x"},
      {"/ws/abc?matrix=%1B%5B2J&Matrix=secret", "/ws/abc?matrix=%1B%5B2J&Matrix=[redacted, 6 bytes]"},
      {"/ping?", "/ping?"},
      {"/ping", "/ping"},
      // Not a target a URL parser takes: nothing after the "?" is shown.
      {"/a{b}?token=secret", "/a{b}?[redacted, 12 bytes]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string dump = RequestDump(http::Request{http::Verb::get, c.target, 11});
    EXPECT_EQ(dump, "GET " + c.shown + " HTTP/1.1\r\n\r\n");
  }
}

TEST(RequestDump, HeaderLineFollowsTheSameRules) {
  http::Request request{http::Verb::get, "/ping", 11};
  request.set("Host", "r.example");
  request.set("X-Forwarded-Access-Token", std::string(812, 't'));
  request.set("Cookie", "s=secret");
  request.set("User-Agent", "a\x1b[2Jb");
  request.insert("Origin", "https://a.example");
  request.insert("Origin", "https://b.example");
  EXPECT_EQ(HeaderLine(request),
            "map[Cookie:[[redacted, 8 bytes]] Host:[r.example] Origin:[https://a.example https://b.example] "
            "User-Agent:[a\\x1b[2Jb] X-Forwarded-Access-Token:[[redacted, 812 bytes]]]");
}

}  // namespace
}  // namespace farrowlink::receiver::responses
