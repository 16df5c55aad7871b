/*
 * Turns environment variables into the client service's settings. Three small getters pair a
 * lookup with a fallback, and Get and TunnelOutageLimit name the variables. The outage limit is
 * read on its own and is not part of Config, so LogAttrs does not show it.
 */
#include "client/config/config.h"

#include "lib/base/env.h"
#include "lib/ws/websocket.h"

namespace farrowlink::client::config {
namespace {

bool getEnvBool(const char* name, bool fallback) {
  const auto value = env::Lookup(name);
  if (!value) return fallback;
  return env::ParseBool(*value).value_or(fallback);
}

std::int64_t getEnvInt(const char* name, std::int64_t fallback) {
  const auto value = env::Lookup(name);
  if (!value) return fallback;
  return env::ParseInt(*value).value_or(fallback);
}

// Unlike the other two, a variable set to the empty text gives the empty text.
std::string getEnvVar(const char* name, std::string fallback) {
  return env::Lookup(name).value_or(std::move(fallback));
}

}  // namespace

log::AttrList Config::LogAttrs() const {
  return {{"config.serviceAllowInsecureEndpoints", ServiceAllowInsecureEndpoints ? "true" : "false"},
          {"config.serviceListenPort", std::to_string(ServiceListenPort)}};
}

Config Get() {
  // The fallbacks come from an untouched Config, so a default is changed in the struct's member
  // initialisers and nowhere else.
  const Config defaults;
  Config config;
  config.ServiceAllowInsecureEndpoints =
      getEnvBool("FARROWLINK_SERVICE_ALLOW_INSECURE_ENDPOINTS", defaults.ServiceAllowInsecureEndpoints);
  config.ServiceListenPort = getEnvInt("FARROWLINK_SERVICE_LISTENER_PORT", defaults.ServiceListenPort);
  config.IpcId = getEnvVar("FARROWLINK_IPC_ID", defaults.IpcId);
  return config;
}

std::chrono::seconds TunnelOutageLimit() {
  const std::int64_t seconds = getEnvInt("FARROWLINK_SERVICE_OUTAGE_SECONDS", ws::kDefaultOutageLimit.count());
  // Out-of-range values are not clamped: 86401 gives the default of 120, not 86400, and so does 0.
  if (seconds < 1 || seconds > 86400) return ws::kDefaultOutageLimit;
  return std::chrono::seconds(seconds);
}

}  // namespace farrowlink::client::config
