// Semantic versions (major.minor.patch, optional pre-release and build metadata) and their
// precedence, used to tell whether a client is older than the receiver.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace farrowlink::util {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers; empty for a release
  std::vector<std::string> build;       // kept for display; never affects precedence
};

// Parses text such as "1.4.2", "1.0.0-rc.1" or "2.0.0+20240101.sha.5114f85". No leading "v"
// and no surrounding space is accepted.
[[nodiscard]] Result<SemVer> ParseSemVer(std::string_view text);

// Precedence: numeric core first, then a version with a pre-release ranks below the same
// version without one; pre-release identifiers compare left to right, numeric ones by value and
// below alphanumeric ones, and a shorter list ranks lower when all shared identifiers are equal.
std::strong_ordering Compare(const SemVer& a, const SemVer& b);

}  // namespace farrowlink::util
