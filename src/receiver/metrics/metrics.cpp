/*
 * Registers the receiver's Prometheus series and hands out references to them. The first call of
 * Receiver() runs Make(), which creates the gauges, counters and histograms in the default
 * registry, the refusal counters among them. Those are kept apart from Figures, in an array
 * indexed by the Refusal value, so the label names and the enumeration have to stay in step.
 */
#include "receiver/metrics/metrics.h"

#include <array>
#include <string>

#include "lib/build/build.h"

namespace farrowlink::receiver::metrics {
namespace {

using monitor::prometheus::Counter;
using monitor::prometheus::Registry;

// Each name sits at the position of its Refusal value: kCapacity is 6, so it counts under
// "capacity". Reorder or insert in both places together.
constexpr std::array kRefusalNames = {"no_token",     "bad_token", "role",     "unknown_tunnel",  "foreign_origin",
                                      "check_failed", "capacity",  "stopping", "exchange_failed", "user_limit"};
// Relies on kUserLimit being the last enumerator: its value 9 plus 1 matches the ten names. Only
// the count is compared; two swapped names still compile.
static_assert(kRefusalNames.size() == static_cast<std::size_t>(Refusal::kUserLimit) + 1, "a label for every reason");

struct Refusals {
  std::array<Counter*, kRefusalNames.size()> counters{};
};

// The local static is filled on the first call, once even if several threads arrive together.
Refusals& RefusalCounters() {
  static Refusals refusals = [] {
    Refusals made;
    for (std::size_t i = 0; i < kRefusalNames.size(); ++i)
      made.counters[i] = &monitor::prometheus::Default().AddCounter(
          "farrowlink_receiver_upgrades_refused_total", "Tunnel upgrades refused, by reason.",
          {{"reason", kRefusalNames[i]}});
    return made;
  }();
  return refusals;
}

Figures Make(Registry& registry) {
  const auto seconds = monitor::prometheus::SecondsBuckets();
  // A sample's value is a number, so the version travels as a label.
  registry.AddGauge("farrowlink_build_info", "The receiver's version; always 1.",
                    {{"version", std::string(build::kVersion)}})
      .Set(1);
  // Series that differ only in a label share one name and help text.
  constexpr std::string_view kOpen = "farrowlink_receiver_tunnels_open";
  constexpr std::string_view kOpenHelp = "Tunnel connections open now, from upgrade to the relay's end.";
  constexpr std::string_view kTotal = "farrowlink_receiver_tunnel_connections_total";
  constexpr std::string_view kTotalHelp = "Tunnel connections upgraded since the receiver started.";
  constexpr std::string_view kBytes = "farrowlink_receiver_bytes_total";
  constexpr std::string_view kBytesHelp =
      "Payload bytes relayed by the tunnels (TCP and UDP), by direction, counted as each chunk is handed on.";
  constexpr std::string_view kReloads = "farrowlink_receiver_config_reloads_total";
  constexpr std::string_view kReloadsHelp = "Reloads of the configuration file after a change, by result.";
  // The initializers follow the order of the members in Figures. Neighbours such as tcp and udp
  // have the same type, so a swap would compile and count under the wrong label.
  Figures figures{
      registry.AddGauge(kOpen, kOpenHelp, {{"transport", "tcp"}}),
      registry.AddGauge(kOpen, kOpenHelp, {{"transport", "udp"}}),
      registry.AddGauge("farrowlink_receiver_spares_held",
                        "Spare websockets upgraded and keyed, waiting for their open mark; each holds a tunnel slot."),
      registry.AddCounter(kTotal, kTotalHelp, {{"transport", "tcp"}}),
      registry.AddCounter(kTotal, kTotalHelp, {{"transport", "udp"}}),
      registry.AddCounter(kBytes, kBytesHelp, {{"direction", "to_target"}}),
      registry.AddCounter(kBytes, kBytesHelp, {{"direction", "from_target"}}),
      registry.AddHistogram("farrowlink_receiver_key_exchange_duration_seconds",
                            "Time from the upgrade's answer to the key exchange's end.", seconds),
      registry.AddHistogram("farrowlink_receiver_upgrade_duration_seconds",
                            "Time from the upgrade request to a tunnel ready to relay.", seconds),
      registry.AddCounter("farrowlink_receiver_token_store_errors_total",
                          "Token store look-ups that failed other than by finding no token."),
      registry.AddCounter(kReloads, kReloadsHelp, {{"result", "ok"}}),
      registry.AddCounter(kReloads, kReloadsHelp, {{"result", "failed"}}),
  };
  // Called for its effect: without it the refusal series would be missing from scrapes until the
  // first refusal.
  RefusalCounters();
  return figures;
}

}  // namespace

void Figures::Refused(Refusal why) { RefusalCounters().counters[static_cast<std::size_t>(why)]->Add(); }

Figures& Receiver() {
  static Figures figures = Make(monitor::prometheus::Default());
  return figures;
}

}  // namespace farrowlink::receiver::metrics
