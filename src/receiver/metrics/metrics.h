// The receiver's figures for Prometheus, registered in the process's registry the first time
// they are asked for, all at zero, so that a scrape shows every series from the start.
#pragma once

#include <chrono>
#include <string_view>

#include "lib/monitor/prometheus.h"

namespace farrowlink::receiver::metrics {

// Why an upgrade to a tunnel was refused.
enum class Refusal {
  kNoToken,         // neither a bearer token nor a session cookie
  kBadToken,        // a token that does not verify, or a cookie with no token stored for it
  kRole,            // a valid token whose roles do not reach the tunnel
  kUnknownTunnel,   // no tunnel has that id
  kForeignOrigin,   // a page of another origin
  kCheckFailed,     // the access check could not finish (token store or identity provider)
  kCapacity,        // the limit of open tunnels is reached
  kStopping,        // the receiver is stopping
  kExchangeFailed,  // the key exchange failed or timed out
  kUserLimit,       // the token's user holds as many tunnel connections as one user may
};

struct Figures {
  monitor::prometheus::Gauge& tcp_open;
  monitor::prometheus::Gauge& udp_open;
  monitor::prometheus::Gauge& spares_held;
  monitor::prometheus::Counter& tcp_connections;
  monitor::prometheus::Counter& udp_connections;
  monitor::prometheus::Counter& bytes_to_target;
  monitor::prometheus::Counter& bytes_from_target;
  monitor::prometheus::Histogram& key_exchange_seconds;
  monitor::prometheus::Histogram& upgrade_seconds;
  monitor::prometheus::Counter& token_store_errors;
  monitor::prometheus::Counter& reloads_ok;
  monitor::prometheus::Counter& reloads_failed;

  void Refused(Refusal why);
};

// The receiver's figures in monitor::prometheus::Default().
Figures& Receiver();

inline double Seconds(std::chrono::steady_clock::duration elapsed) {
  return std::chrono::duration<double>(elapsed).count();
}

}  // namespace farrowlink::receiver::metrics
