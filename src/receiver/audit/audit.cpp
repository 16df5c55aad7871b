/*
 * Formats audit records as JSON lines, writes them from a background thread, and works out which
 * client stands behind a proxy. Write builds the line on the caller's thread and queues it under
 * mutex_; Loop takes the whole queue at once and passes each line to WriteLine with the lock
 * released. SIGHUP only raises a process-wide flag, which WriteLine takes before its next line to
 * a file. ParseNetworks and Network::Contains both reduce IPv4-mapped IPv6 addresses to IPv4, so
 * ForwardedClient matches either spelling.
 */
#include "receiver/audit/audit.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

#include "lib/base/goformat.h"
#include "lib/base/time_text.h"

namespace farrowlink::receiver::audit {
namespace {

// Set by SIGHUP, taken by the writer before its next record. A flag is all a handler may touch.
std::atomic<bool> reopen_requested{false};
// An atomic built on a lock could deadlock inside a signal handler, so such a platform fails to
// compile.
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void OnHangup(int) { reopen_requested.store(true, std::memory_order_relaxed); }

void CatchHangup() {
  struct sigaction action {};
  action.sa_handler = OnHangup;
  ::sigemptyset(&action.sa_mask);
  // Without SA_RESTART a hangup could make blocking system calls anywhere in the process fail with
  // EINTR.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGHUP, &action, nullptr);
}

Result<int> OpenFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return Fail(Sprintf("open %s: %s", path, std::strerror(errno)));
  return fd;
}

}  // namespace

std::string ToJson(const Record& record) {
  // ordered_json keeps the keys in the order written here; the plain json type would sort them.
  nlohmann::ordered_json out = {
      {"start", UtcText(record.start)},
      {"end", UtcText(record.end)},
      {"duration_seconds", std::chrono::duration<double>(record.end - record.start).count()},
      {"sub", record.subject},
      {"preferred_username", record.username},
      {"tunnel", record.tunnel},
      {"transport", record.transport},
      {"peer", record.peer},
  };
  // Without a forwarded client the key is left out, not written as null.
  if (record.client) out["client"] = *record.client;
  out["bytes_to_target"] = record.bytes_to_target;
  out["bytes_from_target"] = record.bytes_from_target;
  out["ended"] = record.ended;
  // Whatever a client put in its token's claims is escaped, never a way to break the line.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Compares the first prefix bits, byte by byte. Prefix 0 matches every address of the same family;
// IPv4 and IPv6 differ in byte count and never match.
bool Network::Contains(const boost::asio::ip::address& candidate) const {
  auto bytes_of = [](const boost::asio::ip::address& a) -> std::vector<unsigned char> {
    if (a.is_v4()) {
      const auto b = a.to_v4().to_bytes();
      return {b.begin(), b.end()};
    }
    const auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) {
      const auto b = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_bytes();
      return {b.begin(), b.end()};
    }
    const auto b = v6.to_bytes();
    return {b.begin(), b.end()};
  };
  const auto mine = bytes_of(address);
  const auto theirs = bytes_of(candidate);
  if (mine.size() != theirs.size()) return false;
  unsigned left = prefix;
  for (std::size_t i = 0; i < mine.size() && left > 0; ++i) {
    const unsigned bits = left >= 8 ? 8 : left;
    // For a /20 the loop takes 8, 8 and 4 bits; the last mask is 0xFF << 4, cut to 0xF0, so the
    // low half of the third byte is ignored.
    const unsigned char mask = static_cast<unsigned char>(0xFF << (8 - bits));
    if ((mine[i] & mask) != (theirs[i] & mask)) return false;
    left -= bits;
  }
  return true;
}

Result<std::vector<Network>> ParseNetworks(std::string_view text) {
  std::vector<Network> networks;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find_first_of(", \t", at);
    const std::string_view item = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // Steps over one separator, so ", " yields an empty item, which the next line skips.
    at = end == std::string_view::npos ? text.size() : end + 1;
    if (item.empty()) continue;
    const std::size_t slash = item.find('/');
    boost::system::error_code error;
    Network network;
    network.address = boost::asio::ip::make_address(std::string(item.substr(0, slash)), error);
    if (error) return Fail(Sprintf("%q is not an address or a network", item));
    // Must come before width is chosen: a mapped address then counts as IPv4 and takes a prefix of
    // at most 32.
    if (network.address.is_v6() && network.address.to_v6().is_v4_mapped())
      network.address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, network.address.to_v6());
    const unsigned width = network.address.is_v4() ? 32 : 128;
    network.prefix = width;
    if (slash != std::string_view::npos) {
      const std::string_view digits = item.substr(slash + 1);
      unsigned prefix = 0;
      const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
      // from_chars stops at the first character that is no digit, so the ptr check is what refuses
      // "16x".
      if (digits.empty() || parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size() || prefix > width)
        return Fail(Sprintf("%q has no valid prefix length", item));
      network.prefix = prefix;
    }
    networks.push_back(network);
  }
  return networks;
}

