// A group of coroutines that are stopped together: how a server ends its connections at a stop.
//
//   async::TaskGroup connections;
//   connections.Spawn(socket.get_executor(), Serve(std::move(socket)), "tcp connection on " + address);
//   ...
//   connections.Signal();                                   // ask every task to wrap up (optional)
//   std::size_t left = co_await connections.AsyncWait(10s);  // 0: all ended in time
//
// Spawn starts a task with co_spawn on the executor given and tracks it until it ends. An
// exception that escapes the task is logged with its context (the LogEscaped barrier) and goes
// no further; a task that ends by the group's own cancellation is not reported.
//
// Every task gets a cancellation signal of its own, emitted on the task's executor, so tasks may
// live on different io_contexts of the pool and the group may be used from any thread.
//   Signal(type) emits type to the tasks running now; by default a partial cancellation, which a
//     coroutine only sees once it has asked for it
//     (co_await asio::this_coro::reset_cancellation_state(asio::enable_partial_cancellation())):
//     the polite "please end" that a task that has nothing to wrap up may ignore.
//   Cancel() emits a terminal cancellation, which every awaited operation honours by default,
//     to every running task and to every task spawned afterwards.
//   AsyncWait(timeout) returns at once when the group is empty, else when it becomes empty or the
//     timeout passes; then it cancels what is left and returns how many tasks were left (they end
//     soon after, as their operations are cancelled). A cancelled AsyncWait cancels the group too.
//     Await it from a single-threaded executor (an io_context run by one thread, or a strand), as
//     every serving executor here is.
//
// The group's state lives as long as its longest task: the group itself may go first.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include "lib/async/spawn.h"
#include "lib/base/net.h"

namespace farrowlink::async {

class TaskGroup {
 public:
  TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // executor: where the task runs (an io_context's executor or a strand). work: an awaitable, or a callable returning one, as co_spawn takes them. context names the
  // task in the report of an exception that ends it.
  template <class Work>
  void Spawn(const asio::any_io_executor& executor, Work&& work, std::string context) {
    auto task = Add(executor);
    asio::co_spawn(executor, std::forward<Work>(work),
                   asio::bind_cancellation_slot(task->signal.slot(), Completion(shared_, task, std::move(context))));
    // Spawned after Cancel: it goes the way of the others. Emitted after co_spawn has connected
    // the slot, on the task's executor, where the task will start.
    if (task->cancel_at_start) EmitSoon(task, asio::cancellation_type::terminal);
  }

  void Signal(asio::cancellation_type type = asio::cancellation_type::partial);
  void Cancel();

  // Tasks spawned and not ended yet.
  std::size_t Size() const;

  // The tasks left when the timeout passed (and were cancelled then); 0 when all ended in time.
  asio::awaitable<std::size_t> AsyncWait(std::chrono::steady_clock::duration timeout);

 private:
  struct Task {
    explicit Task(asio::any_io_executor executor_) : executor(std::move(executor_)) {}
    const asio::any_io_executor executor;
    asio::cancellation_signal signal;  // emitted on executor only
    bool ended = false;                // on executor only
    bool cancel_at_start = false;      // set before the task is shared
  };
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& executor_) : executor(executor_), timer(executor_) {}
    const asio::any_io_executor executor;
    asio::steady_timer timer;  // on executor only
    bool emptied = false;      // on executor only
  };
  struct Shared {
    mutable std::mutex mutex;
    // A set: a receiver holds thousands of tunnel sessions, and each leaves on its own.
    std::unordered_set<std::shared_ptr<Task>> tasks;
    std::vector<std::shared_ptr<Waiter>> waiters;
    bool cancelled = false;
    void Remove(const std::shared_ptr<Task>& task);
  };

  // The task's completion handler: the exception barrier, then the task leaves the group.
  class Completion {
   public:
    Completion(std::shared_ptr<Shared> shared, std::shared_ptr<Task> task, std::string context)
        : shared_(std::move(shared)), task_(std::move(task)), barrier_(std::move(context)) {}
    void operator()(std::exception_ptr error) { Finish(error); }
    template <class T>
    void operator()(std::exception_ptr error, const T&) {
      Finish(error);
    }

   private:
    void Finish(std::exception_ptr error);
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<Task> task_;
    LogEscaped barrier_;
  };

  std::shared_ptr<Task> Add(asio::any_io_executor executor);
  static void EmitSoon(const std::shared_ptr<Task>& task, asio::cancellation_type type);

  std::shared_ptr<Shared> shared_;
};

}  // namespace farrowlink::async
