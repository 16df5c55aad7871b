/*
 * Runs coroutine test bodies to completion from an ordinary blocking test, and gives them
 * connected loopback sockets, websocket pairs, a one-way relay and timed waits. RunAsync is the
 * blocking entry: it owns the io_context and its threads, and the awaitable helpers are meant to
 * be awaited inside the body it runs. Setup errors are recorded as non-fatal failures, so a helper
 * still returns, possibly with an unconnected socket or an unset pointer.
 */
#include "support/async_net.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

// GCC 12 mistakes Asio's coroutine frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace farrowlink::testing {

// Completion yields the error code as the first tuple element instead of throwing, so each caller
// handles failure where it awaits.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

void RunAsync(std::function<asio::awaitable<void>(asio::any_io_executor)> body, std::chrono::seconds deadline,
              int threads) {
  asio::io_context context;
  std::promise<void> finished;
  auto finished_future = finished.get_future();
  // The body runs on a strand but receives the plain context executor, so with several threads,
  // work it starts on that executor can run in parallel with it.
  asio::co_spawn(asio::make_strand(context), body(context.get_executor()), [&finished](std::exception_ptr error) {
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "test coroutine threw: " << e.what();
      } catch (...) {
        ADD_FAILURE() << "test coroutine threw";
      }
    }
    finished.set_value();
  });
  std::vector<std::thread> pool;
  // The last thread to leave run() fulfils drained: with two threads the count goes 2, 1, 0, and
  // set_value happens once.
  std::atomic<int> running{threads};
  std::promise<void> drained;
  auto drained_future = drained.get_future();
  for (int i = 0; i < threads; ++i)
    pool.emplace_back([&] {
      context.run();
      if (--running == 0) drained.set_value();
    });
  // Two separate limits: the deadline covers the body alone, then leftover work gets five seconds
  // to drain. Either failure stops the context, without which run() might not return and the joins
  // below would hang.
  if (finished_future.wait_for(deadline) != std::future_status::ready) {
    ADD_FAILURE() << "test coroutine did not finish within " << deadline.count() << "s";
    context.stop();
  } else if (drained_future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "work still pending 5s after the test coroutine finished";
    context.stop();
  }
  for (auto& thread : pool) thread.join();
}

asio::awaitable<std::pair<tcp::socket, tcp::socket>> TcpPair(asio::any_io_executor executor) {
  tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(executor);
  Spawned<boost::system::error_code> connected(executor, [&]() -> asio::awaitable<boost::system::error_code> {
    auto [ec] = co_await client.async_connect(acceptor.local_endpoint(), kTuple);
    co_return ec;
  }());
  auto [accept_error, server] = co_await acceptor.async_accept(executor, kTuple);
  EXPECT_FALSE(accept_error) << accept_error.message();
  auto connect_error = co_await connected.Get();
  EXPECT_TRUE(connect_error.has_value() && !*connect_error);
  co_return std::pair{std::move(client), std::move(server)};
}

// Dialling cannot finish until this coroutine has accepted and answered the upgrade, so the dial
// result is collected last.
asio::awaitable<WebSocketPair> MakeWebSocketPair(asio::any_io_executor executor) {
  tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  Spawned<Result<ws::WebSocketPtr>> dialled(
      executor, ws::Dial(executor, "ws://127.0.0.1:" + std::to_string(port) + "/ws/test"));

  // The server socket gets its own strand, which keeps its handlers from running concurrently on a
  // multi-threaded context.
  auto [accept_error, socket] = co_await acceptor.async_accept(asio::make_strand(executor), kTuple);
  EXPECT_FALSE(accept_error) << accept_error.message();
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  beast::http::request<beast::http::string_body> request;
  stream.expires_after(std::chrono::seconds(10));
  auto [read_error, read] = co_await beast::http::async_read(stream, buffer, request, kTuple);
  EXPECT_FALSE(read_error) << read_error.message();
  // Clears the ten-second limit set for reading the upgrade request, so it does not stay armed on
  // the stream handed to Accept.
  stream.expires_never();
  auto server = co_await ws::Accept(std::move(stream), request, std::chrono::seconds(10));
  EXPECT_TRUE(server.has_value()) << (server ? "" : server.error().text());
  auto client = co_await dialled.Get();
  EXPECT_TRUE(client.has_value() && client->has_value());
  WebSocketPair pair;
  if (server) pair.server = *server;
  if (client && *client) pair.client = **client;
  co_return pair;
}

udp::socket LoopbackUdp(asio::any_io_executor executor) {
  return udp::socket(executor, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
}

// Copies one direction until a read or write fails, end of stream included, then half-closes the
// destination so its peer sees the end while the reverse direction stays usable. Both sockets must
// outlive the coroutine.
asio::awaitable<void> Pump(tcp::socket& from, tcp::socket& to) {
  std::vector<char> data(65536);
  for (;;) {
    auto [read_error, n] = co_await from.async_read_some(asio::buffer(data), kTuple);
    if (read_error) break;
    auto [write_error, written] = co_await asio::async_write(to, asio::buffer(data.data(), n), kTuple);
    if (write_error) break;
  }
  boost::system::error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

// The check runs before the deadline is looked at, so even a zero timeout tests it once, and a
// condition met during the last sleep still counts. The check is held by reference across
// suspensions.
asio::awaitable<::testing::AssertionResult> EventuallyAsync(const std::function<bool()>& check,
                                                             std::chrono::milliseconds timeout, std::string_view what) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!check()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return NotWithin(timeout, what);
    timer.expires_after(kEventuallyInterval);
    co_await timer.async_wait(kTuple);
  }
  co_return ::testing::AssertionSuccess();
}

// Succeeds once at least count lines match, so extra matches do no harm and a count of zero holds
// at once.
asio::awaitable<bool> WaitForLog(const LogCapture& capture, std::string_view text, std::size_t count,
                                 std::chrono::milliseconds timeout) {
  const std::string wanted(text);  // the caller's view may not outlive the first suspension
  const std::function<bool()> check = [&] { return capture.CountLines(wanted) >= count; };
  const ::testing::AssertionResult held = co_await EventuallyAsync(check, timeout, "the log lines");
  co_return static_cast<bool>(held);
}

}  // namespace farrowlink::testing
