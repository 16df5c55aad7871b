#include "client/service/loopback.h"

#include <ctime>
#include <string>

#include "lib/base/goformat.h"
#include "lib/base/net.h"
#include "lib/embed/embedded.h"
#include "lib/log/log.h"

namespace farrowlink::client::service {
namespace {

std::string_view ContentTypeOf(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".png")) return "image/png";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  return "application/octet-stream";
}

// Only this computer's own names for the server: a page served from any other name that
// resolves to 127.0.0.1 (DNS rebinding) would otherwise read and drive it as its own origin.
// No route answers cross-origin requests either: no page of ours needs them.
http::Handler OwnHostOnly(std::int64_t port) {
  const std::string numeric = "127.0.0.1:" + std::to_string(port);
  const std::string named = "localhost:" + std::to_string(port);
  return [numeric, named](http::Context& context) -> asio::awaitable<http::Outcome> {
    const std::string_view host = context.Header("Host");
    if (beast::iequals(host, numeric) || beast::iequals(host, named)) co_return http::Flow::kNext;
    log::LogError("refused a request for another host name", "host", host, "path", context.Path());
    context.Send(403, "text/plain; charset=utf-8", "Forbidden");
    co_return http::Flow::kDone;
  };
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

void AddLoopbackRoutes(http::Router& router, endpoints::Services& services, std::int64_t port) {
  router.Use("/", OwnHostOnly(port));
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
