// JSON as the command line prints it: indented by two spaces, members sorted by name, "<", ">"
// and "&" written as \u003c, \u003e and \u0026 (with U+2028, U+2029, the C1 controls and the
// bidirectional controls escaped too), invalid UTF-8 as \ufffd, and numbers printed from their
// double-precision value in their shortest form ("1e+21", "1e-7" at the far ends).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace farrowlink::cli {

std::string IndentJson(const nlohmann::json& value);

}  // namespace farrowlink::cli
