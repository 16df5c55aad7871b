// OpenID Connect client credentials, for the command line's `profile get` and for the client
// service that renews the token before it expires: the provider's discovery document names its
// token endpoint, which trades the client's id and secret for an access token.
//
// The fetch blocks (two HTTP requests, each bounded); run it on the blocking pool in a server.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace farrowlink::http::oidc {

// Each of the two requests to the provider ends after this long.
inline constexpr std::chrono::seconds kRequestTimeout{30};

// The token request's form body: client_id, client_secret, grant_type=client_credentials and
// scope "openid profile email", in that order, each value form-encoded (spaces as "+").
std::string TokenRequestBody(std::string_view client_id, std::string_view client_secret);

// "token_endpoint" of a discovery document; empty when the member is missing. Fails when the
// body is not a JSON object (null reads as empty) or the member is not a text.
[[nodiscard]] Result<std::string> ReadTokenEndpoint(std::string_view body);

// What a token endpoint answered. Only access_token decides anything; the OAuth error members
// are read for the user's sake, and only when they are texts; expires_in only when it is a
// positive number.
struct TokenAnswer {
  std::string access_token;
  std::string error;
  std::string error_description;
  std::optional<std::chrono::seconds> expires_in;
};
// Fails when the body is not a JSON object (null reads as empty) or access_token is not a text.
[[nodiscard]] Result<TokenAnswer> ReadTokenAnswer(std::string_view body);

struct Credentials {
  std::string configuration_url;
  std::string client_id;
  std::string client_secret;
};

// Why a fetch failed. Only kRefused is the provider's verdict on the credentials (an OAuth
// error, or an answer without a token); the others may pass when tried again.
struct FetchFailure {
  enum class Kind { kConfiguration, kConfigurationUnreadable, kTransport, kAnswerUnreadable, kRefused };
  Kind kind;
  Error error;  // never holds the secret; for kRefused the provider's error members, quoted
};

// Fetches the discovery document, then asks its token endpoint for a client-credentials token.
[[nodiscard]] std::expected<TokenAnswer, FetchFailure> FetchToken(const Credentials& credentials,
                                                                  std::chrono::milliseconds timeout = kRequestTimeout);

// "exp" of a JWT's payload, in seconds since the epoch, read without verifying anything (the
// receiver verifies); nullopt when the token is no JWT or has no numeric "exp".
std::optional<std::int64_t> UnverifiedExpiry(std::string_view token);

// When a token lapses and when to fetch the next one: at 80 % of the lifetime that is left,
// taken from the token's "exp" or else the answer's expires_in; nullopt when neither says.
struct Lifetime {
  std::chrono::system_clock::time_point expires;
  std::chrono::steady_clock::duration renew_in;  // from now; never negative
};
std::optional<Lifetime> TokenLifetime(std::string_view token, std::optional<std::chrono::seconds> expires_in,
                                      std::chrono::system_clock::time_point now);

}  // namespace farrowlink::http::oidc
