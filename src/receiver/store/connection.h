// One blocking connection to a Redis server or sentinel, as the token store uses them: the
// connect and every command are bounded by the same time limit, and AUTH is sent when a
// password is given. Replies and connections are owned by small deleter types.
#pragma once

#include <hiredis/hiredis.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace farrowlink::receiver::store {

struct ContextFree {
  void operator()(redisContext* context) const { redisFree(context); }
};
using Context = std::unique_ptr<redisContext, ContextFree>;
struct ReplyFree {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

// "redis: " and why the connection failed.
std::string ContextError(const redisContext* context);
// "redis: " and the text of an error reply.
std::string ReplyError(const redisReply& reply);

// address: host:port ("[::1]:6379" for IPv6), or a Unix socket path beginning with "/".
[[nodiscard]] Result<Context> Connect(const std::string& address, std::string_view password,
                                      std::chrono::milliseconds timeout);

// Sends one command, its words binary-safe, and waits for its reply within the connection's
// time limit. An error reply is a reply; a failure means the connection is unusable.
[[nodiscard]] Result<Reply> Command(redisContext& context, std::initializer_list<std::string_view> words);

// Whether an idle connection can still carry a command. While it sat unused the server may
// have closed it (restarted, or its idle timeout): that shows at once as the end of the
// stream, without blocking. Bytes nobody asked for mean it is out of step; it goes too.
bool StillOpen(const redisContext& context);

}  // namespace farrowlink::receiver::store
