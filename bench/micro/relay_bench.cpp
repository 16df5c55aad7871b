// Bulk throughput through a pair of TCP relays joined by a websocket over loopback, the way a
// tunnel carries one connection:
//
//   app --TCP--> client relay --websocket--> receiver relay --TCP--> sink
//
// Two layouts: both ends on one io_context served by two threads (one per core here), or each
// end on a context pool of one thread, the way the receiver serves its connections and as two
// processes would run. "upload" sends from the application to the target; "download" the other
// way, so the client's masked websocket frames and the receiver's unmasked ones each get
// measured.
#include <benchmark/benchmark.h>
#include <openssl/rand.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>

#include <array>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "lib/async/context_pool.h"
#include "lib/flow/tcp.h"
#include "lib/ws/websocket.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace flow = farrowlink::flow;
namespace ws = farrowlink::ws;
using asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Starts a coroutine on the context; the benchmark thread waits for its result.
template <class T>
std::future<T> Start(asio::io_context& context, asio::awaitable<T> work) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  asio::co_spawn(context.get_executor(), std::move(work), [promise](std::exception_ptr, T value) {
    promise->set_value(std::move(value));
  });
  return future;
}

// (Coroutine functions rather than lambdas: a lambda coroutine must outlive its frame.)
asio::awaitable<bool> WriteAll(tcp::socket& socket, const std::vector<std::uint8_t>& source, std::size_t bytes) {
  for (std::size_t left = bytes; left > 0;) {
    const std::size_t n = std::min(left, source.size());
    auto [ec, sent] = co_await asio::async_write(socket, asio::buffer(source.data(), n), kTuple);
    if (ec) co_return false;
    left -= sent;
  }
  co_return true;
}

asio::awaitable<bool> ReadAll(tcp::socket& socket, std::vector<std::uint8_t>& drain, std::size_t bytes) {
  for (std::size_t received = 0; received < bytes;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(drain), kTuple);
    if (ec) co_return false;
    received += n;
  }
  co_return true;
}

asio::awaitable<farrowlink::Result<ws::WebSocketPtr>> AcceptOne(tcp::acceptor& acceptor) {
  auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), kTuple);
  if (ec) co_return farrowlink::Fail(ec.message());
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  beast::http::request<beast::http::string_body> request;
  co_await beast::http::async_read(stream, buffer, request, kTuple);
  co_return co_await ws::Accept(std::move(stream), request, std::chrono::seconds(10));
}

asio::awaitable<bool> CloseBoth(tcp::socket& a, tcp::socket& b) {
  boost::system::error_code ignored;
  a.close(ignored);
  b.close(ignored);
  co_return true;
}

// A connected loopback pair, each end on a strand of context.
std::pair<tcp::socket, tcp::socket> LoopbackPair(asio::io_context& context) {
  tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket dialled(asio::make_strand(context));
  dialled.connect(acceptor.local_endpoint());
  tcp::socket accepted(asio::make_strand(context));
  acceptor.accept(accepted);
  return {std::move(dialled), std::move(accepted)};
}

// Three hops in a row: sockets 2k and 2k + 1 are the two ends of hop k.
std::vector<tcp::socket> ThreeHops(asio::io_context& context) {
  std::vector<tcp::socket> sockets;
  for (int hop = 0; hop < 3; ++hop) {
    auto [dialled, accepted] = LoopbackPair(context);
    sockets.push_back(std::move(dialled));
    sockets.push_back(std::move(accepted));
  }
  return sockets;
}

enum class Layout { kSharedContext, kContextPerEnd };

class RelayPair {
 public:
  explicit RelayPair(Layout layout) {
    if (layout == Layout::kSharedContext) {
      shared_ = std::make_unique<asio::io_context>(2);
      shared_guard_.emplace(shared_->get_executor());
      for (int i = 0; i < 2; ++i) shared_threads_.emplace_back([this] { shared_->run(); });
    } else {
      client_pool_ = std::make_unique<farrowlink::async::ContextPool>(1);
      receiver_pool_ = std::make_unique<farrowlink::async::ContextPool>(1);
      client_pool_->Start();
      receiver_pool_->Start();
    }
    app_.emplace(ClientSide());
    sink_.emplace(ReceiverSide());
    ok_ = Connect();
  }

