/*
 * Turns JSON into tunnel, profile and domain-change records through one strict decoder setup. Each
 * function first settles the kind of the top-level value, then has the decoder walk a fixed list
 * of keys, and checks Finish() before handing anything over. Because fields are written to local
 * records, a caller gets a whole record or an error and never a half-filled one. DecodeProfile
 * sends each entry of its tunnel list through DecodeTunnel, so those entries follow the same key
 * and hash rules as a tunnel decoded alone.
 */
#include "client/endpoints/decode.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/profiles/naming.h"
#include "lib/json/decode.h"

namespace farrowlink::client::endpoints {
namespace {

using Json = nlohmann::json;
using Decoder = json::Decoder<Json>;

// Strict: a value of the wrong type fails the whole decode and nothing is applied. The control
// API's errors never named the value found, and a null inside a list of texts is refused.
constexpr json::Options kStrict{.mode = json::Mode::kStrict, .name_found_kind = false, .null_text_in_list = false};

// Gives a wrong top-level value the decoder's own type error, using a throwaway decoder because no
// key walk has begun. Two callers take .error() from the result unchecked, so this must always
// return a failure.
Status Refused(const Json& value, std::string_view field, std::string_view type) {
  Decoder decoder(kStrict);
  decoder.TypeError(value, field, type);
  return decoder.Finish();
}

}  // namespace

// A null succeeds and leaves the tunnel untouched, its hash included. Decoding starts from a copy
// of the tunnel passed in, so keys the sender omits keep their earlier values.
Status DecodeTunnel(const Json& value, profiles::Tunnel& tunnel) {
  if (value.is_null()) return {};
  if (!value.is_object()) return Refused(value, "Tunnel", "object");
  profiles::Tunnel decoded = tunnel;  // applied only when every key decodes
  Decoder decoder(kStrict);
  // loopbackAlias, isConnected, hash and the handles: ours, never a sender's (see decode.h).
  decoder.Fields(value, {"hostname", "listenPort", "friendlyName", "iconUrl", "action", "details", "roles", "transport"},
                 [&](std::string_view key, const Json& member) {
                   // The last branch takes "transport" by elimination: a key added to the list
                   // above without its own branch here would overwrite Transport.
                   if (key == "hostname") decoder.Text(member, "Tunnel.hostname", decoded.Hostname);
                   else if (key == "listenPort") decoder.Integer(member, "Tunnel.listenPort", decoded.ListenPort);
                   else if (key == "friendlyName") decoder.Text(member, "Tunnel.friendlyName", decoded.FriendlyName);
                   else if (key == "iconUrl") decoder.Text(member, "Tunnel.iconUrl", decoded.IconUrl);
                   else if (key == "action") decoder.Text(member, "Tunnel.action", decoded.Action);
                   else if (key == "details") decoder.Texts(member, "Tunnel.details", decoded.Details);
                   else if (key == "roles") decoder.Texts(member, "Tunnel.roles", decoded.Roles);
                   else decoder.Text(member, "Tunnel.transport", decoded.Transport);
                 });
  if (Status status = decoder.Finish(); !status) return status;
  // The receiver addresses the tunnel by the hash of its host name as it wrote it, so the hash
  // is taken before the name loses a trailing dot. Everything on this side (the hosts file,
  // the domain checks, the names people type) sees "db.internal", never "db.internal.".
  decoded.Hash = profiles::TunnelHash(decoded.Hostname, decoded.ListenPort);
  // Drops one dot at most: "db.internal." with port 5432 is hashed with its dot and stored as
  // "db.internal", while "db.internal.." would keep one. An empty name passes unchanged.
  if (decoded.Hostname.ends_with('.')) decoded.Hostname.pop_back();
  tunnel = std::move(decoded);
  return {};
}

Result<AddedProfile> DecodeProfile(std::string_view body) {
  Json value = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return Fail("invalid JSON");
  AddedProfile added;
  profiles::Profile& profile = added.profile;
  // A null body is accepted as a default profile with no domains named, whereas DecodeDomainChange
  // refuses null.
  if (value.is_null()) return added;
  if (!value.is_object()) return std::unexpected(Refused(value, "Profile", "object").error());
  Decoder decoder(kStrict);
  decoder.Fields(value, {"hostname", "domains", "label", "hash", "active", "tunnels"},
                 [&](std::string_view key, const Json& member) {
                   if (key == "hostname") decoder.Text(member, "Profile.hostname", profile.Hostname);
                   else if (key == "domains") decoder.Texts(member, "Profile.domains", added.domains);
                   else if (key == "label") decoder.Text(member, "Profile.label", profile.Label);
                   else if (key == "hash") decoder.Text(member, "Profile.hash", profile.Hash);
                   else if (key == "active") decoder.Boolean(member, "Profile.active", profile.Active);
                   else if (member.is_null()) profile.Tunnels.reset();
                   else if (!member.is_array()) decoder.TypeError(member, "Profile.tunnels", "[]Tunnel");
                   else {
                     // Entries gather in a local list that replaces profile.Tunnels only once all
                     // have decoded. An empty array thus stores an empty list, while null clears
                     // the optional.
                     std::vector<profiles::TunnelPtr> tunnels;
                     for (const Json& item : member) {
                       auto tunnel = std::make_shared<profiles::Tunnel>();
                       if (Status status = DecodeTunnel(item, *tunnel); !status) {
                         // The return leaves only the lambda, so the error is handed to the outer
                         // decoder for Finish() to report below.
                         decoder.Failure(status.error());
                         return;
                       }
                       tunnels.push_back(std::move(tunnel));
                     }
                     profile.Tunnels = std::move(tunnels);
                   }
                 });
  if (Status status = decoder.Finish(); !status) return std::unexpected(status.error());
  return added;
}

Result<profiles::DomainChange> DecodeDomainChange(std::string_view body) {
  Json value = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return Fail("invalid JSON");
  if (!value.is_object()) return std::unexpected(Refused(value, "DomainChange", "object").error());
  profiles::DomainChange change;
  Decoder decoder(kStrict);
  decoder.Fields(value, {"set", "add", "remove", "force"}, [&](std::string_view key, const Json& member) {
    if (key == "force") {
      decoder.Boolean(member, "DomainChange.force", change.force);
      return;
    }
    if (key == "set") {
      decoder.Texts(member, "DomainChange.set", change.set);
      return;
    }
    // A null leaves this optional unset, and value_or turns that into an empty list: {"add":
    // ["a.test"], "remove": null} adds one name and removes none.
    std::optional<std::vector<std::string>> list;
    if (key == "add") {
      decoder.Texts(member, "DomainChange.add", list);
      change.add = list.value_or(std::vector<std::string>{});
    } else {
      decoder.Texts(member, "DomainChange.remove", list);
      change.remove = list.value_or(std::vector<std::string>{});
    }
  });
  if (Status status = decoder.Finish(); !status) return std::unexpected(status.error());
  return change;
}

}  // namespace farrowlink::client::endpoints
