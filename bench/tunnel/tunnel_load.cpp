// One load tool for every path that scripts/bench compares (the service directly, an `ssh -L`
// forward, a FarrowLink tunnel), so that differences come from the path and not the tool.
//
//   tunnel_load echo --port P
//       TCP echo service on 127.0.0.1:P (0: a free port); prints "port N" once listening.
//   tunnel_load rr --host H --port P --seconds S [--size 64]
//       one connection, one request of SIZE bytes and its echo at a time; JSON with the round
//       trip's median and 99th percentile in microseconds.
//   tunnel_load connect --host H --port P --seconds S [--parallel K]
//       K workers, each in a loop: connect, one 64-byte exchange, close. A connection counts
//       only once its echo came back, so a tunnel is measured with its far end established.
//   tunnel_load hold --host H --port P --count N [--parallel K] [--timeout SECONDS]
//       opens N connections and does one 64-byte exchange on each (so every relay is set up
//       end to end), prints JSON with the number held, then keeps them idle until standard
//       input ends. It stops opening at the first connection that fails and says why.
//   tunnel_load setup --host H --port P --seconds S [--count N] [--stamp 1]
//       one new connection at a time (at most N, for at most S seconds): connect, send one byte,
//       wait for the first byte back, close. JSON with the median and 99th percentile of connect
//       to first byte back in microseconds; with --stamp 1 (against a stamp service) also of
//       connect to the first byte's arrival at the target, from the stamp the service sends.
//   tunnel_load stamp --port P
//       first-byte service on 127.0.0.1:P: answers a connection's first chunk with its first
//       byte and the steady clock's nanoseconds when that chunk arrived, then a newline. Every
//       process on this machine reads the same clock, so the client can subtract its own.
//   tunnel_load delay --listen [H:]P --connect H:P [--listen ... --connect ...]
//                     [--delay-ms ONE_WAY] [--rate-mbit R] [--buffer-mib B]
//       a long path in user space (delay_relay.h): each pair relays what it accepts to its
//       target with a one-way delay in each direction, an optional rate per direction and B MiB
//       of buffer per direction of a connection (default 64). Prints "port N" per listener; one
//       JSON line per connection as it closes, with its counts per direction.
//
// Client modes use blocking sockets with TCP_NODELAY on their own threads: nothing between the
// clock reads but the system calls of one exchange.
#include <netinet/in.h>
#include <netinet/tcp.h>

#include "delay_relay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Options {
  std::string mode;
  std::string host = "127.0.0.1";
  unsigned short port = 0;
  double seconds = 5;
  std::size_t size = 64;
  std::size_t parallel = 4;
  std::size_t count = 1000;
  double timeout = 10;
  bool stamp = false;
  double delay_ms = 0;
  double rate_mbit = 0;
  double buffer_mib = 64;
  std::vector<std::string> listen;   // the delay relay's listeners, paired in order with
  std::vector<std::string> connect;  // their targets
};

Options Parse(int argc, char** argv) {
  if (argc < 2)
    throw std::invalid_argument("usage: tunnel_load echo|rr|connect|hold|setup|stamp|delay [--option value]...");
  Options options;
  options.mode = argv[1];
  std::map<std::string, std::string> values;
  if ((argc - 2) % 2 != 0) throw std::invalid_argument(std::string("missing value for ") + argv[argc - 1]);
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--listen") options.listen.emplace_back(argv[i + 1]);
    else if (name == "--connect") options.connect.emplace_back(argv[i + 1]);
    else values[name] = argv[i + 1];
  }
  for (const auto& [name, value] : values) {
    if (name == "--host") options.host = value;
    else if (name == "--port") options.port = static_cast<unsigned short>(std::stoul(value));
    else if (name == "--seconds") options.seconds = std::stod(value);
    else if (name == "--size") options.size = std::stoul(value);
    else if (name == "--parallel") options.parallel = std::max<std::size_t>(1, std::stoul(value));
    else if (name == "--count") options.count = std::stoul(value);
    else if (name == "--timeout") options.timeout = std::stod(value);
    else if (name == "--stamp") options.stamp = value != "0";
    else if (name == "--delay-ms") options.delay_ms = std::stod(value);
    else if (name == "--rate-mbit") options.rate_mbit = std::stod(value);
    else if (name == "--buffer-mib") options.buffer_mib = std::stod(value);
    else throw std::invalid_argument("unknown option " + name);
  }
  return options;
}