  ~RelayPair() {
    // Hanging up both outer ends ends both relays.
    Start(ClientSide(), CloseBoth(*app_, *sink_)).wait();
    if (client_run_.valid()) client_run_.wait();
    if (receiver_run_.valid()) receiver_run_.wait();
    app_.reset();
    sink_.reset();
    shared_guard_.reset();
    for (auto& thread : shared_threads_) thread.join();
    // The pools stop and join as they go.
  }

  bool ok() const { return ok_; }

  // Sends bytes from one outer end and reads them all at the other.
  bool Transfer(bool upload, std::size_t bytes) {
    auto written = Start(upload ? ClientSide() : ReceiverSide(), WriteAll(upload ? *app_ : *sink_, source_, bytes));
    auto read = Start(upload ? ReceiverSide() : ClientSide(), ReadAll(upload ? *sink_ : *app_, drain_, bytes));
    return written.get() && read.get();
  }

 private:
  asio::io_context& ClientSide() { return shared_ ? *shared_ : client_pool_->at(0); }
  asio::io_context& ReceiverSide() { return shared_ ? *shared_ : receiver_pool_->at(0); }

  bool Connect() {
    // The application dials the client's tunnel listener; the receiver dials the target.
    auto [app, client_side] = LoopbackPair(ClientSide());
    auto [receiver_side, sink] = LoopbackPair(ReceiverSide());
    *app_ = std::move(app);
    *sink_ = std::move(sink);

    tcp::acceptor acceptor(ReceiverSide(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    auto dialled = Start(ClientSide(), ws::Dial(ClientSide().get_executor(),
                                                "ws://127.0.0.1:" + std::to_string(port) + "/ws/bench"));
    auto accepted = Start(ReceiverSide(), AcceptOne(acceptor));
    auto server = accepted.get();
    auto client = dialled.get();
    if (!server || !client) return false;

    std::array<std::uint8_t, 32> key{};
    RAND_bytes(key.data(), static_cast<int>(key.size()));
    // The callers' settings: the client reads with a 30-second deadline, the receiver without.
    auto client_relay = flow::NewTcpBidirectionalConnection(std::move(client_side), *client, key,
                                                            std::chrono::seconds(30), false);
    auto receiver_relay =
        flow::NewTcpBidirectionalConnection(std::move(receiver_side), *server, key, std::chrono::seconds(0), false);
    if (!client_relay || !receiver_relay) return false;
    // The relays must outlive their runs.
    client_relay_ = *client_relay;
    receiver_relay_ = *receiver_relay;
    client_run_ = Start(ClientSide(), client_relay_->Run());
    receiver_run_ = Start(ReceiverSide(), receiver_relay_->Run());
    return true;
  }

  std::unique_ptr<asio::io_context> shared_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> shared_guard_;
  std::vector<std::thread> shared_threads_;
  std::unique_ptr<farrowlink::async::ContextPool> client_pool_;
  std::unique_ptr<farrowlink::async::ContextPool> receiver_pool_;
  std::optional<tcp::socket> app_;
  std::optional<tcp::socket> sink_;
  std::vector<std::uint8_t> source_ = std::vector<std::uint8_t>(1 << 20, 0x5a);
  std::vector<std::uint8_t> drain_ = std::vector<std::uint8_t>(1 << 20);
  flow::TcpRelay client_relay_;
  flow::TcpRelay receiver_relay_;
  std::future<farrowlink::Status> client_run_;
  std::future<farrowlink::Status> receiver_run_;
  bool ok_ = false;
};

void BM_RelayPairBulk(benchmark::State& state) {
  const bool upload = state.range(0) == 0;
  const auto layout = state.range(1) == 0 ? Layout::kSharedContext : Layout::kContextPerEnd;
  state.SetLabel(std::string(upload ? "upload" : "download") +
                 (layout == Layout::kSharedContext ? ", shared context" : ", context per end"));
  constexpr std::size_t kBytes = 256u << 20;
  RelayPair pair(layout);
  if (!pair.ok()) return state.SkipWithError("relay pair did not connect");
  for (auto _ : state) {
    if (!pair.Transfer(upload, kBytes)) return state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_RelayPairBulk)->ArgsProduct({{0, 1}, {0, 1}})->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same workload over one plain loopback TCP connection, for scale: the relay pair adds
// two more TCP hops, the websocket framing and the sealing on top of this.
void BM_LoopbackTcpBaseline(benchmark::State& state) {
  constexpr std::size_t kBytes = 256u << 20;
  asio::io_context context;
  auto guard = asio::make_work_guard(context);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&context] { context.run(); });
  auto [from, to] = LoopbackPair(context);
  std::vector<std::uint8_t> source(1 << 20, 0x5a), drain(1 << 20);
  for (auto _ : state) {
    auto written = Start(context, WriteAll(from, source, kBytes));
    auto read = Start(context, ReadAll(to, drain, kBytes));
    if (!written.get() || !read.get()) return state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
  from.close();
  to.close();
  guard.reset();
  for (auto& thread : threads) thread.join();
}
BENCHMARK(BM_LoopbackTcpBaseline)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Copies one socket to another in 32 KiB reads, as a relay would with no framing or sealing.
asio::awaitable<bool> Forward(tcp::socket& from, tcp::socket& to) {
  std::vector<std::uint8_t> buffer(32768);
  for (;;) {
    auto [read_error, n] = co_await from.async_read_some(asio::buffer(buffer), kTuple);
    if (read_error) break;
    auto [write_error, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), kTuple);
    if (write_error) break;
  }
  boost::system::error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);  // the end travels on, as a relay's would
  co_return true;
}

