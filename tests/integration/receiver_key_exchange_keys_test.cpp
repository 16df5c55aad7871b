// Every tunnel upgrade gets a public key of its own, whether the receiver had it made ahead
// or made it for that upgrade.
#include "receiver/listener/receiver.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "lib/pqc/kyber768.h"
#include "lib/ws/websocket.h"
#include "support/async_net.h"
#include "support/process.h"

namespace farrowlink::receiver::listener {
namespace {

TEST(ReceiverKeyExchange, NoTwoUpgradesSeeTheSamePublicKey) {
  farrowlink::testing::TempDir dir;
  const std::string config = R"({"tunnels": [{"hostname": "db.internal", "listenPort": 5432, "transport": "tcp",
      "targetHost": "127.0.0.1", "targetPort": 9}]})";
  ReceiverOptions options;
  options.address = "127.0.0.1";
  options.port = 0;
  options.threads = 2;
  Receiver receiver(config::Configuration::Open(dir.Write("config.json", config)), options);
  ASSERT_TRUE(receiver.Listen());
  receiver.Start();
  const std::string url = "ws://127.0.0.1:" + std::to_string(receiver.port()) + "/ws/" +
                          config::GetTunnelId("db.internal", 5432);

  // More upgrades than the receiver keeps pairs ready for, some of them at the same time.
  constexpr int kRounds = 8, kAtOnce = 6;
  std::vector<pqc::kyber768::PublicKey> seen;
  farrowlink::testing::RunAsync([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    for (int round = 0; round < kRounds; ++round) {
      std::vector<ws::WebSocketPtr> open;
      for (int i = 0; i < kAtOnce; ++i) {
        auto socket = co_await ws::Dial(executor, url);
        if (!socket) ADD_FAILURE() << socket.error().text();
        if (!socket) co_return;
        open.push_back(*socket);
      }
      for (const auto& socket : open) {
        auto offer = co_await socket->Read();
        if (!offer) ADD_FAILURE() << "no public key";
        if (!offer || offer->payload.size() != pqc::kyber768::kPublicKeyBytes) co_return;
        pqc::kyber768::PublicKey key;
        std::copy(offer->payload.begin(), offer->payload.end(), key.begin());
        seen.push_back(key);
        socket->CloseConnectionSoon();  // only the first message of the exchange matters here
      }
    }
  });
  ASSERT_EQ(seen.size(), std::size_t{kRounds * kAtOnce});
  EXPECT_EQ(std::set(seen.begin(), seen.end()).size(), seen.size()) << "a public key was sent to two upgrades";
  receiver.Stop();
}

}  // namespace
}  // namespace farrowlink::receiver::listener
