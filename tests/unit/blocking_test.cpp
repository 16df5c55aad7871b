#include "lib/async/blocking.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

// GCC 12 mistakes Asio's coroutine frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace farrowlink::async {
namespace {

namespace asio = boost::asio;

// The I/O thread must stay free while the work blocks: the work runs on another thread, and the
// caller comes back on its own thread with the result.
TEST(RunBlocking, WorkLeavesTheIoThreadAndTheResultComesBackToIt) {
  asio::io_context io;
  std::thread::id io_thread, work_thread, resumed_thread;
  auto done = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<int> {
        io_thread = std::this_thread::get_id();
        int value = co_await RunBlocking([&] {
          work_thread = std::this_thread::get_id();
          return 42;
        });
        co_await RunBlocking([] {});  // the form without a result
        resumed_thread = std::this_thread::get_id();
        co_return value;
      },
      asio::use_future);
  io.run();
  EXPECT_EQ(done.get(), 42);
  EXPECT_NE(work_thread, io_thread);
  EXPECT_EQ(resumed_thread, io_thread);
}

// The work may own what it uses: it is moved to the pool and destroyed once.
TEST(RunBlocking, WorkThatOwnsARecordReleasesItOnce) {
  asio::io_context io;
  auto record = std::make_shared<int>(7);
  auto done = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<int> {
        auto read = [record] { return *record; };
        co_return co_await RunBlocking(std::move(read));
      },
      asio::use_future);
  io.run();
  EXPECT_EQ(done.get(), 7);
  EXPECT_EQ(record.use_count(), 1);
}

}  // namespace
}  // namespace farrowlink::async
