// Both ends started for real with FARROWLINK_LOG_FORMAT=json: every line either writes, on
// either stream, must be one JSON object a log pipeline can take as it is.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "receiver/config/config.h"
#include "support/echo_service.h"
#include "support/http_client.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/receiver.h"
#include "support/workstation.h"

namespace farrowlink::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Each line of output parsed; a line that is not a JSON object with time, level and message
// fails the test and is shown.
std::vector<json> ParseEveryLine(const std::string& output, const char* what) {
  std::vector<json> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    json parsed = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object() || !parsed.contains("time") || !parsed.contains("level") || !parsed.contains("message")) {
      ADD_FAILURE() << what << " wrote a line that is not a JSON log record: " << line;
      continue;
    }
    lines.push_back(std::move(parsed));
  }
  return lines;
}

const json* Find(const std::vector<json>& lines, const std::string& message_start) {
  for (const json& line : lines)
    if (line["message"].get<std::string>().starts_with(message_start)) return &line;
  return nullptr;
}

class JsonLogProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NamespacesReady()) GTEST_SKIP() << NamespacesUnavailableReason();
  }
};

TEST_F(JsonLogProcesses, TheReceiverWritesOnlyJsonLinesFromStartToStop) {
  EchoServices echo;
  const json config = {{"tunnels",
                        {{{"hostname", "echo.internal"},
                          {"listenPort", 7},
                          {"transport", "tcp"},
                          {"targetHost", "127.0.0.1"},
                          {"targetPort", echo.tcp_port()}}}}};
  Receiver receiver(config.dump(), {{"FARROWLINK_LOG_FORMAT", "json"}, {"FARROWLINK_LOG_LEVEL", "DEBUG"}});

  EXPECT_EQ(Request(receiver.port(), "GET", "/ping").status, 200);
  // An upgrade: the receiver prints the request over several lines, with a header that is not
  // UTF-8 in it.
  const std::string id = receiver::config::GetTunnelId("echo.internal", 7);
  (void)SendRaw(receiver.port(),
                "GET /ws/" + id +
                    " HTTP/1.1\r\nHost: r\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                    "X-Note: caf\xe9 \"quoted\"\r\n\r\n",
                2s);
  receiver.Signal(SIGTERM);
  ASSERT_TRUE(receiver.process().WaitForExit(20s).has_value());

  const std::vector<json> out = ParseEveryLine(receiver.process().Stdout(), "the receiver's standard output");
  (void)ParseEveryLine(receiver.process().Stderr(), "the receiver's standard error");
  const json* stopping = Find(out, "Stopping receiver: signal");
  ASSERT_NE(stopping, nullptr) << receiver.process().Stdout();
  EXPECT_EQ((*stopping)["level"], "INFO");
  EXPECT_EQ((*stopping)["signal"], std::to_string(SIGTERM));
  EXPECT_TRUE(stopping->contains("open tunnels")) << *stopping;
  const json* upgrade = Find(out, "Websocket Upgrade: ");
  ASSERT_NE(upgrade, nullptr) << receiver.process().Stdout();
  EXPECT_NE((*upgrade)["message"].get<std::string>().find('\n'), std::string::npos) << *upgrade;
}

TEST_F(JsonLogProcesses, TheClientServiceWritesOnlyJsonLinesFromStartToStop) {
  BindMountedFile hosts("127.0.0.1 localhost\n");
  const std::string ipc_id = "json-log-" + std::to_string(::getpid());
  const unsigned short listen_port = FreePort();
  const Env env = {{"FARROWLINK_IPC_ID", ipc_id},
                   {"FARROWLINK_SERVICE_LISTENER_PORT", std::to_string(listen_port)},
                   {"FARROWLINK_SERVICE_HOSTS_FILE", std::nullopt},
                   {"FARROWLINK_LOG_LEVEL", "DEBUG"},
                   {"FARROWLINK_LOG_FORMAT", "json"}};
  std::string out, err;
  {
    ClientService service(env, listen_port);
    // The status command's own output is for the user and stays as it was: a table.
    const CliRun status = RunCli(env, {"status"});
    EXPECT_EQ(status.status, std::optional<int>(0)) << status.out << status.err;
    EXPECT_FALSE(status.out.starts_with("{\"time\"")) << status.out;
    service.Signal(SIGTERM);
    ASSERT_TRUE(service.process().WaitForExit(20s).has_value()) << service.Output();
    out = service.process().Stdout();
    err = service.process().Stderr();
    // The first line is the starting shell's process id, not the service's.
    out.erase(0, out.find('\n') + 1);
  }
  std::filesystem::remove("/run/farrowlink/farrowlink_" + ipc_id + ".sock");

  std::vector<json> lines = ParseEveryLine(out, "the client service's standard output");
  for (json& line : ParseEveryLine(err, "the client service's standard error")) lines.push_back(std::move(line));
  ASSERT_FALSE(lines.empty());
  const json* loaded = Find(lines, "config loaded.");
  ASSERT_NE(loaded, nullptr) << out << err;
  EXPECT_GT(loaded->size(), 3u) << "the settings as fields: " << *loaded;
}

}  // namespace
}  // namespace farrowlink::testing
