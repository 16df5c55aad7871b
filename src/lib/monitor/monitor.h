// A live view of the process and its host, measured from /proc every few seconds in the
// background, served as JSON or as an HTML dashboard that polls the JSON.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <string>

#include "lib/http/router.h"

namespace farrowlink::monitor {

struct Figures {
  struct Process {
    double cpu = 0;           // percent of one core
    std::uint64_t ram = 0;    // resident bytes
    std::int64_t conns = 0;   // open TCP/UDP sockets
  } pid;
  struct Host {
    double cpu = 0;           // percent of all cores
    std::uint64_t ram = 0;    // bytes in use
    std::uint64_t total_ram = 0;
    double load_avg = 0;      // one-minute load average
    std::int64_t conns = 0;   // TCP/UDP sockets of the whole host
  } os;
};

inline constexpr std::chrono::seconds kRefreshInterval{3};

// Figures measured every kRefreshInterval on a thread of its own, from construction until Stop.
class Sampler {
 public:
  // Takes the first measurement before it returns, so the first reader sees figures.
  Sampler();
  // Stop.
  ~Sampler();
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  Figures Latest() const;
  // Ends the thread and waits for it. Idempotent.
  void Stop();

 private:
  struct State;
  void Loop();

  std::unique_ptr<State> state_;
  std::thread thread_;
};

// One measurement taken now; the CPU figures need two measurements apart and read 0.
Figures Latest();

// Open TCP and UDP sockets (IPv4 and IPv6) of this process.
std::int64_t ProcessInternetSockets();
// TCP sockets in use or in TIME_WAIT and UDP sockets in use, in this network namespace.
std::int64_t HostInternetSockets();

// {"pid":{"cpu","ram","conns"},"os":{"cpu","ram","total_ram","load_avg","conns"}}
std::string ToJson(const Figures& figures);

// Whether an Accept header asks for the Prometheus text exposition: it names text/plain or
// OpenMetrics and not text/html. Prometheus's scraper sends the first kind, browsers the second.
bool WantsExposition(std::string_view accept);

// The process's own figures in the exposition format (CPU seconds, resident memory, open
// descriptors), to follow a registry's rendering; the memory is figures.pid.ram.
std::string ProcessExposition(const Figures& figures);

// GET: JSON when Accept is exactly "application/json"; the Prometheus text exposition of
// prometheus::Default() and the process's own figures when WantsExposition; else the
// dashboard. HEAD: 405.
http::Handler MonitorHandler(std::shared_ptr<const Sampler> sampler);

}  // namespace farrowlink::monitor
