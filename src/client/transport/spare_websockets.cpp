#include "client/transport/spare_websockets.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/flow/relay_common.h"
#include "lib/log/log.h"
#include "lib/ws/websocket.h"

// GCC 12 mistakes Asio's coroutine frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace farrowlink::client::transport {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// How long a spare's dial waits after the take that started it. A dial costs as much CPU as a
// connection's whole set-up, at both ends; started at once, it competes with the connection
// that took the spare for the cores just when that connection's first bytes are on their way
// (on 2 cores, a spare-carried first byte took about a third longer without the delay).
constexpr auto kDialDelay = std::chrono::milliseconds(5);
}  // namespace

SpareWebsockets::SpareWebsockets(async::ContextPool& pool, async::TaskGroup& tasks, SpareOptions options, Dial dial,
                                 std::string name)
    : pool_(pool), tasks_(tasks), options_(options), dial_(std::move(dial)), name_(std::move(name)) {}

std::optional<TunnelWebsocket> SpareWebsockets::Take() {
  std::optional<TunnelWebsocket> taken;
  std::size_t wanted = 0;
  {
    std::lock_guard guard(mutex_);
    if (closed_) return std::nullopt;
    const auto now = Clock::now();
    for (auto held = held_.begin(); held != held_.end() && !taken;) {
      if (held->retiring) {
        ++held;
        continue;
      }
      // Nobody reads a spare, so anything its receiver sent (a close, a "going away") or its
      // hang-up waits in the connection: such a spare would fail the connection that took it.
      if (held->expires <= now || held->spare.websocket->InputWaiting()) {
        held->retiring = true;
        Wake(held->timer);
        ++held;
        continue;
      }
      taken = std::move(held->spare);
      Wake(held->timer);  // its keeper has nothing left to do
      held = held_.erase(held);
    }
    wanted = Wanted();
  }
  Launch(wanted);
  return taken;
}

std::optional<asio::any_io_executor> SpareWebsockets::NextExecutor() {
  std::lock_guard guard(mutex_);
  for (const Held& held : held_)
    if (!held.retiring) return held.spare.websocket->executor();
  return std::nullopt;
}

void SpareWebsockets::Close(std::uint16_t code) {
  std::lock_guard guard(mutex_);
  if (!closed_) close_code_ = code;
  closed_ = true;
  for (Held& held : held_) {
    held.retiring = true;
    Wake(held.timer);
  }
}

std::size_t SpareWebsockets::Wanted() {
  if (closed_ || unsupported_ || options_.count == 0 || Clock::now() < paused_until_) return 0;
  std::size_t usable = 0;
  for (const Held& held : held_) usable += held.retiring ? 0 : 1;
  const std::size_t have = usable + dialling_;
  const std::size_t wanted = have < options_.count ? options_.count - have : 0;
  dialling_ += wanted;
  return wanted;
}

void SpareWebsockets::Launch(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const asio::any_io_executor executor = pool_.Next().get_executor();
    tasks_.Spawn(executor, Keep(shared_from_this(), executor), "spare websocket for " + name_);
  }
}

void SpareWebsockets::Wake(const std::shared_ptr<asio::steady_timer>& timer) {
  asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

asio::awaitable<void> SpareWebsockets::Keep(std::shared_ptr<SpareWebsockets> self, asio::any_io_executor executor) {
  {
    // Behind the connection that asked for it: its first bytes go first.
    asio::steady_timer behind(executor, kDialDelay);
    (void)co_await behind.async_wait(kTuple);
  }
  auto opened = co_await self->dial_(executor);
  std::shared_ptr<asio::steady_timer> timer;
  bool keep = false;
  std::uint16_t code = ws::kCloseNormal;
  {
    std::lock_guard guard(self->mutex_);
    --self->dialling_;
    if (!opened) {
      self->paused_until_ = Clock::now() + self->options_.lifetime;
    } else {
      if (opened->websocket->Subprotocol() != ws::kDeferredOpenSubprotocol && !self->unsupported_) {
        self->unsupported_ = true;
        log::LogDebug("the receiver of %s does not defer the open: no spare websockets for it", self->name_);
      }
      keep = !self->closed_ && !self->unsupported_;
      code = self->close_code_;
      if (keep) {
        const auto expires = Clock::now() + self->options_.lifetime;
        timer = std::make_shared<asio::steady_timer>(executor, expires);
        self->held_.push_back(Held{std::move(*opened), expires, timer});
      }
    }
  }
  if (!opened) {
    // The connections that follow dial for themselves and report what fails; this line comes
    // at most once a pause.
    log::Structured(log::StructuredLevel::kInfo, "spare websocket not opened; none for a while",
                    {{"listener", self->name_}, {"error", opened.error().text()}});
    co_return;
  }
  if (!keep) {
    co_await Retire(std::move(*opened), code);
    co_return;
  }
  (void)co_await timer->async_wait(kTuple);

  // Taken (then it is no longer held), expired, found unfit or closed.
  std::optional<TunnelWebsocket> left;
  {
    std::lock_guard guard(self->mutex_);
    for (auto held = self->held_.begin(); held != self->held_.end(); ++held) {
      if (held->timer != timer) continue;
      left = std::move(held->spare);
      self->held_.erase(held);
      code = self->close_code_;
      break;
    }
  }
  if (left) co_await Retire(std::move(*left), code);
}

asio::awaitable<void> SpareWebsockets::Retire(TunnelWebsocket spare, std::uint16_t code) {
  // A clean close: the receiver lets the slot go and records nothing for a spare never opened.
  (void)co_await spare.websocket->SendClose(code, flow::kCloseMessageTimeout);
  spare.websocket->CloseConnectionSoon();
}

}  // namespace farrowlink::client::transport
