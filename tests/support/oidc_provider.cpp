/*
 * Runs an OpenID Connect provider under node as a child process and talks to it over loopback
 * HTTP. The constructor returns only once the child has printed its ready text. Token, Set and
 * Rotate then go through Post, which hands back the status and the parsed body; a status other
 * than 200 is recorded as a non-fatal test failure, so the test carries on.
 */
#include "support/oidc_provider.h"

#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/http_client.h"

namespace farrowlink::testing {
namespace {

const std::string kInteropDir = std::string(FARROWLINK_SOURCE_DIR) + "/tests/interop";

// Where the build found node; a path that does not exist when it found none.
std::string Node() {
  const std::string found = FARROWLINK_NODE_PATH;
  // An empty path and one that no longer exists both come back as an empty string, which is what
  // Unavailable tests for.
  return !found.empty() && std::filesystem::exists(found) ? found : std::string();
}

// Percent-encodes all but the unreserved characters, so that a secret holding & or = cannot split
// the form body. A space (0x20) becomes %20: the high four bits pick 2 and the low four pick 0.
// Reading each byte as unsigned keeps the table index and the isalnum argument from going
// negative.
std::string FormValue(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else out += "%" + std::string(1, "0123456789ABCDEF"[c >> 4]) + "0123456789ABCDEF"[c & 15];
  }
  return out;
}

}  // namespace

std::optional<std::string> OidcProvider::Unavailable() {
  if (Node().empty()) return "node is missing: run scripts/setup";
  if (!std::filesystem::exists(kInteropDir + "/node_modules/oidc-provider"))
    return "oidc-provider is missing: run scripts/setup";
  return std::nullopt;
}

OidcProvider::OidcProvider(OidcProviderOptions options)
    : options_(std::move(options)), port_(options_.port != 0 ? options_.port : FreePort()) {
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{Node(), kInteropDir + "/oidc_provider.mjs", "--port", std::to_string(port_), "--roles",
                               options_.roles, "--audience", "farrowlink", "--ttl",
                               std::to_string(options_.ttl.count())},
      std::map<std::string, std::optional<std::string>>{{"OIDC_CLIENT_SECRET", options_.secret}});
  // A child that exits early ends the wait before the 20 seconds are up. When this throws,
  // process_ is already constructed, so its destructor still ends the child.
  if (!process_->WaitForOutput("ready", std::chrono::seconds(20)))
    throw std::runtime_error("oidc provider did not start: " + process_->Stdout() + process_->Stderr());
}

nlohmann::json OidcProvider::Post(const std::string& path, const std::string& type, const std::string& body,
                                  int& status) {
  const RawResponse answer =
      SendRaw(port_, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nContent-Type: " +
                         type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                         body);
  status = answer.status;
  // The last argument turns parse exceptions off: a body that is not JSON gives a discarded value,
  // which is why Token and Rotate check is_object before they read a field.
  return nlohmann::json::parse(answer.body, nullptr, false);
}

std::string OidcProvider::Token() {
  int status = 0;
  const auto answer = Post("/token", "application/x-www-form-urlencoded",
                           "client_id=workstation&client_secret=" + FormValue(options_.secret) +
                               "&grant_type=client_credentials&scope=openid%20profile%20email",
                           status);
  EXPECT_EQ(status, 200) << answer.dump();
  return answer.is_object() ? answer.value("access_token", "") : "";
}

void OidcProvider::Set(const nlohmann::json& settings) {
  int status = 0;
  const auto answer = Post("/test/settings", "application/json", settings.dump(), status);
  EXPECT_EQ(status, 200) << answer.dump();
}

std::string OidcProvider::Rotate() {
  int status = 0;
  const auto answer = Post("/test/rotate", "application/json", "{}", status);
  EXPECT_EQ(status, 200) << answer.dump();
  return answer.is_object() ? answer.value("kid", "") : "";
}

void OidcProvider::Kill() { process_->Kill(); }

}  // namespace farrowlink::testing
