// Internal to the relays: a deadline for one socket read at a time.
//
// Only the read is cancelled when its deadline passes, never the socket (a relay's other pump
// may be writing to it at that moment), and a read that completed with data in time always
// delivers it, even if the deadline passed while its completion was queued.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>

namespace farrowlink::flow {

class ReadDeadline {
 public:
  // executor must be the one the reads are started from (the relay's strand).
  explicit ReadDeadline(const boost::asio::any_io_executor& executor) : state_(std::make_shared<State>(executor)) {}

  // Starts the clock for the next read, which must be bound to Slot().
  void Arm(std::chrono::steady_clock::duration timeout) {
    State& state = *state_;
    state.expired = false;
    state.timer.expires_after(timeout);
    state.timer.async_wait([weak = std::weak_ptr<State>(state_), generation = ++state.generation](
                               const boost::system::error_code& ec) {
      if (ec) return;
      auto state = weak.lock();
      if (!state || generation != state->generation) return;  // that read is over already
      state->expired = true;
      state->signal.emit(boost::asio::cancellation_type::total);
    });
  }

  boost::asio::cancellation_slot Slot() { return state_->signal.slot(); }

  // Stops the clock after the read completed with ec; true when the deadline ended it.
  bool Expired(const boost::system::error_code& ec) {
    State& state = *state_;
    ++state.generation;
    state.timer.cancel();
    return state.expired && ec == boost::asio::error::operation_aborted;
  }

 private:
  struct State {
    explicit State(const boost::asio::any_io_executor& executor) : timer(executor) {}
    boost::asio::steady_timer timer;
    boost::asio::cancellation_signal signal;
    std::uint64_t generation = 0;
    bool expired = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace farrowlink::flow
