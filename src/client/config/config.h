// The client service's settings, shared by the service and every command that talks to it.
//
// Get reads the environment afresh on every call; nothing is cached, so each process sees its
// own environment and both ends of the control channel agree on the socket as long as they
// run with the same one.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "lib/log/log.h"

namespace farrowlink::client::config {

struct Config {
  // Reach receivers with plain "http"/"ws" instead of "https"/"wss".
  bool ServiceAllowInsecureEndpoints = false;
  // Port of the loopback HTTP server, also given to the receiver for the browser's return.
  std::int64_t ServiceListenPort = 9991;
  // Id in the control socket's path.
  std::string IpcId = "default";

  // The group "config": serviceAllowInsecureEndpoints and serviceListenPort (not the id).
  log::AttrList LogAttrs() const;
};

// FARROWLINK_SERVICE_ALLOW_INSECURE_ENDPOINTS, FARROWLINK_SERVICE_LISTENER_PORT and
// FARROWLINK_IPC_ID; a boolean or integer that does not parse silently keeps its default.
Config Get();

// FARROWLINK_SERVICE_OUTAGE_SECONDS: how long a tunnel connection outlives a receiver it cannot
// reach (nothing heard from it and nothing acknowledged by its kernel), in whole seconds from 1
// to 86400. Unset, or a value that does not parse or is out of range: 120 (ws::kDefaultOutageLimit).
// A receiver that is only slow to read (back-pressure) is never cut, whatever the limit.
std::chrono::seconds TunnelOutageLimit();

}  // namespace farrowlink::client::config
