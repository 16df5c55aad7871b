// The receiver's configuration file decoded into both views, over defaults and over values a
// previous load left, then written back out as the tunnel list and profile routes do.
#include <nlohmann/json.hpp>

#include "fuzz/fuzz_input.h"
#include "receiver/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace farrowlink::receiver::config;
  const std::string_view input = farrowlink::fuzz::Text(data, size);

  TunnelConfig tunnels;
  (void)DecodeTunnelConfig(input, tunnels);
  (void)nlohmann::ordered_json(tunnels).dump();

  ProfileConfig profile;
  profile.Cookie = "previous";
  profile.Profile.emplace(1);
  (void)DecodeProfileConfig(input, profile);
  if (profile.Profile) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& entry : *profile.Profile) list.push_back(entry);
    (void)list.dump();
  }

  // A second decode of the same text over the first's result changes nothing.
  TunnelConfig again = tunnels;
  (void)DecodeTunnelConfig(input, again);
  if (nlohmann::ordered_json(again) != nlohmann::ordered_json(tunnels)) farrowlink::fuzz::Broken("decoding is idempotent");
  return 0;
}
