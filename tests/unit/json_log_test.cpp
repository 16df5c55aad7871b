/*
 * Tests the JSON form of the log, from the text of a single line up to whole output channels. The
 * first tests call the formatting functions directly; the later ones switch the format of the
 * whole process, capture stdout and stderr, and parse what was written. Format and level are
 * global, so the fixture sets them back after each test, and the tests that set the environment
 * variable unset it at their end.
 */
#include "lib/log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "support/capture.h"

namespace farrowlink::log {
namespace {

using farrowlink::testing::CaptureFd;
using nlohmann::json;

// Every line of text parsed as one JSON object; a line that is not one fails the test.
std::vector<json> JsonLines(const std::string& text) {
  std::vector<json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Without exceptions a bad line gives a discarded value, which is not an object, so the check
    // below fails and shows the line instead of ending the test.
    json parsed = json::parse(line, nullptr, /*allow_exceptions=*/false);
    EXPECT_TRUE(parsed.is_object()) << line;
    // A line that failed is kept as well, so the index of an entry still matches its line.
    lines.push_back(std::move(parsed));
  }
  return lines;
}

TEST(JsonLogLine, IsOneLineOfValidJsonWhateverTheTextHolds) {
  struct Case {
    const char* name;
    std::string message;
    AttrList attrs;
    // Differs from the message only where bytes are not valid UTF-8: each such byte becomes one
    // U+FFFD, so the cut sequence \xe2\x82 gives two.
    std::string want_message;
    json want_fields;
  } cases[] = {
      {"plain", "config loaded.", {}, "config loaded.", json::object()},
      {"attributes keep their keys",
       "proxying traffic",
       {{"from", "127.0.0.1:5000"}, {"tunnel.listenPort", "8080"}, {"open tunnels", "3"}},
       "proxying traffic",
       {{"from", "127.0.0.1:5000"}, {"tunnel.listenPort", "8080"}, {"open tunnels", "3"}}},
      {"newlines stay inside the object", "Websocket Upgrade: GET / HTTP/1.1\r\nHost: r\r\n\r\n", {{"error", "a\nb"}},
       "Websocket Upgrade: GET / HTTP/1.1\r\nHost: r\r\n\r\n", {{"error", "a\nb"}}},
      {"invalid UTF-8 is replaced", "bad \xff\xfe byte, cut \xe2\x82", {{"name\xc0", "\x80x"}},
       "bad \uFFFD\uFFFD byte, cut \uFFFD\uFFFD", {{"name\uFFFD", "\uFFFDx"}}},
      {"quotes and backslashes", R"(say "hi" \ {"a":1})", {{"error", R"("quoted")"}}, R"(say "hi" \ {"a":1})",
       {{"error", R"("quoted")"}}},
      {"controls and emoji", "\x1b[31m\u009b ❌ red\t", {}, "\x1b[31m\u009b ❌ red\t", json::object()},
      {"keys already taken get an underscore",
       "m",
       {{"message", "x"}, {"time", "t"}, {"error", "1"}, {"error", "2"}},
       "m",
       {{"_message", "x"}, {"_time", "t"}, {"error", "1"}, {"_error", "2"}}},
  };
  for (const Case& c : cases) {
    const std::string line = JsonLine("2026-12-16T21:14:03.042Z", "WARN", c.message, c.attrs);
    // Readers split the log at line ends, so these characters may appear only in their escaped
    // JSON form; parsing below gives them back.
    EXPECT_EQ(line.find('\n'), std::string::npos) << c.name;
    EXPECT_EQ(line.find('\r'), std::string::npos) << c.name;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << c.name;
    EXPECT_EQ(line.find("\u009b"), std::string::npos) << c.name;  // a terminal would obey a raw C1
    const json parsed = json::parse(line, nullptr, /*allow_exceptions=*/false);
    ASSERT_TRUE(parsed.is_object()) << c.name << ": " << line;
    EXPECT_EQ(parsed.value("time", ""), "2026-12-16T21:14:03.042Z") << c.name;
    EXPECT_EQ(parsed.value("level", ""), "WARN") << c.name;
    EXPECT_EQ(parsed.value("message", ""), c.want_message) << c.name;
    // With the three fixed keys taken out, the rest is compared as a whole, which catches a
    // surplus field as well as a missing one.
    json fields = parsed;
    for (const char* fixed : {"time", "level", "message"}) fields.erase(fixed);
    EXPECT_EQ(fields, c.want_fields) << c.name;
  }
}

TEST(JsonLogLine, TimeIsRfc3339UtcWithMilliseconds) {
  // regex_match needs the entire text to fit, so nothing may stand before or after the time.
  EXPECT_TRUE(std::regex_match(JsonTime(), std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)"))) << JsonTime();
}

TEST(JsonLogLine, OperandsAfterAMessageWithoutVerbsBecomeFieldsWhereTheyReadAsPairs) {
  struct Case {
    const char* message;
    std::vector<FormatArg> args;
    AttrList want;
  } cases[] = {
      {"proxy error", {"error", "connection reset"}, {{"error", "connection reset"}}},
      {"error fetching profile details from server",
       {"error", "404", "profileHash", "abc"},
       {{"error", "404"}, {"profileHash", "abc"}}},
      {"Stopping receiver: signal", {15, "open tunnels", std::size_t{3}}, {{"signal", "15"}, {"open tunnels", "3"}}},
      // The value alone after a colon: nothing names it, the message holds it.
      {"Receiver stopped with tunnels still open:", {2}, {}},
      // A group's text names itself; it is not a key.
      {"closed websocket client tunnel.", {"profile=[label=w]", "tunnel=[port=1]"}, {}},
      {"connecting profile", {"profile=[label=w hostname=r]"}, {}},
      {"plain", {}, {}},
  };
  for (const Case& c : cases) {
    // For "Stopping receiver: signal" with 15, "open tunnels" and 3, the word after the colon
    // names the 15, and the other two operands form a pair.
    const AttrList got = detail::OperandFields(c.message, c.args);
    // Stops here on a different size, since the loop below indexes both lists.
    ASSERT_EQ(got.size(), c.want.size()) << c.message;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].key, c.want[i].key) << c.message;
      EXPECT_EQ(got[i].value, c.want[i].value) << c.message;
    }
  }
}

