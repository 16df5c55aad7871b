#include "receiver/store/redis.h"

#include <hiredis/hiredis.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <mutex>
#include <vector>

#include "lib/base/goformat.h"
#include "lib/util/hash.h"

namespace farrowlink::receiver::store {
namespace {

constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

struct ContextFree {
  void operator()(redisContext* context) const { redisFree(context); }
};
using Context = std::unique_ptr<redisContext, ContextFree>;
struct ReplyFree {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

// The sealing key for one cookie value; the cookie value never leaves this process.
Result<std::vector<unsigned char>> DeriveKey(std::string_view cookie_value) {
  std::vector<unsigned char> key(32);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                       EVP_PKEY_CTX_free);
  static constexpr std::string_view kSalt = "farrowlink token store";
  static constexpr std::string_view kInfo = "farrowlink:token:aes-256-gcm";
  std::size_t length = key.size();
  if (!context || EVP_PKEY_derive_init(context.get()) <= 0 ||
      EVP_PKEY_CTX_set_hkdf_md(context.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_salt(context.get(), reinterpret_cast<const unsigned char*>(kSalt.data()),
                                  static_cast<int>(kSalt.size())) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(context.get(), reinterpret_cast<const unsigned char*>(cookie_value.data()),
                                 static_cast<int>(cookie_value.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(context.get(), reinterpret_cast<const unsigned char*>(kInfo.data()),
                                  static_cast<int>(kInfo.size())) <= 0 ||
      EVP_PKEY_derive(context.get(), key.data(), &length) <= 0)
    return Fail("token key derivation failed");
  return key;
}

// nonce || ciphertext || tag
Result<std::string> Seal(std::string_view cookie_value, std::string_view token) {
  auto key = DeriveKey(cookie_value);
  if (!key) return Fail(key.error());
  std::string sealed(kNonceBytes + token.size() + kTagBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int length = 0;
  const bool ok = context && RAND_bytes(out, kNonceBytes) == 1 &&
                  EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key->data(), out) == 1 &&
                  EVP_EncryptUpdate(context.get(), out + kNonceBytes, &length,
                                    reinterpret_cast<const unsigned char*>(token.data()), static_cast<int>(token.size())) == 1 &&
                  EVP_EncryptFinal_ex(context.get(), out + kNonceBytes + length, &length) == 1 &&
                  EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes,
                                      out + kNonceBytes + token.size()) == 1;
  OPENSSL_cleanse(key->data(), key->size());
  if (!ok) return Fail("token sealing failed");
  return sealed;
}

Result<std::string> Open(std::string_view cookie_value, std::string_view sealed) {
  if (sealed.size() < kNonceBytes + kTagBytes) return Fail("stored token is malformed");
  auto key = DeriveKey(cookie_value);
  if (!key) return Fail(key.error());
  const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  const std::size_t text_length = sealed.size() - kNonceBytes - kTagBytes;
  std::string token(text_length, '\0');
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int length = 0;
  const bool ok =
      context && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key->data(), in) == 1 &&
      EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(token.data()), &length, in + kNonceBytes,
                        static_cast<int>(text_length)) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes,
                          const_cast<unsigned char*>(in + kNonceBytes + text_length)) == 1 &&
      EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(token.data()) + length, &length) == 1;
  OPENSSL_cleanse(key->data(), key->size());
  if (!ok) return Fail("stored token does not open with this cookie");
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

}  // namespace

// Idle connections kept for reuse; a connection that failed is dropped, not returned.
struct redisClient::Pool {
  std::mutex lock;
  std::vector<Context> idle;

  Result<Context> Acquire(const RedisOptions& options) {
    {
      std::lock_guard guard(lock);
      if (!idle.empty()) {
        Context context = std::move(idle.back());
        idle.pop_back();
        return context;
      }
    }
    return Connect(options);
  }

  void Release(Context context) {
    if (context->err) return;
    std::lock_guard guard(lock);
    idle.push_back(std::move(context));
  }
};

redisClient::redisClient(RedisOptions options) : options_(std::move(options)), pool_(std::make_unique<Pool>()) {
  if (options_.address.empty()) options_.address = "localhost:6379";
}

redisClient::~redisClient() = default;

Result<std::string> redisClient::Get(std::string_view cookie_value) {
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
  pool_->Release(std::move(context));
  return result;
}

Status redisClient::Set(std::string_view cookie_value, std::string_view token, std::chrono::nanoseconds lifetime) {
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
  pool_->Release(std::move(context));
  return status;
}

std::string TokenKey(std::string_view cookie_value) {
  return std::string(kKeyPrefix) + util::Sha256Hex(cookie_value);
}

std::shared_ptr<redisClient> NewRedis(const std::string& address, const std::string& password) {
  static std::mutex lock;
  static std::shared_ptr<redisClient> current;
  std::lock_guard guard(lock);
  const std::string effective = address.empty() ? "localhost:6379" : address;
  if (!current || current->options().address != effective || current->options().password != password)
    current = std::make_shared<redisClient>(RedisOptions{effective, password, std::chrono::milliseconds(2000)});
  return current;
}

}  // namespace farrowlink::receiver::store
