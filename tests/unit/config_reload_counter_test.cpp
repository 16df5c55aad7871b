// The receiver's count of configuration reloads: a file that is taken counts as ok, one that is
// not (broken JSON) as failed, and the last good configuration stays in force.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "receiver/config/config.h"
#include "receiver/metrics/metrics.h"
#include "support/capture.h"
#include "support/eventually.h"
#include "support/process.h"

namespace farrowlink::receiver::config {
namespace {

namespace fs = std::filesystem;

TEST(ConfigReloadCounter, CountsEachReplacementAsOkOrFailed) {
  farrowlink::testing::TempDir dir;
  farrowlink::testing::CaptureFd out(STDOUT_FILENO);
  const fs::path path = fs::path(dir.path()) / "config.json";
  // Each save replaces the file whole, as editors and ConfigMaps do: one reload per save.
  const auto save = [&](const std::string& text) {
    const fs::path staged = fs::path(dir.path()) / ".config.json.tmp";
    std::ofstream(staged, std::ios::trunc) << text;
    fs::rename(staged, path);
  };
  save(R"({"cookie": "one"})");
  auto config = Configuration::Open(path.string());
  metrics::Figures& figures = metrics::Receiver();
  const std::uint64_t ok = figures.reloads_ok.Value(), failed = figures.reloads_failed.Value();

  struct Step {
    std::string text;
    std::uint64_t ok, failed;  // the counts after it, from the start
    std::string cookie;        // what is in force after it
  } steps[] = {
      {R"({"cookie": "two"})", 1, 0, "two"},
      {R"({"cookie": )", 1, 1, "two"},
      {"not json at all", 1, 2, "two"},
      {R"({"cookie": "three"})", 2, 2, "three"},
  };
  for (const Step& step : steps) {
    save(step.text);
    const bool counted = farrowlink::testing::Eventually([&] {
      return figures.reloads_ok.Value() - ok == step.ok && figures.reloads_failed.Value() - failed == step.failed;
    });
    EXPECT_TRUE(counted) << step.text << ": ok " << figures.reloads_ok.Value() - ok << ", failed "
                         << figures.reloads_failed.Value() - failed;
    EXPECT_EQ(config->GetCookieName(), step.cookie) << step.text;
  }
  // The exposition names both results.
  const std::string text = monitor::prometheus::Default().Render();
  EXPECT_NE(text.find("farrowlink_receiver_config_reloads_total{result=\"ok\"} "), std::string::npos) << text;
  EXPECT_NE(text.find("farrowlink_receiver_config_reloads_total{result=\"failed\"} "), std::string::npos) << text;
}

}  // namespace
}  // namespace farrowlink::receiver::config
