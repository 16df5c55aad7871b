// Blocking work (hiredis and curl calls, child processes, file edits) runs on a small pool of
// its own and is awaited, so it never stalls a thread that serves sockets.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>

namespace farrowlink::async {

boost::asio::thread_pool& BlockingPool();

// Runs work() on the blocking pool and resumes the caller on its own executor with the result.
//
// The work is a task of the pool's own: awaiting a plain post to the pool would resume the
// caller on its own executor straight away and run the work there, on the I/O thread.
//
// Pass a named work object when it owns anything (a shared_ptr capture): GCC 12 destroys a
// lambda temporary written inside a co_await expression twice. So:
//   auto fetch = [&services, profile] { return Fetch(services, profile); };
//   auto result = co_await RunBlocking(std::move(fetch));
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> RunBlocking(Work work) {
  using Result = std::invoke_result_t<Work&>;
  auto task = [work = std::move(work)]() mutable -> boost::asio::awaitable<Result> { co_return work(); };
  auto done = boost::asio::co_spawn(BlockingPool(), std::move(task), boost::asio::use_awaitable);
  co_return co_await std::move(done);
}

}  // namespace farrowlink::async
