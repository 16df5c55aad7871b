/*
 * Formats text from a printf-style format and arguments that carry their own kind. GoFormat walks
 * the format once, copies plain characters, and for each verb takes the next argument, turns it
 * into text by verb and kind, then pads it. A format and arguments that do not match leave a
 * visible mark in the output instead of an error. Floats in default form go through
 * ShortestFloatText, which rearranges the digits std::to_chars yields. FormatArg only views its
 * text, so the caller's strings must live until the call returns.
 */
#include "lib/base/goformat.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstdio>

#include <fmt/format.h>

#include "lib/base/text_escape.h"

namespace farrowlink {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// A negative precision means none was given: 'v' and a bare 'g' then take the shortest form, the
// fixed form six decimals. NaN and the infinities are answered first, as fmt would spell them
// "nan" and "inf".
std::string FloatText(double value, int precision, char verb) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (verb == 'v' || (verb == 'g' && precision < 0)) return ShortestFloatText(value);
  if (verb == 'g') return fmt::format("{:.{}g}", value, precision);
  return fmt::format("{:.{}f}", value, precision < 0 ? 6 : precision);
}

// Text gives two digits for each byte and a negative number keeps its sign before the magnitude,
// so -255 is "-ff". Floats and bools fall back to their default text.
std::string HexOf(const FormatArg& arg) {
  switch (arg.kind()) {
    case FormatArg::Kind::kText: {
      std::string out;
      out.reserve(arg.text().size() * 2);
      // Unsigned, so that a byte from 0x80 up indexes the digit table from 0 to 15 and not below
      // it.
      for (unsigned char c : arg.text()) {
        out += kHexDigits[c >> 4];
        out += kHexDigits[c & 15];
      }
      return out;
    }
    case FormatArg::Kind::kSigned: {
      const std::int64_t v = arg.as_signed();
      // Negated in unsigned arithmetic, because the smallest signed 64-bit value has no positive
      // counterpart and negating it as signed would overflow.
      const std::uint64_t magnitude = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
      return (v < 0 ? "-" : "") + fmt::format("{:x}", magnitude);
    }
    case FormatArg::Kind::kUnsigned:
      return fmt::format("{:x}", arg.as_unsigned());
    default:
      return arg.DefaultText();
  }
}

// Go's %q: between double quotes, with what may not reach a terminal escaped as everywhere
// else (text_escape.h).
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  AppendEscapedText(out, text, /*quoted=*/true);
  out += '"';
  return out;
}

// The width counts bytes, not characters, and a longer text is never cut. Left alignment wins over
// zero fill.
std::string Pad(std::string text, int width, bool left, bool zero) {
  if (width <= 0 || static_cast<int>(text.size()) >= width) return text;
  const std::size_t fill = static_cast<std::size_t>(width) - text.size();
  if (left) return text + std::string(fill, ' ');
  if (zero) {
    // Zeros go between the sign and the digits: "-5" at width 4 becomes "-005".
    const std::size_t sign = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    return text.substr(0, sign) + std::string(fill, '0') + text.substr(sign);
  }
  return std::string(fill, ' ') + text;
}

// Past this, digits make a runaway number, not a width or precision.
constexpr int kMaxWidth = 1'000'000;

}  // namespace

// A number in its default text form: the shortest digits that read back to the same double,
// in exponent form when the decimal exponent is below -4 or at least 6 (1e+06, 1.5, 1e-05).
std::string ShortestFloatText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[64];
  // Without a precision, to_chars gives the fewest digits that read back exactly. 1234.5 arrives
  // as "1.2345e+03", which splits below into the digits "12345" and the exponent 3.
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
    // The exponent has at least two digits, as in 1e+06.
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
    return out;
  }
  const int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    // 0.00012 has the digits "12" and the exponent -4, so point is -3 and three zeros follow the
    // "0.".
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // 1500 has the digits "15" and point 4, so two zeros fill it up to the units.
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + '.' + digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string FormatArg::DefaultText() const {
  switch (kind_) {
    case Kind::kText: return std::string(text_);
    case Kind::kSigned: return std::to_string(signed_);
    case Kind::kUnsigned: return std::to_string(unsigned_);
    case Kind::kFloat: return FloatText(float_, -1, 'v');
    case Kind::kBool: return unsigned_ ? "true" : "false";
  }
  return {};
}

