// base64url without padding, the encoding of every part of a compact JSON Web Signature and of
// the binary members of a JSON Web Key.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace farrowlink::util {

std::string Base64UrlEncode(std::string_view bytes);

// Strict: only A-Z a-z 0-9 - _, no "=" padding, no white space, no length that leaves a lone
// character, and the unused low bits of the last character must be zero, so every byte string
// has exactly one accepted text form.
[[nodiscard]] Result<std::string> Base64UrlDecode(std::string_view text);

}  // namespace farrowlink::util
