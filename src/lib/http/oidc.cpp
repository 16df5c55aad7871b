/*
 * Obtains an access token from an OpenID Connect provider and works out when to fetch the next
 * one. FetchToken sends two requests in turn: the first answer, read by ReadTokenEndpoint, gives
 * the URL for the second, whose form comes from TokenRequestBody and whose answer goes through
 * ReadTokenAnswer. A failure carries a kind that tells at which step it arose. TokenLifetime is a
 * separate step for the caller, fed with the token and the expires_in of that answer. Nothing is
 * kept between calls.
 */
#include "lib/http/oidc.h"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <nlohmann/json.hpp>

#include "lib/base/goformat.h"
#include "lib/http/client.h"
#include "lib/util/base64url.h"

namespace farrowlink::http::oidc {
namespace {

// Discovery documents and token answers are small; anything larger is not one of them.
constexpr long kMaxDocumentBytes = 1024 * 1024;

// The body as one JSON object; null reads as an empty one.
Result<nlohmann::json> ParseObject(std::string_view body) {
  nlohmann::json value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return Fail("invalid JSON");
  // A token answer of null therefore parses, yields no access token and ends in FetchToken as
  // kRefused, not as kAnswerUnreadable.
  if (value.is_null()) return nlohmann::json::object();
  if (!value.is_object()) return Fail(Sprintf("cannot read a JSON %s as an object", value.type_name()));
  return value;
}

// A text member: empty when missing or null; an error for any other type.
Status ReadText(const nlohmann::json& object, const char* name, std::string& out) {
  const auto found = object.find(name);
  // Leaves out as it was, so "empty when missing" holds only because callers pass in an empty
  // string.
  if (found == object.end() || found->is_null()) return {};
  if (!found->is_string()) return Fail(Sprintf("%s: cannot read a JSON %s as a text", name, found->type_name()));
  out = found->get<std::string>();
  return {};
}

// Unlike ReadText, a member of another type counts as missing, so an odd error member cannot spoil
// an answer that holds a usable token.
std::string OptionalText(const nlohmann::json& object, const char* name) {
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Letters, digits and "-._~" stay, a space becomes "+" and other bytes become %XX: "a b&c" gives
// "a+b%26c". A "&" or "=" inside a secret thus cannot end its field early.
std::string FormValue(std::string_view value) {
  boost::urls::encoding_opts options;
  options.space_as_plus = true;
  return boost::urls::encode(value, boost::urls::unreserved_chars, options);
}

std::unexpected<FetchFailure> Failed(FetchFailure::Kind kind, Error error) {
  return std::unexpected(FetchFailure{kind, std::move(error)});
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
  // The range is checked before the cast, which would be undefined for a double too large for the
  // integer. Fractions are cut off: 3599.9 gives 3599 s, while 0.5 or 1e9 leaves expires_in unset.
  if (const auto expires = document->find("expires_in"); expires != document->end() && expires->is_number()) {
    const double seconds = expires->get<double>();
    if (seconds >= 1 && seconds < 1e9) answer.expires_in = std::chrono::seconds(static_cast<std::int64_t>(seconds));
  }
  return answer;
}

// The timeout applies to each request separately, so the whole call may take about twice as long.
std::expected<TokenAnswer, FetchFailure> FetchToken(const Credentials& credentials, std::chrono::milliseconds timeout) {
  using Kind = FetchFailure::Kind;
  ClientRequest discovery;
  discovery.url = credentials.configuration_url;
  discovery.timeout = timeout;
  discovery.max_body_bytes = kMaxDocumentBytes;
  auto configuration = Send(discovery);
  if (!configuration) return Failed(Kind::kConfiguration, configuration.error());
  auto endpoint = ReadTokenEndpoint(configuration->body);
  if (!endpoint) return Failed(Kind::kConfigurationUnreadable, endpoint.error());

  ClientRequest token;
  token.method = "POST";
  token.url = *endpoint;
  token.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  token.body = TokenRequestBody(credentials.client_id, credentials.client_secret);
  token.timeout = timeout;
  token.max_body_bytes = kMaxDocumentBytes;
  auto issued = Send(token);
  if (!issued) return Failed(Kind::kTransport, issued.error());
  auto answer = ReadTokenAnswer(issued->body);
  if (!answer) return Failed(Kind::kAnswerUnreadable, answer.error());
  // The provider's own words are what the user needs to fix the credentials; quoted, since
  // they come from outside and may hold anything.
  if (!answer->error.empty() || !answer->error_description.empty())
    return Failed(Kind::kRefused, Error(Sprintf("OIDC token request refused: error=%q error_description=%q",
                                                answer->error, answer->error_description)));
  // Reached only when both error members are empty; an answer with an error and a token has been
  // refused above. The HTTP status decides nothing here and is only quoted in the message.
  if (answer->access_token.empty())
    return Failed(Kind::kRefused, Error(Sprintf("OIDC token request refused: the provider answered %d without an "
                                                "access token",
                                                issued->status)));
  return std::move(*answer);
}

// Each failure gives nullopt instead of an error, so for an opaque token TokenLifetime simply
// falls back to expires_in.
std::optional<std::int64_t> UnverifiedExpiry(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = token.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  // The payload lies between the first two dots: in "aa.bbb.c" they are at 2 and 6, so 3
  // characters are taken from position 3.
  auto payload = util::Base64UrlDecode(token.substr(first + 1, second - first - 1));
  if (!payload) return std::nullopt;
  const nlohmann::json claims = nlohmann::json::parse(*payload, nullptr, /*allow_exceptions=*/false);
  if (!claims.is_object()) return std::nullopt;
  const auto exp = claims.find("exp");
  if (exp == claims.end() || !exp->is_number()) return std::nullopt;
  const double seconds = exp->get<double>();
  if (!(seconds > 0 && seconds < 1e12)) return std::nullopt;
  return static_cast<std::int64_t>(seconds);
}

// The token's own "exp" wins over expires_in. The latter counts from now, so now should be close
// to the moment the answer came.
std::optional<Lifetime> TokenLifetime(std::string_view token, std::optional<std::chrono::seconds> expires_in,
                                      std::chrono::system_clock::time_point now) {
  using std::chrono::system_clock;
  system_clock::time_point expires;
  if (const auto exp = UnverifiedExpiry(token))
    expires = system_clock::time_point(std::chrono::seconds(*exp));
  else if (expires_in)
    expires = now + *expires_in;
  else
    return std::nullopt;
  // With 1000 s left, renew_in is 800 s, which leaves 200 s for the fetch and for retries. A
  // lapsed token makes left negative, and the max below turns that into zero.
  const auto left = std::chrono::duration_cast<std::chrono::steady_clock::duration>(expires - now);
  // A token that has lapsed already (or a clock far behind the provider's) is renewed at once.
  return Lifetime{expires, std::max(left * 4 / 5, std::chrono::steady_clock::duration::zero())};
}

}  // namespace farrowlink::http::oidc