std::string GoFormat(std::string_view format, std::span<const FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 32);
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    bool left = false, zero = false, plus = false;
    std::size_t j = i + 1;
    // Flags may come in any order and repeat. A leading 0 is taken here, so in "%05d" the width is
    // 5 and zero is set.
    for (; j < format.size(); ++j) {
      if (format[j] == '-') left = true;
      else if (format[j] == '0') zero = true;
      else if (format[j] == '+') plus = true;
      else break;
    }
    // A number grown past a million is no width or precision but a runaway: as in Go, it takes
    // the rest of the format with it (which then ends without a verb). This also keeps the
    // arithmetic far from int overflow.
    auto number = [&](int& value) {
      for (; j < format.size() && format[j] >= '0' && format[j] <= '9'; ++j) {
        // Tested before the next digit is added, so value stays at or below 10,000,009.
        if (value > kMaxWidth) {
          value = 0;
          j = format.size();
          return;
        }
        value = value * 10 + (format[j] - '0');
      }
    };
    int width = 0;
    number(width);
    int precision = -1;
    if (j < format.size() && format[j] == '.') {
      // A point without digits means precision 0, not the default: "%.f" prints no decimals.
      precision = 0;
      ++j;
      number(precision);
    }
    if (j >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = format[j];
    // The loop's own increment then moves past the verb.
    i = j;
    if (verb == '%') {
      out += '%';
      continue;
    }
    // Formatting goes on after a missing argument, so each later verb leaves its own mark.
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& arg = args[next++];
    std::string text;
    switch (verb) {
      case 'x': text = HexOf(arg); break;
      case 'q': text = Quoted(arg.kind() == FormatArg::Kind::kText ? arg.text() : arg.DefaultText()); break;
      case 'f':
      case 'F':
      case 'g':
      case 'e': {
        double value = arg.kind() == FormatArg::Kind::kFloat      ? arg.as_float()
                       : arg.kind() == FormatArg::Kind::kSigned   ? static_cast<double>(arg.as_signed())
                       : arg.kind() == FormatArg::Kind::kUnsigned ? static_cast<double>(arg.as_unsigned())
                                                                  : 0.0;
        // Text and bools have no number to show, so they print as they are and the precision is
        // ignored.
        if (arg.kind() == FormatArg::Kind::kText || arg.kind() == FormatArg::Kind::kBool) {
          text = arg.DefaultText();
        } else if (verb == 'e') {
          text = fmt::format("{:.{}e}", value, precision < 0 ? 6 : precision);
        } else {
          text = FloatText(value, precision, verb == 'g' ? 'g' : 'f');
        }
        // Infinity already brings its sign, so the "+" flag must not add a second one.
        if (plus && !text.empty() && text[0] != '-' && text[0] != '+') text = "+" + text;
        break;
      }
      // Every other verb lands here, known or not, and the argument's kind decides the form: %d
      // given a text prints that text.
      default:
        text = arg.DefaultText();
        if (plus && (arg.kind() == FormatArg::Kind::kSigned || arg.kind() == FormatArg::Kind::kUnsigned) &&
            text[0] != '-')
          text = "+" + text;
        // The precision of %s is a limit in bytes: "%.3s" turns "hello" into "hel".
        if (verb == 's' && precision >= 0 && static_cast<int>(text.size()) > precision) text.resize(precision);
        break;
    }
    out += Pad(std::move(text), width, left, zero && !left);
  }
  // Arguments no verb asked for are listed at the end, separated by commas, so they are not lost
  // silently.
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += args[k].DefaultText();
    }
    out += ")";
  }
  return out;
}

std::string JoinOperands(std::span<const FormatArg> args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += args[i].DefaultText();
  }
  return out;
}

}  // namespace farrowlink
