// What the build stamps into the executable: its version and the platform it targets.
#pragma once

#include <string>
#include <string_view>

namespace farrowlink::build {

inline constexpr std::string_view kVersion = FARROWLINK_VERSION;

// Go-style names of the target: "linux", "darwin", "windows"; "amd64", "arm64", ...
std::string_view OperatingSystemName();
std::string_view ArchitectureName();

// "<os>-<arch>-<version>", e.g. linux-amd64-v0.5.9; the receiver takes it apart again.
std::string GetMatrixString();

}  // namespace farrowlink::build
