#include "client/service/loopback.h"

#include <ctime>
#include <string>

#include "lib/base/goformat.h"
#include "lib/base/net.h"
#include "lib/embed/embedded.h"
#include "lib/log/log.h"

namespace farrowlink::client::service {
namespace {

constexpr std::string_view kAllowedMethods = "GET,POST,HEAD,PUT,DELETE,PATCH";

std::string_view ContentTypeOf(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".png")) return "image/png";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  return "application/octet-stream";
}

// Any origin may call the loopback server, without credentials: a login front's page calls
// /connect/profile from its own origin.
asio::awaitable<http::Outcome> AllowCrossOrigin(http::Context& context) {
  const std::string_view origin = context.Header("Origin");
  if (origin.empty()) co_return http::Flow::kNext;
  context.response().set(beast::http::field::access_control_allow_origin, "*");
  if (context.request().method() != http::Verb::options) co_return http::Flow::kNext;
  // A preflight is answered here and goes no further.
  context.response().set(beast::http::field::access_control_allow_methods, kAllowedMethods);
  const std::string_view asked = context.Header("Access-Control-Request-Headers");
  if (!asked.empty()) context.response().set(beast::http::field::access_control_allow_headers, asked);
  context.response().result(204);
  co_return http::Flow::kDone;
}

// The embedded folder: files only (a folder is not listed), by their exact name.
asio::awaitable<http::Outcome> StaticFile(http::Context& context) {
  const std::string name(context.Param("*"));
  if (name.empty() || name.ends_with("/")) {
    context.Send(403, "text/plain; charset=utf-8", "Forbidden");
    co_return http::Flow::kDone;
  }
  auto file = embedded::Find("client/" + name);
  if (!file) {
    context.Send(404, "text/plain; charset=utf-8", "Cannot " + std::string(context.request().method_string()) + " " +
                                                      std::string(context.Path()));
    co_return http::Flow::kDone;
  }
  context.Send(200, ContentTypeOf(name), std::string(*file));
  co_return http::Flow::kDone;
}

}  // namespace

void AddLoopbackRoutes(http::Router& router, endpoints::Services& services) {
  router.Use("/", AllowCrossOrigin);
  endpoints::AddLoginRoute(router, services);
  router.Get("/static/*", StaticFile);
  router.Get("/static", StaticFile);
}

void LogRequest(const http::Context& context, std::chrono::steady_clock::duration latency) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char clock[16];
  std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
  const double millis = std::chrono::duration<double, std::milli>(latency).count();
  const http::Response& response = context.response();
  const std::string error = response.result_int() >= 400 ? std::string(response.body()) : "-";
  log::PrintLine(Sprintf("%s | %d | %.3fms | %s | %s | %s | %s", clock, response.result_int(), millis,
                         context.RemoteEndpoint().address().to_string(), std::string(context.request().method_string()),
                         std::string(context.Path()), error));
}

}  // namespace farrowlink::client::service
