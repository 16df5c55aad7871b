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
//   tunnel_load setup --host H --port P --seconds S [--count N] [--stamp 1] [--pause-ms G]
//       one new connection at a time (at most N, for at most S seconds): connect, send one byte,
//       wait for the first byte back, close. JSON with the median and 99th percentile of connect
//       to first byte back in microseconds; with --stamp 1 (against a stamp service) also of
//       connect to the first byte's arrival at the target, from the stamp the service sends.
//       --pause-ms: a pause after each close, as a person or a page opens connections, instead
//       of the next one at once (which leaves a path no time between connections).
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
//   tunnel_load forward --listen [H:]P --connect H:P [--upgrade none|client|server]
//       a bare per-connection forwarder: each accepted connection gets its own new TCP
//       connection to the target and both directions are copied, nothing framed or sealed. Two
//       in a row stand where the client service and the receiver stand. With --upgrade client it
//       sends a websocket upgrade request on its new connection and waits for the 101 before
//       copying; with --upgrade server it reads that request and answers 101 while it dials
//       the target (no frames follow either way). Prints "port N" once listening.
//   tunnel_load udp-echo --port P
//       UDP echo service on 127.0.0.1:P (0: a free port); prints "port N" once bound.
//   tunnel_load udp --host H --port P [--count N] [--timeout SECONDS]
//       N datagrams one at a time, each waiting for its echo; JSON with the number answered.
//   tunnel_load front --port P --connect H:P --cookie NAME --session VALUE --token-file F
//       a login front on 127.0.0.1:P for the receiver at H:P: a request whose cookie NAME holds
//       VALUE goes on with the token of file F in its Jwt header (websocket upgrades go on with
//       the cookie alone, for the receiver to find the token by it); a request that carries a
//       Jwt header of its own goes on unchanged; anything else is sent to /login.
//   tunnel_load mix --seconds S [--short H:P]... [--rate R] [--transfer H:P]... [--transfers K]
//                   [--transfer-mib M] [--transfer-mbit B] [--udp H:P]... [--udp-flows F]
//                   [--gap-min G] [--gap-max G] [--report-every SECONDS] [--timeout SECONDS]
//       a steady mix for S seconds against echo services: R short connections a second spread
//       over the --short targets (connect, one line echoed, half-close, the far end's close),
//       K transfers at a time per --transfer target (M MiB each way at B Mbit/s, every byte
//       checked, then a pause of a second), F UDP flows per --udp target (a datagram and its
//       echo, then an idle gap of G to G seconds; a UDP tunnel answers only its latest local
//       sender, so flows that share one may take each other's echoes). One JSON line of running counts every
//       report interval and a last one, with "done": true, once every connection has ended.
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
#include <boost/asio/ip/udp.hpp>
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
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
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
  double pause_ms = 0;  // setup: between one connection's close and the next connect
  double delay_ms = 0;
  double rate_mbit = 0;
  double buffer_mib = 64;
  std::vector<std::string> listen;   // the delay relay's listeners, paired in order with
  std::vector<std::string> connect;  // their targets
  std::string upgrade;  // forward: none, client or server
  // front
  std::string cookie, session, token_file;
  // mix
  std::vector<std::string> short_targets, transfer_targets, udp_targets;
  double rate = 0;
  std::size_t transfers = 1;
  double transfer_mib = 8;
  double transfer_mbit = 32;
  std::size_t udp_flows = 2;
  double gap_min = 5;
  double gap_max = 40;
  double report_every = 10;
};

