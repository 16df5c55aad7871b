// Files compiled into the executable (see cmake/Embed.cmake), looked up by their path below
// the static/ folder, e.g. "receiver/favicon.ico".
#pragma once

#include <optional>
#include <string_view>

namespace farrowlink::embedded {

std::optional<std::string_view> Find(std::string_view path);

}  // namespace farrowlink::embedded
