// Spare websockets of one TCP tunnel: dialled, upgraded and keyed before a local connection asks
// for them, so that a program opening connection after connection (a browser loading a page, a
// connection pool, a health check) has its first bytes on the way at once instead of after a
// TCP connect, an upgrade and a key exchange.
//
// A spare offers the deferred open (ws::kDeferredOpenSubprotocol): its receiver connects the
// target only when the connection that takes the spare sends the open mark, so a spare never
// opens a connection to the target that nobody uses, and a target that speaks first is heard by
// the connection that takes it. A receiver that does not select the deferred open gets no
// spares from then on: its spare is closed at once.
//
// Bounds, so that a spare costs little and leaks nothing:
//   - spares are dialled only as local connections arrive: each Take tops the pool up to
//     `count` (held and being dialled together), so an idle tunnel holds none; the dial starts
//     a few milliseconds after the take, behind the first bytes of the connection that took one;
//   - a spare lives at most `lifetime` after its exchange (the login it was upgraded with must
//     not outlive its use by much; the receiver's keep-alive never gets to ping it), and is then
//     closed with 1000;
//   - a spare whose receiver has sent anything since the exchange (a close, a "going away" while
//     draining) or hung up is not handed out, but closed;
//   - a failed spare dial (the receiver at capacity, a login refused, no network) pauses the
//     dialling of spares for `lifetime`: the connections themselves still dial as before and
//     report what fails;
//   - Close (the listener's close, the service's stop) closes what is held and dials no more.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "client/transport/dialer.h"
#include "lib/async/context_pool.h"
#include "lib/async/task_group.h"
#include "lib/ws/websocket.h"

namespace farrowlink::client::transport {

// How many spares a busy tunnel keeps by default, and the most a setting may ask for.
inline constexpr std::size_t kDefaultSpareWebsockets = 2;
inline constexpr std::size_t kMaxSpareWebsockets = 8;

struct SpareOptions {
  std::size_t count = 0;  // spares held or being dialled at most; 0: none
  std::chrono::steady_clock::duration lifetime = std::chrono::seconds(15);
};

class SpareWebsockets : public std::enable_shared_from_this<SpareWebsockets> {
 public:
  // Dials one websocket with Opening::kDeferred, running it on the executor given.
  using Dial = std::function<boost::asio::awaitable<Result<TunnelWebsocket>>(boost::asio::any_io_executor)>;

  // tasks: where the dials and the spares' timers run, so that the owner waits for them; it must
  // outlive every Take and Close (the owner's listener task group, awaited after Close).
  SpareWebsockets(async::ContextPool& pool, async::TaskGroup& tasks, SpareOptions options, Dial dial, std::string name);

  // A spare fit to carry a connection now, if one is held; the pool is topped up behind it either
  // way. From any thread. The caller sends the open mark before anything else.
  [[nodiscard]] std::optional<TunnelWebsocket> Take();

  // Where the spare that Take would hand out now runs, if one is held: a listener accepts its
  // next connection there, so that the connection need not move. From any thread.
  [[nodiscard]] std::optional<boost::asio::any_io_executor> NextExecutor();

  // Closes the spares held with code (1001 when the service stops) and dials no more. From any
  // thread.
  void Close(std::uint16_t code = ws::kCloseNormal);

 private:
  struct Held {
    TunnelWebsocket spare;
    std::chrono::steady_clock::time_point expires;
    std::shared_ptr<boost::asio::steady_timer> timer;  // wakes its keeper at expiry, or sooner
    bool retiring = false;                             // its keeper closes it when it wakes
  };

  // How many dials would bring held and dialling up to the count, counted as dialling now.
  // Under the lock; Launch starts them after it (a dial may fail before it ever waits).
  std::size_t Wanted();
  void Launch(std::size_t count);
  // Dials one spare, holds it until it is taken or expires, and closes it if it was not taken.
  static boost::asio::awaitable<void> Keep(std::shared_ptr<SpareWebsockets> self, boost::asio::any_io_executor executor);
  static void Wake(const std::shared_ptr<boost::asio::steady_timer>& timer);
  static boost::asio::awaitable<void> Retire(TunnelWebsocket spare, std::uint16_t code);

  async::ContextPool& pool_;
  async::TaskGroup& tasks_;
  const SpareOptions options_;
  const Dial dial_;
  const std::string name_;  // the listener's address, for log lines

  std::mutex mutex_;
  std::deque<Held> held_;
  std::size_t dialling_ = 0;
  std::chrono::steady_clock::time_point paused_until_;
  bool unsupported_ = false;  // the receiver did not select the deferred open
  bool closed_ = false;
  std::uint16_t close_code_ = ws::kCloseNormal;  // what a spare is closed with
};

}  // namespace farrowlink::client::transport
