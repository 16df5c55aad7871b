// The receiver's token store in Redis: the user's token, found again by the value of the
// authentication cookie that a browser-mode client presents instead of the token.
//
// Redis alone reveals neither: the key is "farrowlink:token:" and the hex SHA-256 of the
// cookie value, and the value is the token sealed with AES-256-GCM under a key derived from
// the cookie value (HKDF-SHA256). Value and lifetime are written in one command, so no token
// outlives its lifetime. Calls block (with time limits); run them with async::RunBlocking.
//
// With Redis Sentinel the store follows the primary: found through the sentinels and confirmed
// by ROLE before use, found again when a connection to it breaks, when it answers READONLY (it
// has become a replica) and when a sentinel announces "+switch-master". A command that met a
// broken connection or READONLY is sent once more, to the primary found then.
//
// A login written through Sentinel counts as stored once a replica holds it (WAIT): during a
// failover the old primary goes on accepting writes for a moment after its replica has been
// promoted, and what it takes then is discarded when it rejoins as a replica. A primary that
// has never had a replica acknowledge (the replica promoted after its primary died, say) is
// trusted alone; one that had (at any time since the store started) and has just lost them is
// not, for kAloneGrace, which covers the sentinels' finishing a failover; a write refused
// meanwhile is reported as a failure.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

struct redisContext;
struct redisReply;

namespace farrowlink::receiver::store {

inline constexpr std::string_view kKeyPrefix = "farrowlink:token:";

struct RedisOptions {
  std::string address;   // host:port, or a Unix socket path beginning with "/"; empty: localhost:6379
  std::string password;  // empty: none
  std::chrono::milliseconds timeout{2000};  // connect and per-command limit
  // Connections kept open for reuse: at most `max_idle`, each closed once it has been idle for
  // `idle_limit` (checked whenever the store is used). Without a bound the pool keeps as many
  // connections as lookups once ran at once, for the life of the process.
  std::size_t max_idle = 4;
  std::chrono::milliseconds idle_limit{60000};
  // Redis Sentinel: when `sentinels` (host:port each) is not empty, the primary of
  // `master_name` is asked of them and `address` is not used. `address` and `password` may
  // also carry these in the form of SentinelAddress and SentinelPasswords (receiver/store/
  // sentinel.h), as the configuration hands them on.
  std::vector<std::string> sentinels;
  std::string master_name;
  std::string sentinel_password;  // the sentinels' AUTH; empty: none
  std::vector<std::string> allowed_primaries;  // what the sentinels may name (SentinelSettings)
};

class RedisClient {
 public:
  // How long a primary that lost its replicas is not trusted with logins alone (Sentinel).
  static constexpr std::chrono::seconds kAloneGrace{15};
  // How long a login write waits for a replica's acknowledgement (Sentinel): to a primary that
  // has had one, and to a primary that has not (it is trusted alone; the wait only notices a
  // replica that has joined, which answers in about a round trip).
  static constexpr std::chrono::milliseconds kReplicaWait{500};
  static constexpr std::chrono::milliseconds kFirstReplicaWait{50};

  explicit RedisClient(RedisOptions options);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // The token stored under the cookie value; a missing or expired key is an error ("redis: nil").
  [[nodiscard]] Result<std::string> Get(std::string_view cookie_value);
  // Stores the token under the cookie value with the lifetime (whole seconds, at least one;
  // a zero lifetime is refused with "expected expiration is not 0").
  [[nodiscard]] Status Set(std::string_view cookie_value, std::string_view token, std::chrono::nanoseconds lifetime);

  // As given to the constructor (the configuration's address and password, say).
  const RedisOptions& options() const { return options_; }
  // The primary in use through Sentinel; empty when there is none yet or no Sentinel.
  std::string primary() const;

 private:
  struct Pool;
  struct Primary;
  struct Lease;
  [[nodiscard]] Result<Lease> Acquire();
  [[nodiscard]] Result<Lease> AcquirePrimary();
  // What a reply says, read on the connection that carried it; `in_doubt` set when the server
  // may no longer be the primary (the answer is then a failure, and the command is tried again).
  // `server` is the primary's address the connection was made to (Sentinel only).
  using Read = std::function<Result<std::string>(redisContext& context, const redisReply& reply,
                                                 const std::string& server, bool& in_doubt)>;
  // Sends the command and reads its reply with `read` (once more to the primary found again,
  // through Sentinel, when the first try met a broken connection, READONLY or doubt).
  [[nodiscard]] Result<std::string> Execute(std::initializer_list<std::string_view> words, const Read& read);
  // Through Sentinel: whether a write to the primary at `address` that no replica acknowledged
  // may stand (see Set).
  [[nodiscard]] bool MayStandAlone(const std::string& address);

  RedisOptions options_;
  RedisOptions connect_;  // options_ with the Sentinel forms read
  std::unique_ptr<Pool> pool_;
  std::unique_ptr<Primary> primary_;  // Sentinel only; last, so that its watch stops first
};

// The Redis key under which a cookie value's token lives.
std::string TokenKey(std::string_view cookie_value);

}  // namespace farrowlink::receiver::store