class JsonLogFormat : public ::testing::Test {
 protected:
  void SetUp() override { SetFormat(Format::kJson); }
  void TearDown() override {
    SetFormat(Format::kText);
    SetLogLevel(kInfo);
  }
};

TEST_F(JsonLogFormat, EveryChannelWritesOneObjectPerLine) {
  // The default level would hold back the LogDebug line, and the count below would be one short.
  SetLogLevel(kDebug);
  std::string out_text, err_text;
  {
    // The captures end with this block and the checks come after it, so a failure report does not
    // land in the captured text.
    CaptureFd out(STDOUT_FILENO);
    CaptureFd err(STDERR_FILENO);
    LogInfo("Stopping receiver: signal", 15, "open tunnels", 2);
    // The operand holds a line end, which must not split the record in two.
    LogError("profile %s not found", "wo\nrk");
    LogDebug("🔍 trace");
    PrintLine("🔄 Configuration reloaded", "3 tunnels");
    PrintBlock("Websocket Upgrade: GET / HTTP/1.1\r\nHost: r\r\n\r\n");
    ProcessLog("listening on", ":8080");
    Structured(StructuredLevel::kWarn, "hosts file cannot be replaced", {{"path", "/etc/hosts"}, {"tries", 2}});
    out_text = out.Take();
    err_text = err.Take();
  }
  const std::vector<json> out = JsonLines(out_text);
  const std::vector<json> err = JsonLines(err_text);
  // LogInfo, LogError, LogDebug, PrintLine and PrintBlock write to stdout, even for an error;
  // ProcessLog and Structured write to stderr.
  ASSERT_EQ(out.size(), 5u) << out_text;
  ASSERT_EQ(err.size(), 2u) << err_text;

  EXPECT_EQ(out[0]["level"], "INFO");
  // The operands stay in the message and are also given as fields of their own.
  EXPECT_EQ(out[0]["message"], "Stopping receiver: signal 15 open tunnels 2");
  EXPECT_EQ(out[0]["signal"], "15");
  EXPECT_EQ(out[0]["open tunnels"], "2");
  EXPECT_EQ(out[1]["level"], "ERROR");
  EXPECT_EQ(out[1]["message"], "profile wo\nrk not found");  // the text itself, not its text-log escape
  EXPECT_EQ(out[2]["level"], "DEBUG");
  EXPECT_EQ(out[2]["message"], "🔍 trace");
  EXPECT_EQ(out[3]["message"], "🔄 Configuration reloaded 3 tunnels");
  // The block's last line end ends the record, as it ends the block in the text form.
  EXPECT_EQ(out[4]["message"], "Websocket Upgrade: GET / HTTP/1.1\r\nHost: r\r\n\r");
  EXPECT_EQ(err[0]["message"], "listening on :8080");
  EXPECT_EQ(err[1]["level"], "WARN");
  EXPECT_EQ(err[1]["message"], "hosts file cannot be replaced");
  EXPECT_EQ(err[1]["path"], "/etc/hosts");
  // The attribute was the number 2; values arrive in the JSON as text.
  EXPECT_EQ(err[1]["tries"], "2");
  for (const json& line : out) EXPECT_TRUE(line.contains("time")) << line;
}

TEST_F(JsonLogFormat, TheFormatComesFromTheEnvironmentAndTextStaysAsItWas) {
  struct Case {
    // Null stands for a variable that is not set, which setenv could not express.
    const char* value;
    bool json;
  } cases[] = {{nullptr, false}, {"", false}, {"text", false}, {"TEXT", false}, {"json", true}, {"Json", true}};
  for (const Case& c : cases) {
    // Starts each round from text, so a JSON round cannot carry over into the next.
    SetFormat(Format::kText);
    if (c.value)
      ::setenv("FARROWLINK_LOG_FORMAT", c.value, 1);
    else
      ::unsetenv("FARROWLINK_LOG_FORMAT");
    UseFormatFromEnvironment();
    CaptureFd out(STDOUT_FILENO);
    PrintLine("✅ ready");
    // The prefix also fixes "time" as the first key of the record.
    EXPECT_EQ(out.Take().starts_with("{\"time\":"), c.json) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("FARROWLINK_LOG_FORMAT");
}

TEST_F(JsonLogFormat, AnUnknownFormatStopsStartUpWithTheReason) {
  ::setenv("FARROWLINK_LOG_FORMAT", "xml", 1);
  // The call runs in a child process, so its exit does not end the test run; the text is matched
  // as a regular expression against the child's stderr.
  EXPECT_EXIT(UseFormatFromEnvironment(), ::testing::ExitedWithCode(1),
              "FARROWLINK_LOG_FORMAT must be text or json, not \"xml\"");
  ::unsetenv("FARROWLINK_LOG_FORMAT");
}

}  // namespace
}  // namespace farrowlink::log
