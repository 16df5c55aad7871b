// The threads that serve sockets: one io_context per thread, and every connection given to one
// of them for its whole life.
//
// A connection's handlers then never move between threads and the contexts share no lock and
// no queue, so a busy tunnel costs no cross-thread wake-ups (a shared io_context with several
// threads moves every completion through one locked queue and wakes whichever thread is idle).
// The price is that one connection never uses more than one thread, which a relay could not
// use anyway: its two pumps run on one strand.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace farrowlink::async {

class ContextPool {
 public:
  // threads of at least 1.
  explicit ContextPool(std::size_t threads);
  // Stops every context and waits for the threads Run started.
  ~ContextPool();
  ContextPool(const ContextPool&) = delete;
  ContextPool& operator=(const ContextPool&) = delete;

  std::size_t size() const { return contexts_.size(); }
  boost::asio::io_context& at(std::size_t index) { return *contexts_.at(index); }
  // The contexts in turn, from any thread: where the next connection goes.
  boost::asio::io_context& Next();

  // Serves every context, each on a thread of its own, the calling thread serving the first.
  // Returns once Stop has been called and every thread has ended.
  void Run();
  // Starts the threads for every context and returns at once; the destructor joins them.
  void Start();
  // Ends Run and the threads Start began; pending handlers are dropped. From any thread.
  void Stop();
  // Stop, then waits for the threads Start began: afterwards no handler runs, so what the
  // handlers use may be destroyed. Not from a thread of the pool.
  void StopAndJoin() {
    Stop();
    Join();
  }

 private:
  // An io_context whose pending handlers can be destroyed before the pool's other contexts are.
  class Context : public boost::asio::io_context {
   public:
    Context() : io_context(1) {}  // a concurrency hint of 1: only ever run by its one thread
    void DropPendingWork() { shutdown(); }
  };
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  void Join();

  std::vector<std::unique_ptr<Context>> contexts_;
  std::vector<WorkGuard> guards_;  // keep idle contexts running until Stop
  std::vector<std::thread> threads_;
  std::mutex stop_mutex_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace farrowlink::async
