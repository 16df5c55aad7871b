#include "lib/async/blocking.h"

#include <atomic>

namespace farrowlink::async {
namespace {

std::atomic<std::size_t> pending{0};

}  // namespace

boost::asio::thread_pool& BlockingPool() {
  // Sized for waiting, not computing: its threads mostly sit in network or disk calls.
  static boost::asio::thread_pool pool(8);
  return pool;
}

std::size_t PendingBlocking() { return pending.load(std::memory_order_relaxed); }

namespace detail {

bool TryReservePending(std::size_t max_pending) {
  std::size_t now = pending.load(std::memory_order_relaxed);
  do {
    if (now >= max_pending) return false;
  } while (!pending.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
  return true;
}

void ReservePending() { pending.fetch_add(1, std::memory_order_relaxed); }

void ReleasePending() { pending.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace detail
}  // namespace farrowlink::async
