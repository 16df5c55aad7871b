// One receiver: its configuration (watched), signing keys, token store client, open tunnels,
// monitor, server threads and HTTP server, owned by one object. Serve builds one from the
// environment; tests build as many as they like, side by side, in one process.
//
// Life: construct (the configuration is already loaded), Listen, then Run (on the calling
// thread) or Start (on threads of its own); Stop ends it gracefully: no new connection or
// tunnel is accepted, every open tunnel is told "going away" (1001), the relays get a bounded
// time to end, and every thread the receiver started is joined before Stop returns.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/async/context_pool.h"
#include "lib/base/error.h"
#include "lib/base/net.h"
#include "lib/http/server.h"
#include "receiver/listener/listener.h"

namespace farrowlink::receiver::listener {

struct ReceiverOptions {
  std::string address = "0.0.0.0";
  std::int64_t port = 9997;                // 0: any free port; port() tells which
  std::int64_t read_buffer_size = 8192;    // request line plus headers, in bytes
  std::string version = "0.0.0";           // logged at the start
  std::size_t max_tunnels = 20000;
  std::size_t max_tunnels_per_user = 0;    // tunnel websockets one token's subject may hold; 0: any
  // Where /metrics is served instead of the tunnel port, by a second listener that lives and
  // stops with the receiver; unset: on the tunnel port. Port 0 takes a free one.
  std::optional<asio::ip::tcp::endpoint> metrics_address;
  AppOptions app;
  std::size_t threads = 0;  // server threads; 0: one per core, at least 2
};

// The options the environment gives (FARROWLINK_RECEIVER_PORT, FARROWLINK_MAX_REQUEST_HEADER_SIZE,
// FARROWLINK_RECEIVER_MAX_TUNNELS, FARROWLINK_RECEIVER_MAX_TUNNELS_PER_USER,
// FARROWLINK_RECEIVER_GUARD_TUNNEL_LIST, FARROWLINK_RECEIVER_TUNNEL_LIST,
// FARROWLINK_RECEIVER_METRICS_ADDRESS); a value that cannot be read ends the process with the
// receiver's fatal texts.
ReceiverOptions OptionsFromEnvironment();

class Receiver {
 public:
  // Reads the signing keys (the environment names them); the configuration is loaded already.
  Receiver(std::shared_ptr<config::Configuration> configuration, ReceiverOptions options);
  // Stop, then the configuration watcher and the monitor end too.
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Logs the version, binds and listens (on the metrics address too, when there is one); the
  // error says why listening is impossible.
  [[nodiscard]] Status Listen();
  // The port listened on (the one chosen when the options asked for 0).
  std::uint16_t port() const;
  // The metrics listener's port; 0 when /metrics is on the tunnel port.
  std::uint16_t metrics_port() const;

  // Serves on the calling thread and the others until a stop has run to its end.
  void Run();
  // Like Run, and a SIGINT or SIGTERM begins the stop.
  void RunUntilSignal();
  // Serves on threads of the receiver's own and returns at once.
  void Start();
  // The graceful stop; returns when it is complete and the server threads have ended. From any
  // thread but the receiver's own; again, or before any serving, it only waits.
  void Stop();

  const AppServices& services() const { return services_; }

 private:
  void BeginStop();
  boost::asio::awaitable<void> GracefulStop();
  boost::asio::awaitable<void> StopOnSignal();

  std::shared_ptr<config::Configuration> configuration_;
  const ReceiverOptions options_;
  std::shared_ptr<monitor::Sampler> sampler_;
  AppServices services_;
  async::ContextPool pool_;
  std::unique_ptr<http::Server> server_;  // destroyed on the accepting context when a stop begins
  // Null without a metrics address; destroyed on the accepting context once the drain has ended,
  // so that a scrape during the drain still sees the tunnels close.
  std::unique_ptr<http::Server> metrics_server_;

  std::atomic<bool> serving_{false};
  bool in_background_ = false;  // Start, not Run: Stop joins the threads
  std::atomic<bool> stop_begun_{false};
  std::mutex stop_lock_;
  std::condition_variable stop_done_;
  bool graceful_done_ = false;
  bool run_returned_ = false;
};

// Loads the configuration, reads the settings and serves until SIGINT or SIGTERM has stopped
// the receiver; returns after everything it started has ended.
void Serve();

}  // namespace farrowlink::receiver::listener