Options Parse(int argc, char** argv) {
  if (argc < 2)
    throw std::invalid_argument("usage: tunnel_load echo|rr|connect|hold|setup|stamp|delay|forward|udp-echo|udp|front|mix [--option value]...");
  Options options;
  options.mode = argv[1];
  std::map<std::string, std::string> values;
  if ((argc - 2) % 2 != 0) throw std::invalid_argument(std::string("missing value for ") + argv[argc - 1]);
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--listen") options.listen.emplace_back(argv[i + 1]);
    else if (name == "--connect") options.connect.emplace_back(argv[i + 1]);
    else if (name == "--short") options.short_targets.emplace_back(argv[i + 1]);
    else if (name == "--transfer") options.transfer_targets.emplace_back(argv[i + 1]);
    else if (name == "--udp") options.udp_targets.emplace_back(argv[i + 1]);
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
    else if (name == "--pause-ms") options.pause_ms = std::stod(value);
    else if (name == "--delay-ms") options.delay_ms = std::stod(value);
    else if (name == "--rate-mbit") options.rate_mbit = std::stod(value);
    else if (name == "--buffer-mib") options.buffer_mib = std::stod(value);
    else if (name == "--upgrade") options.upgrade = value;
    else if (name == "--cookie") options.cookie = value;
    else if (name == "--session") options.session = value;
    else if (name == "--token-file") options.token_file = value;
    else if (name == "--rate") options.rate = std::stod(value);
    else if (name == "--transfers") options.transfers = std::stoul(value);
    else if (name == "--transfer-mib") options.transfer_mib = std::stod(value);
    else if (name == "--transfer-mbit") options.transfer_mbit = std::stod(value);
    else if (name == "--udp-flows") options.udp_flows = std::stoul(value);
    else if (name == "--gap-min") options.gap_min = std::stod(value);
    else if (name == "--gap-max") options.gap_max = std::stod(value);
    else if (name == "--report-every") options.report_every = std::stod(value);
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
    if (options.pause_ms > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(options.pause_ms));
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

// ------------------------------------------------------------------------------------------
// udp-echo, udp

int RunUdpEcho(const Options& options) {
  asio::io_context io(1);
  udp::socket socket(io, udp::endpoint(asio::ip::make_address(options.host), options.port));
  std::printf("port %u\n", socket.local_endpoint().port());
  std::fflush(stdout);
  std::array<char, 65536> buffer;
  udp::endpoint peer;
  for (;;) {
    boost::system::error_code error;
    const std::size_t n = socket.receive_from(asio::buffer(buffer), peer, 0, error);
    if (error) continue;
    socket.send_to(asio::buffer(buffer.data(), n), peer, 0, error);
  }
}

// One datagram and its echo; empty when it came back, else why not. An echo of an earlier
// datagram that arrives late is passed over.
asio::awaitable<std::string> UdpExchange(udp::socket& socket, const std::string& payload, Clock::duration timeout) {
  auto [send_error, sent] = co_await socket.async_send(asio::buffer(payload), kTuple);
  if (send_error) co_return "send: " + send_error.message();
  asio::steady_timer limit(socket.get_executor(), timeout);
  std::array<char, 2048> buffer;
  for (;;) {
    auto outcome = co_await (socket.async_receive(asio::buffer(buffer), kTuple) || limit.async_wait(kTuple));
    if (outcome.index() == 1) co_return "no echo within the time-out";
    const auto [error, n] = std::get<0>(outcome);
    if (error) co_return "receive: " + error.message();
    if (std::string_view(buffer.data(), n) == payload) co_return "";
  }
}

int RunUdp(const Options& options) {
  asio::io_context io(1);
  std::size_t answered = 0;
  std::string first_error;
  auto run = [&]() -> asio::awaitable<void> {
    udp::socket socket(io);
    socket.open(udp::v4());
    socket.connect(udp::endpoint(asio::ip::make_address(options.host), options.port));
    const auto timeout = std::chrono::milliseconds(static_cast<long>(options.timeout * 1000));
    for (std::size_t i = 0; i < options.count; ++i) {
      const std::string why = co_await UdpExchange(socket, "datagram " + std::to_string(i), timeout);
      if (why.empty()) ++answered;
      else if (first_error.empty()) first_error = why;
    }
  };
  asio::co_spawn(io, run(), asio::detached);
  io.run();
  std::printf("{\"sent\":%zu,\"answered\":%zu,\"first_error\":\"%s\"}\n", options.count, answered, first_error.c_str());
  return 0;
}

// ------------------------------------------------------------------------------------------
// front

bool SameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The value of the first header called name in a request head; empty without one.
std::string HeaderValue(std::string_view head, std::string_view name) {
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;) {
    const std::size_t start = at + 2;
    const std::size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) break;
    const std::string_view line = head.substr(start, end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && SameLetters(line.substr(0, colon), name)) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
      return std::string(value);
    }
    at = end;
  }
  return {};
}

