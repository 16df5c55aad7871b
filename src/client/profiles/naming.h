// How the client names profiles and tunnels, and which scheme it uses for a receiver.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace farrowlink::client::profiles {

// SHA-256 of the text as 64 lower-case hexadecimal digits. A profile is named by the hash of
// its receiver host name; a tunnel by TunnelHash. The receiver names tunnels the same way.
std::string GetHash(std::string_view text);
// GetHash of "hostname:port".
std::string TunnelHash(std::string_view hostname, std::int64_t port);

// "http"/"ws" when insecure endpoints are allowed for the receiver, "https"/"wss" otherwise.
inline std::string_view GetHttpProtocol(bool insecure) { return insecure ? "http" : "https"; }
inline std::string_view GetWebsocketProtocol(bool insecure) { return insecure ? "ws" : "wss"; }

}  // namespace farrowlink::client::profiles
