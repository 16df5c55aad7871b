// What the tunnel port tells anyone who asks: by default the figures (/metrics) and every
// tunnel's internal target (/tunnel/list), as always. FARROWLINK_RECEIVER_METRICS_ADDRESS moves
// the figures to a listener of their own, FARROWLINK_RECEIVER_TUNNEL_LIST=false takes the list
// away, and a value that cannot be read stops the start instead of leaving them public.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "support/farrowlink_binary.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/receiver.h"

namespace farrowlink::testing {
namespace {

const std::string kConfig = R"({"authz": false, "tunnels": [
    {"hostname": "db.internal", "listenPort": 5432, "transport": "tcp", "targetHost": "10.1.2.3", "targetPort": 5432}]})";

// /metrics in each of its forms: what the Accept header asks for, the content type it gets, and
// a part of the body only that form holds.
struct Form {
  const char* name;
  const char* accept;
  const char* content_type;
  const char* body_part;
};
constexpr Form kForms[] = {
    {"JSON", "Accept: application/json\r\n", "application/json", "\"load_avg\""},
    {"Prometheus text", "Accept: text/plain;version=0.0.4;q=1,*/*;q=0.1\r\n", "text/plain", "farrowlink_build_info"},
    {"dashboard", "Accept: text/html,*/*;q=0.8\r\n", "text/html", "<html"},
};

void ExpectMetricsServed(unsigned short port, const std::string& where) {
  for (const Form& form : kForms) {
    const RawResponse answer = Request(port, "GET", "/metrics", form.accept);
    EXPECT_EQ(answer.status, 200) << where << ", " << form.name;
    EXPECT_TRUE(answer.Header("content-type").starts_with(form.content_type)) << where << ", " << form.name;
    EXPECT_NE(answer.body.find(form.body_part), std::string::npos) << where << ", " << form.name;
  }
}

void ExpectMetricsNotFound(unsigned short port, const std::string& where) {
  for (const Form& form : kForms) {
    const RawResponse answer = Request(port, "GET", "/metrics", form.accept);
    EXPECT_EQ(answer.status, 404) << where << ", " << form.name;
    EXPECT_EQ(answer.body.find(form.body_part), std::string::npos) << where << ", " << form.name;
  }
}

TEST(ReceiverPublicRoutes, MetricsMoveToTheirOwnAddressWhenOneIsSet) {
  {
    Receiver unchanged(kConfig);
    ExpectMetricsServed(unchanged.port(), "the tunnel port by default");
  }

  const unsigned short metrics_port = FreePort();
  Receiver receiver(kConfig, {{"FARROWLINK_RECEIVER_METRICS_ADDRESS", "127.0.0.1:" + std::to_string(metrics_port)}});
  ExpectMetricsNotFound(receiver.port(), "the tunnel port");
  ExpectMetricsServed(metrics_port, "the metrics address");
  // Each listener serves its own routes only.
  EXPECT_EQ(Request(receiver.port(), "GET", "/ping").status, 200);
  EXPECT_EQ(Request(receiver.port(), "GET", "/tunnel/list").status, 200);
  for (const char* route : {"/ping", "/tunnel/list", "/profile", "/metrics/x"})
    EXPECT_EQ(Request(metrics_port, "GET", route).status, 404) << route << " on the metrics address";
  EXPECT_TRUE(receiver.process().WaitForOutput("Receiver metrics on 127.0.0.1:" + std::to_string(metrics_port)));
}

TEST(ReceiverPublicRoutes, TheTunnelListCanBeTurnedOff) {
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    int status;
  } cases[] = {
      {"on by default", {}, 200},
      {"on when asked", {{"FARROWLINK_RECEIVER_TUNNEL_LIST", "true"}}, 200},
      {"off", {{"FARROWLINK_RECEIVER_TUNNEL_LIST", "false"}}, 404},
      {"off, the guard on as well", {{"FARROWLINK_RECEIVER_TUNNEL_LIST", "0"}, {"FARROWLINK_RECEIVER_GUARD_TUNNEL_LIST", "true"}}, 404},
  };
  for (const Case& c : cases) {
    Receiver receiver(kConfig, c.env);
    const RawResponse list = Request(receiver.port(), "GET", "/tunnel/list");
    EXPECT_EQ(list.status, c.status) << c.name;
    EXPECT_EQ(list.body.find("10.1.2.3") != std::string::npos, c.status == 200) << c.name << ": " << list.body;
    EXPECT_EQ(Request(receiver.port(), "GET", "/ping").status, 200) << c.name;
  }
}

// A setting the receiver cannot read, or a metrics address it cannot listen on, ends the
// process with a line that names the reason; it never starts with the figures left public.
TEST(ReceiverPublicRoutes, AnUnusableSettingStopsTheStart) {
  const unsigned short tunnel_port = FreePort();
  const std::string taken = "127.0.0.1:" + std::to_string(tunnel_port);
  struct Case {
    const char* name;
    const char* variable;
    std::string value;
    std::string said;  // a part of the line on standard error
  } cases[] = {
      {"a host name", "FARROWLINK_RECEIVER_METRICS_ADDRESS", "localhost:9998",
       "metrics address issue \"localhost:9998\": \"localhost\" is not an IP address, for FARROWLINK_RECEIVER_METRICS_ADDRESS"},
      {"no port", "FARROWLINK_RECEIVER_METRICS_ADDRESS", "127.0.0.1", "is not ip:port"},
      {"port 0", "FARROWLINK_RECEIVER_METRICS_ADDRESS", "127.0.0.1:0", "the port is not a number from 1 to 65535"},
      {"port out of range", "FARROWLINK_RECEIVER_METRICS_ADDRESS", "127.0.0.1:65536", "from 1 to 65535"},
      {"IPv6 without brackets", "FARROWLINK_RECEIVER_METRICS_ADDRESS", "::1:9998", "in brackets"},
      // The metrics listener opens first, so the tunnel port is the one that finds its port taken.
      {"the tunnel port itself", "FARROWLINK_RECEIVER_METRICS_ADDRESS", taken,
       "listen tcp 0.0.0.0:" + std::to_string(tunnel_port) + ": Address already in use"},
      {"a list switch that is no boolean", "FARROWLINK_RECEIVER_TUNNEL_LIST", "off",
       "parseBool issue strconv.ParseBool: parsing \"off\": invalid syntax, for FARROWLINK_RECEIVER_TUNNEL_LIST"},
  };
  TempDir dir;
  const std::string config_path = dir.Write("config.json", kConfig);
  for (const Case& c : cases) {
    ChildProcess receiver({FARROWLINK_BINARY, "listener", "receiver"},
                          {{"FARROWLINK_RECEIVER_CONFIG_FILEPATH", config_path},
                           {"FARROWLINK_RECEIVER_PORT", std::to_string(tunnel_port)},
                           {c.variable, c.value}});
    EXPECT_EQ(receiver.WaitForExit(), std::optional<int>(1)) << c.name;
    const std::string said = receiver.Stderr();
    EXPECT_NE(said.find(c.said), std::string::npos) << c.name << ": " << said;
  }
}

}  // namespace
}  // namespace farrowlink::testing
