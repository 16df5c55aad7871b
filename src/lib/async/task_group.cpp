/*
 * Keeps a set of running tasks so that they can be signalled, cancelled and waited for together.
 * Add enters a task in a mutex-guarded shared block; its completion reports an error and takes it
 * out again, and the removal that empties the set wakes the waiters. Signals and wake-ups are
 * posted to the executor of the task or waiter concerned.
 */
#include "lib/async/task_group.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace farrowlink::async {
namespace {

// An exception that only says an operation was cancelled.
bool IsCancellation(std::exception_ptr error) {
  // The error must not be null, which std::rethrow_exception does not allow; Finish checks that
  // first.
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

TaskGroup::TaskGroup() : shared_(std::make_shared<Shared>()) {}

std::shared_ptr<TaskGroup::Task> TaskGroup::Add(asio::any_io_executor executor) {
  auto task = std::make_shared<Task>(std::move(executor));
  const std::lock_guard lock(shared_->mutex);
  // Read under the same lock as the insert, so a concurrent Cancel either finds the task in the
  // set or has already set the flag copied here.
  task->cancel_at_start = shared_->cancelled;
  shared_->tasks.insert(task);
  return task;
}

void TaskGroup::EmitSoon(const std::shared_ptr<Task>& task, asio::cancellation_type type) {
  // A signal and its slot's handler are not thread-safe: the task's executor emits.
  asio::post(task->executor, [task, type] {
    if (!task->ended) task->signal.emit(type);
  });
}

void TaskGroup::Signal(asio::cancellation_type type) {
  std::vector<std::shared_ptr<Task>> running;
  {
    const std::lock_guard lock(shared_->mutex);
    running.assign(shared_->tasks.begin(), shared_->tasks.end());
  }
  for (const auto& task : running) EmitSoon(task, type);
}

void TaskGroup::Cancel() {
  {
    const std::lock_guard lock(shared_->mutex);
    shared_->cancelled = true;
  }
  Signal(asio::cancellation_type::terminal);
}

std::size_t TaskGroup::Size() const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->tasks.size();
}

void TaskGroup::Shared::Remove(const std::shared_ptr<Task>& task) {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    const std::lock_guard lock(mutex);
    tasks.erase(task);
    if (tasks.empty()) woken.swap(waiters);
  }
  for (auto& waiter : woken)
    asio::post(waiter->executor, [waiter] {
      waiter->emptied = true;
      waiter->timer.cancel();
    });
}

void TaskGroup::Completion::Finish(std::exception_ptr error) {
  // Keeps a signal that was posted but has not run yet from being emitted to an ended task.
  task_->ended = true;
  bool quiet = false;
  if (error && IsCancellation(error)) {
    const std::lock_guard lock(shared_->mutex);
    quiet = shared_->cancelled;  // the end the group asked for
  }
  // Comes before Remove, so a waiter woken by the empty group finds this error already passed on.
  if (!quiet) barrier_(error);
  shared_->Remove(task_);
}

asio::awaitable<std::size_t> TaskGroup::AsyncWait(std::chrono::steady_clock::duration timeout) {
  using Clock = std::chrono::steady_clock;
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  const auto now = Clock::now();
  // Avoids overflow in now + timeout: at now 100 with a maximum of 1000, a timeout of 950 reaches
  // the limit of 900 and the deadline becomes 1000.
  waiter->timer.expires_at(timeout >= Clock::time_point::max() - now ? Clock::time_point::max() : now + timeout);
  {
    const std::lock_guard lock(shared_->mutex);
    if (shared_->tasks.empty()) co_return 0;
    shared_->waiters.push_back(waiter);
  }
  // The wake-up is posted to this executor, so it cannot run before the wait has started.
  (void)co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (waiter->emptied) co_return 0;
  std::size_t left = 0;
  {
    const std::lock_guard lock(shared_->mutex);
    std::erase(shared_->waiters, waiter);
    // May be 0 if the last task ended just after the timer fired; tasks counted here are cancelled
    // next but not awaited.
    left = shared_->tasks.size();
  }
  Cancel();
  co_return left;
}

}  // namespace farrowlink::async