tcp::endpoint Target(const Options& options) { return {asio::ip::make_address(options.host), options.port}; }

// ------------------------------------------------------------------------------------------
// echo

asio::awaitable<void> Echo(tcp::socket socket) {
  socket.set_option(tcp::no_delay(true));
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    const auto [read_error, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
    if (read_error) co_return;
    const auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(buffer, n), kTuple);
    if (write_error) co_return;
  }
}

std::int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The first-byte service: the first chunk's first byte back, with when that chunk arrived.
asio::awaitable<void> Stamp(tcp::socket socket) {
  socket.set_option(tcp::no_delay(true));
  std::array<char, 4096> buffer;
  const auto [read_error, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
  const std::int64_t arrived = SteadyNanos();
  if (read_error || n == 0) co_return;
  const std::string answer = std::string(1, buffer[0]) + std::to_string(arrived) + "\n";
  const auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(answer), kTuple);
  if (write_error) co_return;
  // The client closes first; whatever else it sends is read and dropped.
  for (;;) {
    const auto [error, more] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
    if (error) co_return;
  }
}

using Service = asio::awaitable<void> (*)(tcp::socket);

asio::awaitable<void> Accept(tcp::acceptor& acceptor, Service serve) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(kTuple);
    if (error == asio::error::no_descriptors) {
      // Out of descriptors: let closing connections give some back instead of spinning.
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      continue;
    }
    if (error) co_return;
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
  }
}

int RunService(const Options& options, Service serve) {
  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address(options.host), options.port));
  acceptor.listen(4096);
  std::printf("port %u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  asio::co_spawn(io, Accept(acceptor, serve), asio::detached);
  io.run();
  return 0;
}

// ------------------------------------------------------------------------------------------
// blocking client helpers

tcp::socket Connect(asio::io_context& io, const tcp::endpoint& target) {
  tcp::socket socket(io);
  socket.connect(target);
  socket.set_option(tcp::no_delay(true));
  return socket;
}

// One request and its whole echo.
void Exchange(tcp::socket& socket, const std::vector<char>& request, std::vector<char>& answer) {
  asio::write(socket, asio::buffer(request));
  asio::read(socket, asio::buffer(answer));
  if (answer != request) throw std::runtime_error("echo differs from the request");
}

// The q-quantile of sorted values (the nearest rank below).
double Quantile(const std::vector<double>& sorted, double q) {
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * sorted.size()))];
}

int RunRoundTrips(const Options& options) {
  asio::io_context io;
  tcp::socket socket = Connect(io, Target(options));
  std::vector<char> request(options.size), answer(options.size);
  for (std::size_t i = 0; i < request.size(); ++i) request[i] = static_cast<char>('a' + i % 26);
  // The first exchanges set the far end of a tunnel up (websocket, key agreement, target
  // connection): that is the connection test's business, not the round trip's.
  for (int i = 0; i < 50; ++i) Exchange(socket, request, answer);

  std::vector<double> micros;
  micros.reserve(1 << 20);
  const auto end = Clock::now() + std::chrono::duration<double>(options.seconds);
  for (auto now = Clock::now(); now < end;) {
    Exchange(socket, request, answer);
    const auto after = Clock::now();
    micros.push_back(std::chrono::duration<double, std::micro>(after - now).count());
    now = after;
  }
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) { return Quantile(micros, q); };
  double sum = 0;
  for (double m : micros) sum += m;
  std::printf("{\"count\":%zu,\"median_us\":%.2f,\"p99_us\":%.2f,\"mean_us\":%.2f,\"max_us\":%.2f}\n", micros.size(),
              at(0.5), at(0.99), sum / micros.size(), micros.back());
  return 0;
}