// The value of the cookie called name in a Cookie header ("a=1; sess=xyz").
std::string CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    std::string_view pair = header.substr(0, header.find(';'));
    header.remove_prefix(std::min(header.size(), pair.size() + 1));
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    const auto equals = pair.find('=');
    if (equals != std::string_view::npos && pair.substr(0, equals) == name) return std::string(pair.substr(equals + 1));
  }
  return {};
}

// Copies one direction until it ends: an end of stream becomes a half-close of the other
// side, anything else closes it.
asio::awaitable<void> Pump(tcp::socket& from, tcp::socket& to) {
  std::array<char, 64 * 1024> buffer;
  boost::system::error_code ignored;
  for (;;) {
    const auto [read_error, n] = co_await from.async_read_some(asio::buffer(buffer), kTuple);
    if (read_error == asio::error::eof) {
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (read_error) break;
    const auto [write_error, written] = co_await asio::async_write(to, asio::buffer(buffer, n), kTuple);
    if (write_error) break;
  }
  to.close(ignored);
  from.close(ignored);
}

struct Front {
  tcp::endpoint upstream;
  std::string cookie, session, token;
};

asio::awaitable<void> FrontConnection(tcp::socket client, const Front& front) {
  std::string head;
  asio::steady_timer deadline(client.get_executor(), std::chrono::seconds(10));
  auto read = co_await (asio::async_read_until(client, asio::dynamic_buffer(head, 16 * 1024), "\r\n\r\n", kTuple) ||
                        deadline.async_wait(kTuple));
  if (read.index() != 0) co_return;
  const auto [read_error, head_size] = std::get<0>(read);
  if (read_error) co_return;
  // Whatever followed the head (the first websocket frames) goes on after it.
  const std::string rest = head.substr(head_size);
  head.resize(head_size);
  if (HeaderValue(head, "Jwt").empty()) {
    if (front.session.empty() || CookieValue(HeaderValue(head, "Cookie"), front.cookie) != front.session) {
      static constexpr std::string_view kToLogin =
          "HTTP/1.1 302 Found\r\nLocation: /login\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      co_await asio::async_write(client, asio::buffer(kToLogin), kTuple);
      co_return;
    }
    if (!SameLetters(HeaderValue(head, "Upgrade"), "websocket")) head.insert(head_size - 2, "Jwt: " + front.token + "\r\n");
  }
  tcp::socket upstream(client.get_executor());
  const auto [connect_error] = co_await upstream.async_connect(front.upstream, kTuple);
  if (connect_error) co_return;
  boost::system::error_code ignored;
  client.set_option(tcp::no_delay(true), ignored);
  upstream.set_option(tcp::no_delay(true), ignored);
  const std::array<asio::const_buffer, 2> first{asio::buffer(head), asio::buffer(rest)};
  const auto [write_error, written] = co_await asio::async_write(upstream, first, kTuple);
  if (write_error) co_return;
  co_await (Pump(client, upstream) && Pump(upstream, client));
}

int RunFront(const Options& options) {
  if (options.connect.size() != 1 || options.cookie.empty() || options.token_file.empty())
    throw std::invalid_argument("front needs --connect, --cookie and --token-file");
  Front front{ParseEndpoint(options.connect.front()), options.cookie, options.session, {}};
  std::ifstream file(options.token_file);
  if (!std::getline(file, front.token) || front.token.empty()) throw std::runtime_error("no token in " + options.token_file);
  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address(options.host), options.port));
  acceptor.listen(4096);
  std::printf("port %u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  auto accept = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(kTuple);
      if (error == asio::error::no_descriptors) {
        asio::steady_timer pause(io, std::chrono::milliseconds(50));
        co_await pause.async_wait(kTuple);
        continue;
      }
      if (error) co_return;
      asio::co_spawn(io, FrontConnection(std::move(socket), front), asio::detached);
    }
  };
  asio::co_spawn(io, accept(), asio::detached);
  io.run();
  return 0;
}

// ------------------------------------------------------------------------------------------
// forward

