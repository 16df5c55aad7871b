// What one tunnel has carried, as the relays that serve it count it: connections open and made,
// payload bytes each way, when data last moved, and the last failure a connection met.
//
// The relays update the numbers on their data path, so they are relaxed atomics and nothing
// else: a few adds per chunk, no lock. A reader takes them one by one; a snapshot may mix
// values from slightly different moments, which a status display does not mind. The last
// error is written only when something fails, under a lock of its own.
//
// Each set of counters also adds what it counts to the process's figures for a monitor (Totals):
// a client tunnel's own numbers start again whenever its listener does, and the receiver keeps
// one set per connection, while a monitor's counters must only grow and must move during a long
// transfer, not at its end. That is one more relaxed add per chunk (a chunk is up to a full read
// of 32 KiB), no lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/monitor/prometheus.h"

namespace farrowlink::flow {

// Why a local connection (or a UDP tunnel's dial) got no tunnel websocket.
enum class OpenFailure {
  kRefused,             // the receiver answered the upgrade with an HTTP status
  kDialFailed,          // no connection, TLS or upgrade answer from the receiver
  kKeyExchangeFailed,   // upgraded, but the key exchange failed or timed out
  kNotLoggedIn,         // the profile or tunnel is no longer known here
  kOther,
};

// The kind of a dialler's error, read from the text it documents for each kind; for a refusal
// also the HTTP status it names (0 when it names none).
struct OpenFailureKind {
  OpenFailure reason = OpenFailure::kOther;
  unsigned status = 0;
};
OpenFailureKind ClassifyOpenFailure(std::string_view error_text);

// Where a set of counters adds what it counts as well; a figure left null is not counted.
struct Totals {
  monitor::prometheus::Gauge* open_connections = nullptr;
  monitor::prometheus::Counter* connections = nullptr;
  monitor::prometheus::Counter* bytes_sent = nullptr;      // the relay's sent: from its socket's side
  monitor::prometheus::Counter* bytes_received = nullptr;  // the relay's received: to its socket's side
  void (*open_failed)(const OpenFailureKind&) = nullptr;
};

// The client service's figures (farrowlink_client_…), in monitor::prometheus::Default(),
// registered at zero the first time they are asked for. A failed open is counted under its
// reason (and status), taking the registry's lock, which a failure, with the dial behind it, can
// afford.
Totals ClientTotals();

class TunnelCounters {
 public:
  // The client's tunnels add to the client service's figures; the receiver names its own.
  explicit TunnelCounters(Totals totals = ClientTotals()) : totals_(totals) {}

  struct Snapshot {
    std::int64_t open_connections = 0;
    std::uint64_t connections_total = 0;
    std::uint64_t bytes_sent = 0;      // from the local program towards the target
    std::uint64_t bytes_received = 0;  // from the target back to the local program
    std::optional<std::chrono::system_clock::time_point> last_activity;  // none before any data
    std::optional<std::string> last_error;
  };

  // A connection starts or ends (TCP: one accepted local connection while its relay runs; UDP:
  // one local program's address while the websocket that carries it runs).
  void Opened() {
    open_connections_.fetch_add(1, std::memory_order_relaxed);
    connections_total_.fetch_add(1, std::memory_order_relaxed);
    if (totals_.open_connections) totals_.open_connections->Add(1);
    if (totals_.connections) totals_.connections->Add();
  }
  void Closed(std::int64_t count = 1) {
    open_connections_.fetch_sub(count, std::memory_order_relaxed);
    if (totals_.open_connections) totals_.open_connections->Add(-count);
  }

  // Payload bytes carried, once the chunk has been handed on.
  void Sent(std::uint64_t bytes) {
    bytes_sent_.fetch_add(bytes, std::memory_order_relaxed);
    if (totals_.bytes_sent) totals_.bytes_sent->Add(bytes);
    Touch();
  }
  void Received(std::uint64_t bytes) {
    bytes_received_.fetch_add(bytes, std::memory_order_relaxed);
    if (totals_.bytes_received) totals_.bytes_received->Add(bytes);
    Touch();
  }

  // The dialler's error for a connection that got no websocket: counted by its kind, and kept
  // as the last error.
  void OpenFailed(std::string text) {
    if (totals_.open_failed) totals_.open_failed(ClassifyOpenFailure(text));
    SetLastError(std::move(text));
  }

  // A failure as the user should read it; replaces the one before.
  void SetLastError(std::string text) {
    std::lock_guard guard(error_mutex_);
    last_error_ = std::move(text);
  }

  Snapshot Read() const {
    Snapshot snapshot;
    snapshot.open_connections = open_connections_.load(std::memory_order_relaxed);
    snapshot.connections_total = connections_total_.load(std::memory_order_relaxed);
    snapshot.bytes_sent = bytes_sent_.load(std::memory_order_relaxed);
    snapshot.bytes_received = bytes_received_.load(std::memory_order_relaxed);
    if (const std::int64_t ms = last_activity_ms_.load(std::memory_order_relaxed); ms != 0)
      snapshot.last_activity = std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
    std::lock_guard guard(error_mutex_);
    snapshot.last_error = last_error_;
    return snapshot;
  }

 private:
  // One clock reading per chunk: wall time, since it is shown as a date. The coarse clock (a
  // few milliseconds' resolution) reads in a few nanoseconds where the precise one took about
  // thirty here, more than the adds themselves; a status display needs no finer grain.
  void Touch() {
#ifdef CLOCK_REALTIME_COARSE
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    const std::int64_t ms = static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
#else
    const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
#endif
    last_activity_ms_.store(ms, std::memory_order_relaxed);
  }

  const Totals totals_;
  std::atomic<std::int64_t> open_connections_{0};
  std::atomic<std::uint64_t> connections_total_{0};
  std::atomic<std::uint64_t> bytes_sent_{0};
  std::atomic<std::uint64_t> bytes_received_{0};
  std::atomic<std::int64_t> last_activity_ms_{0};  // since the epoch; 0 until the first data

  mutable std::mutex error_mutex_;
  std::optional<std::string> last_error_;
};

using TunnelCountersPtr = std::shared_ptr<TunnelCounters>;

// The connections one relay counted as open, closed again in the counters when the relay ends
// (CloseAll) or, should it end by an exception, when the relay goes. Used on the relay's strand.
class OpenConnections {
 public:
  explicit OpenConnections(TunnelCounters* counters) : counters_(counters) {}
  ~OpenConnections() { CloseAll(); }
  OpenConnections(const OpenConnections&) = delete;
  OpenConnections& operator=(const OpenConnections&) = delete;

  void Open() {
    if (counters_ == nullptr) return;
    counters_->Opened();
    ++open_;
  }
  void CloseAll() {
    if (counters_ != nullptr && open_ > 0) counters_->Closed(open_);
    open_ = 0;
  }

 private:
  TunnelCounters* counters_;  // owned by the relay, which owns this
  std::int64_t open_ = 0;
};

}  // namespace farrowlink::flow
