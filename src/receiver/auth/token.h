// The claims the receiver reads from a token's payload. Decoding is strict: a claim of the
// wrong JSON type makes the whole payload unreadable, unknown claims are ignored, and claim
// names match without regard to letter case.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lib/base/error.h"
#include "lib/util/strslice.h"

namespace farrowlink::receiver::auth {

struct RealmAccess {
  // nullopt when the token carries no roles ("roles" missing or null); an empty list is a
  // token that carries roles, none of them.
  std::optional<std::vector<std::string>> Roles;
  friend bool operator==(const RealmAccess&, const RealmAccess&) = default;
};

struct Access {
  std::optional<std::vector<std::string>> Roles;
  friend bool operator==(const Access&, const Access&) = default;
};

struct Token {
  std::int64_t Exp = 0;
  std::int64_t Iat = 0;
  std::int64_t AuthTime = 0;
  std::string Jti;
  std::string Iss;
  util::StrSlice Aud;
  std::string Sub;
  std::string Typ;
  std::string Azp;
  std::string Nonce;
  std::string SessionState;
  auth::RealmAccess RealmAccess;                // realm_access missing or null leaves Roles empty
  std::map<std::string, Access> ResourceAccess;  // per-client roles; decoded, never consulted
  std::string Scope;
  std::string Sid;
  std::string Name;
  std::string PreferredUsername;
  std::string GivenName;
  std::string FamilyName;
};

// Decodes a payload (JSON text, or an already parsed object). The payload must be a JSON object.
[[nodiscard]] Result<Token> DecodeToken(std::string_view payload_json);
[[nodiscard]] Result<Token> DecodeParsedToken(const nlohmann::ordered_json& payload);

// The value that decoding gives the claim `name`: the key that equals it exactly, when it is
// not null; nullptr when there is none. Lets a caller read a claim that Token
// has no field for (such as "nbf") by the same matching rule.
const nlohmann::ordered_json* FindClaim(const nlohmann::ordered_json& payload, std::string_view name);

}  // namespace farrowlink::receiver::auth