// What a per-connection forwarder adds to each new connection: its own TCP connection to the
// next hop and, with an upgrade, one HTTP request and its 101 answer on it before any data.
enum class Upgrade { kNone, kClient, kServer };

constexpr std::string_view kUpgradeRequest =
    "GET /ws/forward HTTP/1.1\r\nHost: forward\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
constexpr std::string_view kUpgradeAnswer =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

// Reads up to the end of an HTTP head; what came after it stays in rest.
asio::awaitable<bool> ReadHead(tcp::socket& socket, std::string& head, std::string& rest) {
  std::string buffer;
  const auto [error, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", kTuple);
  if (error) co_return false;
  head = buffer.substr(0, n);
  rest = buffer.substr(n);
  co_return true;
}

asio::awaitable<void> ForwardConnection(tcp::socket client, tcp::endpoint next, Upgrade upgrade) {
  boost::system::error_code ignored;
  client.set_option(tcp::no_delay(true), ignored);
  tcp::socket upstream(client.get_executor());
  std::string head, early;  // early: the client's bytes that came with its upgrade request
  if (upgrade == Upgrade::kServer) {
    // As the receiver does: the upgrade is read and answered while the target is dialled.
    auto dial = [&]() -> asio::awaitable<bool> {
      const auto [error] = co_await upstream.async_connect(next, kTuple);
      co_return !error;
    };
    auto answer = [&]() -> asio::awaitable<bool> {
      if (!co_await ReadHead(client, head, early)) co_return false;
      if (head.rfind("GET ", 0) != 0) co_return false;
      const auto [error, n] = co_await asio::async_write(client, asio::buffer(kUpgradeAnswer), kTuple);
      co_return !error;
    };
    const auto [dialled, answered] = co_await (dial() && answer());
    if (!dialled || !answered) co_return;
  } else {
    const auto [connect_error] = co_await upstream.async_connect(next, kTuple);
    if (connect_error) co_return;
  }
  upstream.set_option(tcp::no_delay(true), ignored);
  if (upgrade == Upgrade::kClient) {
    const auto [write_error, n] = co_await asio::async_write(upstream, asio::buffer(kUpgradeRequest), kTuple);
    if (write_error) co_return;
    std::string after;
    if (!co_await ReadHead(upstream, head, after)) co_return;
    if (head.rfind("HTTP/1.1 101", 0) != 0) co_return;
    if (!after.empty()) {
      const auto [error, written] = co_await asio::async_write(client, asio::buffer(after), kTuple);
      if (error) co_return;
    }
  }
  if (!early.empty()) {
    const auto [error, written] = co_await asio::async_write(upstream, asio::buffer(early), kTuple);
    if (error) co_return;
  }
  co_await (Pump(client, upstream) && Pump(upstream, client));
}

int RunForward(const Options& options, Upgrade upgrade) {
  if (options.listen.size() != 1 || options.connect.size() != 1)
    throw std::invalid_argument("forward needs one --listen and one --connect");
  const tcp::endpoint listen = ParseEndpoint(options.listen.front());
  const tcp::endpoint next = ParseEndpoint(options.connect.front());
  asio::io_context io(1);
  tcp::acceptor acceptor(io, listen);
  acceptor.listen(4096);
  std::printf("port %u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  auto accept = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(kTuple);
      if (error == asio::error::no_descriptors) {
        asio::steady_timer pause(io, std::chrono::milliseconds(50));
        co_await pause.async_wait(kTuple);
        continue;
      }
      if (error) co_return;
      asio::co_spawn(io, ForwardConnection(std::move(socket), next, upgrade), asio::detached);
    }
  };
  asio::co_spawn(io, accept(), asio::detached);
  io.run();
  return 0;
}

// ------------------------------------------------------------------------------------------
// mix

