// Test support: the real OpenID Connect provider (tests/interop/oidc_provider.mjs, the
// oidc-provider package) as a child process: one confidential client "workstation" with the
// client-credentials grant, RS256 JWT access tokens carrying realm_access.roles, its keys at
// /jwks. Needs node and the package in tests/interop/node_modules (scripts/setup).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/process.h"

namespace farrowlink::testing {

struct OidcProviderOptions {
  std::string secret = "identity test secret";  // the client's, given in the environment
  std::string roles = "ops";
  std::chrono::seconds ttl{60};  // of each access token
  unsigned short port = 0;       // 0: a free one
};

class OidcProvider {
 public:
  // Starts it and waits until it listens; throws when it does not start.
  explicit OidcProvider(OidcProviderOptions options = {});

  // Why the provider cannot run here (node or the package missing), or nullopt.
  static std::optional<std::string> Unavailable();

  unsigned short port() const { return port_; }
  std::string issuer() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string ConfigurationUrl() const { return issuer() + "/.well-known/openid-configuration"; }

  // An access token through the client-credentials grant, as `profile get` asks for one.
  std::string Token();
  // Tokens issued from now on are dated seconds late, or name another audience.
  void Set(const nlohmann::json& settings);
  // A new signing key with a new key id; the id.
  std::string Rotate();
  // SIGKILL: the provider is gone until a new one starts on the same port.
  void Kill();

 private:
  nlohmann::json Post(const std::string& path, const std::string& type, const std::string& body, int& status);

  OidcProviderOptions options_;
  unsigned short port_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace farrowlink::testing