int RunConnections(const Options& options) {
  const tcp::endpoint target = Target(options);
  std::atomic<std::size_t> done{0}, failed{0};
  std::atomic<bool> stop{false};
  std::string first_error;
  std::mutex error_mutex;
  const auto started = Clock::now();
  const auto end = started + std::chrono::duration<double>(options.seconds);
  std::vector<std::thread> workers;
  for (std::size_t w = 0; w < options.parallel; ++w) {
    workers.emplace_back([&] {
      asio::io_context io;
      const std::vector<char> request(64, 'c');
      std::vector<char> answer(64);
      while (!stop && Clock::now() < end) {
        try {
          tcp::socket socket = Connect(io, target);
          Exchange(socket, request, answer);
          socket.close();
          ++done;
        } catch (const std::exception& e) {
          std::lock_guard lock(error_mutex);
          if (first_error.empty()) first_error = e.what();
          // A path that refuses every connection would otherwise spin for the whole run.
          if (++failed > 1000) stop = true;
        }
      }
    });
  }
  for (auto& worker : workers) worker.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf("{\"connections\":%zu,\"failed\":%zu,\"seconds\":%.3f,\"per_second\":%.1f,\"first_error\":\"%s\"}\n",
              done.load(), failed.load(), elapsed, done / elapsed, first_error.c_str());
  return 0;
}

// One new connection at a time, so that each one's set-up is measured alone: from before
// connect() to the first byte back and, against the stamp service, to its arrival there.
int RunSetup(const Options& options) {
  asio::io_context io;
  const tcp::endpoint target = Target(options);
  std::vector<double> first_back, at_target;
  std::size_t failed = 0;
  std::string first_error;
  const char probe = 's';
  const auto end = Clock::now() + std::chrono::duration<double>(options.seconds);
  while (Clock::now() < end && first_back.size() < options.count) {
    try {
      const auto started = Clock::now();
      tcp::socket socket = Connect(io, target);
      asio::write(socket, asio::buffer(&probe, 1));
      char back = 0;
      asio::read(socket, asio::buffer(&back, 1));
      const auto answered = Clock::now();
      if (back != probe) throw std::runtime_error("the first byte back differs from the one sent");
      if (options.stamp) {
        std::string stamp;
        asio::read_until(socket, asio::dynamic_buffer(stamp), '\n');
        const std::int64_t arrived = std::stoll(stamp);
        const std::int64_t sent = std::chrono::duration_cast<std::chrono::nanoseconds>(started.time_since_epoch()).count();
        at_target.push_back(static_cast<double>(arrived - sent) / 1000.0);
      }
      first_back.push_back(std::chrono::duration<double, std::micro>(answered - started).count());
    } catch (const std::exception& e) {
      if (first_error.empty()) first_error = e.what();
      if (++failed > 100) break;
    }
  }
  if (first_back.empty()) throw std::runtime_error("no connection answered: " + first_error);
  std::sort(first_back.begin(), first_back.end());
  std::sort(at_target.begin(), at_target.end());
  std::printf("{\"count\":%zu,\"failed\":%zu,\"median_us\":%.1f,\"p99_us\":%.1f", first_back.size(), failed,
              Quantile(first_back, 0.5), Quantile(first_back, 0.99));
  if (!at_target.empty())
    std::printf(",\"target_median_us\":%.1f,\"target_p99_us\":%.1f", Quantile(at_target, 0.5), Quantile(at_target, 0.99));
  std::printf(",\"first_error\":\"%s\"}\n", first_error.c_str());
  return 0;
}

// ------------------------------------------------------------------------------------------
// hold

struct Holder {
  asio::io_context& io;
  tcp::endpoint target;
  std::size_t wanted;
  std::chrono::milliseconds timeout;
  std::size_t next = 0;
  bool stopped = false;
  std::string first_error;
  std::vector<tcp::socket> held;
};

// Connect, one 64-byte request and its echo; the first error, if any.
asio::awaitable<boost::system::error_code> OpenSteps(tcp::socket& socket, tcp::endpoint target,
                                                     std::array<char, 64>& request, std::array<char, 64>& answer) {
  auto [connect_error] = co_await socket.async_connect(target, kTuple);
  if (connect_error) co_return connect_error;
  socket.set_option(tcp::no_delay(true));
  auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(request), kTuple);
  if (write_error) co_return write_error;
  auto [read_error, n] = co_await asio::async_read(socket, asio::buffer(answer), kTuple);
  co_return read_error;
}

asio::awaitable<bool> OpenOne(Holder& holder) {
  tcp::socket socket(holder.io);
  asio::steady_timer limit(holder.io, holder.timeout);
  std::array<char, 64> request;
  request.fill('h');
  std::array<char, 64> answer{};
  auto outcome = co_await (OpenSteps(socket, holder.target, request, answer) || limit.async_wait(kTuple));
  std::string why;
  if (outcome.index() == 1) why = "no echo within the time-out";
  else if (const auto& error = std::get<0>(outcome)) why = error.message();
  else if (answer != request) why = "echo differs from the request";
  if (!why.empty()) {
    if (holder.first_error.empty())
      holder.first_error = "connection " + std::to_string(holder.held.size() + 1) + ": " + why;
    co_return false;
  }
  holder.held.push_back(std::move(socket));
  co_return true;
}

