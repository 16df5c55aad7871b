// A small template renderer whose every insertion names the place it lands in, so each value
// is escaped for that place: {{html Name}} for HTML text and attribute values, {{js Name}}
// inside a quoted script string, {{url Name}} inside a URL path or query part.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace farrowlink::templating {

using Values = std::map<std::string, std::string, std::less<>>;

// Fails on an unknown name, an unknown escaping or an unclosed marker.
Result<std::string> Render(std::string_view text, const Values& values);

std::string EscapeHtml(std::string_view text);
std::string EscapeJsString(std::string_view text);
std::string EscapeUrlComponent(std::string_view text);

}  // namespace farrowlink::templating