std::string JsonText(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string EndpointText(const tcp::endpoint& endpoint) {
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

struct Mix {
  Mix(asio::io_context& io, const Options& options)
      : io(io), options(options), timeout(static_cast<long>(options.timeout * 1000)) {}

  asio::io_context& io;
  const Options& options;
  std::chrono::milliseconds timeout;
  bool stopping = false;
  std::size_t in_flight = 0;
  std::uint64_t short_ok = 0, short_failed = 0, short_skipped = 0;
  std::uint64_t transfers_ok = 0, transfers_failed = 0, transfer_bytes = 0;
  std::uint64_t udp_ok = 0, udp_lost = 0, udp_after_long_gap = 0;
  std::map<std::string, std::uint64_t> errors;  // "kind: why" -> how often

  void Fail(const std::string& kind, const std::string& why) {
    const std::string key = kind + ": " + why;
    if (errors.size() < 32 || errors.count(key)) ++errors[key];
    else ++errors["(other errors)"];
  }

  void Report(bool done) const {
    std::string errors_json = "{";
    for (const auto& [key, count] : errors) {
      if (errors_json.size() > 1) errors_json += ',';
      errors_json += JsonText(key);
      errors_json += ':';
      errors_json += std::to_string(count);
    }
    errors_json += "}";
    std::printf(
        "{\"short_ok\":%llu,\"short_failed\":%llu,\"short_skipped\":%llu,\"short_in_flight\":%zu,"
        "\"transfers_ok\":%llu,\"transfers_failed\":%llu,\"transfer_bytes\":%llu,"
        "\"udp_ok\":%llu,\"udp_lost\":%llu,\"udp_after_long_gap\":%llu,\"errors\":%s,\"done\":%s}\n",
        static_cast<unsigned long long>(short_ok), static_cast<unsigned long long>(short_failed),
        static_cast<unsigned long long>(short_skipped), in_flight, static_cast<unsigned long long>(transfers_ok),
        static_cast<unsigned long long>(transfers_failed), static_cast<unsigned long long>(transfer_bytes),
        static_cast<unsigned long long>(udp_ok), static_cast<unsigned long long>(udp_lost),
        static_cast<unsigned long long>(udp_after_long_gap), errors_json.c_str(), done ? "true" : "false");
    std::fflush(stdout);
  }

  // Sleeps up to seconds, ending early once the mix stops.
  asio::awaitable<void> Idle(double seconds) {
    asio::steady_timer timer(io);
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (!stopping && Clock::now() < until) {
      timer.expires_at(std::min(until, Clock::now() + std::chrono::milliseconds(250)));
      co_await timer.async_wait(kTuple);
    }
  }
};

// After its answer the client half-closes and waits for the far end's close: the whole path,
// local program to target and back, has then ended the connection.
asio::awaitable<std::string> ShortSteps(tcp::socket& socket, tcp::endpoint target, const std::string& request) {
  const auto [connect_error] = co_await socket.async_connect(target, kTuple);
  if (connect_error) co_return "connect: " + connect_error.message();
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  const auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(request), kTuple);
  if (write_error) co_return "write: " + write_error.message();
  std::string answer(request.size(), '\0');
  const auto [read_error, n] = co_await asio::async_read(socket, asio::buffer(answer), kTuple);
  if (read_error) co_return "read: " + read_error.message();
  if (answer != request) co_return "echo differs from the request";
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  char extra;
  const auto [close_error, more] = co_await socket.async_read_some(asio::buffer(&extra, 1), kTuple);
  if (close_error == asio::error::eof) co_return "";
  co_return close_error ? "close: " + close_error.message() : "bytes after the echo";
}

asio::awaitable<void> ShortConnection(Mix& mix, tcp::endpoint target, std::uint64_t id) {
  ++mix.in_flight;
  tcp::socket socket(mix.io);
  asio::steady_timer limit(mix.io, mix.timeout);
  const std::string request = "short connection " + std::to_string(id) + "\n";
  auto outcome = co_await (ShortSteps(socket, target, request) || limit.async_wait(kTuple));
  --mix.in_flight;
  const std::string why = outcome.index() == 1 ? "no echo and close within the time-out" : std::get<0>(outcome);
  if (why.empty()) {
    ++mix.short_ok;
  } else {
    ++mix.short_failed;
    mix.Fail("short to " + EndpointText(target), why);
  }
}

// New connections at a steady rate, however long each takes; when too many are still open the
// tick is skipped (and counted) rather than piling up.
asio::awaitable<void> ShortSchedule(Mix& mix, std::vector<tcp::endpoint> targets) {
  if (mix.options.rate <= 0 || targets.empty()) co_return;
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / mix.options.rate));
  constexpr std::size_t kMaxInFlight = 1024;
  asio::steady_timer timer(mix.io);
  auto next = Clock::now();
  for (std::uint64_t id = 0; !mix.stopping;) {
    next += period;
    // A stall (the machine busy elsewhere) is not made up for with a burst.
    if (Clock::now() - next > std::chrono::seconds(1)) next = Clock::now();
    timer.expires_at(next);
    co_await timer.async_wait(kTuple);
    if (mix.stopping) break;
    if (mix.in_flight >= kMaxInFlight) {
      ++mix.short_skipped;
      continue;
    }
    asio::co_spawn(mix.io, ShortConnection(mix, targets[id % targets.size()], id), asio::detached);
    ++id;
  }
}

