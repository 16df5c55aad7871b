/*
 * Fetches a token and turns the result into either a plain string or the end of the process, so a
 * caller has no error to handle.
 */
#include "cli/oidc.h"

#include <cstdlib>

#include "lib/http/oidc.h"
#include "lib/log/log.h"

namespace farrowlink::cli {

std::string GetOidcToken(const std::string& configuration_url, std::string_view client_id,
                         std::string_view client_secret) {
  using Kind = http::oidc::FetchFailure::Kind;
  auto token = http::oidc::FetchToken({configuration_url, std::string(client_id), std::string(client_secret)});
  if (token) return std::move(token->access_token);
  // Each kind only chooses the wording; all of them go on to the exit below.
  switch (token.error().kind) {
    case Kind::kConfiguration: log::Printf("Error getting OIDC configuration: %v", token.error().error); break;
    case Kind::kConfigurationUnreadable: log::Printf("Error parsing OIDC configuration: %v", token.error().error); break;
    case Kind::kTransport: log::Printf("OIDC login error: %v", token.error().error); break;
    case Kind::kAnswerUnreadable: log::Printf("Error parsing OIDC response: %v", token.error().error); break;
    case Kind::kRefused: log::Printf("Error: %v", token.error().error); break;
  }
  // std::exit does not unwind the stack, so destructors of the callers' local objects do not run.
  std::exit(1);
}

}  // namespace farrowlink::cli
