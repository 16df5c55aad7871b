/*
 * Turns JSON that is a string or an array of strings into a list, and anything else into an error
 * that prints the value. DecodeStrSlice starts from text and turns the parser's exception into an
 * error result, while the CoerceToStrArray overloads start from a parsed value; all of them end in
 * Coerce. DefaultText serves only the error message, walking nested values by recursion.
 */
#include "lib/util/strslice.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "lib/base/goformat.h"

namespace farrowlink::util {
namespace {

// The value as a generic JSON decode prints it: numbers as doubles, null as <nil>, arrays as
// [a b], objects as map[k:v] with sorted keys, strings bare.
template <class Json>
std::string DefaultText(const Json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "<nil>";
    case nlohmann::json::value_t::boolean: return value.template get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::string: return value.template get<std::string>();
    // Integers go through double as well, so large ones lose digits in the message:
    // 9007199254740993 becomes 9007199254740992.
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return ShortestFloatText(value.template get<double>());
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      for (const auto& element : value) {
        if (out.size() > 1) out += ' ';
        out += DefaultText(element);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      // Holds pointers to the elements to avoid copying whole subtrees; they stay valid because
      // value is not changed here.
      std::vector<std::pair<std::string, const Json*>> items;
      for (const auto& [key, element] : value.items()) items.emplace_back(key, &element);
      // An ordered_json iterates in insertion order, so without the sort its text would differ
      // from that of a plain json with the same members.
      std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      std::string out = "map[";
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ' ';
        out += items[i].first + ':' + DefaultText(*items[i].second);
      }
      return out + "]";
    }
    default: return "<nil>";  // binary and discarded values never come out of the parser
  }
}

template <class Json>
Result<StrSlice> Coerce(const Json& value) {
  if (value.is_string()) return StrSlice{value.template get<std::string>()};
  // The test also holds for an empty array, so [] gives an empty list and not an error.
  if (value.is_array() && std::all_of(value.begin(), value.end(), [](const Json& e) { return e.is_string(); })) {
    StrSlice list;
    list.reserve(value.size());
    for (const auto& element : value) list.push_back(element.template get<std::string>());
    return list;
  }
  return Fail("could not parse data as a string or a string slice: " + DefaultText(value));
}

}  // namespace

Result<StrSlice> CoerceToStrArray(const nlohmann::json& value) { return Coerce(value); }
Result<StrSlice> CoerceToStrArray(const nlohmann::ordered_json& value) { return Coerce(value); }

Result<StrSlice> DecodeStrSlice(std::string_view json_text) {
  nlohmann::json value;
  try {
    // Throws on malformed or empty text and on anything but white space after the value; the catch
    // keeps that from reaching callers, who expect a Result.
    value = nlohmann::json::parse(json_text);
  } catch (const nlohmann::json::exception& failure) {
    std::string message = failure.what();
    // Drop the library's "[json.exception.parse_error.101] " tag; the sentence is the message.
    if (auto end = message.find("] "); message.starts_with("[json.exception") && end != std::string::npos)
      message.erase(0, end + 2);
    return Fail("StrSlice.UnmarshalJSON could not parse input as JSON\nJSON parse error: " + message);
  }
  return Coerce(value);
}

}  // namespace farrowlink::util
