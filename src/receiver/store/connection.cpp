/*
 * Opens a blocking hiredis connection and runs single commands on it, turning hiredis's null
 * results and error fields into Result failures. Connect() sends AUTH through Command(), so a
 * context it returns is ready for use.
 */
#include "receiver/store/connection.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace farrowlink::receiver::store {

std::string ContextError(const redisContext* context) {
  if (context == nullptr) return "redis: cannot allocate a connection";
  return std::string("redis: ") + context->errstr;
}

std::string ReplyError(const redisReply& reply) { return "redis: " + std::string(reply.str, reply.len); }

Result<Context> Connect(const std::string& address, std::string_view password, std::chrono::milliseconds timeout) {
  // Splits the milliseconds for timeval: 1500 becomes 1 s and 500000 us.
  timeval limit{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  Context context;
  if (address.starts_with("/")) {
    context.reset(redisConnectUnixWithTimeout(address.c_str(), limit));
  } else {
    // The last colon separates the port: "[::1]:6379" gives "[::1]" and 6379. Without a colon the
    // port is 6379.
    const auto colon = address.rfind(':');
    std::string host = colon == std::string::npos ? address : address.substr(0, colon);
    const int port = colon == std::string::npos ? 6379 : std::atoi(address.c_str() + colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    context.reset(redisConnectWithTimeout(host.c_str(), port, limit));
  }
  if (!context || context->err) return Fail(ContextError(context.get()));
  // The limit given at connect covers connecting only; this one bounds the later reads and writes.
  if (redisSetTimeout(context.get(), limit) != REDIS_OK) return Fail(ContextError(context.get()));
  if (!password.empty()) {
    auto reply = Command(*context, {"AUTH", password});
    if (!reply) return Fail(reply.error());
    // A refused password arrives as an ordinary reply, so a successful Command() is not enough.
    if ((*reply)->type == REDIS_REPLY_ERROR) return Fail(ReplyError(**reply));
  }
  return context;
}

Result<Reply> Command(redisContext& context, std::initializer_list<std::string_view> words) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  argv.reserve(words.size());
  lengths.reserve(words.size());
  for (std::string_view word : words) {
    argv.push_back(word.data());
    lengths.push_back(word.size());
  }
  Reply reply(static_cast<redisReply*>(
      redisCommandArgv(&context, static_cast<int>(argv.size()), argv.data(), lengths.data())));
  if (!reply) return Fail(ContextError(&context));
  return reply;
}

bool StillOpen(const redisContext& context) {
  char byte;
  // Peeking leaves any byte unread. 0 means the server closed, 1 means unrequested data; only
  // "would block" counts as open.
  const ssize_t peeked = ::recv(context.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace farrowlink::receiver::store
