// The receiver's audit trail: one record per tunnel connection, written when it ends, saying
// who reached which tunnel from where, for how long, how much was carried and how it ended.
// Never the token or the cookie.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "lib/base/error.h"

namespace farrowlink::receiver::audit {

struct Record {
  std::chrono::system_clock::time_point start;
  std::chrono::system_clock::time_point end;
  std::string subject;   // the token's sub, or "anonymous" when tunnels need no token
  std::string username;  // preferred_username, or "anonymous"
  std::string tunnel;    // "hostname:port" as the client reaches it
  std::string transport;
  std::string peer;                     // the address the connection came from, "ip:port"
  std::optional<std::string> client;    // the client a trusted proxy forwarded for
  std::uint64_t bytes_to_target = 0;
  std::uint64_t bytes_from_target = 0;
  std::string ended;  // "client closed", "target closed", "receiver stopping", or the error
};

// One JSON object, no line break: times in RFC 3339 with milliseconds (UTC), the duration in
// seconds.
std::string ToJson(const Record& record);

// A network a proxy may send from: an address and a prefix length.
struct Network {
  boost::asio::ip::address address;
  unsigned prefix = 0;
  bool Contains(const boost::asio::ip::address& candidate) const;
};

// "10.0.0.5, 192.168.0.0/16, ::1": addresses and CIDR networks, separated by commas or spaces.
[[nodiscard]] Result<std::vector<Network>> ParseNetworks(std::string_view text);

// The client behind a proxy: when the peer is a trusted proxy, the nearest address in its
// X-Forwarded-For (every line of it, joined in order) that is not itself a trusted proxy, read
// from the right; nullopt when the peer is not trusted (anyone can write the header) or the
// header names no usable address.
std::optional<std::string> ForwardedClient(const boost::asio::ip::address& peer, std::string_view forwarded_for,
                                           const std::vector<Network>& trusted);

// Where records go: a file of JSON lines, or standard output.
//
// Write only queues the record; one thread of the log's own writes it, so a relay's strand
// never waits on a slow disk. The queue is bounded: past kQueueLimit records waiting, a record
// is dropped and the drop is reported on standard error, rather than memory growing without end
// behind a stuck disk. Each record is one write() to a descriptor opened with O_APPEND, so
// several receivers may share a file without tearing lines.
class Log {
 public:
  static constexpr std::size_t kQueueLimit = 4096;

  // "-": standard output, each line a JSON object with "record":"audit". Anything else: the file
  // at that path, created with mode 0640 and reopened by path after SIGHUP (for log rotation).
  [[nodiscard]] static Result<std::unique_ptr<Log>> Open(const std::string& destination);
  // Writes what is queued, then ends the writer.
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  void Write(const Record& record);

 private:
  Log(std::string path, int fd);
  void Loop();
  void WriteLine(const std::string& line);

  const std::string path_;  // empty: standard output
  int fd_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  bool stopping_ = false;
  std::uint64_t dropped_ = 0;
  std::thread writer_;
};

}  // namespace farrowlink::receiver::audit
