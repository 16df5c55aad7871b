#include "lib/flow/counters.h"

#include <array>
#include <charconv>
#include <string>

namespace farrowlink::flow {
namespace {

using monitor::prometheus::Counter;

constexpr std::string_view kFailures = "farrowlink_client_tunnel_open_failures_total";
constexpr std::string_view kFailuresHelp =
    "Local connections (and UDP tunnel dials) that got no tunnel websocket, by reason; a refusal "
    "also by the receiver's HTTP status.";

constexpr std::array<std::string_view, 5> kReasonNames = {"refused", "dial_failed", "key_exchange_failed",
                                                          "not_logged_in", "other"};

void CountOpenFailure(const OpenFailureKind& kind);

// The reasons without a status, registered at once so that a scrape shows them from the start.
struct PlainFailures {
  std::array<Counter*, kReasonNames.size()> counters{};
};

PlainFailures& Plain() {
  static PlainFailures failures = [] {
    PlainFailures made;
    for (std::size_t i = 0; i < kReasonNames.size(); ++i) {
      if (static_cast<OpenFailure>(i) == OpenFailure::kRefused) continue;  // only ever with a status
      made.counters[i] = &monitor::prometheus::Default().AddCounter(kFailures, kFailuresHelp,
                                                                    {{"reason", std::string(kReasonNames[i])}});
    }
    return made;
  }();
  return failures;
}

Totals MakeClientTotals(monitor::prometheus::Registry& registry) {
  constexpr std::string_view kBytes = "farrowlink_client_bytes_total";
  constexpr std::string_view kBytesHelp =
      "Payload bytes carried by the tunnels, by direction, as the local programs sent and got them.";
  Totals totals{
      .open_connections = &registry.AddGauge(
          "farrowlink_client_connections_open",
          "Local connections being relayed now (a UDP tunnel counts each local program's address)."),
      .connections = &registry.AddCounter("farrowlink_client_connections_total",
                                          "Local connections relayed since the service started."),
      .bytes_sent = &registry.AddCounter(kBytes, kBytesHelp, {{"direction", "to_receiver"}}),
      .bytes_received = &registry.AddCounter(kBytes, kBytesHelp, {{"direction", "from_receiver"}}),
      .open_failed = &CountOpenFailure,
  };
  Plain();
  return totals;
}

}  // namespace

OpenFailureKind ClassifyOpenFailure(std::string_view text) {
  // The dialler's texts: "the receiver refused the tunnel: 403 Forbidden[: ...]" (or "...: receiver
  // at capacity (503)"), "websocket dial failed: ...", "key exchange failed: ...", and the two
  // lookups that fail when the tunnel or the login went meanwhile.
  constexpr std::string_view kRefused = "the receiver refused the tunnel: ";
  if (text.starts_with(kRefused)) {
    OpenFailureKind kind{OpenFailure::kRefused, 0};
    const std::string_view rest = text.substr(kRefused.size());
    const auto digits = rest.find_first_of("0123456789");
    if (digits != std::string_view::npos) {
      unsigned status = 0;
      const auto read = std::from_chars(rest.data() + digits, rest.data() + rest.size(), status);
      // Exactly three digits: a status, not some other number in the receiver's words.
      if (read.ec == std::errc() && read.ptr - (rest.data() + digits) == 3 && status >= 100 && status <= 599)
        kind.status = status;
    }
    return kind;
  }
  if (text.starts_with("websocket dial failed")) return {OpenFailure::kDialFailed, 0};
  if (text.starts_with("key exchange failed")) return {OpenFailure::kKeyExchangeFailed, 0};
  if (text.starts_with("Could not find tunnel for") || text.starts_with("internal profile not found"))
    return {OpenFailure::kNotLoggedIn, 0};
  return {OpenFailure::kOther, 0};
}

namespace {

void CountOpenFailure(const OpenFailureKind& kind) {
  if (kind.reason != OpenFailure::kRefused) {
    Plain().counters[static_cast<std::size_t>(kind.reason)]->Add();
    return;
  }
  // Statuses are few (401, 403, 404, 503 in practice) and bounded to 100-599, so a series per
  // status stays small.
  const std::string status = kind.status == 0 ? "unknown" : std::to_string(kind.status);
  monitor::prometheus::Default()
      .AddCounter(kFailures, kFailuresHelp, {{"reason", "refused"}, {"status", status}})
      .Add();
}

}  // namespace

Totals ClientTotals() {
  static const Totals totals = MakeClientTotals(monitor::prometheus::Default());
  return totals;
}

}  // namespace farrowlink::flow