asio::awaitable<void> OpenWorker(Holder& holder) {
  while (!holder.stopped && holder.next < holder.wanted) {
    ++holder.next;
    const bool opened = co_await OpenOne(holder);
    if (!opened) holder.stopped = true;
  }
}

int RunHold(const Options& options) {
  asio::io_context io(1);
  Holder holder{io, Target(options), options.count,
                std::chrono::milliseconds(static_cast<long>(options.timeout * 1000)), 0, false, {}, {}};
  holder.held.reserve(options.count);
  const auto started = Clock::now();
  for (std::size_t w = 0; w < options.parallel; ++w) asio::co_spawn(io, OpenWorker(holder), asio::detached);
  io.run();
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf("{\"wanted\":%zu,\"held\":%zu,\"seconds\":%.3f,\"first_error\":\"%s\"}\n", options.count,
              holder.held.size(), elapsed, holder.first_error.c_str());
  std::fflush(stdout);
  // Idle until told: the caller reads the memory of the processes on the path meanwhile.
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

// ------------------------------------------------------------------------------------------
// delay

tcp::endpoint ParseEndpoint(const std::string& text) {
  const auto colon = text.rfind(':');
  const std::string host = colon == std::string::npos ? "127.0.0.1" : text.substr(0, colon);
  const std::string port = colon == std::string::npos ? text : text.substr(colon + 1);
  return {asio::ip::make_address(host), static_cast<unsigned short>(std::stoul(port))};
}

std::string CountsJson(const farrowlink::bench::DirectionCounts& c) {
  return "{\"bytes\":" + std::to_string(c.bytes) + ",\"chunks\":" + std::to_string(c.chunks) +
         ",\"peak_queued\":" + std::to_string(c.peak_queued) + ",\"buffer_bound\":" + std::to_string(c.buffer_bound) + "}";
}

int RunDelay(const Options& options) {
  if (options.listen.empty() || options.listen.size() != options.connect.size())
    throw std::invalid_argument("--listen and --connect come in pairs");
  const farrowlink::bench::PathShape shape{std::chrono::microseconds(std::llround(options.delay_ms * 1000)),
                                           options.rate_mbit * 1e6,
                                           static_cast<std::size_t>(options.buffer_mib * 1024 * 1024)};
  asio::io_context io(1);
  std::vector<std::unique_ptr<farrowlink::bench::DelayRelay>> relays;
  for (std::size_t i = 0; i < options.listen.size(); ++i) {
    const tcp::endpoint listen = ParseEndpoint(options.listen[i]);
    auto report = [port = listen.port()](const farrowlink::bench::ConnectionReport& r) {
      std::string error = r.error;
      std::replace(error.begin(), error.end(), '"', '\'');
      std::printf("{\"listen\":%u,\"conn\":%llu,\"up\":%s,\"down\":%s,\"error\":\"%s\"}\n", port,
                  static_cast<unsigned long long>(r.id), CountsJson(r.up).c_str(), CountsJson(r.down).c_str(),
                  error.c_str());
      std::fflush(stdout);
    };
    relays.push_back(std::make_unique<farrowlink::bench::DelayRelay>(io.get_executor(), listen,
                                                                      ParseEndpoint(options.connect[i]), shape, report));
    std::printf("port %u\n", relays.back()->local_endpoint().port());
    relays.back()->Start();
  }
  std::fflush(stdout);
  io.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = Parse(argc, argv);
    if (options.mode == "echo") return RunService(options, Echo);
    if (options.mode == "stamp") return RunService(options, Stamp);
    if (options.mode == "delay") return RunDelay(options);
    if (options.port == 0) throw std::invalid_argument("--port is required");
    if (options.mode == "setup") return RunSetup(options);
    if (options.mode == "rr") return RunRoundTrips(options);
    if (options.mode == "connect") return RunConnections(options);
    if (options.mode == "hold") return RunHold(options);
    throw std::invalid_argument("unknown mode " + options.mode);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tunnel_load: %s\n", e.what());
    return 1;
  }
}
