/*
 * Sends requests through http::Send and checks either the response or the error text that comes
 * back. The first test talks to a real receiver process and covers a plain GET, a followed
 * redirect, a body limit, a failed connection and an unsupported scheme. The second talks to
 * RecordingServer, which runs in this process and keeps the request heads it reads, so the test
 * can see what reached the wire. The server's coroutine runs on its own thread and shares the
 * recorded heads with the test thread under a mutex.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/http/client.h"
#include "support/receiver.h"

namespace farrowlink::http {
namespace {

TEST(HttpClient, FollowsRedirectsAndBoundsWhatItReads) {
  // With the version check disabled, the hand-off request below may leave out its matrix parameter
  // and still get a redirect instead of a 400.
  farrowlink::testing::Receiver receiver(R"({"cookie": "s", "upgraderDisabled": true})");
  const std::string base = "http://127.0.0.1:" + std::to_string(receiver.port());

  auto pong = Send({.url = base + "/ping"});
  ASSERT_TRUE(pong) << pong.error().text();
  EXPECT_EQ(pong->status, 200);
  EXPECT_EQ(pong->body, "pong");
  // HTTP header names are case-insensitive, so the lookup must succeed however the server spelled
  // the name.
  EXPECT_EQ(pong->Header("CONTENT-TYPE"), "text/plain");

  // The hand-off redirects to the loopback port it is given: here a login route that the
  // receiver does not have, which answers 404.
  auto redirected = Send({.url = base + "/_farrowlink/gettokenv2?catchport=" + std::to_string(receiver.port()) +
                                 "&catchpath=/connect/profile&catchid=h",
                          .headers = {{"Cookie", "s=c"}}});
  ASSERT_TRUE(redirected) << redirected.error().text();
  // A client that stopped at the redirect would report 302 here. A 404 is still a response, not an
  // error of Send.
  EXPECT_EQ(redirected->status, 404);
  EXPECT_EQ(redirected->body, "Not Found");

  // The metrics page is longer than 100 bytes. Going over the limit has to fail the whole call,
  // not hand back a shortened body.
  auto limited = Send({.url = base + "/metrics", .max_body_bytes = 100});
  ASSERT_FALSE(limited);
  EXPECT_NE(limited.error().text().find("larger than 100 bytes"), std::string::npos);

  auto refused = Send({.url = "http://127.0.0.1:" + std::to_string(farrowlink::testing::FreePort()) + "/"});
  EXPECT_FALSE(refused);
  auto bad_scheme = Send({.url = "file:///etc/passwd"});
  EXPECT_FALSE(bad_scheme);
}

// Answers every request on 127.0.0.1 with an empty 200 and keeps the head of each, in the order
// the connections came.
class RecordingServer {
 public:
  // Port 0 lets the system choose, and the acceptor already listens when its constructor returns,
  // so port() is valid and clients can connect before the thread runs.
  RecordingServer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    // Serve is queued before the thread starts, because run() returns at once on a context that
    // has no work.
    boost::asio::co_spawn(io_, Serve(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RecordingServer() {
    // An accept is normally pending, so run() would not return by itself. The join must come
    // before the members go, since the thread uses them and destroying a joinable std::thread ends
    // the program.
    io_.stop();
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  // Returns a copy taken under the lock, so the caller can read it while the server thread goes on
  // appending.
  std::vector<std::string> Heads() {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  boost::asio::awaitable<void> Serve() {
    // Errors arrive as the first element of the result instead of being thrown, so one broken
    // connection does not end the loop.
    constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    for (;;) {
      auto [accept_error, socket] = co_await acceptor_.async_accept(kTuple);
      if (accept_error) co_return;
      std::string head;
      auto [read_error, size] = co_await boost::asio::async_read_until(socket, boost::asio::dynamic_buffer(head), "\r\n\r\n", kTuple);
      {
        // The head is stored before the answer goes out, so it is there once the client has its
        // response. It is also stored when the read failed, so a connection that sent nothing
        // still counts. The block frees the lock before the next co_await.
        std::lock_guard lock(mutex_);
        heads_.push_back(head);
      }
      if (read_error) continue;
      static const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)co_await boost::asio::async_write(socket, boost::asio::buffer(kAnswer), kTuple);
    }
  }

  // Must be declared before acceptor_, which is constructed from it.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> heads_;
};

TEST(HttpClient, RefusesHeadersThatWouldNotGoOnTheWireAsTheyAre) {
  RecordingServer server;
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/profile";
  // The values with a NUL are built with explicit lengths, such as 19 for 3 + 1 + 15 bytes,
  // because a plain literal would end at the NUL.
  struct Case {
    std::string name;
    std::string value;
    std::string error;
  } cases[] = {
      {"Cookie", "sess\r\nX-Injected: yes", "http client: header Cookie: value holds CR, LF or NUL"},
      {"Jwt", "T\nJwt: forged", "http client: header Jwt: value holds CR, LF or NUL"},
      {"Jwt", "T\rX", "http client: header Jwt: value holds CR, LF or NUL"},
      {"Cookie", std::string("s=a\0X-Injected: yes", 19), "http client: header Cookie: value holds CR, LF or NUL"},
      {"X-A\r\nX-Injected", "yes", "http client: header name \"X-A\\r\\nX-Injected\" is not an HTTP token"},
      {"X-A: yes\r\nJwt", "forged", "http client: header name \"X-A: yes\\r\\nJwt\" is not an HTTP token"},
      {"X A", "v", "http client: header name \"X A\" is not an HTTP token"},
      {"", "v", "http client: header name \"\" is not an HTTP token"},
      {std::string("X\0Y", 3), "v", "http client: header name \"X\\x00Y\" is not an HTTP token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // The bad header comes second, after a valid one, so checking just the first would not be
    // enough.
    auto sent = Send({.url = url, .headers = {{"User-Agent", "farrowlink"}, {c.name, c.value}}});
    ASSERT_FALSE(sent) << "sent with status " << sent->status;
    EXPECT_EQ(sent.error().text(), c.error);
  }

  // A header of every shape that is allowed goes out as it is, and is the first request the
  // server ever saw: none of the refused ones connected.
  auto sent = Send({.url = url, .headers = {{"X-Token_1.~!#$%&'*+^`|", "a b\tc=\"d\";%0D%0A"}}});
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(sent->status, 200);
  const std::vector<std::string> heads = server.Heads();
  // Connections are served one after another, so an earlier one would have been recorded before
  // this request was answered.
  ASSERT_EQ(heads.size(), 1u) << ::testing::PrintToString(heads);
  EXPECT_NE(heads[0].find("\r\nX-Token_1.~!#$%&'*+^`|: a b\tc=\"d\";%0D%0A\r\n"), std::string::npos) << heads[0];
}

}  // namespace
}  // namespace farrowlink::http
