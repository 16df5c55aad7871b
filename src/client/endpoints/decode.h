// Internal to the endpoints: reading profile and tunnel records from JSON the way their senders
// (the command line, the receiver) write them. Keys match without regard to case; a key that is
// absent or null leaves its field; a value of the wrong type fails the whole decode and nothing
// is applied.
//
// A tunnel object is read for what its sender owns: the receiver's description of the service
// (host name, port, transport, names, icon, action, details, roles). The alias, the connected
// state, the hash and the handles are this service's own: whatever a sender writes for them is
// ignored, whether it is a receiver or the command line, because the alias decides which
// address and hosts lines a disconnect removes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/profiles/registry.h"
#include "lib/base/error.h"

namespace farrowlink::client::endpoints {

// Applies the keys present in value (an object) onto tunnel, then names it: the hash of its
// host name and port as the sender wrote them (the receiver's name for the tunnel), and the
// host name without one trailing dot ("db.internal." is kept as "db.internal").
[[nodiscard]] Status DecodeTunnel(const nlohmann::json& value, profiles::Tunnel& tunnel);

// The body of POST /profile: the profile, and the domains its sender named ("domains", a list
// of texts, not yet parsed as domains; absent or null when none were named).
struct AddedProfile {
  profiles::Profile profile;
  std::optional<std::vector<std::string>> domains;
};
[[nodiscard]] Result<AddedProfile> DecodeProfile(std::string_view body);

// The body of PUT /profile/domains: an object with "set", "add" and "remove", each a list of
// texts (not yet parsed as domains) or absent, and "force", a boolean or absent.
[[nodiscard]] Result<profiles::DomainChange> DecodeDomainChange(std::string_view body);

}  // namespace farrowlink::client::endpoints
