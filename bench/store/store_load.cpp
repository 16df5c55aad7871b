// Logins against one Redis through the receiver's token store: K threads, each in a loop
// stores a token under a fresh cookie value (RedisClient::Set, as the profile route does at a
// browser login) and reads it back (RedisClient::Get, as the first tunnel upgrade with that
// cookie does). With --mode read the threads only read tokens stored beforehand, as receivers
// do when a cookie's remembered answer has lapsed.
//
//   store_load --redis HOST:PORT [--password P] [--seconds S] [--clients K] [--mode login|read]
//              [--token-bytes N]
//
// Prints JSON: operations completed (a login is one write and one read), failed, per second,
// and the first error.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "receiver/store/redis.h"

namespace {

namespace store = farrowlink::receiver::store;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string redis = "127.0.0.1:6379";
  std::string password;
  double seconds = 5;
  int clients = 4;
  std::string mode = "login";
  std::size_t token_bytes = 1200;  // about the size of an identity provider's access token
};

Options Parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) throw std::invalid_argument("missing value for " + std::string(flag));
    const std::string value = argv[++i];
    if (flag == "--redis") options.redis = value;
    else if (flag == "--password") options.password = value;
    else if (flag == "--seconds") options.seconds = std::stod(value);
    else if (flag == "--clients") options.clients = std::stoi(value);
    else if (flag == "--mode") options.mode = value;
    else if (flag == "--token-bytes") options.token_bytes = std::stoul(value);
    else throw std::invalid_argument("unknown flag " + std::string(flag));
  }
  if (options.mode != "login" && options.mode != "read") throw std::invalid_argument("--mode is login or read");
  if (options.clients < 1) throw std::invalid_argument("--clients must be at least 1");
  return options;
}

std::string Cookie(std::mt19937_64& random) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string cookie(32, '0');
  for (char& digit : cookie) digit = kHex[random() % 16];
  return cookie;
}

// Enough JSON escaping for an error text.
std::string Quoted(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += (static_cast<unsigned char>(c) < 0x20) ? ' ' : c;
  }
  return out;
}

struct Totals {
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> failed{0};
  std::mutex lock;
  std::string first_error;

  void Fail(const std::string& why) {
    ++failed;
    std::lock_guard guard(lock);
    if (first_error.empty()) first_error = why;
  }
};

}  // namespace

int main(int argc, char** argv) try {
  const Options options = Parse(argc, argv);
  // One client, shared by every thread, as one receiver shares one for all its requests.
  store::RedisClient client(store::RedisOptions{options.redis, options.password});
  const std::string token(options.token_bytes, 'e');
  constexpr auto kLifetime = std::chrono::hours(12);

  // Read mode needs logins to find: a few thousand per thread, stored before the clock starts.
  std::vector<std::vector<std::string>> stored(options.clients);
  if (options.mode == "read") {
    std::mt19937_64 random(7);
    for (auto& cookies : stored) {
      for (int i = 0; i < 2000; ++i) {
        cookies.push_back(Cookie(random));
        if (auto status = client.Set(cookies.back(), token, kLifetime); !status)
          throw std::runtime_error("storing the logins to read: " + status.error().text());
      }
    }
  }

  Totals totals;
  std::atomic<bool> go{false};
  const auto length = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
  std::vector<std::thread> threads;
  for (int t = 0; t < options.clients; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 random(std::random_device{}());
      while (!go.load()) std::this_thread::yield();
      const Clock::time_point end = Clock::now() + length;
      std::size_t next = 0;
      while (Clock::now() < end && totals.failed.load() < 1000) {
        if (options.mode == "login") {
          const std::string cookie = Cookie(random);
          if (auto status = client.Set(cookie, token, kLifetime); !status) {
            totals.Fail("set: " + status.error().text());
            continue;
          }
          auto read = client.Get(cookie);
          if (!read) totals.Fail("get: " + read.error().text());
          else if (*read != token) totals.Fail("get: another token came back");
          else ++totals.done;
        } else {
          const std::string& cookie = stored[t][next++ % stored[t].size()];
          auto read = client.Get(cookie);
          if (!read) totals.Fail("get: " + read.error().text());
          else ++totals.done;
        }
      }
    });
  }
  const Clock::time_point start = Clock::now();
  go = true;
  for (auto& thread : threads) thread.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  std::printf("{\"mode\":\"%s\",\"clients\":%d,\"seconds\":%.2f,\"done\":%llu,\"failed\":%llu,\"per_second\":%.0f,"
              "\"first_error\":\"%s\"}\n",
              options.mode.c_str(), options.clients, elapsed, static_cast<unsigned long long>(totals.done.load()),
              static_cast<unsigned long long>(totals.failed.load()), static_cast<double>(totals.done.load()) / elapsed,
              Quoted(totals.first_error).c_str());
  return totals.failed.load() == 0 ? 0 : 1;
} catch (const std::exception& error) {
  std::fprintf(stderr, "store_load: %s\n", error.what());
  return 2;
}
