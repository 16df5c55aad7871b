// The profile and tunnel commands: each sends its requests to the client service over the
// control channel and prints the answer on standard output. Any failure prints its line and
// ends the process with status 1.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cli/views.h"

namespace farrowlink::cli {

// The command line's view of a profile: the members it sends when adding and reads when
// looking one up. Other members of a received profile are ignored.
struct Profile {
  std::string hostname;
  std::string label;
  std::string hash;
};

// The body of `profile add`: compact JSON with "hostname", "label" and "hash" in that order;
// the hash is GetHash of the host name. Given domains follow as "domains"; without them the
// client service gives the profile the default for its host.
std::string AddProfileBody(std::string_view hostname, std::string_view label,
                           const std::optional<std::vector<std::string>>& domains = std::nullopt);

// A comma-separated list as the user types it ("corp.example, internal"): the items trimmed,
// empty ones dropped.
std::vector<std::string> SplitList(std::string_view text);

// The receiver's login hand-off page for a profile, which sends the browser back to the client
// service's loopback server on catch_port, to the path that carries the login state the service
// handed out for this login. Values are inserted as they are.
std::string HandOffUrl(std::string_view hostname, std::int64_t catch_port, std::string_view login_state,
                       std::string_view hash, std::string_view matrix);

// The first profile of a GET /profiles answer whose hash is exactly `hash` (case matters); an
// empty Profile when there is none or the answer is not a list of profiles.
Profile FindProfile(const nlohmann::json& profiles, std::string_view hash);

// GET /profiles and FindProfile; a failed request ends the process.
Profile GetProfileByHash(std::string_view hash);

// What a command was told about its profile and tunnel: the hash flags, taken exactly as given
// (the form scripts use), or names (see names.h) that are resolved against the service's list.
struct Target {
  std::string profile_hash;            // --hash / --profileHash
  std::string tunnel_hash;             // --tunnelHash
  std::optional<std::string> profile;  // --profile, or the positional profile
  std::optional<std::string> tunnel;   // --tunnel, or the positional tunnel
};

// The hash of the profile the target names (for a profile command, the one profile there is
// when none is named); ends the process with the candidates when it names none or several.
std::string ResolveProfileHash(const Target& target);
// The profile and tunnel hashes of a tunnel command's target.
struct TunnelHashes {
  std::string profile;
  std::string tunnel;
};
TunnelHashes ResolveTunnelHashes(const Target& target);

void RunList(Output output = Output::kJson);
void RunAdd(const std::string& hostname, const std::string& label,
            const std::optional<std::vector<std::string>>& domains = std::nullopt);

// What `profile domains` changes: set replaces the list, then add and remove; all empty shows
// the list as it is.
struct DomainsOptions {
  std::string hash;
  std::optional<std::vector<std::string>> set;
  std::vector<std::string> add;
  std::vector<std::string> remove;
};
// Shows or changes the DNS domains a profile's tunnels may map, and prints the list.
void RunDomains(const DomainsOptions& options);
void RunRemove(const std::string& hash);
void RunConnectTunnel(const std::string& profile_hash, const std::string& tunnel_hash);
void RunDisconnectTunnel(const std::string& profile_hash, const std::string& tunnel_hash);
// The tunnels of one profile, with their state, from GET /profiles.
void RunListTunnels(const std::string& profile_hash, Output output = Output::kJson);
// One screen of what the client service is doing (GET /status); when it is not running, says
// so and how to start it, and ends with status 1.
void RunStatus(Output output);
// Completion candidates, one per line: profile labels and host names, or tunnel names (of the
// named profile, else of the logged-in ones). Nothing, and no error, when the service is not
// running.
void PrintCompletions(std::string_view kind, const std::optional<std::string>& profile);
// Ends a profile's login and closes its tunnels.
void RunLogout(const std::string& hash);

struct GetProfileOptions {
  std::string hash;
  std::string client_id;
  std::string client_secret;
  // Name of an environment variable holding the client secret, so that the secret stays out of
  // the process list.
  std::string client_secret_env;
  // A file holding the client secret, which the client service reads itself (with the rights
  // of the user running the command) to log in and to renew the token.
  std::string client_secret_file;
  std::string openid_configuration_url;
  // How long to wait for the login to complete; zero waits for ever.
  std::chrono::seconds timeout{0};
};

// Logs a profile in (with client credentials, or through the browser), waits until the client
// service reports it active, and prints it with its tunnels.
void RunGetProfile(const GetProfileOptions& options);

}  // namespace farrowlink::cli
