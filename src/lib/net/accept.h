// The accept loop every listener of the project runs: accept, hand the connection over, and
// keep going through the failures a busy process meets.
//
// A process out of descriptors (EMFILE, ENFILE) or kernel memory (ENOBUFS, ENOMEM) cannot take
// the connection waiting in the listen queue, so the listening socket stays readable: retrying
// at once would spin on a full core until a descriptor is freed. The loop pauses instead and
// accepts again; the waiting connection is served then. Any other failure (a peer that gave up
// before it was accepted) is reported and the loop goes straight on, unless the caller asks for
// a pause after every failure.
//
// The loop ends when the acceptor is closed or its accept cancelled. What is logged is the
// caller's: each listener keeps its own texts through the report callback.
#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "lib/base/net.h"

namespace farrowlink::net {

// What the loop tells its caller about. A shortage is a run of accepts failed for want of a
// descriptor or buffer; it ends with the next accept that succeeds.
enum class AcceptEvent {
  kShortageBegan,  // the first failed accept of a shortage
  kShortageGoesOn,  // each further failed accept of the same shortage
  kShortageEnded,  // a connection accepted after a shortage (error is empty)
  kFailed,         // any other failed accept
};

struct AcceptOptions {
  // How long the loop waits before accepting again after a shortage.
  std::chrono::milliseconds pause{100};
  // Pause after every failed accept, not only for a shortage.
  bool pause_after_any_failure = false;
  // Called for each event; may be empty.
  std::function<void(AcceptEvent event, const boost::system::error_code& error)> report;
};

// EMFILE, ENFILE, ENOBUFS, ENOMEM: the process or the system has no room for one more socket.
[[nodiscard]] bool OutOfDescriptors(const boost::system::error_code& error);

// Accepts on acceptor until it closes. Each connection is accepted onto next_executor() (asked
// once per accept, so connections can be spread over a pool) and given to serve(socket).
// acceptor must outlive the loop: let serve hold what owns it.
template <typename Acceptor, typename NextExecutor, typename Serve>
asio::awaitable<void> AcceptLoop(Acceptor& acceptor, NextExecutor next_executor, Serve serve, AcceptOptions options) {
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  bool short_of_descriptors = false;
  auto report = [&options](AcceptEvent event, const boost::system::error_code& error) {
    if (options.report) options.report(event, error);
  };
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(next_executor(), kTuple);
    if (error == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (error) {
      const bool shortage = OutOfDescriptors(error);
      if (shortage) {
        report(short_of_descriptors ? AcceptEvent::kShortageGoesOn : AcceptEvent::kShortageBegan, error);
        short_of_descriptors = true;
      } else {
        report(AcceptEvent::kFailed, error);
      }
      if (shortage || options.pause_after_any_failure) {
        pause.expires_after(options.pause);
        (void)co_await pause.async_wait(kTuple);
      }
      continue;
    }
    if (short_of_descriptors) report(AcceptEvent::kShortageEnded, {});
    short_of_descriptors = false;
    serve(std::move(socket));
  }
}

}  // namespace farrowlink::net
