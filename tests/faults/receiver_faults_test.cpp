// What a tunnel's user sees when something the receiver depends on fails, how fast, and that
// nothing is lost or left behind: Redis (the store of browser logins) down and back, the
// identity provider's key set unreachable, the configuration file written badly, the wall
// clock stepped. Real processes throughout: the receiver, redis-server, a key set server and
// an echo service as the tunnels' target.
//
// Each test prints the times it measured ("measured: ..."); no assertion depends on them
// beyond the bounds the behaviour itself names (the gate's 3 s, the 5 s memory of Redis
// answers), and those are checked as outcomes with room to spare.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/pqc/exchange.h"
#include "lib/ws/websocket.h"
#include "receiver/auth/access.h"
#include "receiver/config/config.h"
#include "receiver/store/redis.h"
#include "support/async_net.h"
#include "support/echo_service.h"
#include "support/eventually.h"
#include "support/frame_peer.h"
#include "support/http_client.h"
#include "support/jwt_signing.h"
#include "support/key_set_server.h"
#include "support/process.h"
#include "support/receiver.h"
#include "support/redis_server.h"
#include "support/wall_clock.h"

// GCC 12 mistakes Asio's coroutine frame allocator for a mismatched new/delete pair when a
// coroutine lambda is inlined into std::function.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace farrowlink::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Steady = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

const std::string kEchoId = receiver::config::GetTunnelId("echo.internal", 7);

// The receiver's gate answers every upgrade within 3 s; the client waits twice that, so an
// answer at all is the outcome checked, on a loaded machine too.
constexpr auto kGateAnswer = 6s;

void Measured(const std::string& what, Steady::duration took) {
  std::cout << "measured: " << what << ": " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms" << std::endl;
}

// One tunnel to the echo service for the role "ops", authorization on, browser logins under
// the cookie "sess".
Json ReceiverConfig(unsigned short echo_port) {
  return {{"authz", true},
          {"cookie", "sess"},
          {"tunnels", Json::array({{{"hostname", "echo.internal"},
                                    {"listenPort", 7},
                                    {"transport", "tcp"},
                                    {"targetHost", "127.0.0.1"},
                                    {"targetPort", echo_port},
                                    {"roles", {"ops"}}}})}};
}

// A signing key of the identity provider, and tokens it signs for a user with the role "ops".
struct Signer {
  jwt::Pkey key{EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")};
  std::string kid;  // none: the receiver reads the key from a PEM file

  // Each token is new (its own "jti"), so the receiver has never verified it before.
  std::string Token(std::chrono::seconds lifetime = 1h) const {
    static int issued = 0;
    Json header = {{"alg", "ES256"}, {"typ", "JWT"}};
    if (!kid.empty()) header["kid"] = kid;
    const std::int64_t now = std::time(nullptr);
    return jwt::Compact(header,
                        {{"sub", "u"},
                         {"jti", "t" + std::to_string(++issued)},
                         {"iat", now},
                         {"exp", now + lifetime.count()},
                         {"realm_access", {{"roles", {"ops"}}}}},
                        key.get());
  }
};

std::string KeySet(std::initializer_list<const Signer*> signers) {
  Json keys = Json::array();
  for (const Signer* signer : signers) {
    Json jwk = jwt::PublicJwk(signer->key.get(), signer->kid);
    if (signer->kid.empty()) jwk.erase("kid");
    keys.push_back(std::move(jwk));
  }
  return Json{{"keys", keys}}.dump();
}

std::string BearerLine(const std::string& token) { return "Jwt: " + token + "\r\n"; }
Headers Bearer(const std::string& token) { return {{"Jwt", token}}; }
std::string CookieLine(const std::string& login) { return "Cookie: sess=" + login + "\r\n"; }
Headers Cookie(const std::string& login) { return {{"Cookie", "sess=" + login}}; }

struct Answer {
  int status = 0;  // 0: no answer within the client's wait
  Steady::duration took{};
};

// A tunnel upgrade with the given credential header lines, as the client service sends it.
Answer Upgrade(unsigned short port, const std::string& credentials, std::chrono::milliseconds wait = kGateAnswer) {
  const auto start = Steady::now();
  const int status = SendRaw(port,
                             "GET /ws/" + kEchoId + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                 "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
                                 credentials + "\r\n",
                             wait)
                         .status;
  return {status, Steady::now() - start};
}

// Upgrades until one is answered with status; the first such answer, or the last one at the
// deadline. The pace only bounds how late the change is seen.
Answer UpgradeUntil(unsigned short port, const std::string& credentials, int status, std::chrono::seconds deadline) {
  Answer answer;
  for (const auto until = Steady::now() + deadline; Steady::now() < until;) {
    answer = Upgrade(port, credentials);
    if (answer.status == status) break;
    std::this_thread::sleep_for(100ms);  // polling for the change
  }
  return answer;
}

// The browser-mode login: the profile fetch that the login front passes on with the user's
// token, which the receiver stores in Redis under the cookie's value.
int StoreLogin(unsigned short port, const std::string& token, const std::string& login) {
  return Request(port, "GET", "/profile", BearerLine(token) + CookieLine(login)).status;
}

std::size_t OpenDescriptors(int pid) {
  std::size_t count = 0;
  std::error_code error;
  for (fs::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error), end; !error && entry != end;
       entry.increment(error))
    ++count;
  return count;
}

