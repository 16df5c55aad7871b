// Internal to the endpoints: reading profile and tunnel records from JSON the way their senders
// (the command line, the receiver) write them. Keys match without regard to case; a key that is
// absent or null leaves its field; a value of the wrong type fails the whole decode and nothing
// is applied.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "client/profiles/registry.h"
#include "lib/base/error.h"

namespace farrowlink::client::endpoints {

// Applies the keys present in value (an object) onto tunnel.
[[nodiscard]] Status DecodeTunnel(const nlohmann::json& value, profiles::Tunnel& tunnel);
// A profile from a request body.
[[nodiscard]] Result<profiles::Profile> DecodeProfile(std::string_view body);

}  // namespace farrowlink::client::endpoints
