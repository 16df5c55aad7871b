#include "receiver/store/redis.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "lib/base/goformat.h"
#include "lib/crypto/aead.h"
#include "lib/log/log.h"
#include "lib/util/hash.h"
#include "receiver/store/connection.h"
#include "receiver/store/sentinel.h"

namespace farrowlink::receiver::store {
namespace {

// The sealing key for one cookie value; the cookie value never leaves this process.
Result<crypto::Aes256Gcm> CookieCipher(std::string_view cookie_value) {
  static constexpr std::string_view kSalt = "farrowlink token store";
  static constexpr std::string_view kInfo = "farrowlink:token:aes-256-gcm";
  auto key = crypto::HkdfSha256(crypto::AsBytes(cookie_value), crypto::AsBytes(kSalt), crypto::AsBytes(kInfo));
  if (!key) return Fail("token key derivation failed");
  auto cipher = crypto::Aes256Gcm::Create(*key);
  crypto::Wipe(*key);
  return cipher;
}

std::span<std::uint8_t> Bytes(std::string& text, std::size_t at, std::size_t size) {
  return {reinterpret_cast<std::uint8_t*>(text.data()) + at, size};
}

// The stored value: nonce | ciphertext | tag.
Result<std::string> Seal(std::string_view cookie_value, std::string_view token) {
  auto cipher = CookieCipher(cookie_value);
  if (!cipher) return Fail(cipher.error());
  std::string sealed(crypto::kNonceSize + token.size() + crypto::kTagSize, '\0');
  const auto nonce = Bytes(sealed, 0, crypto::kNonceSize);
  const auto tag = Bytes(sealed, crypto::kNonceSize + token.size(), crypto::kTagSize);
  if (!crypto::RandomBytes(nonce) ||
      !cipher->Seal(crypto::NonceView(nonce.data(), crypto::kNonceSize), crypto::AsBytes(token),
                    Bytes(sealed, crypto::kNonceSize, token.size()),
                    std::span<std::uint8_t, crypto::kTagSize>(tag.data(), crypto::kTagSize)))
    return Fail("token sealing failed");
  return sealed;
}

Result<std::string> Open(std::string_view cookie_value, std::string_view sealed) {
  if (sealed.size() < crypto::kNonceSize + crypto::kTagSize) return Fail("stored token is malformed");
  auto cipher = CookieCipher(cookie_value);
  if (!cipher) return Fail(cipher.error());
  const auto bytes = crypto::AsBytes(sealed);
  const std::size_t text_length = sealed.size() - crypto::kNonceSize - crypto::kTagSize;
  std::string token(text_length, '\0');
  // Open wipes what it wrote when the tag does not match: nothing unauthenticated remains.
  if (!cipher->Open(crypto::NonceView(bytes.data(), crypto::kNonceSize), bytes.subspan(crypto::kNonceSize, text_length),
                    std::span<const std::uint8_t, crypto::kTagSize>(bytes.data() + crypto::kNonceSize + text_length,
                                                                    crypto::kTagSize),
                    Bytes(token, 0, text_length)))
    return Fail("stored token does not open with this cookie");
  return token;
}

}  // namespace

// Idle connections kept for reuse, the most recently used last; a connection that failed is
// dropped, not returned, and so is one found closed when it is taken again: a user's request
// never meets the connection to a server that has gone away since. The pool is bounded in
// number and in idle time, so a burst of lookups does not leave its connections open for good.
// Through Sentinel each connection carries the generation of the primary it was made to; once
// the primary changes, connections of older generations are closed instead of reused.
struct RedisClient::Pool {
  struct Idle {
    Context context;
    std::chrono::steady_clock::time_point since;
    std::uint64_t generation = 0;
    std::string server;
  };
  std::mutex lock;
  std::vector<Idle> idle;

  // An idle connection to the primary of this generation, still open; null when none is.
  Context Take(const RedisOptions& options, std::uint64_t generation, std::string& server) {
    for (;;) {
      Context context;
      {
        std::lock_guard guard(lock);
        DropAged(options);
        std::erase_if(idle, [generation](const Idle& entry) { return entry.generation != generation; });
        if (idle.empty()) return nullptr;
        context = std::move(idle.back().context);
        server = std::move(idle.back().server);
        idle.pop_back();
      }
      if (StillOpen(*context)) return context;
    }
  }

  void Release(Context context, const RedisOptions& options, std::uint64_t generation, std::string server) {
    if (context->err) return;
    std::lock_guard guard(lock);
    idle.push_back({std::move(context), std::chrono::steady_clock::now(), generation, std::move(server)});
    DropAged(options);
    if (idle.size() > options.max_idle) idle.erase(idle.begin(), idle.end() - static_cast<std::ptrdiff_t>(options.max_idle));
  }

