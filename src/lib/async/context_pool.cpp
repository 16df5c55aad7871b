#include "lib/async/context_pool.h"

#include <algorithm>

namespace farrowlink::async {

ContextPool::ContextPool(std::size_t threads) {
  threads = std::max<std::size_t>(threads, 1);
  for (std::size_t i = 0; i < threads; ++i) {
    contexts_.push_back(std::make_unique<Context>());
    guards_.emplace_back(contexts_.back()->get_executor());
  }
}

ContextPool::~ContextPool() {
  Stop();
  Join();
  // A handler pending on one context may own I/O objects of another (a connection handed over
  // by the accepting context); dropping every context's handlers before any context goes away
  // lets each such object close while its own context still exists.
  for (auto& context : contexts_) context->DropPendingWork();
}

boost::asio::io_context& ContextPool::Next() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void ContextPool::Start() {
  for (auto& context : contexts_) threads_.emplace_back([&context = *context] { context.run(); });
}

void ContextPool::Run() {
  for (std::size_t i = 1; i < contexts_.size(); ++i)
    threads_.emplace_back([&context = *contexts_[i]] { context.run(); });
  contexts_.front()->run();
  Join();
}

void ContextPool::Stop() {
  const std::lock_guard lock(stop_mutex_);
  guards_.clear();
  for (auto& context : contexts_) context->stop();
}

void ContextPool::Join() {
  for (auto& thread : threads_)
    if (thread.joinable()) thread.join();
  threads_.clear();
}

}  // namespace farrowlink::async
