// Internal to the endpoints: the three kinds of answer the handlers give, and the lookup
// failure several of them share.
#pragma once

#include <string>
#include <string_view>

#include <boost/beast/http/status.hpp>
#include <nlohmann/json.hpp>

#include "client/profiles/registry.h"
#include "lib/base/error.h"
#include "lib/base/net.h"
#include "lib/http/router.h"
#include "lib/log/log.h"

namespace farrowlink::client::endpoints {

// Records as a JSON list, read under the registry lock.
template <class Records>
nlohmann::ordered_json RecordList(const profiles::Registry& registry, const Records& records) {
  auto lock = registry.Lock();
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& record : records) list.push_back(profiles::ToJson(*record));
  return list;
}

// Status 200 with a JSON body.
inline http::Outcome JsonAnswer(http::Context& context, const nlohmann::ordered_json& body) {
  context.Send(200, "application/json", body.dump());
  return http::Flow::kDone;
}

// A status and a short text, with no content type of the handler's own.
inline http::Outcome TextAnswer(http::Context& context, unsigned status, std::string text) {
  context.response().result(status);
  context.response().erase(boost::beast::http::field::content_type);
  context.response().body() = std::move(text);
  return http::Flow::kDone;
}

// A status whose body is its reason phrase ("OK").
inline http::Outcome BareStatus(http::Context& context, unsigned status) {
  return TextAnswer(context, status, std::string(boost::beast::http::obsolete_reason(
                                         static_cast<boost::beast::http::status>(status))));
}

// The query parameter, or the empty text when it is missing.
inline std::string QueryOrEmpty(const http::Context& context, std::string_view name) {
  return context.Query(name).value_or("");
}

// The answer to a profile hash that names no profile, for the handlers that log it.
inline http::Outcome ProfileLookupFailed(http::Context& context, const Error& error, const std::string& hash) {
  log::LogError("error finding profile by hash", "error", error, "profileHash", hash);
  return TextAnswer(context, 500, "Error calling FindProfileByHash: " + error.text());
}

}  // namespace farrowlink::client::endpoints