std::optional<std::string> ForwardedClient(const boost::asio::ip::address& peer, std::string_view forwarded_for,
                                           const std::vector<Network>& trusted) {
  auto is_trusted = [&](const boost::asio::ip::address& a) {
    for (const Network& network : trusted)
      if (network.Contains(a)) return true;
    return false;
  };
  if (!is_trusted(peer)) return std::nullopt;
  // Each proxy appends the address it heard from: read from the right, past our own proxies.
  std::size_t end = forwarded_for.size();
  // Take "c, p" with p trusted: the comma at 1 gives " p", trimmed and passed over, and end
  // becomes 1. The next search starts at 0, finds no comma, and the item is "c".
  while (end > 0) {
    const std::size_t comma = forwarded_for.rfind(',', end - 1);
    const std::size_t begin = comma == std::string_view::npos ? 0 : comma + 1;
    std::string_view item = forwarded_for.substr(begin, end - begin);
    end = comma == std::string_view::npos ? 0 : comma;
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.empty()) continue;
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(std::string(item), error);
    if (error) return std::nullopt;  // not an address: nothing to the left of it can be trusted
    if (!is_trusted(address)) return address.to_string();
  }
  return std::nullopt;
}

Result<std::unique_ptr<Log>> Log::Open(const std::string& destination) {
  if (destination == "-") return std::unique_ptr<Log>(new Log("", STDOUT_FILENO));
  auto fd = OpenFile(destination);
  if (!fd) return std::unexpected(fd.error());
  // Only a log to a file installs the handler; with standard output SIGHUP keeps the effect it
  // had.
  CatchHangup();
  return std::unique_ptr<Log>(new Log(destination, *fd));
}

Log::Log(std::string path, int fd) : path_(std::move(path)), fd_(fd) {
  // Started in the body, when every member Loop uses has been initialised.
  writer_ = std::thread([this] { Loop(); });
}

Log::~Log() {
  {
    std::lock_guard guard(mutex_);
    // Set under the mutex, or the writer could test its condition just before and then miss the
    // wake-up, leaving join waiting forever.
    stopping_ = true;
  }
  wake_.notify_all();
  writer_.join();
  // Only after join, since the writer uses fd_ until it ends.
  if (!path_.empty()) ::close(fd_);
}

void Log::Write(const Record& record) {
  // For standard output the opening brace is replaced: {"start":... becomes
  // {"record":"audit","start":...
  std::string line = path_.empty() ? "{\"record\":\"audit\"," + ToJson(record).substr(1) : ToJson(record);
  line += '\n';
  {
    std::lock_guard guard(mutex_);
    // The newest record is the one dropped. Lines Loop has already taken into its batch no longer
    // count towards the limit.
    if (queue_.size() >= kQueueLimit) {
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(line));
  }
  wake_.notify_one();
}

void Log::Loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, all written
    std::deque<std::string> batch;
    // Swapping empties the queue in one step, so Write never waits for the disk, only for this
    // short hold of the mutex.
    batch.swap(queue_);
    const std::uint64_t dropped = std::exchange(dropped_, 0);
    lock.unlock();
    if (dropped > 0)
      std::fprintf(stderr, "audit log: %llu records dropped, the writer could not keep up\n",
                   static_cast<unsigned long long>(dropped));
    for (const std::string& line : batch) WriteLine(line);
    lock.lock();
  }
}

void Log::WriteLine(const std::string& line) {
  // The path is tested first, so a log to standard output leaves the flag alone; exchange clears
  // it, so it is acted on once.
  if (!path_.empty() && reopen_requested.exchange(false, std::memory_order_relaxed)) {
    // Rotation renamed the file: the next record starts the new one. Should the path not open,
    // the old file keeps the records rather than losing them.
    if (auto fd = OpenFile(path_)) {
      ::close(fd_);
      fd_ = *fd;
    } else {
      std::fprintf(stderr, "audit log: %s\n", fd.error().text().c_str());
    }
  }
  // Usually one pass; after a short write the loop goes on from the first byte not yet written.
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fprintf(stderr, "audit log: write failed: %s\n", std::strerror(errno));
      return;
    }
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace farrowlink::receiver::audit
