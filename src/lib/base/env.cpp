/*
 * Reads environment variables and turns setting texts into a bool or an integer. A text that does
 * not parse in full comes back as nullopt, so the caller picks the default or the error.
 */
#include "lib/base/env.h"

#include <charconv>
#include <cstdlib>

namespace farrowlink::env {

std::optional<std::string> Lookup(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<bool> ParseBool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"})
    if (text == yes) return true;
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"})
    if (text == no) return false;
  return std::nullopt;
}

std::optional<std::int64_t> ParseInt(std::string_view text) {
  // from_chars takes a "-" but not a "+"; the sign must be followed by a digit either way.
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // from_chars would refuse the "+", so it is stepped over, while a "-" stays in. The front is
  // there to read, since digits was not empty.
  const char* begin = text.data() + (text.front() == '+' ? 1 : 0);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(begin, text.data() + text.size(), value);
  // Digits alone can still fail: 9223372036854775808 is out of range.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace farrowlink::env
