// The one reader of environment variables, and the parsing rules settings share.
//
// Settings are read where they are used, so every reader sees its own process's environment;
// nothing here caches a value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace farrowlink::env {

// The variable's value, even when empty; nullopt when it is not set.
std::optional<std::string> Lookup(const char* name);

// "1", "t", "T", "TRUE", "true", "True" and their false counterparts "0", "f", "F", "FALSE",
// "false", "False"; anything else (the empty text included) is nullopt.
std::optional<bool> ParseBool(std::string_view text);

// A decimal integer with an optional leading "+" or "-" and nothing else (no spaces), within
// the range of a signed 64-bit integer; anything else is nullopt.
std::optional<std::int64_t> ParseInt(std::string_view text);

}  // namespace farrowlink::env
