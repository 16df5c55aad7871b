/*
 * Turns a token's JSON payload into a Token, or into an error if a claim has the wrong shape. Text
 * input is parsed first and then takes the same path as an already parsed payload: one decoder
 * walks the listed claims, gathers failures from the nested helpers, and is asked for the outcome
 * at the end. A separate lookup reads single claims straight from the payload.
 */
#include "receiver/auth/token.h"

#include <nlohmann/json.hpp>

#include "lib/json/decode.h"

namespace farrowlink::receiver::auth {
namespace {

using Json = nlohmann::ordered_json;
using Decoder = json::Decoder<Json>;

// realm_access and each resource_access entry: an object whose "roles" is a list of texts.
template <class Roles>
void RolesHolder(Decoder& decoder, const Json& value, std::string_view field, std::string_view type, Roles& out) {
  // Null counts as absent: out is left untouched, so a fresh holder keeps Roles at nullopt, which
  // differs from an empty list.
  if (value.is_null()) return;
  if (!value.is_object()) {
    decoder.TypeError(value, field, type);
    return;
  }
  const std::string roles_field = std::string(field) + ".roles";
  decoder.Fields(value, {"roles"}, [&](std::string_view, const Json& v) { decoder.Texts(v, roles_field, out.Roles); });
}

// Null gives an empty map. Entries stored before a bad one remain in out, which does no harm
// because the caller discards the whole token on failure.
void ResourceAccess(Decoder& decoder, const Json& value, std::map<std::string, Access>& out) {
  if (value.is_null()) {
    out.clear();
    return;
  }
  if (!value.is_object()) {
    decoder.TypeError(value, "Token.resource_access", "map[string]Access");
    return;
  }
  for (const auto& [client, entry] : value.items()) {
    Access access;  // each entry starts empty, also when it is null
    RolesHolder(decoder, entry, "Token.resource_access", "Access", access);
    if (!decoder.Going()) return;
    out[client] = std::move(access);
  }
}

}  // namespace

Result<Token> DecodeParsedToken(const Json& payload) {
  // Claims are read by their exact names: the issuer signs a JSON object whose keys are case
  // sensitive, and a second, differently cased "REALM_ACCESS" must not add or replace roles.
  Decoder decoder({.mode = json::Mode::kStrict, .exact_names = true});
  // Checked before any claim is looked up, so an array or a bare string fails as a whole and not
  // as a token with every claim missing.
  if (!payload.is_object()) {
    decoder.TypeError(payload, "Token", "Token");
    return Fail(*decoder.error());
  }
  Token token;
  // The name list and the chain below must agree: the last branch takes whatever is left, so a
  // name added to the list without its own branch would be written to FamilyName.
  decoder.Fields(
      payload,
      {"exp", "iat", "auth_time", "jti", "iss", "aud", "sub", "typ", "azp", "nonce", "session_state", "realm_access",
       "resource_access", "scope", "sid", "name", "preferred_username", "given_name", "family_name"},
      [&](std::string_view name, const Json& value) {
        if (name == "exp") decoder.Integer(value, "Token.exp", token.Exp);
        else if (name == "iat") decoder.Integer(value, "Token.iat", token.Iat);
        else if (name == "auth_time") decoder.Integer(value, "Token.auth_time", token.AuthTime);
        else if (name == "jti") decoder.Text(value, "Token.jti", token.Jti);
        else if (name == "iss") decoder.Text(value, "Token.iss", token.Iss);
        else if (name == "aud") {
          // Null is refused here too: "aud" is either a string or a list of strings.
          auto audience = util::CoerceToStrArray(value);
          if (!audience) decoder.Failure(audience.error());
          else token.Aud = std::move(*audience);
        }
        else if (name == "sub") decoder.Text(value, "Token.sub", token.Sub);
        else if (name == "typ") decoder.Text(value, "Token.typ", token.Typ);
        else if (name == "azp") decoder.Text(value, "Token.azp", token.Azp);
        else if (name == "nonce") decoder.Text(value, "Token.nonce", token.Nonce);
        else if (name == "session_state") decoder.Text(value, "Token.session_state", token.SessionState);
        else if (name == "realm_access") RolesHolder(decoder, value, "Token.realm_access", "RealmAccess", token.RealmAccess);
        else if (name == "resource_access") ResourceAccess(decoder, value, token.ResourceAccess);
        else if (name == "scope") decoder.Text(value, "Token.scope", token.Scope);
        else if (name == "sid") decoder.Text(value, "Token.sid", token.Sid);
        else if (name == "name") decoder.Text(value, "Token.name", token.Name);
        else if (name == "preferred_username") decoder.Text(value, "Token.preferred_username", token.PreferredUsername);
        else if (name == "given_name") decoder.Text(value, "Token.given_name", token.GivenName);
        else decoder.Text(value, "Token.family_name", token.FamilyName);
      });
  // Failures inside the callback do not return from here by themselves; this is where they
  // surface, and the partly filled token is dropped.
  if (Status status = decoder.Finish(); !status) return Fail(status.error());
  return token;
}

// The parser throws on bad JSON; the exception is caught here so that callers only ever see a
// Result for it.
Result<Token> DecodeToken(std::string_view payload_json) {
  Json payload;
  try {
    payload = Json::parse(payload_json);
  } catch (const nlohmann::json::exception& failure) {
    return Fail(json::ParseErrorText(failure.what()));
  }
  return DecodeParsedToken(payload);
}

// Tells a missing claim from a zero one, which Token cannot: Exp is 0 both for {"exp": 0} and for
// {}, but only the first yields a pointer here. {"exp": null} counts as missing. The pointer
// refers into payload, so it must not outlive it.
const Json* FindClaim(const Json& payload, std::string_view name) {
  if (!payload.is_object()) return nullptr;
  const Json* found = nullptr;
  for (const auto& [key, value] : payload.items())
    if (!value.is_null() && key == name) found = &value;
  return found;
}

}  // namespace farrowlink::receiver::auth
