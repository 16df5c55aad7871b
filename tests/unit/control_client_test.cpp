// The command line's half of the control channel, step by step: the request it writes, how it
// reads an answer, and what a command prints for it.
#include "cli/control_client.h"

#include <gtest/gtest.h>

#include "cli/json_printer.h"
#include "client/control/channel.h"

namespace farrowlink::cli {
namespace {

// The order of the header lines is part of the expected text: Host, Connection, the caller's
// headers, then the two lines that describe the body. The length counts bytes of the body, 16 for
// {"hostname":"h"}.
TEST(ControlRequest, TextCarriesQueryHeadersAndBodyAsGiven) {
  struct Case {
    const char* name;
    std::string method, path;
    // No value and an empty string are different requests: without a value both content headers
    // are left out, while an empty string sends them with a length of 0.
    std::optional<std::string> body;
    Params query, headers;
    std::string expected;
  } cases[] = {
      {"bare GET: neither content type nor length",
       "GET", "/profiles", std::nullopt, {}, {},
       "GET /profiles HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"},
      {"query sent unescaped",
       "DELETE", "/profile", std::nullopt, {{"profileHash", "a&b c"}}, {},
       "DELETE /profile?profileHash=a&b c HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"},
      {"two parameters joined by &",
       "GET", "/p", std::nullopt, {{"a", "1"}, {"b", "2"}}, {},
       "GET /p?a=1&b=2 HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"},
      {"extra headers before the body's",
       "POST", "/profile", std::string(R"({"hostname":"h"})"), {}, {{"Authorization", "Bearer t"}},
       "POST /profile HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nAuthorization: Bearer t\r\n"
       "Content-Type: application/json\r\nContent-Length: 16\r\n\r\n{\"hostname\":\"h\"}"},
      {"an empty body is still a body",
       "POST", "/x", std::string(), {}, {},
       "POST /x HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Type: application/json\r\n"
       "Content-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BuildRequestText(c.method, c.path, c.body, c.query, c.headers), c.expected) << c.name;
}

// Takes one optional sign and then digits up to the first other character, so "404abc" gives 404
// and "0x1f" stops at the x with 0. Leading spaces are not skipped. Text without digits and values
// beyond 64 bits both give 0, with no clamping to the largest value, so a result of 0 may also
// mean that nothing could be read.
TEST(ControlRequest, ParseIntReadsTheLeadingDecimal) {
  struct Case {
    const char* text;
    std::int64_t value;
  } cases[] = {
      {"200", 200},  {"404abc", 404}, {"+7", 7},  {"-12x", -12},
      {"", 0},       {"abc", 0},      {"-", 0},   {"+x", 0},
      {" 200", 0},   {"0x1f", 0},     {"9223372036854775807", INT64_MAX},
      {"99999999999999999999", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInt(c.text), c.value) << '"' << c.text << '"';
}

// The body is what follows the blank line. If it is one whole JSON value it is kept as that value,
// if it is blank it becomes null, and otherwise it is kept as a string, so {"a":1} with text after
// it is a string and not an object. For a failing status the body text is also the error. A status
// line without a code gives status 0 and no success.
TEST(ControlAnswer, BodyBecomesJsonTextOrNothing) {
  struct Case {
    const char* opened;
    int status;
    bool success;
    // The nlohmann library reads a braced list as an object when each element is a pair that
    // starts with a string, and as an array otherwise. So {{"a", ...}, {"b", 1}} is an object,
    // while {true, nullptr} is an array.
    nlohmann::json data;
    std::string error;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200, true, nullptr, ""},
      {"HTTP/1.1 200 OK\r\n\r\n  \r\n", 200, true, nullptr, ""},
      {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\npong", 200, true, "pong", ""},
      {"HTTP/1.1 200 OK\r\n\r\n {\"b\":1,\"a\":[true,null]} \n", 200, true, {{"a", {true, nullptr}}, {"b", 1}}, ""},
      {"HTTP/1.1 200 OK\r\n\r\n{\"a\":1} trailing", 200, true, "{\"a\":1} trailing", ""},
      {"HTTP/1.1 404 Not Found\r\n\r\nprofile not found with the given hash", 404, false,
       "profile not found with the given hash", "profile not found with the given hash"},
      {"HTTP/1.1 400 Bad Request\r\n\r\n{\"error\":\"Cannot parse JSON\"}", 400, false,
       {{"error", "Cannot parse JSON"}}, "{\"error\":\"Cannot parse JSON\"}"},
      {"HTTP/1.1\r\n\r\nx", 0, false, "x", "x"},
      {"HTTP/1.1   200\tOK\r\n\r\n", 200, true, nullptr, ""},
  };
  for (const auto& c : cases) {
    auto response = ParseResponse(c.opened);
    ASSERT_TRUE(response) << c.opened;
    EXPECT_EQ(response->status_code, c.status) << c.opened;
    EXPECT_EQ(response->success, c.success) << c.opened;
    EXPECT_EQ(response->data, c.data) << c.opened;
    EXPECT_EQ(response->error, c.error) << c.opened;
  }
  // The header ends in one line end with no blank line after it, so there is no telling where a
  // body would start. This is an error, unlike an empty body after a blank line, which succeeds
  // with null.
  auto headless = ParseResponse("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n");
  ASSERT_FALSE(headless);
  EXPECT_EQ(headless.error().text(), "invalid response format");
}

// Nested values are indented by two spaces, while empty objects and arrays stay on one line. The
// characters <, > and & are escaped in keys as well as values, and so is U+2028, but an
// apostrophe, é and the delete character print as they are. Numbers use the shortest digits that
// give the same double, padded with zeros, so 12345678901234567890 ends in 7000. Exponents start
// at 1e21 upwards and show for 1e-7, while 0.000001 is written out.
TEST(ControlAnswer, JsonPrintsSortedIndentedAndHtmlSafe) {
  struct Case {
    const char* body;  // as the service sent it
    const char* printed;
  } cases[] = {
      {"{\"b\":1,\"a\":{\"d\":[],\"c\":{}}}",
       "{\n  \"a\": {\n    \"c\": {},\n    \"d\": []\n  },\n  \"b\": 1\n}"},
      {"[1,\"x\",null,true]", "[\n  1,\n  \"x\",\n  null,\n  true\n]"},
      {"\"<a href='x'>&</a>\"", "\"\\u003ca href='x'\\u003e\\u0026\\u003c/a\\u003e\""},
      {"{\"<&>\":\"v\"}", "{\n  \"\\u003c\\u0026\\u003e\": \"v\"\n}"},
      {"\"tab\\tnl\\nq\\\"bs\\\\ctl\\u0001 del\\u007f\"", "\"tab\\tnl\\nq\\\"bs\\\\ctl\\u0001 del\u007f\""},
      {"\"caf\\u00e9 \\u2028\"", "\"café \\u2028\""},
      // Numbers print from their double value.
      {"[9007199254740992, 1.0, 1e2, 0.5, -3, 1e21, 1e20, 0.000001, 1e-7, 12345678901234567890]",
       "[\n  9007199254740992,\n  1,\n  100,\n  0.5,\n  -3,\n  1e+21,\n  100000000000000000000,\n  0.000001,\n  "
       "1e-7,\n  12345678901234567000\n]"},
  };
  for (const auto& c : cases) {
    // Each body passes through ParseResponse first, so the printer works on the parsed value and
    // the sender's spacing and key order are already gone.
    auto response = ParseResponse(std::string("HTTP/1.1 200 OK\r\n\r\n") + c.body);
    ASSERT_TRUE(response);
    EXPECT_EQ(IndentJson(response->data), c.printed) << c.body;
  }
  // The byte 0xff is never valid UTF-8, and the library's own dump throws on it by default. The
  // printer writes the replacement character instead, so a damaged answer can still be shown.
  EXPECT_EQ(IndentJson(nlohmann::json(std::string("bad \xff byte"))), "\"bad \\ufffd byte\"");
}

// DescribeResponse returns the text and exit code as values, so they can be checked without
// running a command. A value prints as JSON, hence the quotes around pong, and an empty answer
// prints null with exit code 0.
TEST(ControlAnswer, CommandsPrintTheValueOrTheFailureWithItsReason) {
  ApiResponse pong;
  pong.success = true;
  pong.status_code = 200;
  pong.data = "pong";
  ApiResponse empty = pong;
  empty.data = nullptr;
  ApiResponse missing;
  missing.status_code = 404;
  missing.error = "profile not found with the given hash";
  // Neither this response nor the 404 above sets success. With no error text, the message must end
  // right after the status, without a trailing space.
  ApiResponse bare;
  bare.status_code = 500;

  struct Case {
    // Holds either an answer or the failure to get one. A refusal by the service prints "Request
    // failed:" with its status, while a failed connection has no status and prints "Error:". Both
    // exit with 1.
    Result<ApiResponse> response;
    std::string text;
    int exit_code;
  } cases[] = {
      {pong, "\"pong\"", 0},
      {empty, "null", 0},
      {missing, "Request failed: 404 profile not found with the given hash\n", 1},
      {bare, "Request failed: 500\n", 1},
      {Fail("connection error: dial unix /tmp/x.sock: connect: No such file or directory"),
       "Error: connection error: dial unix /tmp/x.sock: connect: No such file or directory\n", 1},
  };
  for (const auto& c : cases) {
    const Printed printed = DescribeResponse(c.response);
    EXPECT_EQ(printed.text, c.text);
    EXPECT_EQ(printed.exit_code, c.exit_code) << c.text;
  }
}

}  // namespace
}  // namespace farrowlink::cli
