// Logging a profile in with OpenID Connect client credentials: the provider's discovery
// document names its token endpoint, which trades the client's id and secret for an access
// token that `profile get` hands to the client service as a bearer login.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace farrowlink::cli {

// Each of the two requests to the provider ends after this long.
inline constexpr std::chrono::seconds kOidcRequestTimeout{30};

// The token request's form body: client_id, client_secret, grant_type=client_credentials and
// scope "openid profile email", in that order, each value form-encoded (spaces as "+").
std::string TokenRequestBody(std::string_view client_id, std::string_view client_secret);

// "token_endpoint" of a discovery document; empty when the member is missing. Fails when the
// body is not a JSON object (null reads as empty) or the member is not a text.
[[nodiscard]] Result<std::string> ReadTokenEndpoint(std::string_view body);

// What a token endpoint answered. Only access_token decides anything; the OAuth error members
// are read for the user's sake, and only when they are texts.
struct TokenAnswer {
  std::string access_token;
  std::string error;
  std::string error_description;
};
// Fails when the body is not a JSON object (null reads as empty) or access_token is not a text.
[[nodiscard]] Result<TokenAnswer> ReadTokenAnswer(std::string_view body);

// Fetches the discovery document, then asks its token endpoint for a client-credentials token.
// Returns the access token, empty when the endpoint gave none (after writing an OAuth error's
// members on standard error). Every failure prints its line on standard output and ends the
// process with status 1.
std::string GetOidcToken(const std::string& configuration_url, std::string_view client_id,
                         std::string_view client_secret);

}  // namespace farrowlink::cli
