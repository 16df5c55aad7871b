/*
 * Runs the logging calls with stdout or stderr captured and compares the captured text with what a
 * reader should see. The log level is state shared across the process, so tests that change it
 * belong to a fixture that puts it back. Later tests call LogInfo without setting a level and rely
 * on that. The cases go from level names and filtering through line layout and concurrent writers
 * to the escaping of control characters in arguments.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>

#include "lib/log/log.h"
#include "support/capture.h"

namespace farrowlink::log {
namespace {

using farrowlink::testing::CaptureFd;

// Restores kInfo after each test, even a failed one, so that a level such as kError cannot silence
// LogInfo in a later test of the same process.
class LevelledLog : public ::testing::Test {
 protected:
  void TearDown() override { SetLogLevel(kInfo); }
};

TEST_F(LevelledLog, LevelNamesMapCaseInsensitivelyAndAnythingElseIsInfo) {
  // The name must match whole: " DEBUG" with its leading space falls back to kInfo, as the empty
  // name does.
  struct Case {
    const char* name;
    int level;
  } cases[] = {{"ERROR", kError}, {"error", kError}, {"Warn", kWarn},  {"INFO", kInfo},  {"debug", kDebug},
               {"TRACE", kTrace}, {"", kInfo},       {"verbose", kInfo}, {" DEBUG", kInfo}};
  for (const auto& c : cases) EXPECT_EQ(ParseLogLevel(c.name), c.level) << c.name;
}

TEST_F(LevelledLog, EachLevelShowsWhatItShould) {
  struct Case {
    int level;
    bool error, info, debug;
  } cases[] = {{kError, true, false, false},
               {kWarn, true, false, false},  // there is no warning operation to show
               {kInfo, true, true, false},
               {kDebug, true, true, true},
               {kTrace, true, true, true}};
  for (const auto& c : cases) {
    SetLogLevel(c.level);
    // A new capture for each level, so text holds only the three calls made under that level.
    CaptureFd out(STDOUT_FILENO);
    LogError("e");
    LogInfo("i");
    LogDebug("d");
    const std::string text = out.Take();
    EXPECT_EQ(text.find("❌ e") != std::string::npos, c.error) << c.level;
    EXPECT_EQ(text.find("ℹ️ i") != std::string::npos, c.info) << c.level;
    EXPECT_EQ(text.find("🔍 d") != std::string::npos, c.debug) << c.level;
  }
}

TEST_F(LevelledLog, LinesAreDatedAndArgumentsFollowAMessageWithoutVerbs) {
  SetLogLevel(kDebug);
  CaptureFd out(STDOUT_FILENO);
  LogInfo("profile %s added", "work");
  LogError("error finding profile by hash", "error", Error("profile not found"), "profileHash", "abc");
  LogDebug("plain");
  // The doubled percent sign comes out as one although no argument follows, so a message by itself
  // is still treated as a format.
  LogDebug("100%% done");
  const std::string text = out.Take();
  const std::regex date(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  // Must be an ASSERT: the checks below index lines[0] to lines[3]. The loop above collects only
  // text ended by a newline, so an unfinished last line would be missing from the count.
  ASSERT_EQ(lines.size(), 4u) << text;
  for (const auto& line : lines) EXPECT_TRUE(std::regex_search(line, date)) << line;
  EXPECT_TRUE(lines[0].ends_with(" ℹ️ profile work added"));
  EXPECT_TRUE(lines[1].ends_with(" ❌ error finding profile by hash error profile not found profileHash abc"));
  EXPECT_TRUE(lines[2].ends_with(" 🔍 plain"));
  EXPECT_TRUE(lines[3].ends_with(" 🔍 100% done"));
}

TEST(ProcessAndStructuredLog, WriteDatedLinesToStandardError) {
  CaptureFd err(STDERR_FILENO);
  ProcessLog("Error matching tunnel for hash:", Error("InternalTunnelConfig has not been found"));
  Structured(StructuredLevel::kInfo, "hosts file cleaned", {{"path", "/etc/hosts"}, {"alias.count", 3}, {"note", "two words"}});
  Structured(StructuredLevel::kDebug, "dropped");
  const std::string text = err.Take();
  EXPECT_NE(text.find(" Error matching tunnel for hash: InternalTunnelConfig has not been found\n"), std::string::npos);
  EXPECT_NE(text.find(" INFO hosts file cleaned path=/etc/hosts alias.count=3 note=\"two words\"\n"), std::string::npos);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
}

TEST(ProcessAndStructuredLog, LinesFromManyThreadsNeverInterleave) {
  CaptureFd out(STDOUT_FILENO);
  // A line broken up by another thread would no longer end in 3000 unbroken x characters.
  const std::string payload(3000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) LogInfo("%d %s", t, payload);
    });
  // Nothing is taken until all writers have finished, so the capture has to hold over 2.4 MB (800
  // lines of more than 3000 bytes) without blocking them.
  for (auto& thread : threads) thread.join();
  const std::string text = out.Take();
  std::size_t lines = 0;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1, ++lines)
    ASSERT_TRUE(text.substr(start, end - start).ends_with(payload));
  EXPECT_EQ(lines, 800u);
}


TEST(OutsideText, ControlCharactersAndBytesThatAreNotUtf8AreEscaped) {
  struct Case {
    // std::string rather than const char*, because the input with a NUL inside needs its explicit
    // length of 7 to keep the bytes after it.
    std::string in, out;
  } cases[] = {
      {"db.internal", "db.internal"},
      {"Café ☕ 数据库", "Café ☕ 数据库"},  // printable UTF-8 stays as it is
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {"\x1b[2J\x1b]0;owned\x07", "\\x1b[2J\\x1b]0;owned\\x07"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b" "31m", "csi\\u009b31m"},  // C1 control, as UTF-8
      {"raw\x9b\xff", "raw\\x9b\\xff"},          // not UTF-8 at all
      {"cut\xe2\x82", "cut\\xe2\\x82"},          // a sequence cut short
  };
  // A failure is labelled with the escaped form, which is harmless to print on a terminal.
  for (const auto& c : cases) EXPECT_EQ(EscapeControl(c.in), c.out) << c.out;
}

// What a receiver or a browser sends reaches every channel as one line of data: it can neither
// start a forged line nor steer the terminal. Formats, which are ours, keep their line ends.
TEST(OutsideText, EveryChannelEscapesArgumentsButNotItsFormat) {
  const std::string forged = "db\n2026/12/16 09:00:00 ❌ forged line\x1b[2K";
  const std::string shown = "db\\n2026/12/16 09:00:00 ❌ forged line\\x1b[2K";
  CaptureFd out(STDOUT_FILENO);
  CaptureFd err(STDERR_FILENO);
  LogError("closing tunnel", "name", forged);
  LogInfo("tunnel %s added", forged);
  PrintLine("Tunnel:", forged);
  Printf("Closing tunnel. Tunnel=%s\n", forged);
  ProcessLog("dial", forged);
  ProcessLogf("error: %v", Error(forged));
  Structured(StructuredLevel::kInfo, "tunnel", {{"name", forged}});
  PrintBlock("[\n  \"a\"\n]");
  // Both streams are joined, so the checks below hold whichever of the two a call writes to.
  const std::string printed = out.Take() + err.Take();
  EXPECT_EQ(printed.find('\x1b'), std::string::npos) << printed;
  EXPECT_EQ(printed.find("\nforged"), std::string::npos);
  std::size_t lines = 0;
  for (char c : printed) lines += c == '\n';
  EXPECT_EQ(lines, 7u + 3u) << printed;  // one line per call, three for the block
  // Looks for six copies, one for each call that prints the value unquoted; Structured puts quotes
  // around a value with spaces. Stepping past each match keeps one copy from being counted twice.
  for (std::size_t at = 0, seen = 0; seen < 6; ++seen, at += shown.size()) {
    at = printed.find(shown, at);
    ASSERT_NE(at, std::string::npos) << printed;
  }
  EXPECT_NE(printed.find("[\n  \"a\"\n]\n"), std::string::npos);
}

}  // namespace
}  // namespace farrowlink::log
