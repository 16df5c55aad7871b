#include "lib/json/decode.h"

#include <boost/beast/core/string.hpp>
#include <nlohmann/json.hpp>

#include "lib/base/net.h"

namespace farrowlink::json {
namespace {

// How a type error names the value it found: its JSON kind, a number with its text.
template <class Json>
std::string FoundKind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::null: return "null";
    default: return "number " + value.dump();
  }
}

}  // namespace

bool KeyIs(std::string_view key, std::string_view name) { return beast::iequals(key, name); }

std::string ParseErrorText(std::string_view what) {
  if (const auto end = what.find("] "); what.starts_with("[json.exception") && end != std::string_view::npos)
    what.remove_prefix(end + 2);
  return std::string(what);
}

template <class Json>
bool Decoder<Json>::Failure(Error error) {
  if (!error_) error_ = std::move(error);
  return Going();
}

template <class Json>
bool Decoder<Json>::TypeError(const Json& value, std::string_view field, std::string_view type) {
  if (error_) return Going();  // only the first is reported: spare composing the others
  std::string text = "json: cannot unmarshal ";
  if (options_.name_found_kind) text += FoundKind(value) + " ";
  text += "into field ";
  text += field;
  text += " of type ";
  text += type;
  return Failure(Error(std::move(text)));
}

template <class Json>
bool Decoder<Json>::Text(const Json& value, std::string_view field, std::string& out) {
  if (value.is_null()) return Going();
  if (!value.is_string()) return TypeError(value, field, "string");
  out = value.template get<std::string>();
  return Going();
}

// Whole numbers that fit in 64 signed bits only: 1.5, 1e3 and 2^63 are refused.
template <class Json>
bool Decoder<Json>::Integer(const Json& value, std::string_view field, std::int64_t& out) {
  if (value.is_null()) return Going();
  if (value.is_number_unsigned()) {
    const auto number = value.template get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(INT64_MAX)) return TypeError(value, field, "int64");
    out = static_cast<std::int64_t>(number);
    return Going();
  }
  if (!value.is_number_integer()) return TypeError(value, field, "int64");
  out = value.template get<std::int64_t>();
  return Going();
}

template <class Json>
bool Decoder<Json>::Boolean(const Json& value, std::string_view field, bool& out) {
  if (value.is_null()) return Going();
  if (!value.is_boolean()) return TypeError(value, field, "bool");
  out = value.template get<bool>();
  return Going();
}

// A list decodes into a fresh list; an element of the wrong type is reported under the list's
// field (strict: the list is left as it was; lenient: the element reads as "").
template <class Json>
bool Decoder<Json>::Texts(const Json& value, std::string_view field, std::optional<std::vector<std::string>>& out) {
  if (value.is_null()) {
    out.reset();
    return Going();
  }
  if (!value.is_array()) return TypeError(value, field, "[]string");
  std::vector<std::string> list(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const Json& element = value[i];
    if (element.is_null() && !options_.null_text_in_list) {
      if (!TypeError(element, field, "string")) return false;
      continue;
    }
    if (!Text(element, field, list[i])) return false;
  }
  out = std::move(list);
  return Going();
}

template <class Json>
Status Decoder<Json>::Finish() const {
  if (error_) return Fail(*error_);
  return {};
}

template class Decoder<nlohmann::json>;
template class Decoder<nlohmann::ordered_json>;

}  // namespace farrowlink::json
