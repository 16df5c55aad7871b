// The benchmark's delay relay (bench/tunnel/delay_relay.h), which stands between the two ends of
// every path the benchmark compares over a long path: bytes come out intact and in order both
// ways at once, through a full buffer and a rate limit as well, one side's end of stream reaches
// the other while the reverse direction still carries data, and a target that refuses ends the
// accepted connection instead of leaving it open.
#include "../../bench/tunnel/delay_relay.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

// GCC 12 mistakes Asio's coroutine frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace farrowlink::bench {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
const tcp::endpoint kLoopback(asio::ip::make_address("127.0.0.1"), 0);

// A failure inside a test's coroutine surfaces from run_one_for and fails the test.
void Rethrow(std::exception_ptr failure) {
  if (failure) std::rethrow_exception(failure);
}

std::vector<char> Pattern(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<char> bytes(size);
  for (auto& b : bytes) b = static_cast<char>(random());
  return bytes;
}

// Reads until the end of stream; the error that ended it when it was not one.
asio::awaitable<boost::system::error_code> ReadAll(tcp::socket& socket, std::vector<char>& into) {
  std::vector<char> buffer(50'000);  // not a multiple of the relay's reads
  for (;;) {
    auto [error, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
    into.insert(into.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    if (error == asio::error::eof) co_return boost::system::error_code{};
    if (error) co_return error;
  }
}

asio::awaitable<boost::system::error_code> Write(tcp::socket& socket, const std::vector<char>& bytes) {
  auto [error, n] = co_await asio::async_write(socket, asio::buffer(bytes), kTuple);
  co_return error;
}

// Writes in uneven pieces, then ends its sending side.
asio::awaitable<boost::system::error_code> WriteAllThenEnd(tcp::socket& socket, const std::vector<char>& bytes) {
  for (std::size_t at = 0, piece = 1; at < bytes.size(); at += piece, piece = piece * 7 % 90'001 + 1) {
    piece = std::min(piece, bytes.size() - at);
    auto [error, n] = co_await asio::async_write(socket, asio::buffer(bytes.data() + at, piece), kTuple);
    if (error) co_return error;
  }
  boost::system::error_code error;
  socket.shutdown(tcp::socket::shutdown_send, error);
  co_return error;
}

struct Case {
  const char* name;
  PathShape shape;
  std::size_t bytes_each_way;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class DelayRelayTransfer : public ::testing::TestWithParam<Case> {};

TEST_P(DelayRelayTransfer, CarriesBothWaysInOrderAndPassesEachEndOfStreamOn) {
  const Case& c = GetParam();
  asio::io_context io;
  tcp::acceptor target(io, kLoopback);
  std::optional<ConnectionReport> report;
  DelayRelay relay(io.get_executor(), kLoopback, target.local_endpoint(), c.shape,
                   [&](const ConnectionReport& r) { report = r; });
  relay.Start();

  const auto up = Pattern(c.bytes_each_way, 1);
  const auto down = Pattern(c.bytes_each_way, 2);
  const std::string after_end = "answered after the other side had ended";
  std::vector<char> target_got, client_got;
  boost::system::error_code target_read, target_write, client_read, client_write;
  bool target_done = false, client_done = false;

  // The target reads to the end while sending, then answers once more: that answer can only
  // arrive if the client's end of stream came through as a half-close, not a close.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto [error, socket] = co_await target.async_accept(kTuple);
    if (error) co_return;
    std::tie(target_read, target_write) = co_await (ReadAll(socket, target_got) && Write(socket, down));
    std::vector<char> last(after_end.begin(), after_end.end());
    co_await WriteAllThenEnd(socket, last);
    target_done = true;
  }, Rethrow);

  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    tcp::socket socket(io);
    auto [error] = co_await socket.async_connect(relay.local_endpoint(), kTuple);
    if (error) co_return;
    std::tie(client_write, client_read) = co_await (WriteAllThenEnd(socket, up) && ReadAll(socket, client_got));
    client_done = true;
  }, Rethrow);

  // A deadline for a relay that loses an end of stream; the closing report ends the run early.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!(client_done && target_done && report) && std::chrono::steady_clock::now() < deadline) io.run_one_for(1s);

  ASSERT_TRUE(client_done && target_done) << "a side never saw the end of stream";
  EXPECT_FALSE(target_read) << target_read.message();
  EXPECT_FALSE(target_write) << target_write.message();
  EXPECT_FALSE(client_read) << client_read.message();
  EXPECT_FALSE(client_write) << client_write.message();
  EXPECT_TRUE(target_got == up) << "target got " << target_got.size() << " of " << up.size() << " bytes, or out of order";
  auto expected_down = down;
  expected_down.insert(expected_down.end(), after_end.begin(), after_end.end());
  EXPECT_TRUE(client_got == expected_down) << "client got " << client_got.size() << " of " << expected_down.size()
                                           << " bytes, or out of order";
  ASSERT_TRUE(report) << "the relay never closed the connection";
  EXPECT_EQ(report->error, "");
  EXPECT_EQ(report->up.bytes, up.size());
  EXPECT_EQ(report->down.bytes, expected_down.size());
  EXPECT_LE(report->up.peak_queued, c.shape.buffer_bytes + 256 * 1024) << "buffer bound exceeded by more than one read";
}

PathShape Shape(std::chrono::microseconds delay, double rate, std::size_t buffer) { return {delay, rate, buffer}; }

INSTANTIATE_TEST_SUITE_P(
    Shapes, DelayRelayTransfer,
    ::testing::Values(Case{"no_delay", Shape(0us, 0, 64 << 20), 8 << 20},
                      // 32 times more data than buffer: reading pauses and resumes many times.
                      Case{"delay_with_small_buffer", Shape(2ms, 0, 64 << 10), 2 << 20},
                      Case{"delay_and_rate", Shape(1ms, 400e6, 1 << 20), 2 << 20}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DelayRelay, TargetThatRefusesEndsTheAcceptedConnection) {
  asio::io_context io;
  tcp::endpoint refused;
  {
    tcp::acceptor closed_again(io, kLoopback);
    refused = closed_again.local_endpoint();
  }
  std::optional<ConnectionReport> report;
  DelayRelay relay(io.get_executor(), kLoopback, refused, Shape(1ms, 0, 1 << 20),
                   [&](const ConnectionReport& r) { report = r; });
  relay.Start();

  std::optional<boost::system::error_code> ended;
  std::vector<char> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    tcp::socket socket(io);
    auto [error] = co_await socket.async_connect(relay.local_endpoint(), kTuple);
    if (error) co_return;
    co_await asio::async_write(socket, asio::buffer(std::string("hello")), kTuple);
    ended = co_await ReadAll(socket, got);
  }, Rethrow);

  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!(ended && report) && std::chrono::steady_clock::now() < deadline) io.run_one_for(1s);

  ASSERT_TRUE(ended) << "the accepted connection stayed open";
  EXPECT_TRUE(got.empty());
  ASSERT_TRUE(report);
  EXPECT_NE(report->error.find("connecting the target"), std::string::npos) << report->error;
}

}  // namespace
}  // namespace farrowlink::bench