// A tunnel through the receiver to the echo service, its relay running at both ends. It owns
// its frame key: the peer only views it.
struct EchoTunnel {
  EchoTunnel(ws::WebSocketPtr ws, pqc::FrameKey secret) : peer{std::move(ws), key} {
    std::ranges::copy(secret, key.begin());
  }
  std::array<std::uint8_t, pqc::kKeySize> key{};
  FramePeer peer;
};

// Whether a running tunnel still carries a payload there and back.
asio::awaitable<bool> Carries(EchoTunnel& tunnel, std::string_view payload) {
  const Bytes sent = Text(payload);
  const Status written = co_await tunnel.peer.Send(sent);
  if (!written) co_return false;
  const std::optional<Bytes> back = co_await tunnel.peer.Receive();
  co_return back == sent;
}

// Opens the tunnel with the credentials, key exchange done and one payload echoed; null when
// any of it fails.
asio::awaitable<std::unique_ptr<EchoTunnel>> OpenEchoTunnel(asio::any_io_executor io, unsigned short port,
                                                            Headers credentials) {
  // Named, not temporaries of the co_await expression: GCC 12 destroys some of those twice.
  std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/ws/" + kEchoId;
  ws::DialOptions options;
  options.headers = std::move(credentials);
  auto dialled = co_await ws::Dial(io, std::move(url), std::move(options));
  EXPECT_TRUE(dialled.has_value()) << dialled.error().text();
  if (!dialled) co_return nullptr;
  auto secret = co_await pqc::ReceiveSharedSecret(*dialled);
  EXPECT_TRUE(secret.has_value());
  if (!secret) co_return nullptr;
  auto tunnel = std::make_unique<EchoTunnel>(*dialled, secret->span());
  const bool carried = co_await Carries(*tunnel, "hello");
  if (!carried) co_return nullptr;
  co_return tunnel;
}

// ---- Redis down and back --------------------------------------------------------------------

enum class Outage {
  kKilled,     // connections reset, new ones refused
  kFrozen,     // connections accepted by the kernel, nothing answered
  kRestarted,  // killed and started again before any request noticed
};

