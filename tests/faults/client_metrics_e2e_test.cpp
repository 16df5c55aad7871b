// `farrowlink status --output prometheus` against a running client service and receiver: what a
// cron job or node_exporter's textfile collector would write, after real traffic through a
// tunnel. The service is fresh, so the figures are what this test's traffic made them.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <sstream>

#include "support/eventually.h"
#include "support/netns.h"
#include "support/tunnel_stack.h"

namespace farrowlink::testing {
namespace {

using namespace std::chrono_literals;

const StackTunnel kDatabase{"db.farrowlink.test", 5432, "tcp", "Database"};

// Sample lines by series ("name{labels}"), comments left out.
std::map<std::string, std::string> Samples(const std::string& text) {
  std::map<std::string, std::string> samples;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.starts_with('#')) continue;
    const auto space = line.rfind(' ');
    samples[line.substr(0, space)] = line.substr(space + 1);
  }
  return samples;
}

TEST(ClientMetricsCommandE2e, StatusPrintsTheServicesFiguresAfterRealTraffic) {
  if (!NamespacesReady()) GTEST_SKIP() << NamespacesUnavailableReason();
  TunnelStack stack({.tunnels = {kDatabase}});
  stack.StartService();
  const std::string profile = stack.AddProfileAndLogIn();
  ASSERT_FALSE(profile.empty());
  const std::string db = stack.Connect(profile, kDatabase);
  ASSERT_FALSE(db.empty());

  LocalConnection kept(db, kDatabase.listen_port);
  ASSERT_EQ(kept.Exchange("SELECT 1;"), "SELECT 1;");
  {
    LocalConnection brief(db, kDatabase.listen_port);
    ASSERT_EQ(brief.Exchange("ping"), "ping");
  }

  const std::map<std::string, std::string> expected = {
      {"farrowlink_client_connections_total", "2"},
      {"farrowlink_client_connections_open", "1"},
      {"farrowlink_client_bytes_total{direction=\"to_receiver\"}", "13"},
      {"farrowlink_client_bytes_total{direction=\"from_receiver\"}", "13"},
      {"farrowlink_client_tunnels_connected{transport=\"tcp\"}", "1"},
      {"farrowlink_client_tunnels_connected{transport=\"udp\"}", "0"},
      {"farrowlink_client_profiles{login=\"client_credentials\"}", "1"},
      {"farrowlink_client_tunnel_open_failures_total{reason=\"dial_failed\"}", "0"},
  };
  CliRun run;
  const auto settled = [&] {
    run = stack.Cli({"status", "--output", "prometheus"});
    const auto samples = Samples(run.out);
    for (const auto& [series, value] : expected) {
      const auto found = samples.find(series);
      if (found == samples.end() || found->second != value) return false;
    }
    return run.status == 0;
  };
  EXPECT_TRUE(Eventually(settled, 15s)) << run.out << run.err;
  EXPECT_TRUE(run.out.ends_with("\n"));
  EXPECT_NE(run.out.find("# TYPE farrowlink_client_bytes_total counter\n"), std::string::npos) << run.out;
  std::cout << "[ sample ]\n" << run.out;
}

}  // namespace
}  // namespace farrowlink::testing
