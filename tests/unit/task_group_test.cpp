/*
 * Checks how a group of coroutines is signalled, waited for and cancelled while they run on the
 * threads of a context pool. Tasks are WaitForever coroutines that end only by cancellation and
 * record how they ended in Ends; the test thread drives the group and reads the results through
 * WaitOn. Most waits use a bound of 24h, far beyond kHang, so a wait that does not finish because
 * the group emptied shows up as a failure.
 */
#include "lib/async/task_group.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>

#include "lib/async/context_pool.h"

namespace farrowlink::async {
namespace {

using namespace std::chrono_literals;

// How long a test waits for something that must happen before it calls it hung.
constexpr auto kHang = 30s;

enum class OnSignal { kEnd, kIgnore };

// Waits for a timer that never fires; counts how it ended.
struct Ends {
  // Atomic because tasks on different pool threads may increment the counters while the test
  // thread reads them.
  std::atomic<int> cancelled{0};
  std::atomic<int> other{0};
};

// The task keeps a reference to ends until its timer wait is over, so ends must outlive it.
asio::awaitable<void> WaitForever(OnSignal on_signal, Ends& ends) {
  // A coroutine started by co_spawn reacts only to terminal cancellation by default. Enabling
  // partial cancellation is the sole difference between the two modes, and it is what lets Signal
  // end the task.
  if (on_signal == OnSignal::kEnd)
    co_await asio::this_coro::reset_cancellation_state(asio::enable_partial_cancellation());
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  // as_tuple returns the error instead of throwing it, so the line below still runs and counts a
  // cancelled wait.
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  ++(ec == asio::error::operation_aborted ? ends.cancelled : ends.other);
}

// AsyncWait awaited on context (a context of a started pool); its result, or -1 when it hung.
long WaitOn(asio::io_context& context, TaskGroup& group, std::chrono::steady_clock::duration timeout) {
  auto result = asio::co_spawn(context, group.AsyncWait(timeout), asio::use_future);
  if (result.wait_for(kHang) != std::future_status::ready) return -1;
  // The result is the number of tasks still running when the wait ended, so -1 cannot be mistaken
  // for one.
  return static_cast<long>(result.get());
}

TEST(TaskGroup, AnEmptyGroupIsWaitedForAtOnce) {
  ContextPool pool(1);
  pool.Start();
  TaskGroup group;
  EXPECT_EQ(WaitOn(pool.at(0), group, 24h), 0);
}

TEST(TaskGroup, ATaskThatHonoursTheSignalEndsItAndTheWaitSeesTheGroupEmpty) {
  ContextPool pool(1);
  pool.Start();
  TaskGroup group;
  Ends ends;
  group.Spawn(pool.at(0).get_executor(), WaitForever(OnSignal::kEnd, ends), "polite task");
  EXPECT_EQ(group.Size(), 1u);
  group.Signal();
  EXPECT_EQ(WaitOn(pool.at(0), group, 24h), 0);
  EXPECT_EQ(ends.cancelled, 1);
  EXPECT_EQ(group.Size(), 0u);
}

TEST(TaskGroup, ATaskThatIgnoresTheSignalIsCancelledOnceTheBoundPasses) {
  ContextPool pool(1);
  pool.Start();
  TaskGroup group;
  Ends ends;
  group.Spawn(pool.at(0).get_executor(), WaitForever(OnSignal::kIgnore, ends), "stubborn task");
  group.Signal();
  // The 50ms bound passes with the task still there, so the wait reports 1 and cancels what is
  // left.
  EXPECT_EQ(WaitOn(pool.at(0), group, 50ms), 1) << "the task was still running at the bound";
  // The cancellation reaches it: the next wait finds the group empty.
  EXPECT_EQ(WaitOn(pool.at(0), group, 24h), 0);
  EXPECT_EQ(ends.cancelled, 1);
  EXPECT_EQ(ends.other, 0);
}

TEST(TaskGroup, TasksOnTwoContextsAreSignalledOnTheirOwnAndWaitedForFromAThird) {
  ContextPool pool(3);
  pool.Start();
  TaskGroup group;
  Ends ends;
  group.Spawn(pool.at(0).get_executor(), WaitForever(OnSignal::kEnd, ends), "task on context 0");
  group.Spawn(pool.at(1).get_executor(), WaitForever(OnSignal::kEnd, ends), "task on context 1");
  EXPECT_EQ(group.Size(), 2u);
  // The wait is started before the signal and on a context that runs neither task, so tasks ending
  // on other threads must wake it.
  auto waited = asio::co_spawn(pool.at(2), group.AsyncWait(24h), asio::use_future);
  group.Signal();
  ASSERT_EQ(waited.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(waited.get(), 0u);
  EXPECT_EQ(ends.cancelled, 2);
}

TEST(TaskGroup, AThrowingTaskLeavesTheGroupAndALateTaskOfACancelledGroupIsCancelledAtOnce) {
  ContextPool pool(2);
  pool.Start();
  TaskGroup group;
  // The co_return after the throw makes the lambda a coroutine. Without it the exception would
  // leave the call itself, before Spawn ever got a task.
  group.Spawn(
      pool.at(0).get_executor(), []() -> asio::awaitable<void> { throw std::runtime_error("task failed"); co_return; },
      "throwing task");
  EXPECT_EQ(WaitOn(pool.at(0), group, 24h), 0);

  // The group is empty here, so the cancellation has to be remembered: the late task ignores
  // Signal and would otherwise wait forever.
  group.Cancel();
  Ends ends;
  group.Spawn(pool.at(1).get_executor(), WaitForever(OnSignal::kIgnore, ends), "late task");
  EXPECT_EQ(WaitOn(pool.at(0), group, 24h), 0);
  EXPECT_EQ(ends.cancelled, 1);
}

}  // namespace
}  // namespace farrowlink::async