// The relay pair's three TCP hops with plain copying in between: the part of the relay pair's
// cost that is the kernel's, whatever the relays do.
void BM_ThreeHopCopyBaseline(benchmark::State& state) {
  constexpr std::size_t kBytes = 256u << 20;
  asio::io_context context;
  auto guard = asio::make_work_guard(context);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&context] { context.run(); });
  auto sockets = ThreeHops(context);
  auto first = Start(context, Forward(sockets[1], sockets[2]));
  auto second = Start(context, Forward(sockets[3], sockets[4]));
  std::vector<std::uint8_t> source(1 << 20, 0x5a), drain(1 << 20);
  for (auto _ : state) {
    auto written = Start(context, WriteAll(sockets[0], source, kBytes));
    auto read = Start(context, ReadAll(sockets[5], drain, kBytes));
    if (!written.get() || !read.get()) return state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
  Start(context, CloseBoth(sockets[0], sockets[5])).wait();
  first.wait();
  second.wait();
  for (auto& socket : sockets) socket.close();
  guard.reset();
  for (auto& thread : threads) thread.join();
}
BENCHMARK(BM_ThreeHopCopyBaseline)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same three hops with no event loop at all: a blocking thread per forwarder, the fastest
// any design moves bytes through three loopback connections on this machine. The relay pair
// cannot beat this, whatever it does about framing and sealing.
void BM_ThreeHopBlockingCeiling(benchmark::State& state) {
  constexpr std::size_t kBytes = 256u << 20;
  asio::io_context context;
  auto sockets = ThreeHops(context);
  std::vector<std::thread> forwarders;
  for (int hop = 0; hop < 2; ++hop) {
    forwarders.emplace_back([&from = sockets[2 * hop + 1], &to = sockets[2 * hop + 2]] {
      std::vector<std::uint8_t> buffer(32768);
      boost::system::error_code ec;
      for (;;) {
        const std::size_t n = from.read_some(asio::buffer(buffer), ec);
        if (ec) break;
        asio::write(to, asio::buffer(buffer.data(), n), ec);
        if (ec) break;
      }
      to.shutdown(tcp::socket::shutdown_send, ec);
    });
  }
  std::vector<std::uint8_t> source(1 << 20, 0x5a), drain(1 << 20);
  for (auto _ : state) {
    std::thread writer([&] {
      boost::system::error_code ec;
      for (std::size_t left = kBytes; left > 0 && !ec;)
        left -= asio::write(sockets[0], asio::buffer(source.data(), std::min(left, source.size())), ec);
    });
    std::size_t received = 0;
    boost::system::error_code ec;
    while (received < kBytes && !ec) received += sockets[5].read_some(asio::buffer(drain), ec);
    writer.join();
    if (ec) return state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
  boost::system::error_code ignored;
  sockets[0].shutdown(tcp::socket::shutdown_send, ignored);
  for (auto& thread : forwarders) thread.join();
}
BENCHMARK(BM_ThreeHopBlockingCeiling)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