// The byte at offset of a transfer: no two 64 KiB blocks alike, so a block lost, repeated or
// reordered shows.
char TransferByte(std::uint64_t offset, std::uint64_t seed) {
  return static_cast<char>(((offset >> 16) * 31 + seed * 17 + (offset & 0xffff)) & 0xff);
}

asio::awaitable<std::string> SendTransfer(Mix& mix, tcp::socket& socket, std::uint64_t total, std::uint64_t seed) {
  std::vector<char> block(64 * 1024);
  const double bytes_per_second = mix.options.transfer_mbit * 1e6 / 8;
  const auto started = Clock::now();
  asio::steady_timer pace(mix.io);
  for (std::uint64_t sent = 0; sent < total;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), total - sent));
    for (std::size_t i = 0; i < n; ++i) block[i] = TransferByte(sent + i, seed);
    const auto [error, written] = co_await asio::async_write(socket, asio::buffer(block.data(), n), kTuple);
    if (error) co_return "write: " + error.message();
    sent += n;
    if (bytes_per_second > 0) {
      pace.expires_at(started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(sent / bytes_per_second)));
      co_await pace.async_wait(kTuple);
    }
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  co_return "";
}

asio::awaitable<std::string> ReceiveTransfer(Mix& mix, tcp::socket& socket, std::uint64_t total, std::uint64_t seed) {
  std::vector<char> buffer(64 * 1024);
  std::uint64_t received = 0;
  for (;;) {
    const auto [error, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
    if (error == asio::error::eof) break;
    if (error) co_return "read: " + error.message();
    for (std::size_t i = 0; i < n; ++i)
      if (buffer[i] != TransferByte(received + i, seed))
        co_return "byte " + std::to_string(received + i) + " differs from the one sent";
    received += n;
    mix.transfer_bytes += n;
  }
  if (received != total) co_return "closed after " + std::to_string(received) + " of " + std::to_string(total) + " bytes";
  co_return "";
}

asio::awaitable<std::string> TransferSteps(Mix& mix, tcp::socket& socket, tcp::endpoint target, std::uint64_t seed) {
  const auto [connect_error] = co_await socket.async_connect(target, kTuple);
  if (connect_error) co_return "connect: " + connect_error.message();
  const auto total = static_cast<std::uint64_t>(mix.options.transfer_mib * 1024 * 1024);
  auto [sent, received] = co_await (SendTransfer(mix, socket, total, seed) && ReceiveTransfer(mix, socket, total, seed));
  co_return sent.empty() ? received : sent;
}

asio::awaitable<void> TransferWorker(Mix& mix, tcp::endpoint target, std::uint64_t worker) {
  // Generous: the transfer's own length at its rate, plus the time-out of a connection.
  const double seconds = mix.options.transfer_mbit > 0 ? mix.options.transfer_mib * 8 * 1.048576 / mix.options.transfer_mbit : 0;
  const auto limit_after =
      mix.timeout + std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(3 * seconds));
  for (std::uint64_t round = 0; !mix.stopping; ++round) {
    tcp::socket socket(mix.io);
    asio::steady_timer limit(mix.io, limit_after);
    auto outcome = co_await (TransferSteps(mix, socket, target, worker * 1000003 + round) || limit.async_wait(kTuple));
    const std::string why = outcome.index() == 1 ? "not done within the time-out" : std::get<0>(outcome);
    if (why.empty()) {
      ++mix.transfers_ok;
    } else {
      ++mix.transfers_failed;
      mix.Fail("transfer to " + EndpointText(target), why);
    }
    co_await mix.Idle(1);
  }
}

