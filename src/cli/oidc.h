// Logging a profile in with OpenID Connect client credentials: `profile get` fetches the token
// itself (lib/http/oidc.h) and hands it to the client service as a bearer login.
#pragma once

#include <string>
#include <string_view>

namespace farrowlink::cli {

// The access token for the credentials. Every failure prints its line on standard output and
// ends the process with status 1; so does a refusal (an OAuth error, or an answer without a
// token), with the provider's error: with credentials given there is nobody in front of a
// browser to fall back to.
std::string GetOidcToken(const std::string& configuration_url, std::string_view client_id,
                         std::string_view client_secret);

}  // namespace farrowlink::cli