 private:
  // The oldest come first: close those idle for longer than the limit.
  void DropAged(const RedisOptions& options) {
    const auto oldest_kept = std::chrono::steady_clock::now() - options.idle_limit;
    auto first_kept = idle.begin();
    while (first_kept != idle.end() && first_kept->since < oldest_kept) ++first_kept;
    idle.erase(idle.begin(), first_kept);
  }
};

// The primary as the store knows it through Sentinel. Each change of mind (a new primary found
// or announced, or the one known put in doubt) starts a new generation.
struct RedisClient::Primary {
  SentinelSettings settings;
  std::mutex lock;
  std::string address;  // empty: to be asked of the sentinels
  std::uint64_t generation = 1;
  std::mutex discovering;  // one round of questions to the sentinels at a time
  std::size_t first_sentinel = 0;  // under discovering: the one that answered last
  std::unique_ptr<SwitchWatch> watch;
  // Whether the primary at `witnessed` has had a replica acknowledge a write, and since when
  // none has; under lock.
  std::string witnessed;
  bool replicated = false;
  std::optional<std::chrono::steady_clock::time_point> alone_since;
  // Every primary that has had a replica acknowledge: while the sentinels disagree during a
  // failover, the store may be sent back to the old primary after writing to the new one, and
  // the old one must not pass for a primary that never had a replica then.
  std::set<std::string> ever_replicated;

  // The primary known at `generation` is in doubt (its connection broke, it answered
  // READONLY, or a switch may have gone unheard): the next request asks the sentinels.
  void Forget(std::uint64_t known) {
    std::lock_guard guard(lock);
    if (generation != known) return;  // someone else already moved on
    address.clear();
    ++generation;
  }