asio::awaitable<void> UdpFlow(Mix& mix, udp::endpoint target, std::uint64_t flow) {
  udp::socket socket(mix.io);
  socket.open(udp::v4());
  socket.connect(target);
  std::mt19937_64 random(flow * 7919 + 1);
  std::uniform_real_distribution<double> gaps(mix.options.gap_min, std::max(mix.options.gap_min, mix.options.gap_max));
  double gap = 0;
  for (std::uint64_t sequence = 0; !mix.stopping; ++sequence) {
    const std::string payload = "udp flow " + std::to_string(flow) + " datagram " + std::to_string(sequence);
    const std::string why = co_await UdpExchange(socket, payload, mix.timeout);
    if (why.empty()) {
      ++mix.udp_ok;
      // Past the tunnel's 30 s idle time-out its websocket is gone and this datagram opened a new one.
      if (gap > 30) ++mix.udp_after_long_gap;
    } else {
      ++mix.udp_lost;
      mix.Fail("udp to " + target.address().to_string() + ":" + std::to_string(target.port()), why);
    }
    gap = gaps(random);
    co_await mix.Idle(gap);
  }
}

int RunMix(const Options& options) {
  asio::io_context io(1);
  Mix mix(io, options);
  std::vector<tcp::endpoint> shorts;
  for (const auto& target : options.short_targets) shorts.push_back(ParseEndpoint(target));
  asio::co_spawn(io, ShortSchedule(mix, shorts), asio::detached);
  std::uint64_t worker = 0;
  for (const auto& target : options.transfer_targets)
    for (std::size_t i = 0; i < options.transfers; ++i)
      asio::co_spawn(io, TransferWorker(mix, ParseEndpoint(target), ++worker), asio::detached);
  std::uint64_t flow = 0;
  for (const auto& target : options.udp_targets) {
    const tcp::endpoint at = ParseEndpoint(target);
    for (std::size_t i = 0; i < options.udp_flows; ++i)
      asio::co_spawn(io, UdpFlow(mix, udp::endpoint(at.address(), at.port()), ++flow), asio::detached);
  }
  auto reports = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(io);
    const auto started = Clock::now();
    const auto end = started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
    const auto every = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.report_every));
    for (auto next = started + every;; next += every) {
      timer.expires_at(std::min(next, end));
      co_await timer.async_wait(kTuple);
      if (Clock::now() >= end) break;
      mix.Report(false);
    }
    mix.stopping = true;
  };
  asio::co_spawn(io, reports(), asio::detached);
  io.run();
  mix.Report(true);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = Parse(argc, argv);
    if (options.mode == "echo") return RunService(options, Echo);
    if (options.mode == "stamp") return RunService(options, Stamp);
    if (options.mode == "delay") return RunDelay(options);
    if (options.mode == "udp-echo") return RunUdpEcho(options);
    if (options.mode == "front") return RunFront(options);
    if (options.mode == "mix") return RunMix(options);
    if (options.mode == "forward") {
      Upgrade upgrade = Upgrade::kNone;
      if (options.upgrade == "client") upgrade = Upgrade::kClient;
      else if (options.upgrade == "server") upgrade = Upgrade::kServer;
      else if (!options.upgrade.empty() && options.upgrade != "none")
        throw std::invalid_argument("--upgrade is client, server or none");
      return RunForward(options, upgrade);
    }
    if (options.port == 0) throw std::invalid_argument("--port is required");
    if (options.mode == "setup") return RunSetup(options);
    if (options.mode == "rr") return RunRoundTrips(options);
    if (options.mode == "connect") return RunConnections(options);
    if (options.mode == "hold") return RunHold(options);
    if (options.mode == "udp") return RunUdp(options);
    throw std::invalid_argument("unknown mode " + options.mode);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tunnel_load: %s\n", e.what());
    return 1;
  }
}
