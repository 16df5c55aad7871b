// What finding the receiver's address costs a new connection that names the receiver by its
// host name: the system resolver as a dial uses it (a hop to the resolver's thread, getaddrinfo
// reading the hosts file; on a real network also a round trip to the DNS server, which this
// loopback figure leaves out), against an answer kept from a lookup before.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "lib/net/name_cache.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

void BM_LookUpWithTheSystemResolver(benchmark::State& state) {
  asio::io_context io;
  tcp::resolver resolver(io);
  for (auto _ : state) {
    tcp::resolver::results_type found;
    resolver.async_resolve("localhost", "9997", [&found](const boost::system::error_code&, tcp::resolver::results_type r) {
      found = std::move(r);
    });
    io.restart();
    io.run();
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_LookUpWithTheSystemResolver)->UseRealTime();

void BM_FindAKeptAnswer(benchmark::State& state) {
  farrowlink::net::NameCache names;
  asio::io_context io;
  tcp::resolver resolver(io);
  names.Keep("localhost", "9997", resolver.resolve("localhost", "9997"));
  for (auto _ : state) benchmark::DoNotOptimize(names.Find("localhost", "9997"));
}
BENCHMARK(BM_FindAKeptAnswer)->UseRealTime();

}  // namespace
