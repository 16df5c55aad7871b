#include "receiver/auth/token.h"

#include <cctype>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

namespace farrowlink::receiver::auth {
namespace {

using Json = nlohmann::ordered_json;

bool SameFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string Kind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::null: return "null";
    default: return "number " + value.dump();
  }
}

std::unexpected<Error> TypeError(const Json& value, std::string_view field, std::string_view type) {
  return Fail("json: cannot unmarshal " + Kind(value) + " into field " + std::string(field) + " of type " +
              std::string(type));
}

// A JSON null leaves a scalar as it was, the way absent claims do.
Status Text(const Json& value, std::string_view field, std::string& out) {
  if (value.is_null()) return {};
  if (!value.is_string()) return TypeError(value, field, "string");
  out = value.get<std::string>();
  return {};
}

// Whole numbers that fit in 64 signed bits only: 1.5, 1e3 and 2^63 are refused.
Status Integer(const Json& value, std::string_view field, std::int64_t& out) {
  if (value.is_null()) return {};
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return TypeError(value, field, "int64");
    out = static_cast<std::int64_t>(value.get<std::uint64_t>());
    return {};
  }
  if (!value.is_number_integer()) return TypeError(value, field, "int64");
  out = value.get<std::int64_t>();
  return {};
}

// Null clears a list (as opposed to a scalar) so a later null "roles" means "no roles".
Status Strings(const Json& value, std::string_view field, std::optional<std::vector<std::string>>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  if (!value.is_array()) return TypeError(value, field, "[]string");
  std::vector<std::string> list(value.size());
  for (std::size_t i = 0; i < value.size(); ++i)
    if (auto status = Text(value[i], field, list[i]); !status) return status;
  out = std::move(list);
  return {};
}

// Calls decode(name, value) for every key of object that names one of `names`, in document
// order, so a later duplicate overrides an earlier one.
template <class Decode>
Status Fields(const Json& object, std::initializer_list<std::string_view> names, Decode&& decode) {
  for (const auto& [key, value] : object.items())
    for (std::string_view name : names)
      if (SameFolded(key, name)) {
        if (auto status = decode(name, value); !status) return status;
        break;
      }
  return {};
}

template <class Roles>
Status RolesHolder(const Json& value, std::string_view field, std::string_view type, Roles& out) {
  if (value.is_null()) return {};
  if (!value.is_object()) return TypeError(value, field, type);
  const std::string roles_field = std::string(field) + ".roles";
  return Fields(value, {"roles"}, [&](std::string_view, const Json& v) { return Strings(v, roles_field, out.Roles); });
}

Status ResourceAccess(const Json& value, std::map<std::string, Access>& out) {
  if (value.is_null()) {
    out.clear();
    return {};
  }
  if (!value.is_object()) return TypeError(value, "Token.resource_access", "map[string]Access");
  for (const auto& [client, entry] : value.items()) {
    Access access;  // each entry starts empty, also when it is null
    if (auto status = RolesHolder(entry, "Token.resource_access", "Access", access); !status) return status;
    out[client] = std::move(access);
  }
  return {};
}

}  // namespace

Result<Token> DecodeParsedToken(const Json& payload) {
  if (!payload.is_object()) return TypeError(payload, "Token", "Token");
  Token token;
  auto status = Fields(
      payload,
      {"exp", "iat", "auth_time", "jti", "iss", "aud", "sub", "typ", "azp", "nonce", "session_state", "realm_access",
       "resource_access", "scope", "sid", "name", "preferred_username", "given_name", "family_name"},
      [&](std::string_view name, const Json& value) -> Status {
        if (name == "exp") return Integer(value, "Token.exp", token.Exp);
        if (name == "iat") return Integer(value, "Token.iat", token.Iat);
        if (name == "auth_time") return Integer(value, "Token.auth_time", token.AuthTime);
        if (name == "jti") return Text(value, "Token.jti", token.Jti);
        if (name == "iss") return Text(value, "Token.iss", token.Iss);
        if (name == "aud") {
          // Null is refused here too: "aud" is either a string or a list of strings.
          auto audience = util::CoerceToStrArray(value);
          if (!audience) return Fail(audience.error());
          token.Aud = std::move(*audience);
          return {};
        }
        if (name == "sub") return Text(value, "Token.sub", token.Sub);
        if (name == "typ") return Text(value, "Token.typ", token.Typ);
        if (name == "azp") return Text(value, "Token.azp", token.Azp);
        if (name == "nonce") return Text(value, "Token.nonce", token.Nonce);
        if (name == "session_state") return Text(value, "Token.session_state", token.SessionState);
        if (name == "realm_access") return RolesHolder(value, "Token.realm_access", "RealmAccess", token.RealmAccess);
        if (name == "resource_access") return ResourceAccess(value, token.ResourceAccess);
        if (name == "scope") return Text(value, "Token.scope", token.Scope);
        if (name == "sid") return Text(value, "Token.sid", token.Sid);
        if (name == "name") return Text(value, "Token.name", token.Name);
        if (name == "preferred_username") return Text(value, "Token.preferred_username", token.PreferredUsername);
        if (name == "given_name") return Text(value, "Token.given_name", token.GivenName);
        return Text(value, "Token.family_name", token.FamilyName);
      });
  if (!status) return Fail(status.error());
  return token;
}

Result<Token> DecodeToken(std::string_view payload_json) {
  Json payload;
  try {
    payload = Json::parse(payload_json);
  } catch (const nlohmann::json::exception& failure) {
    std::string message = failure.what();
    if (auto end = message.find("] "); message.starts_with("[json.exception") && end != std::string::npos)
      message.erase(0, end + 2);
    return Fail(message);
  }
  return DecodeParsedToken(payload);
}

const Json* FindClaim(const Json& payload, std::string_view name) {
  if (!payload.is_object()) return nullptr;
  const Json* found = nullptr;
  for (const auto& [key, value] : payload.items())
    if (!value.is_null() && SameFolded(key, name)) found = &value;
  return found;
}

}  // namespace farrowlink::receiver::auth
