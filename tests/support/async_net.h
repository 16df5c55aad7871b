// Test support for coroutine code over real loopback sockets: a runner with a deadline, tasks
// whose results are collected later, and connected TCP, UDP and websocket pairs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "lib/base/net.h"
#include "lib/ws/websocket.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace farrowlink::testing {

using asio::ip::tcp;
using asio::ip::udp;

// A fatal check inside a coroutine, where ASSERT_* cannot return.
#define CO_ASSERT_TRUE(condition)                           \
  if (!(condition)) {                                       \
    ADD_FAILURE() << "expected true: " #condition;          \
    co_return;                                              \
  }

// Runs body on a strand of a fresh io_context served by `threads` threads; body gets the
// context's own executor, to make sockets and strands with. Fails the test when body has not
// finished by the deadline, or when work is still pending a while after it has (a relay that
// never ended, a timer left behind).
void RunAsync(std::function<asio::awaitable<void>(asio::any_io_executor)> body,
              std::chrono::seconds deadline = std::chrono::seconds(30), int threads = 2);

// A coroutine started now whose result is collected later, from any executor.
template <class T>
class Spawned {
 public:
  Spawned(asio::any_io_executor executor, asio::awaitable<T> work)
      : channel_(std::make_shared<Channel>(executor, 1)) {
    asio::co_spawn(executor, std::move(work), [channel = channel_](std::exception_ptr error, T value) {
      if (error) ADD_FAILURE() << "a spawned task threw";
      channel->try_send(boost::system::error_code{}, std::move(value));
    });
  }

  // The result, or nullopt if it did not come within timeout. Polls with try_receive rather
  // than racing async_receive against a timer: the result is sent from the task's own thread,
  // and a receive cancelled from this one while that send completes it is a data race inside
  // the channel's operation.
  asio::awaitable<std::optional<T>> Get(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      std::optional<T> result;
      channel_->try_receive([&result](boost::system::error_code, T value) { result.emplace(std::move(value)); });
      if (result || std::chrono::steady_clock::now() >= deadline) co_return result;
      timer.expires_after(std::chrono::milliseconds(2));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

  // Whether the result is there already.
  bool Ready() const { return channel_->ready(); }

 private:
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;
  std::shared_ptr<Channel> channel_;
};

// Two ends of one TCP connection over 127.0.0.1, both on executor.
asio::awaitable<std::pair<tcp::socket, tcp::socket>> TcpPair(asio::any_io_executor executor);

struct WebSocketPair {
  ws::WebSocketPtr server;  // accepted an upgrade
  ws::WebSocketPtr client;  // dialled ws://127.0.0.1:port/ws/test
};
// A websocket over loopback; each end on a strand of its own over executor.
asio::awaitable<WebSocketPair> MakeWebSocketPair(asio::any_io_executor executor);

// A UDP socket bound to an ephemeral port of 127.0.0.1.
udp::socket LoopbackUdp(asio::any_io_executor executor);

// Copies from one socket to the other until the source ends, then ends the destination's
// sending side so that its peer sees the end too. No deadline: a tunnel may idle for as long as
// its peers keep it open; the context that runs the pump, which its owner stops, bounds it.
asio::awaitable<void> Pump(tcp::socket& from, tcp::socket& to);

// Eventually (support/eventually.h) for coroutines: polls on a timer, without holding up the
// thread that other coroutines of the test run on. check and what must outlive the wait: pass
// named objects, not temporaries, since GCC 12 destroys some temporaries of a co_await
// expression twice (a lambda converted to std::function on the spot crashed this way).
asio::awaitable<::testing::AssertionResult> EventuallyAsync(const std::function<bool()>& check,
                                                             std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                                             std::string_view what = "the condition");

// LogCapture::WaitForLines for coroutines: polls without holding up the thread.
asio::awaitable<bool> WaitForLog(const LogCapture& capture, std::string_view text, std::size_t count = 1,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace farrowlink::testing
