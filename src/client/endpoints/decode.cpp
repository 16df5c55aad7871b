#include "client/endpoints/decode.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/beast/core/string.hpp>

#include "client/profiles/naming.h"

namespace farrowlink::client::endpoints {
namespace {

using Json = nlohmann::json;

bool KeyIs(std::string_view key, std::string_view name) { return boost::beast::iequals(key, name); }

std::unexpected<Error> WrongType(std::string_view field, std::string_view type) {
  return Fail("json: cannot unmarshal into field " + std::string(field) + " of type " + std::string(type));
}

Status Text(const Json& value, std::string_view field, std::string& out) {
  if (value.is_null()) return {};
  if (!value.is_string()) return WrongType(field, "string");
  out = value.get<std::string>();
  return {};
}

Status Integer(const Json& value, std::string_view field, std::int64_t& out) {
  if (value.is_null()) return {};
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(value.get<std::uint64_t>());
    return {};
  }
  if (!value.is_number_integer() || value.is_number_unsigned()) return WrongType(field, "int64");
  out = value.get<std::int64_t>();
  return {};
}

Status Boolean(const Json& value, std::string_view field, bool& out) {
  if (value.is_null()) return {};
  if (!value.is_boolean()) return WrongType(field, "bool");
  out = value.get<bool>();
  return {};
}

// null empties the list (it reads as none), as a list of texts decodes into a fresh list.
Status TextList(const Json& value, std::string_view field, std::optional<std::vector<std::string>>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  if (!value.is_array()) return WrongType(field, "[]string");
  std::vector<std::string> list;
  for (const Json& item : value) {
    if (!item.is_string()) return WrongType(field, "string");
    list.push_back(item.get<std::string>());
  }
  out = std::move(list);
  return {};
}

}  // namespace

Status DecodeTunnel(const Json& value, profiles::Tunnel& tunnel) {
  if (value.is_null()) return {};
  if (!value.is_object()) return WrongType("Tunnel", "object");
  profiles::Tunnel decoded = tunnel;  // applied only when every key decodes
  for (const auto& [key, member] : value.items()) {
    Status status;
    if (KeyIs(key, "hostname")) status = Text(member, "Tunnel.hostname", decoded.Hostname);
    else if (KeyIs(key, "listenPort")) status = Integer(member, "Tunnel.listenPort", decoded.ListenPort);
    else if (KeyIs(key, "friendlyName")) status = Text(member, "Tunnel.friendlyName", decoded.FriendlyName);
    else if (KeyIs(key, "iconUrl")) status = Text(member, "Tunnel.iconUrl", decoded.IconUrl);
    else if (KeyIs(key, "action")) status = Text(member, "Tunnel.action", decoded.Action);
    else if (KeyIs(key, "details")) status = TextList(member, "Tunnel.details", decoded.Details);
    else if (KeyIs(key, "roles")) status = TextList(member, "Tunnel.roles", decoded.Roles);
    else if (KeyIs(key, "transport")) status = Text(member, "Tunnel.transport", decoded.Transport);
    // loopbackAlias, isConnected, hash and the handles: ours, never a sender's (see decode.h).
    if (!status) return status;
  }
  tunnel = std::move(decoded);
  return {};
}

Result<AddedProfile> DecodeProfile(std::string_view body) {
  Json value = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return Fail("invalid JSON");
  AddedProfile added;
  profiles::Profile& profile = added.profile;
  if (value.is_null()) return added;
  if (!value.is_object()) return WrongType("Profile", "object");
  for (const auto& [key, member] : value.items()) {
    Status status;
    if (KeyIs(key, "hostname")) status = Text(member, "Profile.hostname", profile.Hostname);
    else if (KeyIs(key, "domains")) status = TextList(member, "Profile.domains", added.domains);
    else if (KeyIs(key, "label")) status = Text(member, "Profile.label", profile.Label);
    else if (KeyIs(key, "hash")) status = Text(member, "Profile.hash", profile.Hash);
    else if (KeyIs(key, "active")) status = Boolean(member, "Profile.active", profile.Active);
    else if (KeyIs(key, "tunnels")) {
      if (member.is_null()) {
        profile.Tunnels.reset();
      } else if (!member.is_array()) {
        status = WrongType("Profile.tunnels", "[]Tunnel");
      } else {
        std::vector<profiles::TunnelPtr> tunnels;
        for (const Json& item : member) {
          auto tunnel = std::make_shared<profiles::Tunnel>();
          status = DecodeTunnel(item, *tunnel);
          if (!status) break;
          tunnel->Hash = profiles::TunnelHash(tunnel->Hostname, tunnel->ListenPort);
          tunnels.push_back(std::move(tunnel));
        }
        if (status) profile.Tunnels = std::move(tunnels);
      }
    }
    if (!status) return std::unexpected(status.error());
  }
  return added;
}

Result<profiles::DomainChange> DecodeDomainChange(std::string_view body) {
  Json value = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return Fail("invalid JSON");
  if (!value.is_object()) return WrongType("DomainChange", "object");
  profiles::DomainChange change;
  for (const auto& [key, member] : value.items()) {
    Status status;
    std::optional<std::vector<std::string>> list;
    if (KeyIs(key, "set")) {
      status = TextList(member, "DomainChange.set", change.set);
    } else if (KeyIs(key, "add")) {
      status = TextList(member, "DomainChange.add", list);
      change.add = list.value_or(std::vector<std::string>{});
    } else if (KeyIs(key, "remove")) {
      status = TextList(member, "DomainChange.remove", list);
      change.remove = list.value_or(std::vector<std::string>{});
    }
    if (!status) return std::unexpected(status.error());
  }
  return change;
}

}  // namespace farrowlink::client::endpoints
