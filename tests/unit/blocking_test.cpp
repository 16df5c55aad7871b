#include "lib/async/blocking.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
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

// Waits (with a deadline) until the pool's pending count comes back to the given value.
bool PendingBecomes(std::size_t expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (PendingBlocking() != expected) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(RunBlockingWithin, AnAnswerInTimeComesBackToTheIoThread) {
  asio::io_context io;
  std::thread::id io_thread, work_thread, resumed_thread;
  auto done = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<Result<int>> {
        io_thread = std::this_thread::get_id();
        auto work = [&] {
          work_thread = std::this_thread::get_id();
          return 42;
        };
        auto value = co_await RunBlockingWithin(std::chrono::seconds(30), std::move(work));
        resumed_thread = std::this_thread::get_id();
        co_return value;
      },
      asio::use_future);
  io.run();
  const Result<int> value = done.get();
  ASSERT_TRUE(value.has_value()) << value.error().text();
  EXPECT_EQ(*value, 42);
  EXPECT_NE(work_thread, io_thread);
  EXPECT_EQ(resumed_thread, io_thread);
}

// The caller is answered at the deadline while the work still blocks; the work ends later, its
// result goes nowhere, and what it owned and the place it held in the queue are given back.
TEST(RunBlockingWithin, ACallerGivesUpAtTheDeadlineAndTheLateResultIsDropped) {
  asio::io_context io;
  const std::size_t pending_before = PendingBlocking();
  auto record = std::make_shared<int>(7);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool work_ended = false;
  auto done = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<Result<int>> {
        auto work = [record, released, &work_ended] {
          released.wait();
          work_ended = true;
          return *record;
        };
        auto value = co_await RunBlockingWithin(std::chrono::milliseconds(50), std::move(work));
        EXPECT_FALSE(work_ended) << "the caller was answered before the work ended";
        release.set_value();
        co_return value;
      },
      asio::use_future);
  io.run();  // returns once the dropped work has ended too
  const Result<int> value = done.get();
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().text(), "blocking work gave no answer in time");
  EXPECT_TRUE(work_ended);
  EXPECT_TRUE(PendingBecomes(pending_before));
  EXPECT_EQ(record.use_count(), 1);
}

// With the queue full new work is refused at once and never runs; work already queued is not
// disturbed.
TEST(RunBlockingWithin, NewWorkIsRefusedWhileTheQueueIsFull) {
  asio::io_context io;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool refused_work_ran = false;
  Result<int> queued = Fail("not run"), refused = Fail("not run");
  auto occupy = [&]() -> asio::awaitable<void> {
    auto work = [released] {
      released.wait();
      return 1;
    };
    queued = co_await RunBlockingWithin(std::chrono::seconds(30), std::move(work));
  };
  auto knock = [&]() -> asio::awaitable<void> {
    auto work = [&refused_work_ran] {
      refused_work_ran = true;
      return 2;
    };
    refused = co_await RunBlockingWithin(std::chrono::seconds(30), std::move(work), PendingBlocking());
    release.set_value();
  };
  asio::co_spawn(io, occupy(), asio::use_future);
  asio::co_spawn(io, knock(), asio::use_future);
  io.run();
  ASSERT_TRUE(queued.has_value()) << queued.error().text();
  EXPECT_EQ(*queued, 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "blocking work refused: too much work is waiting");
  EXPECT_FALSE(refused_work_ran);
}

}  // namespace
}  // namespace farrowlink::async
