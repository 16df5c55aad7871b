// A long network path between two TCP peers, made in user space (for kernels without netem):
// each accepted connection is relayed to one target, both ways, and every chunk read from one
// side is written to the other only once the path's one-way delay has passed since it was read
// (and, with a rate, once the link would have carried it). Order is kept; an end of stream is
// delayed like data and passed on as a shutdown of the other side's sending; both sockets close
// once both directions have ended, or at once on any error.
//
// The relay ends TCP on both of its sides, so the peers' own TCP sees a loop-back round trip:
// what it reproduces is the time a byte and an answer take (request/answer protocols, set-up
// exchanges, windows that the applications keep end to end, such as an SSH channel's), not TCP's
// window growth or loss over the path. To count the TCP handshake's round trip all the same, the
// target is connected one delay after the accept (when the SYN would arrive), and what the
// accepted peer sends is released no earlier than one round trip after the accept (when it
// would have seen the SYN-ACK) plus the delay.
//
// Buffering: per direction of each connection, reading pauses while the memory of the chunks
// waiting reaches PathShape::buffer_bytes (each chunk counts its allocation, at least
// kMinChunkCharge, which bounds the number of chunks too), so one direction holds at most
// buffer_bytes plus one read (kReadSize). Throughput through the relay is then bounded by about
// buffer_bytes / delay as well as by the rate; DirectionCounts says whether that bound was ever
// what held a sender back.
//
// Header-only and single-threaded: run it on one io_context thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace farrowlink::bench {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct PathShape {
  std::chrono::microseconds one_way_delay{0};
  double rate_bits_per_second = 0;       // per direction; 0: no limit
  std::size_t buffer_bytes = 64 << 20;  // per direction of one connection
};

struct DirectionCounts {
  std::uint64_t bytes = 0;
  std::uint64_t chunks = 0;        // reads that returned data: the segments as the relay saw them
  std::size_t peak_queued = 0;     // most buffer memory waiting at once
  std::uint64_t buffer_bound = 0;  // pauses with the buffer full while the oldest chunk was still
                                   // in flight: the buffer, not the receiver, held the sender back
};

struct ConnectionReport {
  std::uint64_t id = 0;
  DirectionCounts up;    // accepted peer -> target
  DirectionCounts down;  // target -> accepted peer
  std::string error;     // empty when both directions ended with an end of stream
};

namespace delay_detail {

using Clock = std::chrono::steady_clock;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
inline constexpr std::size_t kReadSize = 256 * 1024;
// Small reads are copied to a buffer of their own size; each still counts this much against the
// buffer bound, so a stream of tiny chunks cannot queue millions of them.
inline constexpr std::size_t kMinChunkCharge = 1024;

struct Chunk {
  std::vector<char> data;
  Clock::time_point release;
  bool end = false;
  std::size_t charge() const { return std::max(data.capacity(), kMinChunkCharge); }
};

struct Direction {
  Direction(tcp::socket& from, tcp::socket& to, const asio::any_io_executor& executor)
      : from(from), to(to), data_ready(executor), space_ready(executor) {}
  tcp::socket& from;
  tcp::socket& to;
  std::deque<Chunk> queue;
  std::size_t queued = 0;
  asio::steady_timer data_ready;   // the writer waits here for a chunk or its release time
  asio::steady_timer space_ready;  // the reader waits here while the buffer is full
  Clock::time_point link_free{};   // when the rate-limited link has sent what it was given
  Clock::time_point not_before{};  // nothing leaves earlier (the emulated handshake)
  DirectionCounts counts;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket accepted, tcp::endpoint target, PathShape shape, std::uint64_t id,
          std::function<void(const ConnectionReport&)> report)
      : client_(std::move(accepted)),
        server_(client_.get_executor()),
        handshake_(client_.get_executor()),
        target_(std::move(target)),
        shape_(shape),
        up_(client_, server_, client_.get_executor()),
        down_(server_, client_, client_.get_executor()),
        report_(std::move(report)) {
    report_state_.id = id;
  }

  void Start() {
    const auto accepted_at = Clock::now();
    up_.not_before = accepted_at + 2 * shape_.one_way_delay;
    boost::system::error_code ignored;
    client_.set_option(tcp::no_delay(true), ignored);
    Spawn(Read(up_));
    Spawn(ConnectTarget(accepted_at));
  }

  void Close() { Finish({}); }

