// A sentinel that names a primary outside redisAllowedPrimaries, whether asked for the primary
// or announcing a switch: the token store never connects to that address (it would be handed
// the data servers' password and then logins), says so in the log and reports the failure.
// The sentinel is a scripted one of the test's own; the named "primary" is a listening socket
// that counts every connection made to it.
#include "receiver/store/redis.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "receiver/store/sentinel.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace farrowlink::receiver::store {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

constexpr char kMaster[] = "store";

// A socket listening on 127.0.0.1, a free port; shut down and closed with the object.
class Listening {
 public:
  Listening() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    port_ = ntohs(address.sin_port);
  }
  ~Listening() { ::close(fd_); }
  int fd() const { return fd_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Wakes a thread blocked in accept.
  void Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
  unsigned short port_ = 0;
};

// Counts the connections made to it and closes each at once.
class ConnectRecorder {
 public:
  ConnectRecorder() {
    thread_ = std::thread([this] {
      for (int fd; (fd = ::accept4(listening_.fd(), nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        ++connects_;
        ::close(fd);
      }
    });
  }
  ~ConnectRecorder() {
    listening_.Shutdown();
    thread_.join();
  }
  std::string address() const { return listening_.address(); }
  int connects() const { return connects_; }

 private:
  Listening listening_;
  std::atomic<int> connects_{0};
  std::thread thread_;
};

std::string Bulk(const std::string& text) { return "$" + std::to_string(text.size()) + "\r\n" + text + "\r\n"; }

// Speaks just enough of the sentinel protocol: AUTH is accepted, get-master-addr-by-name names
// `primary` (nil when empty), and a subscription hears each of `switches` (the text of a
// "+switch-master" message) in turn. Every read waits at most 10 s.
class ScriptedSentinel {
 public:
  ScriptedSentinel(std::string primary, Strings switches)
      : primary_(std::move(primary)), switches_(std::move(switches)) {
    accepting_ = std::thread([this] {
      for (int fd; (fd = ::accept4(listening_.fd(), nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        const timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::lock_guard guard(lock_);
        connections_.push_back(fd);
        serving_.emplace_back([this, fd] { Serve(fd); });
      }
    });
  }
  ~ScriptedSentinel() {
    listening_.Shutdown();
    accepting_.join();
    std::lock_guard guard(lock_);
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    for (std::thread& thread : serving_) thread.join();
    for (int fd : connections_) ::close(fd);
  }
  std::string address() const { return listening_.address(); }

 private:
  // One command's words, or none once the peer is gone.
  static std::optional<Strings> ReadCommand(int fd, std::string& buffer) {
    auto line = [&]() -> std::optional<std::string> {
      for (;;) {
        if (const auto end = buffer.find("\r\n"); end != std::string::npos) {
          std::string text = buffer.substr(0, end);
          buffer.erase(0, end + 2);
          return text;
        }
        char chunk[512];
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) return std::nullopt;
        buffer.append(chunk, static_cast<std::size_t>(got));
      }
    };
    const auto count = line();
    if (!count || !count->starts_with('*')) return std::nullopt;
    Strings words;
    for (int i = std::stoi(count->substr(1)); i > 0; --i) {
      if (!line()) return std::nullopt;  // the length: the words here hold no line ends
      const auto word = line();
      if (!word) return std::nullopt;
      words.push_back(*word);
    }
    return words;
  }

  void Serve(int fd) {
    std::string buffer;
    while (const auto words = ReadCommand(fd, buffer)) {
      std::string answer;
      const std::string command = words->empty() ? "" : (*words)[0];
      if (command == "AUTH") {
        answer = "+OK\r\n";
      } else if (command == "SENTINEL" && !primary_.empty()) {
        const std::size_t colon = primary_.rfind(':');
        answer = "*2\r\n" + Bulk(primary_.substr(0, colon)) + Bulk(primary_.substr(colon + 1));
      } else if (command == "SENTINEL") {
        answer = "*-1\r\n";
      } else if (command == "SUBSCRIBE") {
        answer = "*3\r\n" + Bulk("subscribe") + Bulk("+switch-master") + ":1\r\n";
        for (const std::string& message : switches_)
          answer += "*3\r\n" + Bulk("message") + Bulk("+switch-master") + Bulk(message);
      } else {
        answer = "-ERR unknown command\r\n";
      }
      if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size())) return;
    }
  }

  const std::string primary_;
  const Strings switches_;
  Listening listening_;
  std::mutex lock_;
  std::vector<int> connections_;
  std::vector<std::thread> serving_;
  std::thread accepting_;
};

RedisOptions ThroughSentinel(const std::string& sentinel, const Strings& allowed) {
  RedisOptions options;
  options.address = SentinelAddress(kMaster, {sentinel}, allowed);
  options.password = SentinelPasswords("data-secret", "sentinel-secret");
  options.timeout = 500ms;
  return options;
}

// Asked for the primary, the sentinel names the recorder. Without a list the store goes there
// (which shows that the recorder sees a connection); with a list that leaves it out, never.
TEST(RedisSentinelPrimaries, ANamedPrimaryOutsideTheListIsNeverConnectedTo) {
  ConnectRecorder elsewhere;
  struct Case {
    const char* name;
    Strings allowed;
    bool connects;
  } cases[] = {
      {"no list: any primary named", {}, true},
      {"the named primary listed", {"redis.internal:6379", elsewhere.address()}, true},
      {"the named primary not listed", {"127.0.0.1:6379", "redis.internal:6379"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = elsewhere.connects();
    ScriptedSentinel sentinel(elsewhere.address(), {});
    testing::LogCapture log;
    RedisClient client(ThroughSentinel(sentinel.address(), c.allowed));
    auto token = client.Get("cookie");
    ASSERT_FALSE(token) << "the recorder is no Redis";
    if (c.connects) {
      EXPECT_GT(elsewhere.connects(), before);
      continue;
    }
    EXPECT_EQ(elsewhere.connects(), before) << "connected to a primary outside the list";
    EXPECT_NE(token.error().text().find(elsewhere.address() + ": not in redisAllowedPrimaries"), std::string::npos)
        << token.error().text();
    EXPECT_EQ(log.CountLines("names " + elsewhere.address() + " as the primary of store"), 1u) << log.Text();
    EXPECT_EQ(log.Text().find("data-secret"), std::string::npos);
  }
}

// A switch announced to a primary outside the list is not followed; one to a listed primary,
// announced after it on the same subscription, is.
TEST(RedisSentinelPrimaries, AnAnnouncedSwitchOutsideTheListIsNotFollowed) {
  ConnectRecorder elsewhere, listed;
  auto announce = [](const std::string& to) {
    const std::size_t colon = to.rfind(':');
    return std::string(kMaster) + " 127.0.0.1 6379 " + to.substr(0, colon) + " " + to.substr(colon + 1);
  };
  // Asked directly, this sentinel knows no primary: only the announcements name one.
  ScriptedSentinel sentinel("", {announce(elsewhere.address()), announce(listed.address())});
  testing::LogCapture log;
  RedisClient client(ThroughSentinel(sentinel.address(), {listed.address()}));
  ASSERT_TRUE(testing::Eventually([&] { return client.primary() == listed.address(); }, 10s,
                                  "the listed primary adopted from the second announcement"));
  EXPECT_FALSE(client.Get("cookie")) << "the recorder is no Redis";
  EXPECT_GT(listed.connects(), 0);
  EXPECT_EQ(elsewhere.connects(), 0) << "followed a switch to a primary outside the list";
  EXPECT_EQ(log.CountLines("announced " + elsewhere.address() + " as the primary of store"), 1u) << log.Text();
}

}  // namespace
}  // namespace farrowlink::receiver::store
