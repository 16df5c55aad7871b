#include "lib/async/context_pool.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using farrowlink::async::ContextPool;

std::thread::id ThreadOf(asio::io_context& context) {
  std::promise<std::thread::id> id;
  asio::post(context, [&id] { id.set_value(std::this_thread::get_id()); });
  return id.get_future().get();
}

TEST(ContextPool, ConnectionsTakeTurnsAndEachContextKeepsOneThreadOfItsOwn) {
  ContextPool pool(3);
  pool.Start();

  std::vector<asio::io_context*> turns;
  for (int i = 0; i < 6; ++i) turns.push_back(&pool.Next());
  EXPECT_EQ(std::set<asio::io_context*>(turns.begin(), turns.end()).size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(turns[i], turns[i + 3]) << "turn " << i;

  std::set<std::thread::id> threads;
  for (std::size_t i = 0; i < pool.size(); ++i) {
    const auto first = ThreadOf(pool.at(i));
    EXPECT_EQ(ThreadOf(pool.at(i)), first) << "context " << i << " moved to another thread";
    EXPECT_NE(first, std::this_thread::get_id());
    threads.insert(first);
  }
  EXPECT_EQ(threads.size(), 3u);
}

TEST(ContextPool, RunServesUntilStoppedFromAnotherThread) {
  ContextPool pool(2);
  std::promise<void> served;
  // Idle contexts must keep running: nothing is posted to the second one before Run starts.
  asio::post(pool.at(0), [&] {
    asio::post(pool.at(1), [&] {
      served.set_value();
      pool.Stop();
    });
  });
  pool.Run();
  EXPECT_EQ(served.get_future().wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

// A connection accepted on one context and served on another leaves, at shutdown, handlers on
// the second that own I/O objects of the first. Destroying the pool must not touch a context
// that is already gone (ASan reports it, otherwise it may crash).
asio::awaitable<void> HoldForever(asio::io_context& other) {
  asio::steady_timer elsewhere(other, std::chrono::hours(1));
  asio::ip::tcp::acceptor listener(other, {asio::ip::make_address("127.0.0.1"), 0});
  asio::steady_timer here(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await here.async_wait(asio::use_awaitable);
}

TEST(ContextPool, DestroyingWithWorkPendingAcrossContextsIsSafe) {
  for (int order = 0; order < 2; ++order) {
    ContextPool pool(2);
    pool.Start();
    auto& holder = pool.at(order);
    auto& owner = pool.at(1 - order);
    std::promise<void> started;
    asio::post(holder, [&] {
      asio::co_spawn(holder, HoldForever(owner), asio::detached);
      started.set_value();
    });
    started.get_future().wait();
  }
  SUCCEED();
}

}  // namespace