 private:
  void Spawn(asio::awaitable<void> task) {
    asio::co_spawn(client_.get_executor(), std::move(task), [self = shared_from_this()](std::exception_ptr failure) {
      if (!failure) return;
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        self->Finish(e.what());
      }
    });
  }

  asio::awaitable<void> ConnectTarget(Clock::time_point accepted_at) {
    auto self = shared_from_this();
    if (shape_.one_way_delay.count() > 0) {
      handshake_.expires_at(accepted_at + shape_.one_way_delay);
      co_await handshake_.async_wait(kTuple);
      if (closed_) co_return;
    }
    auto [error] = co_await server_.async_connect(target_, kTuple);
    if (closed_) co_return;
    if (error) co_return Finish("connecting the target: " + error.message());
    boost::system::error_code ignored;
    server_.set_option(tcp::no_delay(true), ignored);
    Spawn(Write(up_));
    Spawn(Read(down_));
    Spawn(Write(down_));
  }

  Clock::time_point ReleaseTime(Direction& d, Clock::time_point read_at, std::size_t n) {
    auto start = std::max(read_at, d.not_before);
    if (shape_.rate_bits_per_second > 0) {
      start = std::max(start, d.link_free);
      d.link_free = start + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(static_cast<double>(n) * 8 / shape_.rate_bits_per_second));
      start = d.link_free;
    }
    return start + shape_.one_way_delay;
  }

  void Push(Direction& d, Chunk chunk) {
    d.queued += chunk.charge();
    d.counts.peak_queued = std::max(d.counts.peak_queued, d.queued);
    d.queue.push_back(std::move(chunk));
    d.data_ready.cancel();
  }

  asio::awaitable<void> Read(Direction& d) {
    auto self = shared_from_this();
    for (;;) {
      while (d.queued >= shape_.buffer_bytes && !closed_) {
        if (!d.queue.empty() && d.queue.front().release > Clock::now()) ++d.counts.buffer_bound;
        d.space_ready.expires_at(Clock::time_point::max());
        co_await d.space_ready.async_wait(kTuple);
      }
      if (closed_) co_return;
      std::vector<char> buffer(kReadSize);
      auto [error, n] = co_await d.from.async_read_some(asio::buffer(buffer), kTuple);
      if (closed_) co_return;
      const auto now = Clock::now();
      if (error == asio::error::eof) {
        Push(d, Chunk{{}, ReleaseTime(d, now, 0), true});
        co_return;
      }
      if (error) co_return Finish(error.message());
      if (n < kReadSize / 4) buffer = std::vector<char>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
      else buffer.resize(n);
      d.counts.bytes += n;
      ++d.counts.chunks;
      Push(d, Chunk{std::move(buffer), ReleaseTime(d, now, n)});
    }
  }

  asio::awaitable<void> Write(Direction& d) {
    auto self = shared_from_this();
    std::vector<asio::const_buffer> ready;
    for (;;) {
      if (closed_) co_return;
      if (d.queue.empty()) {
        d.data_ready.expires_at(Clock::time_point::max());
        co_await d.data_ready.async_wait(kTuple);
        continue;
      }
      const auto now = Clock::now();
      if (d.queue.front().release > now) {
        d.data_ready.expires_at(d.queue.front().release);
        co_await d.data_ready.async_wait(kTuple);
        continue;
      }
      if (d.queue.front().end) {
        boost::system::error_code error;
        d.to.shutdown(tcp::socket::shutdown_send, error);
        if (error) co_return Finish("passing the end of stream on: " + error.message());
        d.queue.pop_front();
        if (--open_directions_ == 0) Finish({});
        co_return;
      }
      // Everything due goes out in one write (a few hundred KiB at most), so that a path
      // without delay costs one system call per batch rather than per chunk.
      ready.clear();
      std::size_t charge = 0;
      for (const auto& chunk : d.queue) {
        if (chunk.end || chunk.release > now || ready.size() == 16) break;
        ready.emplace_back(asio::buffer(chunk.data));
        charge += chunk.charge();
      }
      auto [error, written] = co_await asio::async_write(d.to, ready, kTuple);
      if (closed_) co_return;
      if (error) co_return Finish(error.message());
      for (std::size_t i = 0; i < ready.size(); ++i) d.queue.pop_front();
      d.queued -= charge;
      d.space_ready.cancel();
    }
  }

  void Finish(const std::string& error) {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    client_.close(ignored);
    server_.close(ignored);
    handshake_.cancel();
    for (Direction* d : {&up_, &down_}) {
      d->data_ready.cancel();
      d->space_ready.cancel();
    }
    report_state_.up = up_.counts;
    report_state_.down = down_.counts;
    report_state_.error = error;
    if (report_) report_(report_state_);
  }

  tcp::socket client_;
  tcp::socket server_;
  asio::steady_timer handshake_;
  tcp::endpoint target_;
  PathShape shape_;
  Direction up_;
  Direction down_;
  std::function<void(const ConnectionReport&)> report_;
  ConnectionReport report_state_;
  int open_directions_ = 2;
  bool closed_ = false;
};

}  // namespace delay_detail

// Listens on one endpoint and relays every connection it accepts to target over the shaped path.
class DelayRelay {
 public:
  using Report = std::function<void(const ConnectionReport&)>;

  DelayRelay(const asio::any_io_executor& executor, const tcp::endpoint& listen, tcp::endpoint target, PathShape shape,
             Report report = {})
      : acceptor_(executor, listen), target_(std::move(target)), shape_(shape), report_(std::move(report)) {
    acceptor_.listen(asio::socket_base::max_listen_connections);
  }

  tcp::endpoint local_endpoint() const { return acceptor_.local_endpoint(); }

  void Start() {
    asio::co_spawn(acceptor_.get_executor(), Accept(), [](std::exception_ptr failure) {
      if (!failure) return;
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "delay relay stopped accepting: %s\n", e.what());
      }
    });
  }

  // Stops accepting and closes every connection still open (each reports as it closes).
  void Stop() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    for (auto& weak : sessions_)
      if (auto session = weak.lock()) session->Close();
    sessions_.clear();
  }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [error, socket] = co_await acceptor_.async_accept(delay_detail::kTuple);
      if (error == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
      if (error) {
        // Out of descriptors or a connection reset before its accept: wait a moment, go on.
        asio::steady_timer pause(acceptor_.get_executor(), std::chrono::milliseconds(20));
        co_await pause.async_wait(delay_detail::kTuple);
        continue;
      }
      std::erase_if(sessions_, [](const auto& weak) { return weak.expired(); });
      auto session = std::make_shared<delay_detail::Session>(std::move(socket), target_, shape_, ++next_id_, report_);
      sessions_.push_back(session);
      session->Start();
    }
  }

  tcp::acceptor acceptor_;
  tcp::endpoint target_;
  PathShape shape_;
  Report report_;
  std::uint64_t next_id_ = 0;
  std::vector<std::weak_ptr<delay_detail::Session>> sessions_;
};

}  // namespace farrowlink::bench
