// Internal to the relays: a deadline for one socket read at a time.
//
// Only the read is cancelled when its deadline passes, never the socket (a relay's other pump
// may be writing to it at that moment), and a read that completed with data in time always
// delivers it, even if the deadline passed while its completion was queued.
//
// Arming costs a clock reading, not a timer operation: one timer wait stays outstanding and,
// when it fires early because reads kept completing, moves on to the latest read's deadline.
// Everything runs on the relay's strand.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>

namespace farrowlink::flow {

class ReadDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // executor must be the one the reads are started from (the relay's strand).
  explicit ReadDeadline(const boost::asio::any_io_executor& executor) : state_(std::make_shared<State>(executor)) {}

  // Starts the clock for the next read, which must be bound to Slot().
  void Arm(Clock::duration timeout) {
    State& state = *state_;
    state.deadline = Clock::now() + timeout;
    state.pending = true;
    state.expired = false;
    if (!state.waiting) Wait(state_);
  }

  boost::asio::cancellation_slot Slot() { return state_->signal.slot(); }

  // Stops the clock after the read completed with ec; true when the deadline ended it.
  bool Expired(const boost::system::error_code& ec) {
    State& state = *state_;
    state.pending = false;
    return state.expired && ec == boost::asio::error::operation_aborted;
  }

  // No more reads: drops the outstanding wait so that it holds nothing up.
  void Stop() {
    state_->pending = false;
    state_->timer.cancel();
  }

 private:
  struct State {
    explicit State(const boost::asio::any_io_executor& executor) : timer(executor) {}
    boost::asio::steady_timer timer;
    boost::asio::cancellation_signal signal;
    Clock::time_point deadline;
    bool pending = false;  // a read is outstanding
    bool waiting = false;  // the timer wait is outstanding
    bool expired = false;
  };

  static void Wait(const std::shared_ptr<State>& shared) {
    State& state = *shared;
    state.waiting = true;
    state.timer.expires_at(state.deadline);
    state.timer.async_wait([weak = std::weak_ptr<State>(shared)](const boost::system::error_code& ec) {
      auto state = weak.lock();
      if (!state) return;
      state->waiting = false;
      if (ec || !state->pending) return;  // stopped, or between reads: the next Arm waits again
      if (Clock::now() >= state->deadline) {
        state->expired = true;
        state->signal.emit(boost::asio::cancellation_type::total);
        return;
      }
      Wait(state);  // a later read moved the deadline
    });
  }

  std::shared_ptr<State> state_;
};

}  // namespace farrowlink::flow
