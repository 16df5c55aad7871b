// What holds a receiver's tunnel slots, as an operator sees it: spare websockets waiting for
// their open mark show in a gauge of their own (they are not open tunnels yet) and are let go
// at their bound, and one user (by the token's subject) holds at most their share of the slots.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "lib/flow/tcp.h"
#include "lib/pqc/exchange.h"
#include "lib/ws/websocket.h"
#include "receiver/config/config.h"
#include "support/async_net.h"
#include "support/echo_service.h"
#include "support/eventually.h"
#include "support/frame_peer.h"
#include "support/http_client.h"
#include "support/jwt_signing.h"
#include "support/process.h"
#include "support/receiver.h"

namespace farrowlink::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Env = std::map<std::string, std::optional<std::string>>;
using ReadResult = std::expected<ws::Message, ws::ReadFailure>;

// A receiver with one TCP tunnel to an echo target, tokens for any subject, and its figures.
class SlotsReceiver {
 public:
  explicit SlotsReceiver(Env env, bool authz = true) : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")) {
    const Json config = {{"authz", authz},
                         {"tunnels",
                          {{{"hostname", "db.internal"},
                            {"listenPort", 5432},
                            {"transport", "tcp"},
                            {"targetHost", "127.0.0.1"},
                            {"targetPort", echo_.tcp_port()},
                            {"roles", {"ops"}}}}}};
    env["FARROWLINK_RECEIVER_JWT_KEYS_FILE"] = dir_.Write("keys.pem", jwt::PublicPem(key_.get()));
    receiver_ = std::make_unique<Receiver>(config.dump(), std::move(env));
  }

  ws::DialOptions As(const std::string& sub, bool spare = false) const {
    ws::DialOptions options;
    options.headers.emplace_back(
        "Jwt", jwt::Compact({{"alg", "ES256"}, {"typ", "JWT"}},
                            {{"sub", sub}, {"exp", std::time(nullptr) + 600}, {"realm_access", {{"roles", {"ops"}}}}},
                            key_.get()));
    if (spare) options.subprotocols = {std::string(ws::kDeferredOpenSubprotocol)};
    return options;
  }

  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(receiver_->port()) + "/ws/" +
           receiver::config::GetTunnelId("db.internal", 5432);
  }

  // One series of the Prometheus exposition ("name{labels}"); -1 when it is missing.
  double Figure(const std::string& series) const {
    const RawResponse scrape = Request(receiver_->port(), "GET", "/metrics", "Accept: text/plain\r\n");
    const std::string line = "\n" + series + " ";
    const auto at = scrape.body.find(line);
    if (at == std::string::npos) return -1;
    return std::stod(scrape.body.substr(at + line.size()));
  }

  Receiver& receiver() { return *receiver_; }

 private:
  TempDir dir_;
  EchoServices echo_;
  jwt::Pkey key_;
  std::unique_ptr<Receiver> receiver_;
};

constexpr const char* kSparesHeld = "farrowlink_receiver_spares_held";
constexpr const char* kTunnelsOpen = "farrowlink_receiver_tunnels_open{transport=\"tcp\"}";
constexpr const char* kUserLimitRefusals = "farrowlink_receiver_upgrades_refused_total{reason=\"user_limit\"}";

// A tunnel websocket upgraded and keyed (a spare, or a tunnel relaying to the echo target).
struct Keyed {
  ws::WebSocketPtr socket;
  pqc::kyber768::SharedSecret secret;
};

asio::awaitable<std::optional<Keyed>> Connect(asio::any_io_executor io, const SlotsReceiver& receiver,
                                              ws::DialOptions options) {
  auto socket = co_await ws::Dial(io, receiver.url(), std::move(options));
  if (!socket) ADD_FAILURE() << socket.error().text();
  if (!socket) co_return std::nullopt;
  auto secret = co_await pqc::ReceiveSharedSecret(*socket);
  if (!secret) ADD_FAILURE() << secret.error().text();
  if (!secret) co_return std::nullopt;
  co_return Keyed{*socket, std::move(*secret)};
}

// Whether a connection keyed this way carries bytes to the target and back.
asio::awaitable<bool> Echoes(const Keyed& tunnel) {
  FramePeer peer{tunnel.socket, tunnel.secret.span()};
  if (!co_await peer.Send(Text("ping"))) co_return false;
  co_return co_await peer.Receive() == std::optional<Bytes>(Text("ping"));
}

asio::awaitable<int> RefusedWith(asio::any_io_executor io, const SlotsReceiver& receiver, ws::DialOptions options,
                                 std::string* body = nullptr) {
  auto dialled = co_await ws::DialDetailed(io, receiver.url(), std::move(options));
  if (dialled) {
    (void)(*dialled)->CloseConnection();
    co_return 101;
  }
  if (body) *body = dialled.error().body;
  co_return dialled.error().status;
}

