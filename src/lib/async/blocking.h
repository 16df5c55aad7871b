// Blocking work (hiredis and curl calls, child processes, file edits) runs on a small pool of
// its own and is awaited, so it never stalls a thread that serves sockets.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "lib/base/error.h"

namespace farrowlink::async {

boost::asio::thread_pool& BlockingPool();

// How much work RunBlockingWithin lets wait for the pool (queued or running) before it refuses
// more: when a dependency hangs, callers are refused at once instead of queueing without end.
inline constexpr std::size_t kMaxPendingBlocking = 64;

// Work handed to the pool and not finished yet, whichever call handed it over.
std::size_t PendingBlocking();

namespace detail {

// Counts one piece of work as pending; false (nothing counted) when max_pending already are.
bool TryReservePending(std::size_t max_pending);
void ReservePending();
void ReleasePending();

// Holds one pending count for the life of the work that owns it.
class PendingSlot {
 public:
  PendingSlot() = default;
  PendingSlot(PendingSlot&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  PendingSlot& operator=(PendingSlot&&) = delete;
  ~PendingSlot() {
    if (held_) ReleasePending();
  }
  static PendingSlot Counted() {
    ReservePending();
    return PendingSlot(true);
  }
  static std::optional<PendingSlot> TryCounted(std::size_t max_pending) {
    if (!TryReservePending(max_pending)) return std::nullopt;
    return PendingSlot(true);
  }

 private:
  explicit PendingSlot(bool held) : held_(held) {}
  bool held_ = false;
};

}  // namespace detail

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
  auto task = [work = std::move(work), slot = detail::PendingSlot::Counted()]() mutable -> boost::asio::awaitable<Result> {
    // Moved into the task's frame, which ends before the caller resumes; the lambda itself
    // lives on in the pool until after that, with all it had owned.
    auto owned = std::move(work);
    auto held = std::move(slot);
    co_return owned();
  };
  auto done = boost::asio::co_spawn(BlockingPool(), std::move(task), boost::asio::use_awaitable);
  co_return co_await std::move(done);
}

// As RunBlocking, but the caller waits at most `limit` for the result, queueing included, and
// is refused at once when max_pending pieces of work already wait for the pool. The work can
// not be interrupted: once started it runs to its end and a result that comes too late is
// dropped. So the work must own what it uses (copies, shared_ptr), never refer to the caller's
// frame, which is gone by then. The caller's executor must be single-threaded (an io_context
// run by one thread, or a strand), as every serving executor here is.
template <class Work>
[[nodiscard]] boost::asio::awaitable<Result<std::invoke_result_t<Work&>>> RunBlockingWithin(
    std::chrono::steady_clock::duration limit, Work work, std::size_t max_pending = kMaxPendingBlocking) {
  namespace asio = boost::asio;
  using Value = std::invoke_result_t<Work&>;
  static_assert(!std::is_void_v<Value>, "return a Status from work without a result");

  auto slot = detail::PendingSlot::TryCounted(max_pending);
  if (!slot) co_return Fail("blocking work refused: too much work is waiting");

  // Touched only on the caller's executor: the result is posted there.
  struct Waiting {
    explicit Waiting(asio::any_io_executor executor) : wake(std::move(executor)) {}
    asio::steady_timer wake;
    std::optional<Value> value;
    std::exception_ptr error;
    bool finished = false;
    bool gave_up = false;
  };
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto waiting = std::make_shared<Waiting>(executor);
  waiting->wake.expires_after(limit);

  // A plain job, not a task of the pool's own: a task hands its result over through the pool's
  // queue, behind every job queued meanwhile, so with the pool stuck even a finished answer
  // would wait there. The job posts the result straight to the caller's executor instead,
  // and keeps that executor's work counted until then.
  auto job = [work = std::move(work), slot = std::move(*slot), waiting, executor,
              counted = asio::make_work_guard(executor)]() mutable {
    std::optional<Value> value;
    std::exception_ptr error;
    {
      // What the work owns and its queue place are given back before the caller hears.
      auto owned = std::move(work);
      auto held = std::move(slot);
      try {
        value.emplace(owned());
      } catch (...) {
        error = std::current_exception();
      }
    }
    // The job lets go of the timer here, so it is only ever destroyed on the caller's executor.
    auto finish = [waiting = std::move(waiting), value = std::move(value), error]() mutable {
      if (waiting->gave_up) return;  // too late: nobody waits for this result any more
      waiting->finished = true;
      waiting->error = error;
      waiting->value = std::move(value);
      waiting->wake.cancel();
    };
    asio::post(executor, std::move(finish));
  };
  asio::post(BlockingPool(), std::move(job));

  // The result is handled on this executor, so it cannot slip in between this check and the wait.
  if (!waiting->finished) {
    auto wait = waiting->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(wait);
  }
  if (!waiting->finished) {
    waiting->gave_up = true;
    co_return Fail("blocking work gave no answer in time");
  }
  if (waiting->error) std::rethrow_exception(waiting->error);
  co_return std::move(*waiting->value);
}

}  // namespace farrowlink::async
