// StrSlice: a list of text whose JSON form is either one string or an array of strings, the
// shape claims such as "aud" take.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lib/base/error.h"

namespace farrowlink::util {

using StrSlice = std::vector<std::string>;

// A string gives a one-element list, an array of strings gives its elements in order. Any
// other value (number, object, bool, null, an array with a non-string element) fails with
// "could not parse data as a string or a string slice: <value in its default text form>".
[[nodiscard]] Result<StrSlice> CoerceToStrArray(const nlohmann::json& value);
[[nodiscard]] Result<StrSlice> CoerceToStrArray(const nlohmann::ordered_json& value);

// Decodes JSON text into a StrSlice; text that is not JSON fails with two lines:
// "StrSlice.UnmarshalJSON could not parse input as JSON" and "JSON parse error: <message>".
[[nodiscard]] Result<StrSlice> DecodeStrSlice(std::string_view json_text);

}  // namespace farrowlink::util
