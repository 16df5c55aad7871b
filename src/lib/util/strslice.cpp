#include "lib/util/strslice.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace farrowlink::util {
namespace {

// A number in its default text form: the shortest digits that read back to the same double,
// in exponent form when the decimal exponent is below -4 or at least 6 (1e+06, 1.5, 1e-05).
std::string NumberText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc()) return "NaN";
  const std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));
  const auto e = scientific.find('e');
  std::string_view mantissa = scientific.substr(0, e);
  const bool negative = mantissa.starts_with('-');
  if (negative) mantissa.remove_prefix(1);
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  const int exponent = std::atoi(std::string(scientific.substr(e + 1)).c_str());

  std::string out = negative ? "-" : "";
  if (exponent < -4 || exponent >= 6) {
    out += digits[0];
    if (digits.size() > 1) out += '.' + digits.substr(1);
    out += exponent < 0 ? "e-" : "e+";
    const int magnitude = std::abs(exponent);
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
    return out;
  }
  const int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + '.' + digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// The value as a generic JSON decode prints it: numbers as doubles, null as <nil>, arrays as
// [a b], objects as map[k:v] with sorted keys, strings bare.
template <class Json>
std::string DefaultText(const Json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "<nil>";
    case nlohmann::json::value_t::boolean: return value.template get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::string: return value.template get<std::string>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return NumberText(value.template get<double>());
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      for (const auto& element : value) {
        if (out.size() > 1) out += ' ';
        out += DefaultText(element);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::vector<std::pair<std::string, const Json*>> items;
      for (const auto& [key, element] : value.items()) items.emplace_back(key, &element);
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
