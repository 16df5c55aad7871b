#include "cli/json_printer.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include "lib/base/text_escape.h"

namespace farrowlink::cli {
namespace {

void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
      }
      // Control characters, and the characters HTML gives meaning to, as \u escapes.
      if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    // A multi-byte sequence: copied when it is valid UTF-8, \ufffd for each byte that is not.
    char32_t rune = 0;
    const std::size_t length = DecodeUtf8(text, i, rune);
    if (length == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // Line and paragraph separators end lines in JavaScript; C1 and bidirectional controls
    // would steer the terminal the JSON is printed on. They travel escaped.
    if (rune == 0x2028 || rune == 0x2029 || IsHiddenControl(rune)) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(rune >> shift) & 0xf];
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  out += '"';
}

// A number the way it prints from a double: the shortest digits that read back to the same
// value, in plain decimals below 1e21 (integers up to 2^53 unchanged) and in exponent form for
// very large and very small magnitudes ("1e+21", "1e-7").
void AppendJsonNumber(std::string& out, double value) {
  char buffer[64];
  // The scientific form gives the shortest digits; the plain form is laid out from them, since
  // a plain conversion may print a large integer's exact digits instead of the shortest ones.
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (error != std::errc() || !std::isfinite(value)) {
    out += "null";
    return;
  }
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  const double magnitude = std::fabs(value);
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    std::string scientific(text);
    // "e-07" reads as "e-7"; positive exponents keep their two digits.
    const std::size_t n = scientific.size();
    if (n >= 4 && scientific[n - 4] == 'e' && scientific[n - 3] == '-' && scientific[n - 2] == '0')
      scientific.erase(n - 2, 1);
    out += scientific;
    return;
  }
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits(text.substr(0, e));
  std::erase(digits, '.');
  const std::string_view exponent_text = text.substr(e + 1);
  int exponent = 0;
  // from_chars takes a "-" but not a "+".
  (void)std::from_chars(exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0),
                        exponent_text.data() + exponent_text.size(), exponent);
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
    return;
  }
  const auto whole = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= whole) {
    out += digits;
    out.append(whole - digits.size(), '0');
  } else {
    out += digits.substr(0, whole);
    out += '.';
    out += digits.substr(whole);
  }
}

void AppendJson(std::string& out, const nlohmann::json& value, int depth) {
  auto newline = [&out](int level) {
    out += '\n';
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  };
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: out += "null"; return;
    case nlohmann::json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: AppendJsonNumber(out, value.get<double>()); return;
    case nlohmann::json::value_t::string: AppendJsonString(out, value.get_ref<const std::string&>()); return;
    case nlohmann::json::value_t::binary: out += "null"; return;
    case nlohmann::json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        AppendJson(out, element, depth + 1);
      }
      newline(depth);
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      // nlohmann::json keeps members in a std::map: sorted by name, byte by byte.
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        AppendJsonString(out, key);
        out += ": ";
        AppendJson(out, member, depth + 1);
      }
      newline(depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string IndentJson(const nlohmann::json& value) {
  std::string out;
  AppendJson(out, value, 0);
  return out;
}

}  // namespace farrowlink::cli