// Browser-mode (cookie) tunnels are refused while Redis is away and admitted again as soon as it
// is back, without a restart of the receiver; bearer tunnels and running tunnels never notice.
// Redis here persists what it holds (as deployed), so the logins outlive the outage.
TEST(ReceiverFaults, RedisDownAndBack) {
  struct Case {
    const char* name;
    Outage outage;
  };
  for (const Case& c : {Case{"killed", Outage::kKilled}, Case{"frozen", Outage::kFrozen},
                        Case{"restarted at once", Outage::kRestarted}}) {
    SCOPED_TRACE(c.name);
    EchoServices echo;
    RedisServer redis(RedisServerOptions{.durable = true});
    Signer signer;
    TempDir dir;
    Json config = ReceiverConfig(echo.tcp_port());
    config["redisHost"] = redis.address();
    Receiver receiver(config.dump(), {{"FARROWLINK_RECEIVER_JWT_KEYS_FILE", dir.Write("keys.pem", jwt::PublicPem(signer.key.get()))}});
    const unsigned short port = receiver.port();
    const std::string token = signer.Token();
    // Browser logins, each read by the gate at another moment: one carries a running tunnel,
    // one is read just before the outage, one first during it, one first after it.
    const std::vector<std::string> logins = {"running", "recent", "during", "after"};
    for (const std::string& login : logins) ASSERT_EQ(StoreLogin(port, token, login), 200);

    RunAsync(
        [&](asio::any_io_executor io) -> asio::awaitable<void> {
          Headers cookie = Cookie("running"), bearer = Bearer(token);
          auto by_cookie = co_await OpenEchoTunnel(io, port, std::move(cookie));
          auto by_bearer = co_await OpenEchoTunnel(io, port, std::move(bearer));
          CO_ASSERT_TRUE(by_cookie && by_bearer);
          EXPECT_EQ(Upgrade(port, CookieLine("recent")).status, 101);
          const std::size_t descriptors = OpenDescriptors(receiver.process().pid());

          const auto down = Steady::now();
          if (c.outage == Outage::kFrozen) redis.Pause();
          else redis.Stop();
          if (c.outage != Outage::kRestarted) {
            const Answer refused = Upgrade(port, CookieLine("during"));
            EXPECT_EQ(refused.status, 401) << "a cookie login while Redis is away";
            Measured(std::string(c.name) + ": cookie upgrade refused", refused.took);
            // A login read within the last 5 s is answered from memory until that lapses (an
            // outage is no logout), then refused like the others.
            const Answer lapsed = UpgradeUntil(port, CookieLine("recent"), 401, receiver::auth::TokenStore::kAnswerLifetime + 10s);
            EXPECT_EQ(lapsed.status, 401) << "a login read lately is still admitted long after Redis went away";
            Measured(std::string(c.name) + ": login read just before, refused after the outage began", Steady::now() - down);
            EXPECT_EQ(Upgrade(port, BearerLine(signer.Token())).status, 101) << "a bearer tunnel needs no Redis";
            const RawResponse profile = Request(port, "GET", "/profile", BearerLine(token) + CookieLine("during"));
            EXPECT_EQ(profile.status, 503) << "a browser login cannot be stored: " << profile.body;
            EXPECT_EQ(Request(port, "GET", "/profile", BearerLine(token)).status, 200) << "a bearer profile fetch";
            const bool carried1 = co_await Carries(*by_cookie, "during the outage");
            EXPECT_TRUE(carried1) << "a running tunnel during the outage";
            const bool carried2 = co_await Carries(*by_bearer, "during the outage");
            EXPECT_TRUE(carried2) << "a running tunnel during the outage";
          }

          if (c.outage == Outage::kFrozen) redis.Resume();
          else redis.Start();
          const auto back = Steady::now();
          // Admitted at the first attempt once Redis answers again: connections the receiver
          // held to the server that went away are not handed to a user.
          const Answer first = Upgrade(port, CookieLine("after"));
          EXPECT_EQ(first.status, 101) << "the first cookie login after Redis came back";
          Measured(std::string(c.name) + ": cookie upgrade admitted after Redis came back", Steady::now() - back);
          EXPECT_EQ(Upgrade(port, CookieLine("during")).status, 101) << "a refusal during the outage is not remembered";

          // Nothing lost: the running tunnels carry on, the logins are still stored, and the
          // receiver holds no more descriptors than before (refused checks left nothing open).
          const bool carried3 = co_await Carries(*by_cookie, "after the outage");
          EXPECT_TRUE(carried3) << "a running tunnel after the outage";
          const bool carried4 = co_await Carries(*by_bearer, "after the outage");
          EXPECT_TRUE(carried4) << "a running tunnel after the outage";
          for (const std::string& login : logins)
            EXPECT_EQ(redis.Cli("EXISTS " + receiver::store::TokenKey(login)), std::string("1\n")) << login;
          const int pid = receiver.process().pid();
          EXPECT_TRUE(Eventually([&] { return OpenDescriptors(pid) <= descriptors; }, 10s, "descriptors back to their count"))
              << OpenDescriptors(pid) << " open, " << descriptors << " before the outage";
          co_await by_cookie->peer.Close();
          co_await by_bearer->peer.Close();
        },
        120s);
    EXPECT_TRUE(receiver.process().Running());
  }
}

// ---- Identity provider down and back ----------------------------------------------------------

