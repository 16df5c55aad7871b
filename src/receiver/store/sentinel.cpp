/*
 * Finds the Redis primary by asking sentinels and keeps watch for a change of primary. Text
 * helpers pack the sentinel settings into an address and a password string and read them back;
 * both ways of learning a primary, asking and listening, put the named address through the same
 * format and allow-list checks. DiscoverPrimary runs on the caller's thread and hands back an
 * open, confirmed connection. SwitchWatch runs its own thread, which loops over connecting,
 * subscribing and listening, and reports through two callbacks. The settings and callbacks are set
 * before that thread starts and are not changed afterwards, so they need no lock; stopping goes
 * through an atomic flag and an eventfd.
 */
#include "receiver/store/sentinel.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <thread>

#include "lib/base/goformat.h"
#include "lib/base/host_port.h"
#include "lib/log/log.h"

namespace farrowlink::receiver::store {
namespace {

constexpr std::string_view kSentinelScheme = "sentinel:";

// The view points into the reply, so it must not be used after the reply is freed. Callers check
// IsText first, because hiredis fills str only for some reply types.
std::string_view Text(const redisReply& reply) { return {reply.str, reply.len}; }

bool IsText(const redisReply& reply) {
  return reply.type == REDIS_REPLY_STRING || reply.type == REDIS_REPLY_STATUS;
}

// Splits on single spaces and drops empty words, so "a  b" gives "a" and "b". The words are views
// into text and live only as long as it does.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find(' ', at), text.size());
    if (end > at) words.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

// The primary a SENTINEL get-master-addr-by-name reply names.
Result<std::string> NamedPrimary(const redisReply& reply, std::string_view master_name) {
  if (reply.type == REDIS_REPLY_NIL) return Fail(Sprintf("redis: the sentinel knows no master %q", master_name));
  if (reply.type == REDIS_REPLY_ERROR) return Fail(ReplyError(reply));
  // The order of these tests matters: the elements are touched only once the reply is known to be
  // an array of exactly two.
  if (reply.type != REDIS_REPLY_ARRAY || reply.elements != 2 || !IsText(*reply.element[0]) ||
      !IsText(*reply.element[1]))
    return Fail("redis: unexpected reply from the sentinel");
  std::string address = HostPort(Text(*reply.element[0]), Text(*reply.element[1]));
  // The sentinel's answer is outside input; a port of 0, for example, is turned away here before
  // anything tries to connect to it.
  if (HostPortProblem(address)) return Fail("redis: the sentinel named no usable address");
  return address;
}

}  // namespace

// Nothing is escaped: a master "m", sentinels "a:1" and "b:2" and allowed primary "c:3" give
// "sentinel:m@a:1,b:2@c:3". That reads back correctly only because MasterNameProblem and
// HostPortProblem refuse the separators inside the parts.
std::string SentinelAddress(std::string_view master_name, const std::vector<std::string>& sentinels,
                            const std::vector<std::string>& allowed_primaries) {
  auto join = [](const std::vector<std::string>& entries) {
    std::string joined;
    for (const std::string& entry : entries) joined += (joined.empty() ? "" : ",") + entry;
    return joined;
  };
  std::string address = std::string(kSentinelScheme) + std::string(master_name) + "@" + join(sentinels);
  // With no restriction the second '@' is left out altogether, since ReadSentinelForm refuses an
  // '@' followed by an empty list.
  if (!allowed_primaries.empty()) address += "@" + join(allowed_primaries);
  return address;
}

// The byte length in front lets either password hold any character, ':' included: "ab:c" and "xy"
// become "4:ab:cxy".
std::string SentinelPasswords(std::string_view password, std::string_view sentinel_password) {
  return std::to_string(password.size()) + ":" + std::string(password) + std::string(sentinel_password);
}

std::optional<SentinelForm> ReadSentinelForm(std::string_view address, std::string_view passwords) {
  if (!address.starts_with(kSentinelScheme)) return std::nullopt;
  address.remove_prefix(kSentinelScheme.size());
  // Neither a master name nor a host:port holds an '@': the first ends the name, a second
  // begins the allowed primaries.
  const std::size_t at = address.find('@');
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  SentinelForm form;
  form.settings.master_name = std::string(address.substr(0, at));
  std::string_view sentinels = address.substr(at + 1);
  std::optional<std::string_view> allowed;
  if (const std::size_t second = sentinels.find('@'); second != std::string_view::npos) {
    allowed = sentinels.substr(second + 1);
    sentinels = sentinels.substr(0, second);
  }
  // Appends the comma-separated entries to out; one bad entry or an empty list fails the whole
  // form. The last entry has no comma after it, so the step forward is capped at what is left of
  // rest.
  auto read_list = [](std::string_view rest, std::vector<std::string>& out) {
    for (; !rest.empty();) {
      const std::size_t comma = std::min(rest.find(','), rest.size());
      if (HostPortProblem(rest.substr(0, comma))) return false;
      out.emplace_back(rest.substr(0, comma));
      rest.remove_prefix(std::min(comma + 1, rest.size()));
    }
    return !out.empty();
  };
  if (!read_list(sentinels, form.settings.sentinels)) return std::nullopt;
  if (allowed && !read_list(*allowed, form.settings.allowed_primaries)) return std::nullopt;
  // The first ':' ends the length, and later ones belong to the passwords. For "4:ab:cxy" colon is
  // 1 and the length 4, which fits in the 6 bytes after the colon, so the passwords are "ab:c" and
  // "xy".
  const std::size_t colon = passwords.find(':');
  std::size_t length = 0;
  if (colon == std::string_view::npos ||
      std::from_chars(passwords.data(), passwords.data() + colon, length).ptr != passwords.data() + colon ||
      length > passwords.size() - colon - 1)
    return std::nullopt;
  form.password = std::string(passwords.substr(colon + 1, length));
  form.settings.password = std::string(passwords.substr(colon + 1 + length));
  return form;
}

std::optional<std::string> HostPortProblem(std::string_view entry) {
  // The last colon separates the port, as an IPv6 host has colons of its own: "[::1]:6379" splits
  // into "[::1]" and "6379".
  const std::size_t colon = entry.rfind(':');
  if (colon == std::string_view::npos) return Sprintf("%q is not host:port", entry);
  std::string_view host = entry.substr(0, colon);
  const std::string_view port = entry.substr(colon + 1);
  // The brackets must enclose something: "[]" falls through to the next branch and is refused
  // there, as is a bare "::1:6379".
  if (host.starts_with('[') && host.ends_with(']') && host.size() > 2) host = host.substr(1, host.size() - 2);
  else if (host.find_first_of(":[]") != std::string_view::npos)
    return Sprintf("%q: an IPv6 host is written in brackets", entry);
  if (host.empty()) return Sprintf("%q names no host", entry);
  // ',' and '@' are the separators of the sentinel address form, so a host holding one could not
  // be read back. The unsigned char parameter keeps bytes above 127 from reaching isspace as
  // negative values, which is undefined.
  if (std::ranges::any_of(host, [](unsigned char c) { return std::isspace(c) || std::iscntrl(c) || c == ',' || c == '@'; }))
    return Sprintf("%q is not host:port", entry);
  int number = 0;
  const auto parsed = std::from_chars(port.data(), port.data() + port.size(), number);
  // The end pointer catches trailing text such as "80x", the error code a number too large for
  // int, and the range check 0, negatives and anything above 65535.
  if (port.empty() || parsed.ptr != port.data() + port.size() || parsed.ec != std::errc() || number < 1 || number > 65535)
    return Sprintf("%q: the port is not a number from 1 to 65535", entry);
  return std::nullopt;
}

bool PrimaryAllowed(const std::vector<std::string>& allowed, std::string_view primary) {
  if (allowed.empty()) return true;
  // Host and port of a host:port the checks above let through (brackets off an IPv6 host).
  auto split = [](std::string_view entry) {
    const std::size_t colon = entry.rfind(':');
    std::string_view host = entry.substr(0, std::min(colon, entry.size()));
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    int port = 0;  // stays 0 for a port that does not read, and then matches no checked entry
    if (colon != std::string_view::npos)
      (void)std::from_chars(entry.data() + colon + 1, entry.data() + entry.size(), port);
    return std::pair{std::string(host), port};
  };
  // An IP address in one canonical text; anything else (a name) in lower case.
  auto canonical = [](std::string host) {
    // Sized for an IPv6 address, which leaves room for the shorter IPv4 one too.
    unsigned char bytes[sizeof(in6_addr)];
    char text[INET6_ADDRSTRLEN];
    if (::inet_pton(AF_INET, host.c_str(), bytes) == 1 && ::inet_ntop(AF_INET, bytes, text, sizeof text))
      return std::string(text);
    if (::inet_pton(AF_INET6, host.c_str(), bytes) == 1 && ::inet_ntop(AF_INET6, bytes, text, sizeof text))
      return std::string(text);
    // Reached only when the host parses as neither kind of address; no name is looked up.
    std::ranges::transform(host, host.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return host;
  };
  const auto named = split(primary);
  const std::string named_host = canonical(named.first);
  return std::ranges::any_of(allowed, [&](const std::string& entry) {
    const auto listed = split(entry);
    return listed.second == named.second && canonical(listed.first) == named_host;
  });
}

std::optional<std::string> MasterNameProblem(std::string_view name) {
  if (name.empty()) return std::string("a master name is required");
  // '@' is barred because ReadSentinelForm ends the name at the first one.
  if (std::ranges::any_of(name, [](unsigned char c) { return std::isspace(c) || std::iscntrl(c) || c == '@'; }))
    return Sprintf("%q: a master name holds no spaces, control characters or '@'", name);
  return std::nullopt;
}

std::optional<std::string> SwitchedPrimary(std::string_view message, std::string_view master_name) {
  const auto words = Words(message);
  // A sentinel may watch several masters and announces them all on the same channel, so the name
  // has to match. For master "m", the message "m a 1 b 2" gives "b:2".
  if (words.size() != 5 || words[0] != master_name) return std::nullopt;
  std::string address = HostPort(words[3], words[4]);
  if (HostPortProblem(address)) return std::nullopt;
  return address;
}

Status ConfirmPrimary(redisContext& context) {
  auto reply = Command(context, {"ROLE"});
  if (!reply) return Fail(reply.error());
  const redisReply& role = **reply;
  if (role.type == REDIS_REPLY_ERROR) return Fail(ReplyError(role));
  // ROLE answers with an array whose first element is the role name; the elements after it differ
  // by role and are not looked at.
  if (role.type != REDIS_REPLY_ARRAY || role.elements == 0 || !IsText(*role.element[0]))
    return Fail("redis: unexpected reply to ROLE");
  if (Text(*role.element[0]) != "master") return Fail(Sprintf("redis: the server is a %s, not the primary", Text(*role.element[0])));
  return {};
}

Result<FoundPrimary> DiscoverPrimary(const SentinelSettings& settings, std::string_view password, std::size_t& first) {
  const std::size_t count = settings.sentinels.size();
  std::string reasons;
  for (std::size_t i = 0; i < count; ++i) {
    // Each sentinel is tried once, wrapping round: with three of them and first at 2 the order is
    // 2, 0, 1. With no sentinels the loop body never runs, so there is no division by zero and the
    // call fails.
    const std::size_t which = (first + i) % count;
    const std::string& sentinel = settings.sentinels[which];
    // Collects why each sentinel was passed over, so that the final error explains all of them and
    // not just the last.
    auto fail = [&](const std::string& why) { reasons += Sprintf("%s%s: %s", reasons.empty() ? "" : "; ", sentinel, why); };
    auto asked = Connect(sentinel, settings.password, settings.timeout);
    if (!asked) {
      fail(asked.error().text());
      continue;
    }
    auto reply = Command(**asked, {"SENTINEL", "get-master-addr-by-name", settings.master_name});
    if (!reply) {
      fail(reply.error().text());
      continue;
    }
    auto address = NamedPrimary(**reply, settings.master_name);
    if (!address) {
      fail(address.error().text());
      continue;
    }
    // Before any connection: the primary is handed the data servers' password, then logins.
    if (!PrimaryAllowed(settings.allowed_primaries, *address)) {
      log::LogError("Token store: sentinel %s names %s as the primary of %s, which redisAllowedPrimaries does not "
                    "list; refused",
                    sentinel, *address, settings.master_name);
      fail(Sprintf("%s: not in redisAllowedPrimaries", *address));
      continue;
    }
    auto primary = Connect(*address, password, settings.timeout);
    if (!primary) {
      fail(Sprintf("%s: %s", *address, primary.error().text()));
      continue;
    }
    // A server that accepts the connection and password may still be a replica, so its own word is
    // needed before the connection is handed out.
    if (Status confirmed = ConfirmPrimary(**primary); !confirmed) {
      fail(Sprintf("%s: %s", *address, confirmed.error().text()));
      continue;
    }
    // Moved only on success, so the next search begins with the sentinel that last led to a
    // primary.
    first = which;
    return FoundPrimary{std::move(*primary), std::move(*address)};
  }
  return Fail(Sprintf("redis: no primary for %q from the sentinels (%s)", settings.master_name, reasons));
}

struct SwitchWatch::Running {
  SentinelSettings settings;
  std::function<void(const std::string&)> switched;
  std::function<void()> resubscribed;
  int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::atomic<bool> stopping{false};
  std::thread thread;

  // The flag is set before the wake-up, and the descriptor is closed only after the join, since
  // the thread polls it until it ends. Nothing reads the eventfd, so once written it stays
  // readable and every later Wait returns false at once.
  ~Running() {
    stopping = true;
    const std::uint64_t one = 1;
    (void)!::write(stop_fd, &one, sizeof one);
    if (thread.joinable()) thread.join();
    ::close(stop_fd);
  }

  // Waits for the stop signal or the connection's socket (-1: none) for up to `limit`; false
  // once stopped.
  bool Wait(int fd, std::chrono::milliseconds limit, bool& readable) {
    pollfd fds[2] = {{stop_fd, POLLIN, 0}, {fd, POLLIN, 0}};
    // A negative timeout would make poll wait without end, so a deadline already past becomes 0.
    // With no socket only the stop descriptor is polled.
    const int ready = ::poll(fds, fd >= 0 ? 2 : 1, static_cast<int>(std::max<std::int64_t>(limit.count(), 0)));
    if (ready > 0 && fds[0].revents != 0) return false;
    // Any event counts, hang-ups and errors included, so that the read that follows meets the
    // failure. A timeout or an interrupted poll leaves readable false.
    readable = ready > 0 && fd >= 0 && fds[1].revents != 0;
    return true;
  }

  // What a reply on the subscription says; false when it is not one a subscription gives.
  bool Heard(const redisReply& reply) {
    if (reply.type != REDIS_REPLY_ARRAY || reply.elements < 2 || !IsText(*reply.element[0])) return false;
    const std::string_view kind = Text(*reply.element[0]);
    if (kind == "message" && reply.elements == 3 && IsText(*reply.element[2])) {
      if (auto primary = SwitchedPrimary(Text(*reply.element[2]), settings.master_name)) {
        // The callback runs on the watch's thread, so nothing more is heard until it returns.
        if (PrimaryAllowed(settings.allowed_primaries, *primary)) switched(*primary);
        else
          log::LogError("Token store: a sentinel announced %s as the primary of %s, which redisAllowedPrimaries "
                        "does not list; refused",
                        *primary, settings.master_name);
      }
      // A message about another master, or a refused one, still shows that the subscription works,
      // so it counts as heard.
      return true;
    }
    // While subscribed, the answer to PING comes as an array beginning with "pong", and
    // "subscribe" confirms the subscription. Anything else makes the caller give up the
    // connection.
    return kind == "pong" || kind == "subscribe";
  }

  // Listens on one subscription until it breaks, stays silent past the keep-alive check, or
  // the watch stops (false).
  bool Listen(redisContext& context) {
    auto last_heard = std::chrono::steady_clock::now();
    bool pinged = false;
    for (;;) {
      for (;;) {  // replies already read off the socket first: poll does not see them
        void* raw = nullptr;
        if (redisGetReplyFromReader(&context, &raw) != REDIS_OK) return true;
        // No complete reply is buffered; a partial one stays in the reader until more bytes
        // arrive.
        if (raw == nullptr) break;
        Reply reply(static_cast<redisReply*>(raw));
        if (!Heard(*reply)) return true;
        last_heard = std::chrono::steady_clock::now();
        pinged = false;
      }
      const auto now = std::chrono::steady_clock::now();
      // With a keep-alive of 5 s and a timeout of 2 s, PING goes out 5 s after the last reply and
      // the connection is given up at 7 s. Any reply, not just the pong, starts the count afresh.
      const auto due = pinged ? last_heard + kKeepAlive + settings.timeout : last_heard + kKeepAlive;
      bool readable = false;
      if (!Wait(context.fd, std::chrono::duration_cast<std::chrono::milliseconds>(due - now), readable)) return false;
      if (readable) {
        // This only fills the reader's buffer; the inner loop takes the replies out on the next
        // round.
        if (redisBufferRead(&context) != REDIS_OK) return true;
      } else if (std::chrono::steady_clock::now() >= due) {
        if (pinged) return true;  // no answer to the keep-alive: the sentinel or the path to it is gone
        int done = 0;
        // The command is queued and written without waiting for its reply, since the next thing to
        // arrive may be a switch message. The pong is picked up by the inner loop.
        if (redisAppendCommand(&context, "PING") != REDIS_OK) return true;
        while (!done)
          if (redisBufferWrite(&context, &done) != REDIS_OK) return true;
        pinged = true;
      }
    }
  }

  void Run() {
    // Kept across rounds and advanced before each attempt, so a sentinel whose subscription has
    // ended is not the next one tried, unless it is the only one.
    std::size_t next = 0;
    bool subscribed_before = false;
    for (;;) {
      bool listened = false;
      for (std::size_t i = 0; i < settings.sentinels.size() && !listened; ++i) {
        if (stopping) return;
        const std::string& sentinel = settings.sentinels[next];
        next = (next + 1) % settings.sentinels.size();
        auto context = Connect(sentinel, settings.password, settings.timeout);
        if (!context) continue;
        redisEnableKeepAlive(context->get());
        auto reply = Command(**context, {"SUBSCRIBE", "+switch-master"});
        if (!reply || !Heard(**reply)) continue;
        listened = true;
        // Called only after the new subscription is confirmed: a switch from then on arrives as a
        // message, and the callback can account for what came before, so no gap is left between
        // the two.
        if (subscribed_before) resubscribed();
        subscribed_before = true;
        if (!Listen(**context)) return;
        log::ProcessLogf("Token store: the failover subscription on sentinel %s ended; moving to the next", sentinel);
      }
      bool readable = false;
      // The pause keeps the thread from spinning when every sentinel refuses at once, and a stop
      // cuts it short.
      if (!listened && !Wait(-1, settings.timeout, readable)) return;  // none answered: a pause, then again
    }
  }
};

// Both callbacks are called on the watch's thread, so what they use must outlive this object, and
// neither may destroy it, as the thread would then be joining itself.
SwitchWatch::SwitchWatch(SentinelSettings settings, std::function<void(const std::string&)> switched,
                         std::function<void()> resubscribed)
    : running_(std::make_unique<Running>()) {
  running_->settings = std::move(settings);
  running_->switched = std::move(switched);
  running_->resubscribed = std::move(resubscribed);
  // Started last, once the fields it reads are set. The plain pointer stays valid because
  // Running's destructor joins the thread before the fields go.
  running_->thread = std::thread([running = running_.get()] { running->Run(); });
}

// Defined here because destroying the unique_ptr needs the complete Running, which the header only
// declares.
SwitchWatch::~SwitchWatch() = default;

}  // namespace farrowlink::receiver::store
