// Receivers are objects: two of them live in one process, each with its own configuration
// file, port, watcher and threads, and each stops and goes away without the other noticing.
#include "receiver/listener/receiver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "support/http_client.h"
#include "support/process.h"

namespace farrowlink::receiver::listener {
namespace {

using farrowlink::testing::Request;

std::string ConfigWithTarget(const std::string& target) {
  return R"({"tunnels": [{"hostname": "db.internal", "listenPort": 5432, "transport": "tcp", "targetHost": ")" + target +
         R"(", "targetPort": 5432}]})";
}

std::unique_ptr<Receiver> StartReceiver(const std::string& config_path, ReceiverOptions options = {}) {
  options.address = "127.0.0.1";
  options.port = 0;
  options.threads = 2;
  auto receiver = std::make_unique<Receiver>(config::Configuration::Open(config_path), options);
  const Status listening = receiver->Listen();
  EXPECT_TRUE(listening) << (listening ? "" : listening.error().text());
  receiver->Start();
  return receiver;
}

std::string TunnelList(const Receiver& receiver) {
  const auto response = Request(receiver.port(), "GET", "/tunnel/list");
  EXPECT_EQ(response.status, 200);
  return response.body;
}

bool ListBecomes(const Receiver& receiver, const std::string& expected_part) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (TunnelList(receiver).find(expected_part) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(ReceiverInProcess, TwoReceiversServeTheirOwnConfigurationsAndStopApart) {
  farrowlink::testing::TempDir dir_a, dir_b;
  const std::string path_a = dir_a.Write("config.json", ConfigWithTarget("10.0.0.1"));
  const std::string path_b = dir_b.Write("config.json", ConfigWithTarget("10.0.0.2"));

  auto a = StartReceiver(path_a);
  auto b = StartReceiver(path_b);
  ASSERT_NE(a->port(), 0);
  ASSERT_NE(b->port(), 0);
  ASSERT_NE(a->port(), b->port());

  const std::string list_a = TunnelList(*a);
  const std::string list_b = TunnelList(*b);
  EXPECT_NE(list_a.find("10.0.0.1"), std::string::npos) << list_a;
  EXPECT_EQ(list_a.find("10.0.0.2"), std::string::npos) << list_a;
  EXPECT_NE(list_b.find("10.0.0.2"), std::string::npos) << list_b;
  EXPECT_EQ(list_b.find("10.0.0.1"), std::string::npos) << list_b;

  // Each watches its own file: a change to one is seen by that receiver only.
  std::ofstream(path_a, std::ios::trunc) << ConfigWithTarget("10.0.0.3");
  EXPECT_TRUE(ListBecomes(*a, "10.0.0.3"));
  EXPECT_NE(TunnelList(*b).find("10.0.0.2"), std::string::npos);

  // One stops and goes away; the other serves on.
  const unsigned short port_a = a->port();
  a->Stop();
  a.reset();
  EXPECT_EQ(Request(port_a, "GET", "/tunnel/list").status, 0) << "a stopped receiver no longer listens";
  EXPECT_NE(TunnelList(*b).find("10.0.0.2"), std::string::npos);

  // A configuration change after its receiver is gone touches nothing.
  std::ofstream(path_a, std::ios::trunc) << ConfigWithTarget("10.0.0.4");
  b->Stop();
  b.reset();
}

// The metrics listener is part of the receiver: it listens from Listen on, serves through the
// drain and is closed by the graceful stop, and two receivers each have their own.
TEST(ReceiverInProcess, TheMetricsListenerLivesAndStopsWithItsReceiver) {
  farrowlink::testing::TempDir dir;
  const std::string path = dir.Write("config.json", ConfigWithTarget("10.0.0.1"));
  ReceiverOptions options;
  options.metrics_address = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  auto a = StartReceiver(path, options);
  auto b = StartReceiver(path, options);
  const unsigned short metrics_a = a->metrics_port();
  ASSERT_NE(metrics_a, 0);
  ASSERT_NE(b->metrics_port(), 0);
  ASSERT_NE(metrics_a, b->metrics_port());
  EXPECT_EQ(Request(metrics_a, "GET", "/metrics", "Accept: application/json\r\n").status, 200);
  EXPECT_EQ(Request(a->port(), "GET", "/metrics", "Accept: application/json\r\n").status, 404);

  a->Stop();
  // Refused, not merely unanswered: the socket is closed, not left to a stopped thread.
  EXPECT_FALSE(farrowlink::testing::WaitForPort(metrics_a, std::chrono::milliseconds(200)))
      << "a stopped receiver's metrics listener is closed";
  a.reset();
  EXPECT_EQ(Request(b->metrics_port(), "GET", "/metrics", "Accept: application/json\r\n").status, 200);
  b->Stop();
}

TEST(ReceiverInProcess, StoppingAReceiverThatNeverServedReturns) {
  farrowlink::testing::TempDir dir;
  Receiver never_started(config::Configuration::Open(dir.Write("config.json", ConfigWithTarget("10.0.0.1"))), {});
  never_started.Stop();
}

}  // namespace
}  // namespace farrowlink::receiver::listener