// The receiver starts without the provider's keys, refuses what it cannot verify and says why,
// keeps verifying with the keys it holds while the provider is away, and takes the provider's
// keys as soon as it is back.
TEST(ReceiverFaults, IdentityProviderDownAndBack) {
  struct Case {
    const char* name;
    bool up_at_start;
    bool key_ids;  // the provider names its keys and tokens name theirs (most do)
  };
  for (const Case& c : {Case{"down at start", false, true}, Case{"down later", true, true},
                        Case{"down at start, no key ids", false, false}}) {
    SCOPED_TRACE(c.name);
    EchoServices echo;
    KeySetServer provider;
    Signer first, rotated;
    if (c.key_ids) {
      first.kid = "first";
      rotated.kid = "rotated";
    }
    if (c.up_at_start) provider.Serve(KeySet({&first}));
    Receiver receiver(ReceiverConfig(echo.tcp_port()).dump(), {{"FARROWLINK_RECEIVER_JWKS_URL", provider.Url()}});
    const unsigned short port = receiver.port();
    EXPECT_EQ(Request(port, "GET", "/ping").status, 200) << "the receiver serves with or without the provider";

    // The signer whose key the receiver does not hold when the provider goes away.
    const Signer& unknown = c.up_at_start ? rotated : first;
    if (c.up_at_start) {
      EXPECT_EQ(Upgrade(port, BearerLine(first.Token())).status, 101);
      provider.Stop();
      EXPECT_EQ(Upgrade(port, BearerLine(first.Token())).status, 101) << "keys held verify with the provider away";
    } else {
      EXPECT_TRUE(receiver.process().WaitForOutput("token signing keys not fetched"));
    }
    const Answer refused = Upgrade(port, BearerLine(unknown.Token()));
    EXPECT_EQ(refused.status, 401);
    Measured(std::string(c.name) + ": token of a key not held, refused", refused.took);
    EXPECT_TRUE(receiver.process().WaitForOutput("the identity provider's keys could not be fetched"))
        << "the refusal must say the provider is out of reach:\n"
        << receiver.process().Stdout();
    EXPECT_EQ(Upgrade(port, BearerLine(unknown.Token())).status, 401) << "still away";

    provider.Serve(KeySet({&first, &rotated}));
    const auto back = Steady::now();
    const Answer admitted = UpgradeUntil(port, BearerLine(unknown.Token()), 101, 15s);
    EXPECT_EQ(admitted.status, 101) << "the provider's keys are taken once it is back";
    Measured(std::string(c.name) + ": admitted after the provider came back", Steady::now() - back);
    EXPECT_EQ(Upgrade(port, BearerLine(first.Token())).status, 101);
    EXPECT_TRUE(receiver.process().Running());
  }
}

// ---- Configuration written badly --------------------------------------------------------------

std::string TunnelListOf(unsigned short port) { return Request(port, "GET", "/tunnel/list").body; }

