// The download page as a browser runs it: headless Chromium against a real receiver and a
// stand-in download server.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/process.h"
#include "support/receiver.h"

namespace farrowlink::testing {
namespace {

// The script's standard output carries the results, one JSON object per line, and the checks here
// compare those objects with a table of expected links.
TEST(DownloadPage, TheButtonPointsAtTheIndexEntryForThePlatform) {
  ASSERT_TRUE(std::filesystem::exists(FARROWLINK_INTEROP_DIR "/node_modules/playwright-core"))
      << "node test peers missing: run scripts/setup";
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")) << "chromium missing: run scripts/setup";
  const unsigned short download_port = FreePort();
  // The port is picked before the receiver starts because its environment must already name the
  // download address. The script gets the same number, so the two must stay in step.
  Receiver receiver(R"({"cookie": "s"})",
                    {{"FARROWLINK_RECEIVER_DOWNLOAD_BASE_URL", "http://127.0.0.1:" + std::to_string(download_port) + "/"}});
  TempDir dir;
  const RunResult run = RunToEnd({FARROWLINK_NODE, FARROWLINK_INTEROP_DIR "/browser/download_page.mjs",
                                  std::to_string(receiver.port()), std::to_string(download_port),
                                  dir.path() + "/page.png"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;

  // Keyed by matrix, so a repeated one keeps its last result. A line that is not JSON makes parse
  // throw, which fails the test.
  std::map<std::string, nlohmann::json> results;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    auto result = nlohmann::json::parse(line);
    results[result["matrix"]] = result;
  }
  // The matrix strings must match the script's keys exactly. The href cannot be derived from them:
  // amd64 in a key pairs with x64 in the file name.
  struct Case {
    const char* matrix;
    const char* href;
    bool error_logged;
  } cases[] = {
      {"darwin-amd64-v0.4.2", "https://downloads.example.test/farrowlink-darwin-x64.pkg", false},
      {"darwin-arm64-v0.4.2", "https://downloads.example.test/farrowlink-darwin-arm64.pkg", false},
      {"linux-amd64-v0.4.2", "https://downloads.example.test/farrowlink-linux-x64.deb", false},
      {"windows-amd64-v0.4.2", "about:blank", true},  // no entry for the platform
      {"linux-evil-v0.4.2", "about:blank", true},     // a script address never becomes the link
  };
  for (const auto& c : cases) {
    // Checked first because operator[] on the map would insert a null result for a missing matrix.
    ASSERT_TRUE(results.contains(c.matrix)) << run.out;
    const auto& result = results[c.matrix];
    EXPECT_EQ(result["title"], "FarrowLink Client Download");
    EXPECT_EQ(result["href"], c.href) << c.matrix;
    const std::string errors = result["errors"].dump();
    // Compares both ways: the message must be present where error_logged is true and absent
    // elsewhere. Other errors do not fail the row.
    EXPECT_EQ(errors.find("Error fetching latest version:") != std::string::npos, c.error_logged) << c.matrix << errors;
  }
  const std::string text = results["darwin-amd64-v0.4.2"]["text"];
  EXPECT_NE(text.find("from version v0.4.2 to v0.5.9"), std::string::npos) << text;
  EXPECT_NE(text.find("darwin - amd64"), std::string::npos) << text;
}

}  // namespace
}  // namespace farrowlink::testing