  std::uint64_t Adopt(const std::string& found, std::string_view how) {
    std::lock_guard guard(lock);
    if (found != address) {
      log::ProcessLogf("Token store: primary of %s is %s (%s)", settings.master_name, found, how);
      address = found;
      ++generation;
    }
    return generation;
  }
};

struct RedisClient::Lease {
  Context context;
  std::uint64_t generation = 0;
  std::string server;  // Sentinel: the primary's address
};

RedisClient::RedisClient(RedisOptions options) : options_(std::move(options)), pool_(std::make_unique<Pool>()) {
  if (options_.address.empty()) options_.address = "localhost:6379";
  connect_ = options_;
  if (auto form = ReadSentinelForm(options_.address, options_.password)) {
    connect_.sentinels = std::move(form->settings.sentinels);
    connect_.master_name = std::move(form->settings.master_name);
    connect_.sentinel_password = std::move(form->settings.password);
    connect_.allowed_primaries = std::move(form->settings.allowed_primaries);
    connect_.password = std::move(form->password);
  }
  if (connect_.sentinels.empty()) return;
  primary_ = std::make_unique<Primary>();
  primary_->settings = {connect_.sentinels, connect_.master_name, connect_.sentinel_password, connect_.timeout,
                        connect_.allowed_primaries};
  Primary* primary = primary_.get();
  primary_->watch = std::make_unique<SwitchWatch>(
      primary_->settings, [primary](const std::string& address) { primary->Adopt(address, "+switch-master"); },
      [primary] {
        std::uint64_t known;
        {
          std::lock_guard guard(primary->lock);
          known = primary->generation;
        }
        primary->Forget(known);
      });
}

RedisClient::~RedisClient() = default;

std::string RedisClient::primary() const {
  if (!primary_) return {};
  std::lock_guard guard(primary_->lock);
  return primary_->address;
}

Result<RedisClient::Lease> RedisClient::Acquire() {
  if (primary_) return AcquirePrimary();
  std::string server;
  if (Context idle = pool_->Take(connect_, 0, server)) return Lease{std::move(idle), 0, {}};
  auto context = Connect(connect_.address, connect_.password, connect_.timeout);
  if (!context) return Fail(context.error());
  return Lease{std::move(*context), 0, {}};
}

Result<RedisClient::Lease> RedisClient::AcquirePrimary() {
  Primary& primary = *primary_;
  for (int pass = 0;; ++pass) {
    std::string address;
    std::uint64_t generation;
    {
      std::lock_guard guard(primary.lock);
      address = primary.address;
      generation = primary.generation;
    }
    std::string server;
    if (Context idle = pool_->Take(connect_, generation, server)) return Lease{std::move(idle), generation, server};
    if (!address.empty()) {
      // Every new connection is confirmed: a primary demoted behind the store's back (a
      // failover it did not hear of) answers ROLE as a replica and is not written to.
      auto context = Connect(address, connect_.password, connect_.timeout);
      if (context && ConfirmPrimary(**context)) return Lease{std::move(*context), generation, address};
      primary.Forget(generation);
    }
    std::lock_guard asking(primary.discovering);
    {
      std::lock_guard guard(primary.lock);
      // Found by another request while this one waited its turn: use that (once).
      if (primary.generation != generation && !primary.address.empty() && pass == 0) continue;
    }
    auto found = DiscoverPrimary(primary.settings, connect_.password, primary.first_sentinel);
    if (!found) return Fail(found.error());
    const std::uint64_t adopted = primary.Adopt(found->address, "from the sentinels");
    return Lease{std::move(found->context), adopted, found->address};
  }
}

bool RedisClient::MayStandAlone(const std::string& address) {
  Primary& primary = *primary_;
  std::lock_guard guard(primary.lock);
  const auto now = std::chrono::steady_clock::now();
  if (primary.witnessed != address) {
    primary.witnessed = address;
    primary.replicated = primary.ever_replicated.contains(address);
    primary.alone_since.reset();
  }
  if (!primary.replicated) return true;
  if (!primary.alone_since) primary.alone_since = now;
  return now - *primary.alone_since >= kAloneGrace;
}

Result<std::string> RedisClient::Execute(std::initializer_list<std::string_view> words, const Read& read) {
  const int tries = primary_ ? 2 : 1;
  Error last;
  for (int attempt = 0; attempt < tries; ++attempt) {
    auto lease = Acquire();
    if (!lease) return Fail(lease.error());
    auto reply = Command(*lease->context, words);
    if (!reply) {
      // The connection is unusable (it is not kept); through Sentinel the primary is in doubt.
      last = reply.error();
      if (primary_) primary_->Forget(lease->generation);
      continue;
    }
    if (primary_ && (*reply)->type == REDIS_REPLY_ERROR && std::string_view((*reply)->str, (*reply)->len).starts_with("READONLY")) {
      // The server was demoted to a replica since it was confirmed: nothing was written there.
      last = Error(ReplyError(**reply));
      primary_->Forget(lease->generation);
      continue;
    }
    bool in_doubt = false;
    auto answer = read(*lease->context, **reply, lease->server, in_doubt);
    if (in_doubt && primary_) {
      last = answer ? Error("redis: in doubt") : answer.error();
      primary_->Forget(lease->generation);
      continue;
    }
    pool_->Release(std::move(lease->context), connect_, lease->generation, std::move(lease->server));
    return answer;
  }
  return Fail(last);
}

Result<std::string> RedisClient::Get(std::string_view cookie_value) {
  const std::string key = TokenKey(cookie_value);
  return Execute({"GET", key}, [&](redisContext&, const redisReply& reply, const std::string&, bool&) -> Result<std::string> {
    if (reply.type == REDIS_REPLY_NIL) return Fail("redis: nil");
    if (reply.type == REDIS_REPLY_ERROR) return Fail(ReplyError(reply));
    if (reply.type != REDIS_REPLY_STRING) return Fail("redis: unexpected reply");
    return Open(cookie_value, std::string_view(reply.str, reply.len));
  });
}

Status RedisClient::Set(std::string_view cookie_value, std::string_view token, std::chrono::nanoseconds lifetime) {
  if (lifetime.count() == 0) return Fail("expected expiration is not 0");
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(lifetime).count();
  if (seconds < 1) seconds = 1;  // a positive lifetime under a second still expires
  auto sealed = Seal(cookie_value, token);
  if (!sealed) return Fail(sealed.error());
  const std::string key = TokenKey(cookie_value);
  const std::string expiry = std::to_string(seconds);
  auto written = Execute({"SET", key, *sealed, "EX", expiry},
                         [&](redisContext& context, const redisReply& reply, const std::string& server,
                             bool& in_doubt) -> Result<std::string> {
                           if (reply.type == REDIS_REPLY_ERROR) return Fail(ReplyError(reply));
                           if (!primary_) return std::string();
                           bool replicated;
                           {
                             std::lock_guard guard(primary_->lock);
                             replicated = primary_->witnessed == server && primary_->replicated;
                           }
                           const auto wait = replicated ? kReplicaWait : kFirstReplicaWait;
                           auto acknowledged = Command(context, {"WAIT", "1", std::to_string(wait.count())});
                           if (!acknowledged) return Fail(acknowledged.error());
                           if ((*acknowledged)->type == REDIS_REPLY_INTEGER && (*acknowledged)->integer >= 1) {
                             std::lock_guard guard(primary_->lock);
                             primary_->witnessed = server;
                             primary_->replicated = true;
                             primary_->ever_replicated.insert(server);
                             primary_->alone_since.reset();
                             return std::string();
                           }
                           if (MayStandAlone(server)) return std::string();
                           in_doubt = true;
                           return Fail("redis: no replica acknowledged the write; the primary may have been replaced");
                         });
  if (!written) return Fail(written.error());
  return {};
}

std::string TokenKey(std::string_view cookie_value) {
  return std::string(kKeyPrefix) + util::Sha256Hex(cookie_value);
}

}  // namespace farrowlink::receiver::store