void WriteWhole(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// However the file is spoiled the receiver keeps serving the last configuration it read, says
// so, and takes the next good write.
TEST(ReceiverFaults, ConfigurationWrittenBadly) {
  EchoServices echo;
  auto tunnel = [&echo](const char* hostname) {
    return Json{{"tunnels", Json::array({{{"hostname", hostname},
                                          {"listenPort", 7},
                                          {"transport", "tcp"},
                                          {"targetHost", "127.0.0.1"},
                                          {"targetPort", echo.tcp_port()}}})}}
        .dump(2);
  };
  const std::string good = tunnel("echo.internal");
  const std::string next = tunnel("next.internal");
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> spoil;
    std::function<void(const std::string& path)> mend;
  };
  const Case cases[] = {
      {"truncated mid-write", [&](const std::string& path) { WriteWhole(path, next.substr(0, next.size() / 2)); },
       [&](const std::string& path) {
         std::ofstream(path, std::ios::binary | std::ios::app) << next.substr(next.size() / 2);
       }},
      {"not JSON", [](const std::string& path) { WriteWhole(path, "{\"tunnels\": [}\n"); },
       [&](const std::string& path) { WriteWhole(path, next); }},
      {"replaced by a directory",
       [](const std::string& path) {
         fs::remove(path);
         fs::create_directory(path);
       },
       [&](const std::string& path) {
         fs::remove(path);
         WriteWhole(path, next);
       }},
      {"deleted", [](const std::string& path) { fs::remove(path); },
       [&](const std::string& path) { WriteWhole(path, next); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver receiver(good);
    const unsigned short port = receiver.port();
    ASSERT_NE(TunnelListOf(port).find("echo.internal"), std::string::npos);

    c.spoil(receiver.config_path());
    EXPECT_TRUE(receiver.process().WaitForOutput("keeping the last good configuration"))
        << "the receiver must say it keeps its configuration:\n"
        << receiver.process().Stdout();
    const std::string kept = TunnelListOf(port);
    EXPECT_NE(kept.find("echo.internal"), std::string::npos) << kept;
    EXPECT_EQ(Upgrade(port, "").status, 101) << "the tunnel of the last good configuration still opens";

    c.mend(receiver.config_path());
    EXPECT_TRUE(Eventually([&] { return TunnelListOf(port).find("next.internal") != std::string::npos; }, 10s,
                           "the next good write taken"))
        << TunnelListOf(port) << receiver.process().Stdout();
    EXPECT_EQ(TunnelListOf(port).find("echo.internal"), std::string::npos);
    EXPECT_TRUE(receiver.process().Running());
  }
}

// ---- Clock steps ------------------------------------------------------------------------------

// The wall clock of the receiver, then of Redis, stepped by an hour or more: a token's "exp" is
// judged by the receiver's wall clock (remembered or not), a stored login's lifetime by Redis's
// own clock, and everything that waits (tunnel keep-alives, the 5 s memory of Redis answers)
// by the monotonic clock, which a step leaves alone.
TEST(ReceiverFaults, WallClockSteps) {
  if (auto why = ShiftedWallClock::Unavailable()) GTEST_SKIP() << *why;
  ShiftedWallClock receiver_clock;
  ShiftedWallClock redis_clock;
  EchoServices echo;
  RedisServer redis(RedisServerOptions{.env = redis_clock.Env()});
  Signer signer;
  TempDir dir;
  Json config = ReceiverConfig(echo.tcp_port());
  config["redisHost"] = redis.address();
  config["redisExpiry"] = std::chrono::nanoseconds(10min).count();
  auto env = receiver_clock.Env();
  env["FARROWLINK_RECEIVER_JWT_KEYS_FILE"] = dir.Write("keys.pem", jwt::PublicPem(signer.key.get()));
  Receiver receiver(config.dump(), env);
  const unsigned short port = receiver.port();

  const std::string short_lived = signer.Token(30min);
  const std::string long_lived = signer.Token(48h);
  ASSERT_EQ(Upgrade(port, BearerLine(short_lived)).status, 101);  // verified, and remembered until its exp
  for (const char* login : {"read", "unread"}) ASSERT_EQ(StoreLogin(port, long_lived, login), 200);

  RunAsync(
      [&](asio::any_io_executor io) -> asio::awaitable<void> {
        Headers bearer = Bearer(long_lived);
        auto running = co_await OpenEchoTunnel(io, port, std::move(bearer));
        CO_ASSERT_TRUE(running);

        // The receiver an hour ahead: past the short token's exp (and its 60 s leeway).
        receiver_clock.Set(1h);
        EXPECT_EQ(Upgrade(port, BearerLine(short_lived)).status, 401) << "a token past its exp, though remembered";
        EXPECT_TRUE(receiver.process().WaitForOutput("token is expired"));
        EXPECT_EQ(Upgrade(port, BearerLine(long_lived)).status, 101);
        EXPECT_EQ(Upgrade(port, CookieLine("read")).status, 101)
            << "a stored login's lifetime is counted by Redis, not by the receiver's clock";
        const bool carried5 = co_await Carries(*running, "an hour ahead");
        EXPECT_TRUE(carried5) << "a running tunnel an hour ahead";

        // An hour behind: the short token is valid again; a login stored now lives its full
        // lifetime in Redis.
        receiver_clock.Set(-1h);
        EXPECT_EQ(Upgrade(port, BearerLine(short_lived)).status, 101);
        EXPECT_EQ(StoreLogin(port, long_lived, "stored-behind"), 200);
        const std::string ttl = redis.Cli("TTL " + receiver::store::TokenKey("stored-behind"));
        EXPECT_TRUE(ttl == "600\n" || ttl == "599\n") << ttl;
        // The answer read for "read" an hour of wall clock ago is still forgotten 5 s later.
        EXPECT_EQ(redis.Cli("DEL " + receiver::store::TokenKey("read")), std::string("1\n"));
        const auto removed = Steady::now();
        const Answer refused = UpgradeUntil(port, CookieLine("read"), 401, receiver::auth::TokenStore::kAnswerLifetime + 10s);
        EXPECT_EQ(refused.status, 401) << "a login removed from Redis must be refused within the 5 s memory";
        Measured("login removed from Redis, refused with the wall clock an hour behind", Steady::now() - removed);
        const bool carried6 = co_await Carries(*running, "an hour behind");
        EXPECT_TRUE(carried6) << "a running tunnel an hour behind";

        // Redis past the lifetime of the stored logins: it has expired them.
        receiver_clock.Set(0s);
        redis_clock.Set(11min);
        EXPECT_EQ(Upgrade(port, CookieLine("unread")).status, 401) << "Redis's clock says the login has expired";
        EXPECT_EQ(Upgrade(port, BearerLine(short_lived)).status, 101);
        const bool carried7 = co_await Carries(*running, "after every step");
        EXPECT_TRUE(carried7) << "a running tunnel after every step";
        co_await running->peer.Close();
      },
      90s);
  EXPECT_TRUE(receiver.process().Running());
}

}  // namespace
}  // namespace farrowlink::testing