TEST(ReceiverSlots, SparesWaitingForTheirMarkShowAsHeldNotOpenAndAreLetGoAtTheirBound) {
  SlotsReceiver receiver(Env{{"FARROWLINK_RECEIVER_MAX_TUNNELS", "10"}});
  RunAsync(
      [&](asio::any_io_executor io) -> asio::awaitable<void> {
        std::vector<Keyed> spares;
        for (int i = 0; i < 10; ++i) {
          auto spare = co_await Connect(io, receiver, receiver.As("ann", /*spare=*/true));
          CO_ASSERT_TRUE(spare);
          spares.push_back(std::move(*spare));
        }
        const std::function<bool()> ten_held = [&] { return receiver.Figure(kSparesHeld) == 10; };
        CO_ASSERT_TRUE(co_await EventuallyAsync(ten_held));
        EXPECT_EQ(receiver.Figure(kTunnelsOpen), 0);
        const int full = co_await RefusedWith(io, receiver, receiver.As("bob"));
        EXPECT_EQ(full, 503) << "the spares hold every slot";

        // An opened spare is a tunnel, no longer a held spare.
        CO_ASSERT_TRUE(co_await flow::SendOpenMark(*spares[0].socket, spares[0].secret.span()));
        const bool opened = co_await Echoes(spares[0]);
        EXPECT_TRUE(opened);
        EXPECT_EQ(receiver.Figure(kSparesHeld), 9);
        EXPECT_EQ(receiver.Figure(kTunnelsOpen), 1);

        // The others never send their mark: the receiver ends them once their bound (longer
        // than a client keeps a spare) has passed, well before a minute.
        Spawned<ReadResult> ended(spares[1].socket->executor(), spares[1].socket->Read());
        auto read = co_await ended.Get(40s);
        CO_ASSERT_TRUE(read.has_value());
        EXPECT_FALSE(read->has_value()) << "the receiver sent a message to a spare it never opened";
        const std::function<bool()> none_held = [&] { return receiver.Figure(kSparesHeld) == 0; };
        EXPECT_TRUE(co_await EventuallyAsync(none_held));
        const int freed = co_await RefusedWith(io, receiver, receiver.As("bob"));
        EXPECT_EQ(freed, 101) << "their slots are free again";
        for (Keyed& spare : spares) (void)spare.socket->CloseConnection();
      },
      90s);
}

TEST(ReceiverSlots, OneUserHoldsAtMostTheirShareSparesIncluded) {
  SlotsReceiver receiver(Env{{"FARROWLINK_RECEIVER_MAX_TUNNELS_PER_USER", "2"}});
  RunAsync([&](asio::any_io_executor io) -> asio::awaitable<void> {
    auto tunnel = co_await Connect(io, receiver, receiver.As("ann"));
    auto spare = co_await Connect(io, receiver, receiver.As("ann", /*spare=*/true));
    CO_ASSERT_TRUE(tunnel && spare);
    CO_ASSERT_TRUE(co_await Echoes(*tunnel));

    std::string body;
    const int third = co_await RefusedWith(io, receiver, receiver.As("ann"), &body);
    EXPECT_EQ(third, 429);
    EXPECT_EQ(body, "the limit of 2 tunnel connections per user is reached");
    EXPECT_EQ(receiver.Figure(kUserLimitRefusals), 1);
    auto other = co_await Connect(io, receiver, receiver.As("bob"));
    CO_ASSERT_TRUE(other);
    const bool relayed = co_await Echoes(*other);
    EXPECT_TRUE(relayed) << "another user's connection is admitted and relays";

    // A finished connection gives its user's slot back, once the receiver has ended it.
    FramePeer ending{tunnel->socket, tunnel->secret.span()};
    co_await ending.Close();
    int status = 429;
    asio::steady_timer pause(io);
    for (const auto deadline = std::chrono::steady_clock::now() + 10s;
         status == 429 && std::chrono::steady_clock::now() < deadline;) {
      pause.expires_after(kEventuallyInterval);
      (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      status = co_await RefusedWith(io, receiver, receiver.As("ann"));
    }
    EXPECT_EQ(status, 101);
    for (auto* open : {&*spare, &*other}) (void)open->socket->CloseConnection();
  });
  EXPECT_TRUE(receiver.receiver().process().WaitForOutput(
      "Tunnel refused for \"ann\": the limit of 2 tunnel connections per user is reached"));
}

TEST(ReceiverSlots, WithoutAuthorizationNoUserIsLimited) {
  SlotsReceiver receiver(Env{{"FARROWLINK_RECEIVER_MAX_TUNNELS_PER_USER", "1"}}, /*authz=*/false);
  RunAsync([&](asio::any_io_executor io) -> asio::awaitable<void> {
    auto first = co_await Connect(io, receiver, {});
    auto second = co_await Connect(io, receiver, {});
    CO_ASSERT_TRUE(first && second);
    const bool relayed = co_await Echoes(*second);
    EXPECT_TRUE(relayed);
    EXPECT_EQ(receiver.Figure(kUserLimitRefusals), 0);
    for (auto* open : {&*first, &*second}) (void)open->socket->CloseConnection();
  });
}

}  // namespace
}  // namespace farrowlink::testing
