#include "cli/oidc.h"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "lib/http/client.h"
#include "lib/log/log.h"

namespace farrowlink::cli {
namespace {

// Discovery documents and token answers are small; anything larger is not one of them.
constexpr long kMaxDocumentBytes = 1024 * 1024;

// The body as one JSON object; null reads as an empty one.
Result<nlohmann::json> ParseObject(std::string_view body) {
  nlohmann::json value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return Fail("invalid JSON");
  if (value.is_null()) return nlohmann::json::object();
  if (!value.is_object()) return Fail(Sprintf("cannot read a JSON %s as an object", value.type_name()));
  return value;
}

// A text member: empty when missing or null; an error for any other type.
Status ReadText(const nlohmann::json& object, const char* name, std::string& out) {
  const auto found = object.find(name);
  if (found == object.end() || found->is_null()) return {};
  if (!found->is_string()) return Fail(Sprintf("%s: cannot read a JSON %s as a text", name, found->type_name()));
  out = found->get<std::string>();
  return {};
}

std::string OptionalText(const nlohmann::json& object, const char* name) {
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::string FormValue(std::string_view value) {
  boost::urls::encoding_opts options;
  options.space_as_plus = true;
  return boost::urls::encode(value, boost::urls::unreserved_chars, options);
}

[[noreturn]] void Stop(std::string_view format, const Error& error) {
  log::Printf(format, error);
  std::exit(1);
}

}  // namespace

std::string TokenRequestBody(std::string_view client_id, std::string_view client_secret) {
  return "client_id=" + FormValue(client_id) + "&client_secret=" + FormValue(client_secret) +
         "&grant_type=client_credentials&scope=" + FormValue("openid profile email");
}

Result<std::string> ReadTokenEndpoint(std::string_view body) {
  auto document = ParseObject(body);
  if (!document) return Fail(document.error());
  std::string endpoint;
  if (auto read = ReadText(*document, "token_endpoint", endpoint); !read) return Fail(read.error());
  return endpoint;
}

Result<TokenAnswer> ReadTokenAnswer(std::string_view body) {
  auto document = ParseObject(body);
  if (!document) return Fail(document.error());
  TokenAnswer answer;
  if (auto read = ReadText(*document, "access_token", answer.access_token); !read) return Fail(read.error());
  answer.error = OptionalText(*document, "error");
  answer.error_description = OptionalText(*document, "error_description");
  return answer;
}

std::string GetOidcToken(const std::string& configuration_url, std::string_view client_id,
                         std::string_view client_secret) {
  http::ClientRequest discovery;
  discovery.url = configuration_url;
  discovery.timeout = kOidcRequestTimeout;
  discovery.max_body_bytes = kMaxDocumentBytes;
  auto configuration = http::Send(discovery);
  if (!configuration) Stop("Error getting OIDC configuration: %v", configuration.error());
  auto endpoint = ReadTokenEndpoint(configuration->body);
  if (!endpoint) Stop("Error parsing OIDC configuration: %v", endpoint.error());

  http::ClientRequest token;
  token.method = "POST";
  token.url = *endpoint;
  token.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  token.body = TokenRequestBody(client_id, client_secret);
  token.timeout = kOidcRequestTimeout;
  token.max_body_bytes = kMaxDocumentBytes;
  auto issued = http::Send(token);
  if (!issued) Stop("OIDC login error: %v", issued.error());
  auto answer = ReadTokenAnswer(issued->body);
  if (!answer) Stop("Error parsing OIDC response: %v", answer.error());

  // The provider's own words are what the user needs to fix the credentials; quoted, since
  // they come from outside and may hold anything. A refusal ends the command: falling back to
  // a browser login would wait for a person a script does not have, or report an older login
  // as this one's success.
  if (!answer->error.empty() || !answer->error_description.empty()) {
    log::ProcessLogf("OIDC token request refused: error=%q error_description=%q", answer->error,
                     answer->error_description);
    std::exit(1);
  }
  if (answer->access_token.empty()) {
    log::ProcessLogf("OIDC token request refused: the provider answered %d without an access token", issued->status);
    std::exit(1);
  }
  return answer->access_token;
}

}  // namespace farrowlink::cli
