// Browser logins across a Redis failover: a real primary and replica watched by three real
// sentinels, and a real receiver that finds its token store through them. Logins stored (and
// replicated) before the failover still open tunnels after it, new logins are stored on the new
// primary, and the time from the failover to the first cookie tunnel admitted is printed
// ("measured: ..."); no assertion depends on it beyond a generous deadline.
#include <gtest/gtest.h>

#include <signal.h>

#include <array>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/goformat.h"
#include "receiver/config/config.h"
#include "receiver/store/redis.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/jwt_signing.h"
#include "support/process.h"
#include "support/receiver.h"

namespace farrowlink::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Steady = std::chrono::steady_clock;

constexpr char kMaster[] = "store";
constexpr char kPassword[] = "data-Secret-1";
constexpr char kSentinelPassword[] = "sentinel-Secret-2";
// How long the test lets a failover and the receiver's catching up take before it fails: far
// beyond the 10 s aimed at, so that a loaded machine does not fail it.
constexpr auto kFailoverDeadline = 60s;

const std::string kEchoId = receiver::config::GetTunnelId("echo.internal", 7);

// redis-cli against one server or sentinel; the output without its line end.
std::string Cli(unsigned short port, const std::string& password, std::vector<std::string> words) {
  std::vector<std::string> args = {"/usr/bin/redis-cli", "-h", "127.0.0.1", "-p", std::to_string(port), "-a", password,
                                   "--no-auth-warning"};
  args.insert(args.end(), words.begin(), words.end());
  std::string out = RunToEnd(args).out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// One primary and one replica (both with a password), watched by three sentinels (quorum 2,
// down after 1 s, with a password of their own), all on free loopback ports.
class SentinelDeployment {
 public:
  SentinelDeployment() {
    for (auto& port : server_ports_) port = FreePort();
    for (auto& port : sentinel_ports_) port = FreePort();
    StartServer(0, {});
    StartServer(1, {"--replicaof", "127.0.0.1", std::to_string(server_ports_[0])});
    for (std::size_t i = 0; i < sentinel_ports_.size(); ++i) StartSentinel(i);
  }

  // Whether the deployment can fail over: the replica in sync, every sentinel seeing the
  // replica and the other two.
  bool Ready() {
    if (Cli(server_ports_[1], kPassword, {"INFO", "replication"}).find("master_link_status:up") == std::string::npos)
      return false;
    for (unsigned short port : sentinel_ports_) {
      if (Cli(port, kSentinelPassword, {"SENTINEL", "ckquorum", kMaster}).find("3 usable") == std::string::npos)
        return false;
      const std::string replicas = Cli(port, kSentinelPassword, {"SENTINEL", "replicas", kMaster});
      if (replicas.find(std::to_string(server_ports_[1])) == std::string::npos ||
          replicas.find("s_down") != std::string::npos || replicas.find("disconnected") != std::string::npos)
        return false;
    }
    return true;
  }

  std::vector<std::string> Sentinels() const {
    std::vector<std::string> list;
    for (unsigned short port : sentinel_ports_) list.push_back("127.0.0.1:" + std::to_string(port));
    return list;
  }
  unsigned short sentinel(std::size_t which) const { return sentinel_ports_.at(which); }
  unsigned short server(std::size_t which) const { return server_ports_.at(which); }

  // The primary's port as every sentinel names it; 0 while they disagree.
  unsigned short AgreedPrimary() {
    std::string agreed;
    for (unsigned short port : sentinel_ports_) {
      const std::string named = Cli(port, kSentinelPassword, {"SENTINEL", "get-master-addr-by-name", kMaster});
      if (!agreed.empty() && named != agreed) return 0;
      agreed = named;
    }
    const auto line = agreed.find('\n');
    return line == std::string::npos ? 0 : static_cast<unsigned short>(std::stoi(agreed.substr(line + 1)));
  }
  // The port of the server that says it is the primary and has its replica connected again.
  bool IsPrimaryWithReplica(unsigned short port) {
    const std::string info = Cli(port, kPassword, {"INFO", "replication"});
    return info.find("role:master") != std::string::npos && info.find("connected_slaves:1") != std::string::npos;
  }

  std::string Exists(unsigned short port, const std::string& key) { return Cli(port, kPassword, {"EXISTS", key}); }

  // A sentinel that names the replica as the primary of the same master name, as one that has
  // not heard of a failover names a primary demoted since. Its port.
  unsigned short StartStaleSentinel() {
    stale_port_ = FreePort();
    const std::string port = std::to_string(stale_port_);
    const std::string file = dir_.Write(
        "sentinel-" + port + ".conf",
        Sprintf("port %s\nbind 127.0.0.1\ndaemonize no\ndir %s\nrequirepass %s\nsentinel monitor %s 127.0.0.1 %v 2\n"
                "sentinel auth-pass %s %s\n",
                port, dir_.path(), kSentinelPassword, kMaster, server_ports_[1], kMaster, kPassword));
    stale_ = std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/redis-sentinel", file});
    if (!WaitForPort(stale_port_)) throw std::runtime_error("redis-sentinel did not start");
    return stale_port_;
  }

  void Kill(unsigned short server_port) {
    for (std::size_t i = 0; i < server_ports_.size(); ++i)
      if (server_ports_[i] == server_port) servers_[i]->Kill();
  }

 private:
  void StartServer(std::size_t which, std::vector<std::string> extra) {
    std::vector<std::string> args = {"/usr/bin/redis-server", "--port", std::to_string(server_ports_[which]),
                                     "--bind", "127.0.0.1", "--save", "", "--appendonly", "no", "--daemonize", "no",
                                     "--requirepass", kPassword, "--masterauth", kPassword,
                                     "--dir", dir_.path()};
    args.insert(args.end(), extra.begin(), extra.end());
    servers_[which] = std::make_unique<ChildProcess>(args);
    if (!WaitForPort(server_ports_[which])) throw std::runtime_error("redis-server did not start");
  }

  void StartSentinel(std::size_t which) {
    const std::string port = std::to_string(sentinel_ports_[which]);
    // Sentinel rewrites its file as it learns the deployment: each has one of its own.
    const std::string file = dir_.Write(
        "sentinel-" + port + ".conf",
        Sprintf("port %s\nbind 127.0.0.1\ndaemonize no\ndir %s\nrequirepass %s\nsentinel sentinel-pass %s\n"
                "sentinel monitor %s 127.0.0.1 %v 2\nsentinel auth-pass %s %s\n"
                "sentinel down-after-milliseconds %s 1000\nsentinel failover-timeout %s 4000\n",
                port, dir_.path(), kSentinelPassword, kSentinelPassword, kMaster, server_ports_[0], kMaster,
                kPassword, kMaster, kMaster));
    sentinels_[which] = std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/redis-sentinel", file});
    if (!WaitForPort(sentinel_ports_[which])) throw std::runtime_error("redis-sentinel did not start");
  }

  TempDir dir_;
  std::array<unsigned short, 2> server_ports_{};
  std::array<unsigned short, 3> sentinel_ports_{};
  std::array<std::unique_ptr<ChildProcess>, 2> servers_;
  std::array<std::unique_ptr<ChildProcess>, 3> sentinels_;
  unsigned short stale_port_ = 0;
  std::unique_ptr<ChildProcess> stale_;
};

// A user's token, signed by the identity provider whose public key the receiver holds.
struct Signer {
  jwt::Pkey key{EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")};
  std::string Token() const {
    const std::int64_t now = std::time(nullptr);
    return jwt::Compact({{"alg", "ES256"}, {"typ", "JWT"}},
                        {{"sub", "u"}, {"iat", now}, {"exp", now + 3600}, {"realm_access", {{"roles", {"ops"}}}}},
                        key.get());
  }
};

// The browser-mode login: the profile fetch that stores the user's token under the cookie.
int StoreLogin(unsigned short port, const std::string& token, const std::string& login) {
  return Request(port, "GET", "/profile", "Jwt: " + token + "\r\nCookie: sess=" + login + "\r\n").status;
}

// A tunnel upgrade with the login's cookie; the status (0: no answer within 6 s).
int CookieUpgrade(unsigned short port, const std::string& login) {
  return SendRaw(port,
                 "GET /ws/" + kEchoId + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nCookie: sess=" +
                     login + "\r\n\r\n",
                 6s)
      .status;
}

void Measured(const std::string& what, Steady::duration took) {
  std::cout << "measured: " << what << ": " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms" << std::endl;
}

// The receiver's configuration: one tunnel for the role "ops", browser logins under the
// cookie "sess", the token store found through the sentinels.
Json ReceiverConfig(const std::vector<std::string>& sentinels) {
  return {{"authz", true},
          {"cookie", "sess"},
          {"redisSentinels", sentinels},
          {"redisMasterName", kMaster},
          {"redisPassword", kPassword},
          {"redisSentinelPassword", kSentinelPassword},
          {"tunnels", Json::array({{{"hostname", "echo.internal"},
                                    {"listenPort", 7},
                                    {"transport", "tcp"},
                                    {"targetHost", "127.0.0.1"},
                                    {"targetPort", 7},
                                    {"roles", {"ops"}}}})}};
}

// The first sentinel asked names the replica: the receiver asks the server itself (ROLE) and
// goes on to the next sentinel, so logins are written to the primary and read back.
TEST(RedisSentinel, ASentinelThatNamesAReplicaIsPassedOver) {
  SentinelDeployment redis;
  ASSERT_TRUE(Eventually([&] { return redis.Ready(); }, 30s, "the sentinels see the replica and each other"));
  const unsigned short stale = redis.StartStaleSentinel();
  ASSERT_TRUE(Eventually([&] {
    return Cli(stale, kSentinelPassword, {"SENTINEL", "get-master-addr-by-name", kMaster}).ends_with(std::to_string(redis.server(1)));
  }, 10s, "the stale sentinel naming the replica"));
  std::vector<std::string> sentinels = redis.Sentinels();
  sentinels.insert(sentinels.begin(), "127.0.0.1:" + std::to_string(stale));

  Signer signer;
  TempDir dir;
  Receiver receiver(ReceiverConfig(sentinels).dump(),
                    {{"FARROWLINK_RECEIVER_JWT_KEYS_FILE", dir.Write("keys.pem", jwt::PublicPem(signer.key.get()))}});
  const std::string token = signer.Token();
  for (const std::string login : {"first", "second"}) {
    EXPECT_EQ(StoreLogin(receiver.port(), token, login), 200) << login << "\n" << receiver.process().Stdout();
    EXPECT_EQ(redis.Exists(redis.server(0), receiver::store::TokenKey(login)), "1") << login;
    EXPECT_EQ(CookieUpgrade(receiver.port(), login), 101) << login;
  }
}

enum class Failover { kCommand, kPrimaryKilled };

TEST(RedisSentinel, CookieLoginsKeepWorkingAcrossAFailover) {
  struct Case {
    const char* name;
    Failover how;
  };
  for (const Case& c : {Case{"SENTINEL FAILOVER", Failover::kCommand}, Case{"primary killed", Failover::kPrimaryKilled}}) {
    SCOPED_TRACE(c.name);
    SentinelDeployment redis;
    ASSERT_TRUE(Eventually([&] { return redis.Ready(); }, 30s, "the sentinels see the replica and each other"));
    const unsigned short old_primary = redis.server(0);

    Signer signer;
    TempDir dir;
    const unsigned short unused = FreePort();
    Json config = ReceiverConfig(redis.Sentinels());
    // Left over from before the sentinels: they win, and the receiver says so.
    config["redisHost"] = "127.0.0.1:" + std::to_string(unused);
    Receiver receiver(config.dump(),
                      {{"FARROWLINK_RECEIVER_JWT_KEYS_FILE", dir.Write("keys.pem", jwt::PublicPem(signer.key.get()))}});
    const unsigned short port = receiver.port();
    const std::string token = signer.Token();

    // Logins stored before the failover and replicated; none is read before it, so that each
    // read after it reaches Redis instead of the receiver's few seconds of memory.
    std::vector<std::string> before;
    for (int i = 0; i < 5; ++i) {
      before.push_back("before-" + std::to_string(i));
      ASSERT_EQ(StoreLogin(port, token, before.back()), 200) << before.back();
    }
    for (const std::string& login : before) {
      const std::string key = receiver::store::TokenKey(login);
      EXPECT_EQ(redis.Exists(old_primary, key), "1") << login << " is on the primary";
      EXPECT_TRUE(Eventually([&] { return redis.Exists(redis.server(1), key) == "1"; }, 10s, "the login replicated"))
          << login;
    }
    // A tunnel admitted by a login that was written before the failover gets nothing from
    // memory later: this one is read now and its memory lapses long before the failover ends.
    EXPECT_EQ(CookieUpgrade(port, "before-0"), 101);

    // Logins stored all through the failover, one after the other: each one reported stored
    // (200) must be on the new primary at the end; a refused one (503) the user repeats.
    std::vector<std::pair<std::string, int>> during;
    std::atomic<bool> writing{true};
    std::thread writer([&] {
      for (int i = 0; writing; ++i) {
        const std::string login = "during-" + std::to_string(i);
        during.emplace_back(login, StoreLogin(port, token, login));
        std::this_thread::sleep_for(20ms);  // a pace of logins, not a wait for anything
      }
    });
    struct JoinWriter {
      std::atomic<bool>& writing;
      std::thread& writer;
      ~JoinWriter() {
        writing = false;
        if (writer.joinable()) writer.join();
      }
    } join_writer{writing, writer};

    const auto start = Steady::now();
    if (c.how == Failover::kCommand) {
      EXPECT_EQ(Cli(redis.sentinel(0), kSentinelPassword, {"SENTINEL", "FAILOVER", kMaster}), "OK");
    } else {
      redis.Kill(old_primary);
    }

    // The first cookie tunnel admitted, by a login stored before the failover and not read
    // since; then the first login stored after it, and its tunnel.
    int status = 0;
    while (Steady::now() - start < kFailoverDeadline && (status = CookieUpgrade(port, "before-1")) != 101)
      std::this_thread::sleep_for(50ms);  // the pace only bounds how late the change is seen
    ASSERT_EQ(status, 101) << "no cookie tunnel admitted after the failover\n" << receiver.process().Stdout();
    Measured(std::string(c.name) + ": first cookie tunnel after the failover", Steady::now() - start);

    std::string after;
    for (int i = 0; Steady::now() - start < kFailoverDeadline; ++i) {
      after = "after-" + std::to_string(i);
      if ((status = StoreLogin(port, token, after)) == 200) break;
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(status, 200) << "no login stored after the failover\n" << receiver.process().Stdout();
    EXPECT_EQ(CookieUpgrade(port, after), 101) << after;
    Measured(std::string(c.name) + ": first new login stored and its tunnel admitted", Steady::now() - start);

    // Once the sentinels agree on the new primary: every login stored before, and every one
    // reported stored, is there.
    unsigned short new_primary = 0;
    ASSERT_TRUE(Eventually([&] { return (new_primary = redis.AgreedPrimary()) == redis.server(1); }, 30s,
                           "the sentinels agree on the replica as the new primary"));
    for (const std::string& login : before) {
      EXPECT_EQ(redis.Exists(new_primary, receiver::store::TokenKey(login)), "1") << login;
      EXPECT_EQ(CookieUpgrade(port, login), 101) << login;
    }
    EXPECT_EQ(redis.Exists(new_primary, receiver::store::TokenKey(after)), "1") << after << " was reported stored";
    for (int i = 0; i < 5; ++i) {
      const std::string login = "later-" + std::to_string(i);
      EXPECT_EQ(StoreLogin(port, token, login), 200) << login;
      EXPECT_EQ(redis.Exists(new_primary, receiver::store::TokenKey(login)), "1") << login;
      EXPECT_EQ(CookieUpgrade(port, login), 101) << login;
    }
    if (c.how == Failover::kCommand) {
      // The old primary, now a replica of the new one, holds the same logins.
      EXPECT_TRUE(Eventually([&] { return redis.IsPrimaryWithReplica(new_primary); }, 30s, "the old primary replicating"));
      EXPECT_TRUE(Eventually([&] { return redis.Exists(old_primary, receiver::store::TokenKey("later-4")) == "1"; }, 10s,
                             "the old primary caught up"));
    }
    writing = false;
    writer.join();
    int stored = 0, refused = 0;
    for (const auto& [login, answer] : during) {
      if (answer != 200) {
        ++refused;
        EXPECT_EQ(answer, 503) << login << ": a login that cannot be stored is refused as unavailable";
        continue;
      }
      ++stored;
      EXPECT_EQ(redis.Exists(new_primary, receiver::store::TokenKey(login)), "1") << login << " was reported stored";
    }
    std::cout << "measured: " << c.name << ": logins during the failover: " << stored << " stored, " << refused
              << " refused" << std::endl;

    const std::string output = receiver.process().Stdout() + receiver.process().Stderr();
    EXPECT_NE(output.find("redisHost 127.0.0.1:" + std::to_string(unused) + " is not used"), std::string::npos) << output;
    EXPECT_EQ(output.find(kSentinelPassword), std::string::npos) << "the sentinels' password is in the log";
    EXPECT_EQ(output.find(kPassword), std::string::npos) << "the data password is in the log";
    EXPECT_TRUE(receiver.process().Running());
  }
}

}  // namespace
}  // namespace farrowlink::testing
