#include "receiver/store/redis.h"

#include <hiredis/hiredis.h>

#include <sys/socket.h>

#include <cerrno>
#include <mutex>
#include <span>
#include <vector>

#include "lib/base/goformat.h"
#include "lib/crypto/aead.h"
#include "lib/util/hash.h"

namespace farrowlink::receiver::store {
namespace {

struct ContextFree {
  void operator()(redisContext* context) const { redisFree(context); }
};
using Context = std::unique_ptr<redisContext, ContextFree>;
struct ReplyFree {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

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

std::string ContextError(const redisContext* context) {
  if (context == nullptr) return "redis: cannot allocate a connection";
  return std::string("redis: ") + context->errstr;
}

}  // namespace

namespace {

Result<Context> Connect(const RedisOptions& options) {
  timeval limit{static_cast<time_t>(options.timeout.count() / 1000),
                static_cast<suseconds_t>((options.timeout.count() % 1000) * 1000)};
  Context context;
  if (options.address.starts_with("/")) {
    context.reset(redisConnectUnixWithTimeout(options.address.c_str(), limit));
  } else {
    const auto colon = options.address.rfind(':');
    std::string host = colon == std::string::npos ? options.address : options.address.substr(0, colon);
    const int port = colon == std::string::npos ? 6379 : std::atoi(options.address.c_str() + colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    context.reset(redisConnectWithTimeout(host.c_str(), port, limit));
  }
  if (!context || context->err) return Fail(ContextError(context.get()));
  if (redisSetTimeout(context.get(), limit) != REDIS_OK) return Fail(ContextError(context.get()));
  if (!options.password.empty()) {
    Reply reply(static_cast<redisReply*>(redisCommand(context.get(), "AUTH %b", options.password.data(),
                                                      options.password.size())));
    if (!reply) return Fail(ContextError(context.get()));
    if (reply->type == REDIS_REPLY_ERROR) return Fail(std::string("redis: ") + std::string(reply->str, reply->len));
  }
  return context;
}

// Whether an idle connection can still carry a command. While it sat in the pool the server
// may have closed it (restarted, or its idle timeout): that shows at once as the end of the
// stream, without blocking. Bytes nobody asked for mean it is out of step; it goes too.
bool StillOpen(const redisContext& context) {
  char byte;
  const ssize_t peeked = ::recv(context.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

// Idle connections kept for reuse, the most recently used last; a connection that failed is
// dropped, not returned, and so is one found closed when it is taken again: a user's request
// never meets the connection to a server that has gone away since. The pool is bounded in
// number and in idle time, so a burst of lookups does not leave its connections open for good.
struct RedisClient::Pool {
  struct Idle {
    Context context;
    std::chrono::steady_clock::time_point since;
  };
  std::mutex lock;
  std::vector<Idle> idle;

  Result<Context> Acquire(const RedisOptions& options) {
    for (;;) {
      Context context;
      {
        std::lock_guard guard(lock);
        DropAged(options);
        if (idle.empty()) break;
        context = std::move(idle.back().context);
        idle.pop_back();
      }
      if (StillOpen(*context)) return context;
    }
    return Connect(options);
  }

  void Release(Context context, const RedisOptions& options) {
    if (context->err) return;
    std::lock_guard guard(lock);
    idle.push_back({std::move(context), std::chrono::steady_clock::now()});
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

RedisClient::RedisClient(RedisOptions options) : options_(std::move(options)), pool_(std::make_unique<Pool>()) {
  if (options_.address.empty()) options_.address = "localhost:6379";
}

RedisClient::~RedisClient() = default;

Result<std::string> RedisClient::Get(std::string_view cookie_value) {
  auto run = [&](redisContext* context) -> Result<std::string> {
    const std::string key = TokenKey(cookie_value);
    Reply reply(static_cast<redisReply*>(redisCommand(context, "GET %b", key.data(), key.size())));
    if (!reply) return Fail(ContextError(context));
    if (reply->type == REDIS_REPLY_NIL) return Fail("redis: nil");
    if (reply->type == REDIS_REPLY_ERROR) return Fail(std::string("redis: ") + std::string(reply->str, reply->len));
    if (reply->type != REDIS_REPLY_STRING) return Fail("redis: unexpected reply");
    return Open(cookie_value, std::string_view(reply->str, reply->len));
  };

  auto acquired = pool_->Acquire(options_);
  if (!acquired) return Fail(acquired.error());
  Context context = std::move(*acquired);
  auto result = run(context.get());
  pool_->Release(std::move(context), options_);
  return result;
}

Status RedisClient::Set(std::string_view cookie_value, std::string_view token, std::chrono::nanoseconds lifetime) {
  if (lifetime.count() == 0) return Fail("expected expiration is not 0");
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(lifetime).count();
  if (seconds < 1) seconds = 1;  // a positive lifetime under a second still expires
  auto sealed = Seal(cookie_value, token);
  if (!sealed) return Fail(sealed.error());

  auto acquired = pool_->Acquire(options_);
  if (!acquired) return Fail(acquired.error());
  Context context = std::move(*acquired);
  const std::string key = TokenKey(cookie_value);
  const std::string expiry = std::to_string(seconds);
  Reply reply(static_cast<redisReply*>(redisCommand(context.get(), "SET %b %b EX %b", key.data(), key.size(),
                                                    sealed->data(), sealed->size(), expiry.data(), expiry.size())));
  Status status;
  if (!reply) status = Fail(ContextError(context.get()));
  else if (reply->type == REDIS_REPLY_ERROR) status = Fail(std::string("redis: ") + std::string(reply->str, reply->len));
  pool_->Release(std::move(context), options_);
  return status;
}

std::string TokenKey(std::string_view cookie_value) {
  return std::string(kKeyPrefix) + util::Sha256Hex(cookie_value);
}

}  // namespace farrowlink::receiver::store
