// What `profile list`, `tunnel list` and `status` print for people: tables built from the
// client service's answers (GET /profiles, GET /status). Pure functions of the answer and the
// time, so that what a user sees can be checked line for line.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/names.h"

namespace farrowlink::cli {

// kPrometheus: `status` only, the service's figures in the Prometheus text format.
enum class Output { kJson, kTable, kPrometheus };

// Label, host, login, tunnels connected of known, domains, short hash; one row per profile.
std::string ProfilesTable(const nlohmann::json& profiles, bool colour);
// The tunnels of one profile, connected ones first: name, friendly name, where it listens (or
// why it cannot be connected), short hash.
std::string TunnelsTable(const ProfileRef& profile, bool colour);
// One screen: the service, each profile, each connected tunnel with its counters. now is the
// time "last activity" is measured from.
std::string StatusScreen(const nlohmann::json& status, bool colour, std::chrono::system_clock::time_point now);

// "2026-12-16T15:04:05Z" or with fractions of a second; nullopt for anything else.
std::optional<std::chrono::system_clock::time_point> ParseUtcTime(std::string_view text);

}  // namespace farrowlink::cli
