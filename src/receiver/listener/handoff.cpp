// The browser hand-off: a browser that holds the receiver's authentication cookie is sent back
// to the client service's loopback server with the cookie's value, unless its client is older
// than the receiver, in which case it gets the download page instead.
#include <string>
#include <string_view>

#include "lib/build/build.h"
#include "lib/embed/embedded.h"
#include "lib/log/log.h"
#include "lib/template/template.h"
#include "lib/util/semver.h"
#include "receiver/config/config.h"
#include "receiver/listener/listener.h"
#include "receiver/listener/settings.h"
#include "receiver/responses/responses.h"

namespace farrowlink::receiver::listener {
namespace {

std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    parts.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::string_view WithoutV(std::string_view version) {
  if (version.starts_with('v')) version.remove_prefix(1);
  return version;
}

bool IsOutdated(std::string_view client_version) {
  auto client = util::ParseSemVer(WithoutV(client_version));
  auto receiver = util::ParseSemVer(WithoutV(build::kVersion));
  if (!client || !receiver) return true;
  return util::Compare(*client, *receiver) < 0;
}

std::string DownloadBase() {
  std::string base = GetEnv("FARROWLINK_RECEIVER_DOWNLOAD_BASE_URL", "");
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// The loopback port and path come from the query, and the redirect carries the user's cookie:
// they must not be able to move the redirect to another host, another route of the loopback
// server, or into its query. The client asks for exactly one route, optionally with the
// one-time state of the login it started.
constexpr std::string_view kLoginPath = "/connect/profile";
constexpr std::size_t kLoginStateMin = 32;
constexpr std::size_t kLoginStateMax = 128;

// A port in its one decimal form: 1 to 65535, no sign, no leading zero.
bool IsLoopbackPort(std::string_view port) {
  if (port.empty() || port.size() > 5 || port.front() == '0') return false;
  if (port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  return std::stoi(std::string(port)) <= 65535;
}

bool IsLoginPath(std::string_view path) {
  if (!path.starts_with(kLoginPath)) return false;
  path.remove_prefix(kLoginPath.size());
  if (path.empty()) return true;
  if (!path.starts_with('/')) return false;
  const std::string_view state = path.substr(1);
  return state.size() >= kLoginStateMin && state.size() <= kLoginStateMax &&
         state.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

http::Outcome BadRequest(http::Context& context) {
  context.SendError({400, "Bad Request"});
  return http::Flow::kDone;
}

}  // namespace

http::Outcome GetTokenHandler(const config::Configuration& config, http::Context& context) {
  // The dump escapes what the client sent itself and keeps its own line breaks.
  log::PrintBlock("Get Token Handler: " + responses::RequestDump(context.request()));

  if (!config.GetUpgraderDisabled()) {
    const std::string matrix = context.Query("matrix").value_or("");
    if (matrix.empty()) {
      log::LogError("Matrix is empty", "matrix", responses::EscapedClientText(matrix));
      return BadRequest(context);
    }
    const std::vector<std::string> parts = Split(matrix, '-');
    if (parts.size() != 3) {
      log::LogError("Invalid matrix format", "matrix", responses::EscapedClientText(matrix));
      return BadRequest(context);
    }
    if (parts[2] != "unset" && IsOutdated(parts[2])) {
      auto page = templating::Render(embedded::Find("receiver/download.html").value_or(""),
                                     {{"Platform", parts[0]},
                                      {"Arch", parts[1]},
                                      {"ClientVersion", parts[2]},
                                      {"ReceiverVersion", std::string(build::kVersion)},
                                      {"DownloadBase", DownloadBase()}});
      if (!page) {
        log::LogError("Failed to render download template", "error", page.error());
        context.SendError({500, "Internal Server Error"});
        return http::Flow::kDone;
      }
      context.Send(200, "text/html; charset=utf-8", std::move(*page));
      return http::Flow::kDone;
    }
  }

  // Where the cookie would go is checked before the cookie is read: a bad destination is
  // refused the same whether or not the browser holds a login.
  const std::string port = context.Query("catchport").value_or("");
  const std::string path = context.Query("catchpath").value_or("");
  const std::string id = context.Query("catchid").value_or("");
  if (!IsLoopbackPort(port) || !IsLoginPath(path)) {
    log::PrintLine("Refusing hand-off to catchport", responses::QuotedClientText(port), "catchpath",
                   responses::QuotedClientText(path));
    return responses::MalformedRequest(context);
  }

  std::string token = context.Cookie(config.GetCookieName());
  if (token.empty()) token = config::GetEnv();
  if (token.empty()) {
    log::PrintLine("Cookie token is empty.");
    return responses::MalformedRequest(context);
  }
  // Every value is percent-encoded so a cookie holding "+", "%" or "&" arrives unchanged.
  const std::string location =
      Sprintf("http://127.0.0.1:%s%s/?token=%s&id=%s&key=%s", port, path, templating::EscapeUrlComponent(token),
              templating::EscapeUrlComponent(id), templating::EscapeUrlComponent(config.GetCookieName()));
  context.Send(302, "text/plain; charset=utf-8", "");
  context.response().set(http::beast::http::field::location, location);
  return http::Flow::kDone;
}

}  // namespace farrowlink::receiver::listener
