#pragma once

#include <string>
#include <string_view>

namespace farrowlink::util {

// SHA-256 of the bytes, as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);

}  // namespace farrowlink::util
