// Load on a receiver alone: tunnel upgrades with their key exchange, nothing relayed. Each of K
// workers, in a loop: dial the tunnel's websocket with the token in its headers, read the
// public key, answer with the ciphertext (the client's own websocket and key-exchange code),
// close the connection. One thread, so that pinned to a core it uses exactly that core.
//
//   upgrade_load --url ws://H:P/ws/TUNNEL_HASH --token-file F [--seconds S] [--parallel K]
//
// Prints JSON: upgrades completed, failed, per second, its own CPU seconds and the first error.
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

#include "lib/pqc/exchange.h"
#include "lib/ws/websocket.h"

// GCC 12 mistakes Asio's coroutine frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
namespace ws = farrowlink::ws;
namespace pqc = farrowlink::pqc;
using Clock = std::chrono::steady_clock;

struct Run {
  std::string url;
  std::string token;
  Clock::time_point end;
  std::size_t done = 0;
  std::size_t failed = 0;
  std::string first_error;

  void Fail(const std::string& why) {
    if (first_error.empty()) first_error = why;
    ++failed;
  }
};

asio::awaitable<void> Worker(asio::io_context& io, Run& run) {
  while (Clock::now() < run.end && run.failed < 1000) {
    ws::DialOptions options;
    options.headers = {{"Authorization", "Bearer " + run.token}, {"Jwt", run.token}, {"User-Agent", "farrowlink"}};
    options.serial_executor = true;  // one thread runs the context
    auto socket = co_await ws::DialDetailed(io.get_executor(), run.url, options);
    if (!socket) {
      run.Fail("dial: " + socket.error().error.text());
      continue;
    }
    auto secret = co_await pqc::ReceiveSharedSecret(*socket);
    (void)(*socket)->CloseConnection();
    if (!secret) {
      run.Fail("key exchange: " + secret.error().text());
      continue;
    }
    ++run.done;
  }
}

std::string JsonText(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) >= 0x20) out += c;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::string url, token_file;
    double seconds = 5;
    std::size_t parallel = 8;
    for (int i = 1; i + 1 < argc; i += 2) {
      const std::string name = argv[i], value = argv[i + 1];
      if (name == "--url") url = value;
      else if (name == "--token-file") token_file = value;
      else if (name == "--seconds") seconds = std::stod(value);
      else if (name == "--parallel") parallel = std::max<std::size_t>(1, std::stoul(value));
      else throw std::invalid_argument("unknown option " + name);
    }
    if (url.empty() || token_file.empty()) throw std::invalid_argument("usage: upgrade_load --url ws://H:P/ws/HASH --token-file F");
    Run run;
    run.url = url;
    std::ifstream file(token_file);
    if (!std::getline(file, run.token) || run.token.empty()) throw std::runtime_error("no token in " + token_file);

    asio::io_context io(1);
    const auto started = Clock::now();
    run.end = started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (std::size_t w = 0; w < parallel; ++w) asio::co_spawn(io, Worker(io, run), asio::detached);
    io.run();
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    // Its own CPU, to tell a receiver that is the bound from a load tool that is.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double cpu = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::printf("{\"upgrades\":%zu,\"failed\":%zu,\"seconds\":%.3f,\"per_second\":%.1f,\"cpu_seconds\":%.3f,\"first_error\":\"%s\"}\n",
                run.done, run.failed, elapsed, run.done / elapsed, cpu, JsonText(run.first_error).c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "upgrade_load: %s\n", e.what());
    return 1;
  }
}
