// Blocking work (hiredis and curl calls, child processes, file edits) runs on a small pool of
// its own and is awaited, so it never stalls a thread that serves sockets.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>

namespace farrowlink::async {

boost::asio::thread_pool& BlockingPool();

// Runs work() on the blocking pool and resumes the caller on its own executor with the result.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> RunBlocking(Work work) {
  auto home = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(BlockingPool(), boost::asio::use_awaitable);
  if constexpr (std::is_void_v<std::invoke_result_t<Work&>>) {
    work();
    co_await boost::asio::post(home, boost::asio::use_awaitable);
  } else {
    auto result = work();
    co_await boost::asio::post(home, boost::asio::use_awaitable);
    co_return result;
  }
}

}  // namespace farrowlink::async
